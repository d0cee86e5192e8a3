/*
 * Disk geometry: the cylinder/head/sector geometry a virtual disk presents to the guest's
 * firmware, derived from its capacity (512-byte sectors) and adapter type (1 ide,
 * 2 buslogic, 3 lsilogic, 4 legacyHRX). No state, no locks.
 */
#pragma once

#include "basicTypes.h"

#ifndef DISKGEOMETRY_TYPE_DEFINED
#define DISKGEOMETRY_TYPE_DEFINED
/* The disk library's geometry record. */
typedef struct DiskGeometry {
   uint32 cylinders;
   uint32 heads;
   uint32 sectors;
} DiskGeometry;
#endif

/*
 * The standard geometry: IDE 16 heads and 63 sectors with at most 16383 cylinders; SCSI
 * 64/32, then 128/32, then 255/63 heads/sectors, whichever first gives fewer than 1024
 * cylinders. FALSE when the capacity is too small for one cylinder (geometry still filled,
 * cylinders 0). An adapter type outside 1..4 is fatal.
 */
[[nodiscard]] Bool DiskGeo_Compute(int adapterType, uint64 capacity, DiskGeometry *geometry);

/*
 * The same rules for IDE (1) and buslogic (2) only, for the legacy sparse create, with the
 * sectors the geometry covers in *covered (an IDE disk above 16514063 sectors covers its whole
 * capacity, low 32 bits). FALSE for 0 cylinders. Other adapter types are fatal.
 */
[[nodiscard]] Bool DiskGeo_ComputeForCapacity(int adapterType, uint64 capacity, uint32 *covered,
                                              DiskGeometry *geometry);

/*
 * For IDE the translated geometry of a physical device: 63 sectors and 16, 32, 64, 128 or
 * 255 heads by size, cylinders uncapped (low 32 bits kept). Other adapters: DiskGeo_Compute.
 */
void DiskGeo_ComputeTranslated(int adapterType, uint64 capacity, DiskGeometry *geometry);

/* TRUE when all three fields are equal. */
Bool DiskGeo_Equal(const DiskGeometry *a, const DiskGeometry *b);

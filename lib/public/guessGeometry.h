/*
 * Guesses a disk's BIOS cylinder/head/sector geometry from the CHS fields of its MBR.
 */
#pragma once

#include "diskGeo.h"
#include "basicTypes.h"

/*
 * From the 512-byte sector 0 and the capacity in sectors: 0 with *geometry filled, or -1
 * when the signature is missing, no entry is used, or no geometry of at most 255 heads and
 * 63 sectors explains the CHS values.
 */
[[nodiscard]] int GuessGeometry_FromMBR(const uint8 *sector0, uint64 capacity,
                                        DiskGeometry *geometry);

/*
 * What a source disk must at least hold to become a target disk. Each source disk kind
 * checks it when its size is first asked for, so that a run ends before anything is written
 * and blames the source, not the target that the disk library would refuse to create.
 */
#pragma once

#include <string>

#include "basicTypes.h"

/* The smallest target disk: one cylinder of the IDE geometry (16 heads of 63 sectors).
 * Smaller disks have no geometry, and the disk library refuses to create them. */
constexpr uint64 ForeignDisk_SmallestTargetSectors = 16 * 63;

/*
 * Refuses the source disk at path, whose capacity is capacityBytes, when it is smaller than
 * the smallest target disk: a Warning prefixed with who, the failure detail naming its size
 * and the smallest one, and ImportException 8 (the source is damaged: no disk of this size
 * is worth importing). Does nothing for a disk large enough.
 */
void ForeignDisk_RefuseTooSmall(const char *who, const std::string &path, uint64 capacityBytes);

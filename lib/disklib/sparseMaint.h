/*
 * The maintenance slots of the sparse extent (13 to 16, 25, 26 of its ExtentOps), for
 * hosted extents and legacy members alike: fragmentation, defragment, shrink (by copy, or
 * in place for a hosted base extent), allocated sectors, invalidation of grains and the
 * allocation map. See sparseMaint.cpp for the order of writes that keeps a file consistent
 * through an interruption.
 */
#pragma once

#include "basicTypes.h"
#include "diskLibInt.h"

struct BitVector;

DiskLibError SparseExtent_GetFragmentation(DiskLibObject *extent, uint32 *fragmented,
                                           uint32 *allocated);
/* ASYNC; the token receives the extent's capacity in bytes with the result. */
DiskLibError SparseExtent_Defragment(DiskLibObject *extent, DiskLibCompletion *token,
                                     DiskLibProgressRecord *progress);
/* Modes 0 and 2 copy; 1 compacts in place (hosted base extents without compression only:
 * INVAL for a legacy member or a child). A legacy child is refused with NOTSUPPORTED. */
DiskLibError SparseExtent_Shrink(DiskLibObject *extent, DiskLibCompletion *token,
                                 DiskLibProgressRecord *progress, Bool hasParent, int mode);
/* The file's sectors past its metadata (a legacy member's: header, directory and the
 * tables allocated), or for compressed grains the grains' sectors. FALSE when the file size
 * (or, compressed, a table) cannot be read. */
Bool SparseExtent_GetAllocatedSectors(int mode, DiskLibObject *extent, uint64 *sectors);
/* Synchronous; NOTSUPPORTED for legacy and compressed extents. */
DiskLibError SparseExtent_InvalidateGrains(DiskLibObject *extent, uint64 sectorsPerBit,
                                           DiskLibProgressRecord *progress,
                                           struct BitVector *map);
/* Sets the bits of every grain with data inside the extent (sectorsPerBit 0: one bit per
 * grain); a grain whose bits do not fit the map is INVALIDDISK. *overhead: the metadata
 * without tables. */
DiskLibError SparseExtent_GetAllocationMap(DiskLibObject *extent, uint64 sectorsPerBit,
                                           struct BitVector *map, uint64 *overhead);

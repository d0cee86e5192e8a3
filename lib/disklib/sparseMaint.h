/*
 * The maintenance slots of the hosted sparse extent (13 to 16, 25, 26 of its ExtentOps):
 * fragmentation, defragment, shrink (by copy, or in place for a base extent), allocated
 * sectors, invalidation of grains and the allocation map. See sparseMaint.cpp for the order
 * of writes that keeps a file consistent through an interruption.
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
/* Modes 0 and 2 copy; 1 compacts in place (base extents without compression only). */
DiskLibError SparseExtent_Shrink(DiskLibObject *extent, DiskLibCompletion *token,
                                 DiskLibProgressRecord *progress, Bool hasParent, int mode);
/* FALSE when the file size (or, compressed, a table) cannot be read. */
Bool SparseExtent_GetAllocatedSectors(int mode, DiskLibObject *extent, uint64 *sectors);
/* Synchronous; NOTSUPPORTED for legacy and compressed extents. */
DiskLibError SparseExtent_InvalidateGrains(DiskLibObject *extent, uint64 sectorsPerBit,
                                           DiskLibProgressRecord *progress,
                                           struct BitVector *map);
DiskLibError SparseExtent_GetAllocationMap(DiskLibObject *extent, uint64 sectorsPerBit,
                                           struct BitVector *map, uint64 *overhead);

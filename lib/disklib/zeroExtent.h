/*
 * The zero extent ("ZERO" lines): no storage; it reads as zeros and drops what is written.
 * Slots it has nothing of its own for hold the shared defaults.
 */
#pragma once

#include "extentOps.h"

/* The "Zero" table. */
extern const ExtentOps ZeroExtentOps;

/* Only privSize and extent are used; never fails. */
DiskLibError ZeroExtent_Open(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
                             const char *baseDirectory, uint32 privSize, uint64 startSector,
                             uint64 numSectors, struct CryptoSector *dataKey,
                             DiskLibObject **extent);
DiskLibError ZeroExtent_Close(DiskLibObject *extent);
/* The whole piece goes back to the link as one run stored here; ASYNC. */
DiskLibError ZeroExtent_RWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                            IOVector *piece, DiskLibCompletion *completion,
                            struct DiskChainOverride *override, Bool fillReadCache);
/* Reads fill the vector with zeros; writes log a warning and store nothing. The run is
 * completed before the call returns; ASYNC. */
DiskLibError ZeroExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                           DiskLibCompletion *completion);
/* *line = a new "ZERO\n". */
DiskLibError ZeroExtent_MakeDescriptorLine(const struct DiskLibExtentCreateParam *param,
                                           const char *baseDirectory, char **line);
/* A new record: no file name, type EXTENT_ZERO, all else 0. */
DiskLibError ZeroExtent_GetInfo(DiskLibObject *extent, ExtentInfo **info);
/* Nothing is ever pending: FALSE. */
Bool ZeroExtent_Poll(DiskLibObject *extent);

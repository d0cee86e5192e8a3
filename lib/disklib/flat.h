/*
 * The flat extent ("FLAT" lines: the quoted backing file or block device, then the sector
 * where the extent's data starts in it). Sectors map one to one; every transfer goes through
 * the disk-data encryption with the disk-absolute sector as its tweak.
 *
 * A block device's mounted volumes are unmounted while an open extent or Create uses it, and
 * those it unmounted are mounted again at close or at the end of Create; an open for writing
 * is refused while a volume stays mounted. A device the user may not open is opened again
 * with the super user's rights when the process holds the administrator right, and the open
 * fails otherwise. A device is never written by Create.
 *
 * Log lines start with "DISKLIB-FLAT  : ". Slots without a flat meaning hold the shared
 * defaults.
 */
#pragma once

#include "extentOps.h"

/* The "flat" table. */
extern const ExtentOps FlatExtentOps;

/*
 * fileInfo: "\"name\" offset". A relative name is taken against baseDirectory. Flag 0x1 on
 * a block device opens nothing. Errors: INVAL (no quoted name), INVALIDDISK (no offset, or
 * a backing file that is neither empty nor large enough for offset + length), IOMGR (the
 * open or the size failed), the device-facts error for a device.
 */
DiskLibError FlatExtent_Open(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
                             const char *baseDirectory, uint32 privSize, uint64 startSector,
                             uint64 numSectors, struct CryptoSector *dataKey,
                             DiskLibObject **extent);
DiskLibError FlatExtent_Close(DiskLibObject *extent);
/* The whole piece goes back to the link as one stored run; ASYNC. */
DiskLibError FlatExtent_RWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                            IOVector *piece, DiskLibCompletion *completion,
                            struct DiskChainOverride *override, Bool fillReadCache);
/* Queues the run at (start + backing offset) x 512; ASYNC. */
DiskLibError FlatExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                           DiskLibCompletion *completion);
/* FLAT only; INVAL for an existing-file request with zero pre-allocation. */
DiskLibError FlatExtent_CheckCreateParams(const struct DiskLibExtentCreateParam *param);
void FlatExtent_CheckCreateSpace(const struct DiskLibExtentCreateParam *param,
                                 struct DiskLibSpaceNode **spaceList, Bool *enough);
/*
 * Makes (create TRUE: the file must not exist) or extends the backing file. ZERO_PRE_ALLOCATE
 * fills the extent's range with zeros, reporting progress per 128-sector chunk; on-demand
 * allocation writes only the last sector (nothing with cloneTarget). A device is never
 * written. IOMGR or CANCELLED on failure, and a file this call made is removed.
 */
DiskLibError FlatExtent_Create(const struct DiskLibExtentCreateParam *param,
                               struct CryptoSector *dataKey, uint64 startSector,
                               DiskLibProgressRecord *progress);
/* *line = "FLAT \"name\" offset\n" (the bare name when the file lies in baseDirectory). */
DiskLibError FlatExtent_MakeDescriptorLine(const struct DiskLibExtentCreateParam *param,
                                           const char *baseDirectory, char **line);
char *FlatExtent_GetDescriptorFileName(DiskLibObject *extent);
DiskLibError FlatExtent_GetInfo(DiskLibObject *extent, ExtentInfo **info);
DiskLibError FlatExtent_SetFileName(DiskLibObject *extent, const ExtentInfo *info);
Bool FlatExtent_Poll(DiskLibObject *extent);
DiskLibError FlatExtent_IOControl(DiskLibObject *extent, uint32 mode);

/*
 * Seam for tests: Create fills the zero range by extending the file (fallocate, else
 * ftruncate) when the disk is not encrypted; FALSE makes it write the zeros chunk by chunk
 * as an encrypted disk does. Answers the setting in force before.
 */
Bool FlatExtentSetFastZeroFill(Bool enabled);

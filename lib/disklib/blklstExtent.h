/*
 * Block-list extents: only the name rule and the server error texts exist on this
 * product. The descriptor probe refuses block-list names (NOTSUPPORTED) before any extent
 * opens; the table's Open refuses as well, so nothing is ever reached behind it.
 */
#pragma once

#include "extentOps.h"

#define BLKLST_PREFIX "blklst://"

/* The "blklst" table. */
extern const ExtentOps BlklstExtentOps;

/* TRUE when name starts with "blklst://" in any case and holds an "@". */
Bool Blklst_IsBlklstName(const char *name);

/* Open: the block-list service is absent: NOTSUPPORTED, *extent stays NULL. */
DiskLibError BlklstExtent_Open(DiskLibOpenFlags flags, ExtentAccess access,
                               const char *fileInfo, const char *baseDirectory,
                               uint32 privSize, uint64 startSector, uint64 numSectors,
                               struct CryptoSector *dataKey, DiskLibObject **extent);

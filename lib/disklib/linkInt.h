/*
 * Inside the link and the chain: the head checks of link and extent objects, and the
 * data-key lists and key rings they pass along.
 */
#pragma once

#include "checks.h"
#include "link.h"
#include "create.h"

#include "cryptoError.h"
#include "cryptoSector.h"
#include "userRing.h"
#include "encryption.h"

/* The link of a link object, after the head check. */
static inline DiskLink *
DiskLinkFromObject(DiskLibObject *obj)
{
   ASSERT(obj != NULL && obj->kind == DISKLIB_OBJ_LINK);
   ASSERT(obj->ops == &DiskLinkOps || obj->ops == &DiskLinkBlockListOps);
   return (DiskLink *)obj;
}

/* An extent object carrying one of the extent tables in force. */
static inline const ExtentOps *
DiskLinkExtentOps(const DiskLibObject *extent)
{
   ASSERT(extent != NULL && extent->kind == DISKLIB_OBJ_EXTENT);
   const ExtentOps *ops = (const ExtentOps *)extent->ops;
   ASSERT(DiskLinkIsExtentOps(ops));
   return ops;
}

static inline void
DiskLinkSafeFreeSector(struct CryptoSector *sector)
{
   if (sector != NULL) {
      CryptoSector_Free(sector);
   }
}

static inline void
DiskLinkSafeFreeKeys(struct DataKeyList *list)
{
   Encryption_FreeKeys(list);
}

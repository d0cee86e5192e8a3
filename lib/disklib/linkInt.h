/*
 * Inside the link and the chain: the head checks of link and extent objects, and the calls
 * they make into modules that are not part of every program (data-key lists, key rings).
 * Those are referenced weakly: a NULL address means the module is
 * absent, and the caller takes the plain-disk road or refuses.
 */
#pragma once

#include "checks.h"
#include "link.h"
#include "create.h"

#include "cryptoError.h"
#include "cryptoSector.h"
#include "userRing.h"

/* Data-key lists and key rings. */
struct DataKeyList *Encryption_NewKeyList(void) __attribute__((weak));
void Encryption_FreeKeys(struct DataKeyList *list) __attribute__((weak));
void Encryption_AddKey(struct DataKeyList *list, uint32 keyID, struct CryptoSector *sector)
   __attribute__((weak));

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

/* A list can only exist when its module does. */
static inline void
DiskLinkSafeFreeKeys(struct DataKeyList *list)
{
   if (list != NULL) {
      ASSERT(Encryption_FreeKeys != NULL);
      Encryption_FreeKeys(list);
   }
}

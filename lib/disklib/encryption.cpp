/*
 * The unencrypted road of sector data. Encrypted disks are refused here until the sector
 * cipher exists, so that no ciphertext is ever written or read as plain data.
 */
#include "basicTypes.h"
#include "checks.h"
#include "encryption.h"

AIOMgrError
Encryption_RWv(struct CryptoSector *sector, AIOMgrHandle *aio, const struct iovec *entries,
               uint32 count, int isWrite, uint64 offset, uint64 bytes, AIOMgrCallback doneFn,
               void *doneData, uint64 firstSector)
{
   (void)firstSector;
   ASSERT(aio != NULL && entries != NULL && count > 0);
   ASSERT(isWrite == 0 || isWrite == 1);
   ASSERT(offset % 512 == 0 && bytes > 0);

   if (sector == NULL) {
      return AIOMgr_Queue(aio, entries, count, isWrite, offset, bytes, NULL, doneFn, doneData);
   }
   if (doneFn != NULL) {
      doneFn(doneData, NULL, bytes, AIOMGR_ERROR_CRYPTO);
      return AIOMGR_ERROR_ASYNC;
   }
   return AIOMGR_ERROR_CRYPTO;
}

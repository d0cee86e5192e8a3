/*
 * Data-key lists and the encrypted road of sector data (see encryption.h).
 *
 * Invariants of an encrypted request:
 *  1. The caller's buffers are read (write) or written (read) and never used as scratch:
 *     ciphertext lives only in the request's private buffer.
 *  2. Sector k of the request is keyed by firstSector + k, whatever the buffer layout.
 *  3. A read decrypts nothing unless the whole transfer succeeded.
 *  4. A write reaches the file whole or not at all from this layer: a failed read of its
 *     partial last sector ends it before anything is written.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include <vector>

#include "basicTypes.h"
#include "checks.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "cryptoSector.h"
#include "diskLibCreate.h"
#include "diskLibInt.h"
#include "iovector.h"
#include "keySafe.h"
#include "secretHolders.h"
#include "str.h"
#include "userRing.h"
#include "util_alloc.h"
#include "encryption.h"

namespace {

constexpr uint64 kSector = CRYPTO_SECTOR_SIZE;

}  // namespace

/* ---- data keys ---- */

struct DataKeyNode {
   DataKeyNode *next;
   uint32 keyID;
   struct CryptoSector *sector;
};

struct DataKeyList {
   DataKeyNode *first;
};

struct DataKeyList *
Encryption_NewKeyList(void)
{
   return static_cast<DataKeyList *>(Util_SafeCalloc(1, sizeof(DataKeyList)));
}

void
Encryption_AddKey(struct DataKeyList *list, uint32 keyID, struct CryptoSector *sector)
{
   ASSERT(list != NULL && sector != NULL);
   DataKeyNode *node = static_cast<DataKeyNode *>(Util_SafeCalloc(1, sizeof(DataKeyNode)));
   node->keyID = keyID;
   node->sector = CryptoSector_Ref(sector);
   node->next = list->first;
   list->first = node;
}

struct CryptoSector *
Encryption_FindKey(struct DataKeyList *list, uint32 keyID)
{
   ASSERT(list != NULL);
   for (DataKeyNode *node = list->first; node != NULL; node = node->next) {
      if (node->keyID == keyID) {
         return CryptoSector_Ref(node->sector);
      }
   }
   return NULL;
}

void
Encryption_FreeKeys(struct DataKeyList *list)
{
   if (list == NULL) {
      return;
   }
   DataKeyNode *node = list->first;
   while (node != NULL) {
      DataKeyNode *next = node->next;
      CryptoSector_Free(node->sector);
      OPENSSL_cleanse(node, sizeof *node);
      free(node);
      node = next;
   }
   free(list);
}

namespace {

int storesBeforeFailure = -1;

/* Every store into a key dictionary; the test seam can make one run out of memory. */
CryptoError
StoreFailing()
{
   if (storesBeforeFailure < 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   if (storesBeforeFailure == 0) {
      storesBeforeFailure = -1;
      return CRYPTO_ERROR_NOMEM;
   }
   storesBeforeFailure--;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
Store(struct CryptoDict *dict, const char *name, const char *value)
{
   CryptoError err = StoreFailing();
   return err != CRYPTO_ERROR_SUCCESS ? err : CryptoDict_Set(dict, name, value);
}

CryptoError
StoreBase64(struct CryptoDict *dict, const char *name, const uint8 *bytes, size_t length)
{
   CryptoError err = StoreFailing();
   return err != CRYPTO_ERROR_SUCCESS ? err : CryptoDict_SetBase64(dict, name, bytes, length);
}

/* An entry name of key n: formatted into a 64-byte buffer that is wiped when done. */
class EntryName {
public:
   EntryName(int n, const char *field)
   {
      Str_Sprintf(text_, sizeof text_, "dataKey%d.%s", n, field);
   }
   ~EntryName() { OPENSSL_cleanse(text_, sizeof text_); }
   EntryName(const EntryName &) = delete;
   EntryName &operator=(const EntryName &) = delete;
   const char *c_str() const { return text_; }

private:
   char text_[64];
};

/* The list's data-key text, one entry per line. */
CryptoError
KeysToText(const struct DataKeyList *list, WipedText *out)
{
   DictHolder dict;
   CryptoError err = CryptoDict_Create(&dict.dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   int n = 1;
   for (const DataKeyNode *node = list->first; node != NULL; node = node->next, n++) {
      ASSERT(node->sector != NULL);
      struct CryptoKey *key = CryptoSector_GetKey(node->sector);
      ASSERT(key != NULL);

      char id[16];
      Str_Sprintf(id, sizeof id, "%08x", node->keyID);
      err = Store(dict.dict, EntryName(n, "keyID").c_str(), id);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
      WipedText exported;
      err = CryptoKey_Export(key, NULL, &exported.text, &exported.length);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
      err = Store(dict.dict, EntryName(n, "key").c_str(), exported.text);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
      err = StoreBase64(dict.dict, EntryName(n, "iv").c_str(), CryptoSector_GetIVSeed(node->sector),
                        CryptoSector_GetIVSeedSize(node->sector));
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
   }
   /* A dictionary that lost an entry to memory must never be sealed as if it were whole. */
   if (CryptoDict_HadError(dict.dict)) {
      return CRYPTO_ERROR_NOMEM;
   }
   return CryptoDict_Write(dict.dict, 1, &out->text, &out->length);
}

}  // namespace

DiskLibError
Encryption_KeysToKeySafe(struct UserRing *userRing, struct DataKeyList *list,
                         struct KeySafe **keySafe)
{
   ASSERT(userRing != NULL && list != NULL && keySafe != NULL);
   *keySafe = NULL;
   if (UserRing_IsEmpty(userRing)) {
      return DiskLib_MakeError(DISKLIBERR_NOKEY, 0);
   }
   WipedText text;
   CryptoError cerr = KeysToText(list, &text);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32)cerr);
   }
   KeySafeError kerr = KeySafe_Create(userRing, text.text, text.length, keySafe);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      *keySafe = NULL;
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

void
Encryption_FailKeyDictionaryAfter(int stores)
{
   storesBeforeFailure = stores;
}

int
Encryption_KeysFromText(struct DataKeyList *list, const char *text, size_t length)
{
   ASSERT(list != NULL && text != NULL);
   DictHolder dict;
   if (CryptoDict_Read(text, length, &dict.dict) != CRYPTO_ERROR_SUCCESS) {
      return 0;
   }
   int added = 0;
   for (int n = 1;; n++) {
      uint32 keyID = 0;
      char extra;
      /* A hexadecimal ID of up to eight digits with nothing after it; anything else ends
       * the list. */
      const char *idText = CryptoDict_Get(dict.dict, EntryName(n, "keyID").c_str());
      if (sscanf(idText, "%08x%c", &keyID, &extra) != 1) {
         break;
      }
      const char *keyText = CryptoDict_Get(dict.dict, EntryName(n, "key").c_str());
      KeyHolder key;
      CryptoError imp = CryptoKey_Import(keyText, strlen(keyText), NULL, &key.key);
      if (imp != CRYPTO_ERROR_SUCCESS || key.key == NULL) {
         continue;
      }
      const struct CryptoCipher *cipher = CryptoKey_GetCipher(key.key);
      if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC) {
         continue;
      }
      WipedBuffer iv;
      if (CryptoDict_GetBase64(dict.dict, EntryName(n, "iv").c_str(), &iv.data, &iv.length) !=
             CRYPTO_ERROR_SUCCESS ||
          iv.length != (size_t)CryptoCipher_GetBlockSize(cipher)) {
         continue;
      }
      struct CryptoSector *sector = CryptoSector_Create(key.key, iv.data, iv.length);
      if (sector == NULL) {
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
      }
      Encryption_AddKey(list, keyID, sector);
      CryptoSector_Free(sector);
      added++;
   }
   return added;
}

/* ---- encryption requests ---- */

DiskLibEncryptParam *
Encryption_NewEncryptParam(Bool encrypt)
{
   DiskLibEncryptParam *param =
      static_cast<DiskLibEncryptParam *>(Util_SafeCalloc(1, sizeof(DiskLibEncryptParam)));
   param->encrypt = encrypt;
   if (CryptoCipher_FromString(DiskLibGetOptions()->cipherName, &param->cipher) !=
       CRYPTO_ERROR_SUCCESS) {
      free(param);
      return NULL;
   }
   return param;
}

void
Encryption_SetEncryptRing(DiskLibEncryptParam *param, struct UserRing *keyRing)
{
   ASSERT(param != NULL && param->keyRing == NULL);
   param->keyRing = keyRing;
}

void
Encryption_FreeEncryptParam(DiskLibEncryptParam *param)
{
   free(param);
}

/* ---- encrypted I/O ---- */

namespace {

/*
 * Walks a buffer list in 512-byte spans. A span that lies inside one entry is handed out
 * in place; one that crosses entries (or is the short last one) is gathered into a side
 * buffer, and CopyBack scatters a side span back over the entries it came from.
 */
class SectorIter {
public:
   SectorIter(const struct iovec *entries, uint32 count) : entries_(entries), count_(count) {}
   ~SectorIter() { ReleaseSide(); }
   SectorIter(const SectorIter &) = delete;
   SectorIter &operator=(const SectorIter &) = delete;

   /* The next span, or false at the end of the data. */
   bool Next(uint8 **span, size_t *length)
   {
      saved_ = pos_;
      while (pos_.entry < count_ && pos_.offset >= entries_[pos_.entry].iov_len) {
         pos_.entry++;
         pos_.offset = 0;
      }
      if (pos_.entry >= count_) {
         inSide_ = false;
         return false;
      }
      const struct iovec &e = entries_[pos_.entry];
      if (e.iov_len - pos_.offset >= kSector) {
         *span = static_cast<uint8 *>(e.iov_base) + pos_.offset;
         *length = kSector;
         pos_.offset += kSector;
         inSide_ = false;
         return true;
      }
      if (side_ == NULL) {
         side_ = static_cast<uint8 *>(Util_SafeMalloc(kSector));
      }
      size_t gathered = 0;
      while (gathered < kSector && pos_.entry < count_) {
         const struct iovec &cur = entries_[pos_.entry];
         size_t take = MIN(cur.iov_len - pos_.offset, (size_t)kSector - gathered);
         memcpy(side_ + gathered, static_cast<uint8 *>(cur.iov_base) + pos_.offset, take);
         gathered += take;
         pos_.offset += take;
         if (pos_.offset >= cur.iov_len) {
            pos_.entry++;
            pos_.offset = 0;
         }
      }
      *span = side_;
      *length = gathered;
      inSide_ = true;
      return true;
   }

   bool InSide() const { return inSide_; }

   /* Copies length bytes into the entries from the start of the last span. */
   void CopyBack(const uint8 *from, size_t length)
   {
      Position p = saved_;
      while (length > 0) {
         ASSERT(p.entry < count_);
         const struct iovec &cur = entries_[p.entry];
         size_t take = MIN(cur.iov_len - p.offset, length);
         memcpy(static_cast<uint8 *>(cur.iov_base) + p.offset, from, take);
         from += take;
         length -= take;
         p.offset += take;
         if (p.offset >= cur.iov_len) {
            p.entry++;
            p.offset = 0;
         }
      }
   }

   /* Back to the start of the last span. */
   void Rewind() { pos_ = saved_; }

   void ReleaseSide()
   {
      if (side_ != NULL) {
         OPENSSL_cleanse(side_, kSector);
         free(side_);
         side_ = NULL;
      }
   }

private:
   struct Position {
      uint32 entry = 0;
      size_t offset = 0;
   };
   const struct iovec *entries_;
   uint32 count_;
   Position pos_;
   Position saved_;
   uint8 *side_ = NULL;
   bool inSide_ = false;
};

struct EncryptedIO {
   AIOMgrHandle *aio;
   struct CryptoSector *sector;
   uint64 firstSector;
   int isWrite;
   AIOMgrError *syncResult;
   uint64 offset;
   AIOMgrCallback doneFn;
   void *doneData;
   uint64 bytes;
   std::vector<struct iovec> entries;   /* the caller's list, copied */
   uint8 *buffer;                       /* rounded bytes: ciphertext */
   uint64 rounded;
   SectorIter iter;

   EncryptedIO(const struct iovec *list, uint32 count)
      : entries(list, list + count), iter(entries.data(), count)
   {
   }
};

void
CryptOrDie(int encrypt, struct CryptoSector *sector, uint64 number, const uint8 *in, uint8 *out)
{
   CryptoError err = CryptoSector_Crypt(encrypt, sector, number, in, out);
   VERIFY(err == CRYPTO_ERROR_SUCCESS);
}

void
Finish(EncryptedIO *r, void *tag, uint64 transferred, AIOMgrError result)
{
   if (r->syncResult != NULL) {
      *r->syncResult = result;
   }
   AIOMgrCallback doneFn = r->doneFn;
   void *doneData = r->doneData;
   uint64 reported = MIN(r->bytes, transferred);
   /* Only ciphertext is left in it (invariant 1), so it needs no wiping. */
   free(r->buffer);
   delete r;
   if (doneFn != NULL) {
      doneFn(doneData, tag, reported, result);
   }
}

void
EncryptedIODone(void *data, void *tag, uint64 transferred, AIOMgrError result)
{
   EncryptedIO *r = static_cast<EncryptedIO *>(data);
   if (!r->isWrite && AIOMGR_ERROR_IS_SUCCESS(result) && transferred < r->rounded) {
      /* Bytes the file did not give must never be decrypted into the caller's buffers. */
      result = AIOMGR_ERROR_EOF;
   }
   if (!r->isWrite && AIOMGR_ERROR_IS_SUCCESS(result)) {
      ASSERT(transferred % kSector == 0);
      SectorIter decrypt(r->entries.data(), (uint32)r->entries.size());
      uint64 used = 0;
      uint8 *span;
      size_t length;
      while (decrypt.Next(&span, &length)) {
         ASSERT(used < r->rounded);
         uint8 *cipherText = r->buffer + used;
         CryptOrDie(0, r->sector, r->firstSector + used / kSector, cipherText, span);
         if (decrypt.InSide()) {
            decrypt.CopyBack(span, length);
         }
         used += kSector;
      }
      ASSERT(used == r->rounded);
   }
   Finish(r, tag, transferred, result);
}

AIOMgrError
QueueWhole(EncryptedIO *r)
{
   struct iovec whole = {r->buffer, (size_t)r->rounded};
   AIOMgrError queued = AIOMgr_Queue(r->aio, &whole, 1, r->isWrite, r->offset, r->rounded,
                                     NULL, EncryptedIODone, r);
   ASSERT(AIOMGR_ERROR_CLASS(queued) == AIOMGR_ERROR_ASYNC);
   return queued;
}

/* The old content of the partial last sector has arrived (or is past the end of the file). */
void
EncryptedTailReadDone(void *data, void *tag, uint64 transferred, AIOMgrError result)
{
   (void)transferred;
   EncryptedIO *r = static_cast<EncryptedIO *>(data);
   uint8 *last = r->buffer + r->rounded - kSector;
   if (AIOMGR_ERROR_CLASS(result) == AIOMGR_ERROR_EOF) {
      memset(last, 0, kSector);
   } else if (!AIOMGR_ERROR_IS_SUCCESS(result)) {
      /* Encrypting bytes nobody read would write garbage behind the caller's data. */
      Finish(r, tag, 0, result);
      return;
   } else {
      CryptOrDie(0, r->sector, r->firstSector + r->rounded / kSector - 1, last, last);
   }
   r->iter.Rewind();
   uint8 *span;
   size_t length;
   VERIFY(r->iter.Next(&span, &length) && length < kSector);
   memcpy(last, span, length);
   CryptOrDie(1, r->sector, r->firstSector + r->rounded / kSector - 1, last, last);
   r->iter.ReleaseSide();
   QueueWhole(r);
}

}  // namespace

AIOMgrError
Encryption_RWv(struct CryptoSector *sector, AIOMgrHandle *aio, const struct iovec *entries,
               uint32 count, int isWrite, uint64 offset, uint64 bytes, AIOMgrCallback doneFn,
               void *doneData, uint64 firstSector)
{
   ASSERT(aio != NULL && entries != NULL && count > 0);
   IOV_EntriesEnd(entries, count);
   ASSERT(isWrite == 0 || isWrite == 1);
   ASSERT(offset % kSector == 0 && bytes > 0);

   if (sector == NULL) {
      return AIOMgr_Queue(aio, entries, count, isWrite, offset, bytes, NULL, doneFn, doneData);
   }

   AIOMgrError syncResult = AIOMGR_ERROR_SUCCESS;
   EncryptedIO *r = new EncryptedIO(entries, count);
   r->aio = aio;
   r->sector = sector;
   r->firstSector = firstSector;
   r->isWrite = isWrite;
   r->syncResult = doneFn == NULL ? &syncResult : NULL;
   r->offset = offset;
   r->doneFn = doneFn;
   r->doneData = doneData;
   r->bytes = bytes;
   r->rounded = (bytes + kSector - 1) / kSector * kSector;
   /* Every byte is written before it is used: by the cipher, the read, or the tail rule. */
   r->buffer = static_cast<uint8 *>(Util_SafeMalloc(r->rounded));

   AIOMgrError queued;
   if (!isWrite) {
      queued = QueueWhole(r);
   } else {
      uint64 full = bytes / kSector * kSector;
      ASSERT(full > 0);
      uint64 done = 0;
      uint8 *span;
      size_t length;
      while (done < full && r->iter.Next(&span, &length) && length == kSector) {
         CryptOrDie(1, sector, firstSector + done / kSector, span, r->buffer + done);
         done += kSector;
      }
      VERIFY(done == full);
      if (full == bytes) {
         r->iter.ReleaseSide();
         queued = QueueWhole(r);
      } else {
         /* The sector's bytes behind the caller's data must keep their old content. */
         VERIFY(r->iter.Next(&span, &length) && length == bytes - full);
         struct iovec tail = {r->buffer + full, (size_t)kSector};
         queued = AIOMgr_Queue(aio, &tail, 1, 0, offset + full, kSector, NULL,
                               EncryptedTailReadDone, r);
         ASSERT(AIOMGR_ERROR_CLASS(queued) == AIOMGR_ERROR_ASYNC);
      }
   }
   if (doneFn != NULL) {
      return queued;
   }
   while (AIOMgr_Poll(aio, 0, 0)) {
   }
   return syncResult;
}

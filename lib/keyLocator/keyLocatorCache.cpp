/*
 * The key cache of a locator state: keys already obtained, under the unique ids of the
 * indirect locators they came from, so each outside source is asked once.
 *
 * The exported cache wraps its keys with the locator pass phrase, which ships with the
 * program: an exported cache is readable by anyone who has the program.
 */

#include <cstring>
#include <strings.h>

#include "keyLocatorInt.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "str.h"
#include "checks.h"

namespace {

// One cached key. The entry owns its own copy of the id and its own reference to the key, so
// neither the locator nor the caller that supplied them has to outlive it.
struct CacheEntry {
   DblLnkLst_Links links;
   char *uniqueId;
   struct CryptoKey *key;
};

// Steps from a ring link back to the entry around it. The link must belong to an entry: the list
// head in the state sits in no CacheEntry, so callers rule it out before coming here.
CacheEntry *
EntryOf(DblLnkLst_Links *links)
{
   return DblLnkLst_Container(links, CacheEntry, links);
}

// Takes the entry out of the ring before freeing it, so the neighbours never point at freed
// memory. cacheCount is left alone: the caller either resets it or fills the freed place at once.
void
ReleaseEntry(CacheEntry *e)
{
   DblLnkLst_Unlink1(&e->links);
   CryptoKey_Free(e->key);
   free(e->uniqueId);
   free(e);
}

/* Holds the state's lock for one cache operation. */
class StateLock {
public:
   explicit StateLock(struct KeyLocatorState *state) : state_(state)
   {
      VERIFY(KeyLocator_LockState(state_));
   }
   // A copy would unlock the same state a second time when it went.
   StateLock(const StateLock &) = delete;
   StateLock &operator=(const StateLock &) = delete;
   ~StateLock()
   {
      // NULL here means that Release has already given the lock back.
      if (state_ != NULL) {
         VERIFY(KeyLocator_UnlockState(state_));
      }
   }
   // Unlocks early so that the caller can report the result of unlocking, which a destructor
   // cannot return. The state must not be touched through this holder afterwards.
   Bool Release()
   {
      struct KeyLocatorState *s = state_;
      // Cleared before unlocking so that the destructor does not unlock again.
      state_ = NULL;
      return KeyLocator_UnlockState(s);
   }

private:
   struct KeyLocatorState *state_;
};

// Walks from the newest entry and returns the cache's own entry, not a reference: it stays valid
// only while the lock is held. A hit does not move the entry, so its place depends on when it was
// added, not on when it was last used.
CacheEntry *
Find(struct KeyLocatorState *state, const char *uniqueId)
{
   DblLnkLst_Links *curr;
   DblLnkLst_ForEach(curr, &state->cache) {
      CacheEntry *e = EntryOf(curr);
      if (strcasecmp(e->uniqueId, uniqueId) == 0) {
         return e;
      }
   }
   return NULL;
}

// Adds at the front under a lock the caller already holds, which lets an import do many adds in
// one hold. The cache takes its own reference to the key, and the caller keeps the one it passed.
KeyLocatorError
AddLocked(struct KeyLocatorState *state, const char *uniqueId, struct CryptoKey *key)
{
   ASSERT(state->locked);
   if (!state->cacheEnabled) {
      return KEYLOCATOR_ERROR_CACHE_DISABLED;
   }
   if (Find(state, uniqueId) != NULL) {
      return KEYLOCATOR_ERROR_ALREADY_CACHED;
   }
   CacheEntry *e = (CacheEntry *)calloc(1, sizeof *e);
   // calloc left uniqueId NULL, and e itself may be NULL, which free accepts. Nothing in the cache
   // has changed yet, so running out of memory costs no existing entry.
   if (e == NULL || (e->uniqueId = strdup(uniqueId)) == NULL) {
      free(e);
      return KEYLOCATOR_ERROR_MEM;
   }
   e->key = CryptoKey_Ref(key);
   DblLnkLst_Init(&e->links);
   // A full cache drops its oldest entry, the one before the head. With 50 entries, one goes and
   // one comes, so the count stays at 50; with 49 nothing goes and the count becomes 50.
   if (state->cacheCount == KEYLOCATOR_CACHE_MAX) {
      ReleaseEntry(EntryOf(state->cache.prev));
   } else {
      state->cacheCount++;
   }
   DblLnkLst_LinkFirst(&state->cache, &e->links);
   return KEYLOCATOR_SUCCESS;
}

// Adds the entries of an exported text one by one and stops at the first error, leaving those
// already added for the caller to clear. An id that appears twice ends the import with the
// already-cached error. A size of 0 succeeds and adds nothing.
KeyLocatorError
ImportLocked(struct KeyLocatorState *state, const char *text, size_t textLength)
{
   DictHolder dict;
   uint32 size;
   if (CryptoDict_Read(text, textLength, &dict.dict) != 0 ||
       CryptoDict_GetUnsignedLong(dict.dict, "size", &size) != 0) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   // Checked before the loop: as the caller has emptied the cache, at most 50 adds can never push
   // out an entry of the same import.
   if (size > KEYLOCATOR_CACHE_MAX) {
      return KEYLOCATOR_ERROR_BAD_CACHE_DATA;
   }
   for (uint32 i = 0; i < size; i++) {
      char name[32];
      Str_Sprintf(name, sizeof name, "uniqueId%u", i);
      // A missing name reads as an empty text, and no locator has an empty id.
      const char *uniqueId = CryptoDict_Get(dict.dict, name);
      if (*uniqueId == '\0') {
         return KEYLOCATOR_ERROR_BAD_CACHE_DATA;
      }
      Str_Sprintf(name, sizeof name, "expKey%u", i);
      WipedBuffer wrapped;
      KeyHolder key;
      if (CryptoDict_GetBase64(dict.dict, name, &wrapped.data, &wrapped.length) != 0 ||
          CryptoKey_Import(wrapped.text(), wrapped.length, KeyLocatorPassPhrase(),
                           &key.key) != 0) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      // AddLocked takes its own reference, so the holder's one can go at the end of each round.
      KeyLocatorError err = AddLocked(state, uniqueId, key.key);
      if (err != KEYLOCATOR_SUCCESS) {
         return err;
      }
   }
   return KEYLOCATOR_SUCCESS;
}

// Writes the ring from its front, so number 0 is the newest entry. Two entries give size 2, then
// uniqueId0 with expKey0 for the newer and uniqueId1 with expKey1 for the older. The outputs are
// set only once everything has succeeded.
KeyLocatorError
ExportLocked(struct KeyLocatorState *state, char **text, size_t *textLength)
{
   DictHolder dict;
   if (CryptoDict_Create(&dict.dict) != 0 ||
       CryptoDict_SetUnsignedLong(dict.dict, "size", state->cacheCount) != 0) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   uint32 i = 0;
   DblLnkLst_Links *curr;
   DblLnkLst_ForEach(curr, &state->cache) {
      CacheEntry *e = EntryOf(curr);
      char name[32];
      WipedText wrapped;
      Str_Sprintf(name, sizeof name, "uniqueId%u", i);
      if (CryptoDict_Set(dict.dict, name, e->uniqueId) != 0 ||
          CryptoKey_Export(e->key, KeyLocatorPassPhrase(), &wrapped.text, &wrapped.length) !=
             0) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      Str_Sprintf(name, sizeof name, "expKey%u", i);
      if (CryptoDict_SetBase64(dict.dict, name, (const uint8 *)wrapped.text, wrapped.length) !=
          0) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      i++;
   }
   WipedText written;
   if (CryptoDict_HadError(dict.dict) ||
       CryptoDict_Write(dict.dict, 0, &written.text, &written.length) != 0) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   // The caller gets a separate copy with a NUL after it. The reported length counts that NUL, so
   // a text of 200 characters is reported as 201.
   size_t length = strlen(written.text);
   *text = (char *)KeyLocatorCopyBytes(written.text, length);
   if (*text == NULL) {
      return KEYLOCATOR_ERROR_MEM;
   }
   *textLength = length + 1;
   return KEYLOCATOR_SUCCESS;
}

/* Disabling keeps the entries: they are seen again once the cache is enabled. */
Bool
SetCacheEnabled(struct KeyLocatorState *state, Bool enabled)
{
   ASSERT(state != NULL);
   StateLock held(state);
   state->cacheEnabled = enabled;
   return held.Release();
}

} // namespace

KeyLocatorError
KeyLocatorCacheAdd(struct KeyLocatorState *state, const char *uniqueId, struct CryptoKey *key)
{
   ASSERT(state != NULL && uniqueId != NULL && key != NULL);
   StateLock held(state);
   return AddLocked(state, uniqueId, key);
}

// The new reference is taken before the holder's destructor unlocks. Otherwise another thread
// could evict the entry and release its key between the search and the return. NULL stands both
// for a disabled cache and for an unknown id.
struct CryptoKey *
KeyLocatorCacheLookup(struct KeyLocatorState *state, const char *uniqueId)
{
   ASSERT(state != NULL && uniqueId != NULL);
   StateLock held(state);
   if (!state->cacheEnabled) {
      return NULL;
   }
   CacheEntry *e = Find(state, uniqueId);
   return e != NULL ? CryptoKey_Ref(e->key) : NULL;
}

void
KeyLocatorCacheClear(struct KeyLocatorState *state, bool all)
{
   ASSERT(state->locked);
   if (!state->cacheEnabled && !all) {
      return;
   }
   // Each release unlinks the first entry, so the next one moves up, until the head points at
   // itself.
   while (state->cache.next != &state->cache) {
      ReleaseEntry(EntryOf(state->cache.next));
   }
   state->cacheCount = 0;
}

Bool
KeyLocator_EnableCache(struct KeyLocatorState *state)
{
   return SetCacheEnabled(state, TRUE);
}

Bool
KeyLocator_DisableCache(struct KeyLocatorState *state)
{
   return SetCacheEnabled(state, FALSE);
}

void
KeyLocator_ClearCache(struct KeyLocatorState *state)
{
   ASSERT(state != NULL);
   StateLock held(state);
   KeyLocatorCacheClear(state, false);
}

KeyLocatorError
KeyLocator_ExportCache(struct KeyLocatorState *state, char **text, size_t *textLength)
{
   ASSERT(state != NULL && text != NULL && textLength != NULL);
   *text = NULL;
   *textLength = 0;
   StateLock held(state);
   if (!state->cacheEnabled) {
      return KEYLOCATOR_ERROR_CACHE_DISABLED;
   }
   return ExportLocked(state, text, textLength);
}

// Replaces the contents of the cache instead of merging into them. The old entries go before the
// text is read, so a text that fails to import leaves the cache empty, not as it was.
KeyLocatorError
KeyLocator_ImportCache(struct KeyLocatorState *state, const char *text, size_t textLength)
{
   ASSERT(state != NULL && text != NULL);
   // One hold across the clearing and every add: no thread sees a half-imported cache.
   StateLock held(state);
   if (!state->cacheEnabled) {
      return KEYLOCATOR_ERROR_CACHE_DISABLED;
   }
   KeyLocatorCacheClear(state, false);
   KeyLocatorError err = ImportLocked(state, text, textLength);
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocatorCacheClear(state, false);
   }
   return err;
}

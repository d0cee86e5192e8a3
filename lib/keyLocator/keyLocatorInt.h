/*
 * What the key-locator modules share with each other and with the user ring: the state
 * record, the cache steps, node allocation and the helpers that wipe what held secrets.
 */
#pragma once

#include <cstddef>
#include <cstdlib>

#include <openssl/crypto.h>

#include "keyLocator.h"

/*
 * 1. The mutex guards cacheEnabled, cacheCount and cache.
 * 2. locked is TRUE exactly while a thread holds the mutex through KeyLocator_LockState;
 *    the steps that run under a held lock assert it instead of locking again.
 * 3. cache is newest first, at most KEYLOCATOR_CACHE_MAX entries, no two ids equal
 *    without regard to case.
 */
struct KeyLocatorState {
   SyncMutex mutex;
   Bool locked;
   KeyLocatorUnlockFn unlockFn;
   void *unlockData;
   Bool cacheEnabled;
   uint32 cacheCount;
   DblLnkLst_Links cache;
};

#define KEYLOCATOR_CACHE_MAX 50

/* Takes the lock; the steps under a held lock (an import) add without it. */
KeyLocatorError KeyLocatorCacheAdd(struct KeyLocatorState *state, const char *uniqueId,
                                   struct CryptoKey *key);
/* A new reference to the cached key of the id, or NULL. */
struct CryptoKey *KeyLocatorCacheLookup(struct KeyLocatorState *state, const char *uniqueId);
/* Releases every entry; with all, also those of a disabled cache. The lock is held. */
void KeyLocatorCacheClear(struct KeyLocatorState *state, bool all);

/* A zero-filled node of the type with its record, pair or member list. */
KeyLocator *KeyLocatorAlloc(KeyLocatorType type);
/* 8 random bytes in Base64 into the record of an indirect node. */
KeyLocatorError KeyLocatorNewUniqueId(KeyLocator *locator);

/* The locator pass phrase. */
const char *KeyLocatorPassPhrase(void);
/*
 * A pass phrase setting read through Config_GetString: its value when it is a braced GUID,
 * otherwise (logged under the caller's name) the default. The text is the caller's to keep.
 */
char *KeyLocatorReadPassPhrase(const char *setting, const char *fallback, const char *who);

/* Wipes and frees; NULL is allowed. */
inline void
KeyLocatorFreeSecret(void *buffer, size_t length)
{
   if (buffer != NULL) {
      OPENSSL_cleanse(buffer, length);
      free(buffer);
   }
}

/* A heap buffer that is wiped and freed when it goes. */
struct WipedBuffer {
   uint8 *data = NULL;
   size_t length = 0;
   WipedBuffer() = default;
   WipedBuffer(const WipedBuffer &) = delete;
   WipedBuffer &operator=(const WipedBuffer &) = delete;
   ~WipedBuffer() { KeyLocatorFreeSecret(data, length); }
   char *text() const { return (char *)data; }
};

/* A heap text that is wiped over its length and freed when it goes. */
struct WipedText {
   char *text = NULL;
   size_t length = 0;   /* 0: the string length */
   WipedText() = default;
   WipedText(const WipedText &) = delete;
   WipedText &operator=(const WipedText &) = delete;
   ~WipedText();
};

/* A crypto dictionary freed when it goes. */
struct CryptoDict;
struct DictHolder {
   struct CryptoDict *dict = NULL;
   DictHolder() = default;
   DictHolder(const DictHolder &) = delete;
   DictHolder &operator=(const DictHolder &) = delete;
   ~DictHolder();
};

/* A locator freed when it goes. */
struct LocatorHolder {
   KeyLocator *locator = NULL;
   LocatorHolder() = default;
   LocatorHolder(const LocatorHolder &) = delete;
   LocatorHolder &operator=(const LocatorHolder &) = delete;
   ~LocatorHolder() { KeyLocator_Free(locator); }
   KeyLocator *release()
   {
      KeyLocator *l = locator;
      locator = NULL;
      return l;
   }
};

/* A key reference released when it goes. */
struct KeyHolder {
   struct CryptoKey *key = NULL;
   KeyHolder() = default;
   KeyHolder(const KeyHolder &) = delete;
   KeyHolder &operator=(const KeyHolder &) = delete;
   ~KeyHolder();
   struct CryptoKey *release()
   {
      struct CryptoKey *k = key;
      key = NULL;
      return k;
   }
};

/* A zero-filled copy one byte longer than length (so texts end in NUL); NULL when memory fails. */
uint8 *KeyLocatorCopyBytes(const void *bytes, size_t length);

/*
 * What the key-locator modules share with each other and with the user ring: the state
 * record, the cache steps, node allocation and the helpers that wipe what held secrets.
 */
#pragma once

#include <cstddef>
#include <cstdlib>

#include <openssl/crypto.h>

#include "keyLocator.h"
#include "secretHolders.h"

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
   SecretFree(buffer, length);
}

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

/* A zero-filled copy one byte longer than length (so texts end in NUL); NULL when memory fails. */
uint8 *KeyLocatorCopyBytes(const void *bytes, size_t length);

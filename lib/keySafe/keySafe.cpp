/*
 * Key safes.
 *
 * 1. data != NULL exactly while the safe is unlocked; dataSize is 0 while it is locked.
 * 2. The data buffer is dataSize + 1 bytes, the last a NUL, and is wiped over all of them
 *    before it is freed (clear, destroy, a failed create).
 * 3. A safe made here holds a list of pair locators, newest seal first; a safe read from
 *    text holds whatever locator the text describes, and only its pair members are seals.
 * 4. Failures of the key-locator layer are answered as KEYSAFE_ERROR_EXPORT, except while
 *    unlocking, where a seal that does not open only means that nothing on offer fits it.
 */

#include "keySafe.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "checks.h"
#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "keyLocator/keyLocatorInt.h"
#include "userRing.h"
#include "userRingOps.h"

struct KeySafe {
   KeyLocator *locator;
   uint8 *data;
   size_t dataSize;
};

namespace {

void
WipeData(struct KeySafe *safe)
{
   if (safe->data != NULL) {
      KeyLocatorFreeSecret(safe->data, safe->dataSize + 1);
   }
   safe->data = NULL;
   safe->dataSize = 0;
}

struct SafeFree {
   void operator()(struct KeySafe *safe) const { KeySafe_Destroy(safe); }
};
using SafeHolder = std::unique_ptr<struct KeySafe, SafeFree>;

SafeHolder
NewSafe()
{
   return SafeHolder((struct KeySafe *)calloc(1, sizeof(struct KeySafe)));
}

/* Takes over a zero-ended buffer of dataSize + 1 bytes as the safe's data. */
void
StoreData(struct KeySafe *safe, uint8 *data, size_t dataSize)
{
   ASSERT(safe->data == NULL);
   safe->data = data;
   safe->dataSize = dataSize;
}

/* Calls visit(member, pair) for each pair member of the safe's list, in list order, until
 * it answers true. */
template <typename Visit>
bool
ForEachSeal(const struct KeySafe *safe, Visit visit)
{
   for (KeyLocator *m = KeyLocator_ListFirst(safe->locator); m != NULL;
        m = KeyLocator_ListNext(safe->locator, m)) {
      const KeyLocatorPair *pair = KeyLocator_GetPair(m);
      if (pair != NULL && visit(m, pair)) {
         return true;
      }
   }
   return false;
}

KeySafeError
SealFor(struct KeySafe *safe, struct UserRing *ring)
{
   uint32 count = UserRing_GetCount(ring);
   for (uint32 i = 0; i < count; i++) {
      const struct UserRingEntry *entry = UserRing_GetEntry(ring, (int)i);
      ASSERT(entry != NULL);
      const KeyLocator *locator = UserRing_GetEntryLocator(entry);
      struct CryptoKey *key = UserRing_GetEntryKey(entry);
      ASSERT(locator != NULL && key != NULL);
      LocatorHolder seal;
      if (KeyLocator_CreatePair(locator, key, safe->data, safe->dataSize, &seal.locator) !=
             KEYLOCATOR_SUCCESS ||
          !KeyLocator_ListAddFirst(safe->locator, seal.locator)) {
         return KEYSAFE_ERROR_EXPORT;
      }
      seal.release();
   }
   return KEYSAFE_ERROR_SUCCESS;
}

/* Each ring entry against every seal: a phrase entry rebuilds the key of a phrase seal
 * from its password, any other attempt opens the seal with the entry's key. */
bool
UnlockWithRing(struct KeyLocatorState *state, struct KeySafe *safe, struct UserRing *ring)
{
   uint32 count = UserRing_GetCount(ring);
   for (uint32 i = 0; i < count; i++) {
      const struct UserRingEntry *entry = UserRing_GetEntry(ring, (int)i);
      bool phraseEntry =
         KeyLocator_GetType(UserRing_GetEntryLocator(entry)) == KEYLOCATOR_TYPE_PHRASE;
      bool opened = ForEachSeal(safe, [&](const KeyLocator *seal, const KeyLocatorPair *pair) {
         uint8 *data = NULL;
         size_t dataSize = 0;
         bool ok;
         if (phraseEntry && KeyLocator_GetType(pair->locator) == KEYLOCATOR_TYPE_PHRASE) {
            ok = UserRing_UnlockPhrasePair(state, seal, entry, &data, &dataSize) ==
                 KEYSAFE_ERROR_SUCCESS;
         } else {
            ok = KeyLocator_OpenPair(state, seal, UserRing_GetEntryKey(entry), TRUE, &data,
                                     &dataSize) == KEYLOCATOR_SUCCESS;
         }
         if (ok) {
            StoreData(safe, data, dataSize);
         }
         return ok;
      });
      if (opened) {
         return true;
      }
   }
   return false;
}

/* The seals whose key the state's callback or cache can give, by the type of their
 * locator: the sources that need no user first, a typed password last. */
bool
UnlockWithState(struct KeyLocatorState *state, struct KeySafe *safe)
{
   static const KeyLocatorType kOrder[] = {KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_TYPE_SCRIPT,
                                           KEYLOCATOR_TYPE_LDAP, KEYLOCATOR_TYPE_PHRASE};
   for (KeyLocatorType type : kOrder) {
      bool opened = ForEachSeal(safe, [&](const KeyLocator *seal, const KeyLocatorPair *pair) {
         if (KeyLocator_GetType(pair->locator) != type) {
            return false;
         }
         KeyHolder key;
         if (KeyLocator_UnlockKey(state, pair->locator, TRUE, NULL, NULL, &key.key) !=
             KEYLOCATOR_SUCCESS) {
            return false;
         }
         uint8 *data = NULL;
         size_t dataSize = 0;
         if (KeyLocator_OpenPair(state, seal, key.key, TRUE, &data, &dataSize) !=
             KEYLOCATOR_SUCCESS) {
            return false;
         }
         StoreData(safe, data, dataSize);
         return true;
      });
      if (opened) {
         return true;
      }
   }
   return false;
}

} // namespace

KeySafeError
KeySafe_Create(struct UserRing *ring, const void *data, size_t dataSize,
               struct KeySafe **keySafe)
{
   ASSERT(data != NULL && keySafe != NULL);
   *keySafe = NULL;
   if (dataSize == SIZE_MAX) {
      return KEYSAFE_ERROR_NOMEM;
   }
   SafeHolder safe = NewSafe();
   if (safe == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   safe->data = KeyLocatorCopyBytes(data, dataSize);
   if (safe->data == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   safe->dataSize = dataSize;
   if (KeyLocator_CreateList(&safe->locator) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_EXPORT;
   }
   if (ring != NULL) {
      KeySafeError err = SealFor(safe.get(), ring);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         return err;
      }
   }
   *keySafe = safe.release();
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
KeySafe_CreateForKey(struct UserRing *ring, struct CryptoKey **key, struct KeySafe **keySafe,
                     char **text, size_t *size)
{
   // Without a ring the key would be sealed for nobody, and what it encrypts lost.
   ASSERT(ring != NULL && key != NULL && (keySafe != NULL || text != NULL));
   ASSERT(text == NULL || size != NULL);
   if (keySafe != NULL) {
      *keySafe = NULL;
   }
   if (text != NULL) {
      *text = NULL;
      *size = 0;
   }
   // An empty ring would seal it for nobody just the same.
   if (UserRing_IsEmpty(ring)) {
      return KEYSAFE_ERROR_NEEDKEY;
   }
   // A key made here is the caller's only once the whole call has succeeded.
   KeyHolder generated;
   if (*key == NULL) {
      const struct CryptoCipher *aes;
      if (CryptoCipher_FromString("AES-128", &aes) != CRYPTO_ERROR_SUCCESS ||
          CryptoKey_Generate(aes, &generated.key) != CRYPTO_ERROR_SUCCESS) {
         return KEYSAFE_ERROR_CRYPTO_ERROR;
      }
   }
   struct CryptoKey *sealed = *key != NULL ? *key : generated.key;
   WipedText keyText;
   if (CryptoKey_Export(sealed, NULL, &keyText.text, &keyText.length) !=
       CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   struct KeySafe *made = NULL;
   KeySafeError err = KeySafe_Create(ring, keyText.text, keyText.length, &made);
   SafeHolder safe(made);
   if (err == KEYSAFE_ERROR_SUCCESS && text != NULL) {
      err = KeySafe_Export(safe.get(), text, size);
   }
   if (err != KEYSAFE_ERROR_SUCCESS) {
      return err;
   }
   if (keySafe != NULL) {
      *keySafe = safe.release();
   }
   if (generated.key != NULL) {
      *key = generated.release();
   }
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
KeySafe_Seal(struct KeySafe *keySafe, struct UserRing *ring)
{
   ASSERT(keySafe != NULL && ring != NULL);
   if (keySafe->data == NULL) {
      return KEYSAFE_ERROR_LOCKED;
   }
   return SealFor(keySafe, ring);
}

KeySafeError
KeySafe_Unlock(struct KeyLocatorState *state, struct KeySafe *keySafe, struct UserRing *ring)
{
   ASSERT(keySafe != NULL);
   if (keySafe->data != NULL) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   if (KeyLocator_IsEmptyList(keySafe->locator)) {
      return KEYSAFE_ERROR_EMPTY;
   }
   if ((ring != NULL && UnlockWithRing(state, keySafe, ring)) ||
       (state != NULL && UnlockWithState(state, keySafe))) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   return KEYSAFE_ERROR_NEEDKEY;
}

KeySafeError
KeySafe_GetData(struct KeySafe *keySafe, const void **data, size_t *length)
{
   ASSERT(keySafe != NULL && data != NULL && length != NULL);
   *data = keySafe->data;
   *length = keySafe->dataSize;
   return keySafe->data != NULL ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_LOCKED;
}

void
KeySafe_Clear(struct KeySafe *keySafe)
{
   ASSERT(keySafe != NULL);
   WipeData(keySafe);
}

KeySafeError
KeySafe_Export(const struct KeySafe *keySafe, char **text, size_t *size)
{
   ASSERT(keySafe != NULL && text != NULL && size != NULL);
   *text = NULL;
   *size = 0;
   if (KeyLocator_ToUrl(keySafe->locator, text) != KEYLOCATOR_SUCCESS) {
      *text = NULL;
      return KEYSAFE_ERROR_EXPORT;
   }
   *size = strlen(*text) + 1;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
KeySafe_Import(const char *text, size_t length, struct KeySafe **keySafe)
{
   ASSERT(text != NULL && keySafe != NULL);
   *keySafe = NULL;
   if (length == SIZE_MAX) {
      return KEYSAFE_ERROR_NOMEM;
   }
   WipedBuffer copy;
   copy.data = KeyLocatorCopyBytes(text, length);
   copy.length = length + 1;
   SafeHolder safe = NewSafe();
   if (copy.data == NULL || safe == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   if (KeyLocator_FromUrl(copy.text(), &safe->locator) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_EXPORT;
   }
   *keySafe = safe.release();
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
KeySafe_ImportUnlockKey(struct KeyLocatorState *state, const char *text, size_t length,
                        struct UserRing *ring, struct KeySafe **keySafe,
                        struct CryptoKey **key)
{
   ASSERT(text != NULL && (keySafe != NULL || key != NULL));
   if (keySafe != NULL) {
      *keySafe = NULL;
   }
   if (key != NULL) {
      *key = NULL;
   }
   struct KeySafe *imported = NULL;
   KeySafeError err = KeySafe_Import(text, length, &imported);
   SafeHolder safe(imported);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      err = KeySafe_Unlock(state, safe.get(), ring);
   }
   if (err != KEYSAFE_ERROR_SUCCESS) {
      return err;
   }
   if (key != NULL &&
       CryptoKey_Import((const char *)safe->data, safe->dataSize, NULL, key) !=
          CRYPTO_ERROR_SUCCESS) {
      *key = NULL;
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   if (keySafe != NULL) {
      *keySafe = safe.release();
   }
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
KeySafe_Clone(const struct KeySafe *keySafe, struct KeySafe **copy)
{
   ASSERT(keySafe != NULL && copy != NULL);
   *copy = NULL;
   SafeHolder made = NewSafe();
   if (made == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   if (KeyLocator_Copy(keySafe->locator, &made->locator) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_EXPORT;
   }
   if (keySafe->data != NULL) {
      made->data = KeyLocatorCopyBytes(keySafe->data, keySafe->dataSize);
      if (made->data == NULL) {
         return KEYSAFE_ERROR_NOMEM;
      }
      made->dataSize = keySafe->dataSize;
   }
   *copy = made.release();
   return KEYSAFE_ERROR_SUCCESS;
}

void
KeySafe_Destroy(struct KeySafe *keySafe)
{
   if (keySafe == NULL) {
      return;
   }
   KeyLocator_Free(keySafe->locator);
   WipeData(keySafe);
   free(keySafe);
}

const struct KeyLocator *
KeySafe_GetLocator(const struct KeySafe *keySafe)
{
   ASSERT(keySafe != NULL);
   return keySafe->locator;
}

KeySafeError
KeySafe_GetUserRing(const struct KeySafe *keySafe, struct KeyLocatorState *state,
                    struct UserRing **ring)
{
   ASSERT(keySafe != NULL && state != NULL && ring != NULL);
   *ring = NULL;
   struct UserRing *made = NULL;
   KeySafeError err = UserRing_Create(&made);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      return err;
   }
   ForEachSeal(keySafe, [&](const KeyLocator *, const KeyLocatorPair *pair) {
      KeyHolder key;
      if (KeyLocator_UnlockKey(state, pair->locator, TRUE, NULL, NULL, &key.key) !=
          KEYLOCATOR_SUCCESS) {
         return false;
      }
      err = UserRing_AddKeyWithLocator(made, pair->locator, key.key);
      return err != KEYSAFE_ERROR_SUCCESS;
   });
   if (err != KEYSAFE_ERROR_SUCCESS) {
      UserRing_Destroy(made);
      return err;
   }
   *ring = made;
   return KEYSAFE_ERROR_SUCCESS;
}

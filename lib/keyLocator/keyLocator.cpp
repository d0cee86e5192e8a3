/*
 * Locator constructors, the unlock state, and turning locators into keys: raw keys at
 * once, indirect locators through the unlock callback, pairs by decrypting their data.
 *
 * The callback, key derivation and decryption run without the state's lock; only cache
 * lookups and adds take it.
 */

#include <cstring>

#include "keyLocatorInt.h"
#include "base64.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoRandom.h"
#include "cryptoRegistry.h"
#include "checks.h"

namespace {

// Written into the parameters of new phrase locators. DerivePhraseKey reads the count back from
// there, so changing it leaves existing locators usable.
const uint32 kPhraseRounds = 1000;
const size_t kPhraseSaltSize = 16;

/* A new indirect node with its unique id. */
KeyLocatorError
NewIndirect(KeyLocatorType type, LocatorHolder *made)
{
   // The holder owns the node before the id is made, so a failure of the id step leaves nothing
   // for the caller to free.
   made->locator = KeyLocatorAlloc(type);
   if (made->locator == NULL) {
      return KEYLOCATOR_ERROR_MEM;
   }
   return KeyLocatorNewUniqueId(made->locator);
}

// Last step of the constructors that build in a holder. Ownership moves to the caller on success
// alone; on an error the node stays with the holder and out is not written, so it keeps the NULL
// set at the start.
KeyLocatorError
Finish(KeyLocatorError err, LocatorHolder *made, KeyLocator **out)
{
   if (err == KEYLOCATOR_SUCCESS) {
      *out = made->release();
   }
   return err;
}

// Locators of this class carry u.record with a uniqueId, so this test has to come before either is
// used.
bool
IsIndirect(const KeyLocator *l)
{
   return KeyLocator_GetClass(l) == KEYLOCATOR_CLASS_INDIRECT;
}

/* The callback reply, wiped and freed however the step ends. */
using Reply = WipedBuffer;

/* The key a phrase locator's parameters derive from the password. */
KeyLocatorError
DerivePhraseKey(const KeyLocatorPhrase *phrase, const Reply &password, KeyLocator **result)
{
   // Parameters are a serialized dictionary with the entries pass2key, cipher, rounds and salt, as
   // KeyLocator_CreatePhrase writes them. One that is missing or malformed ends in
   // KEYLOCATOR_ERROR_CRYPTO.
   DictHolder params;
   if (CryptoDict_Read((const char *)phrase->params, phrase->paramsLength, &params.dict) != 0) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   const char *pass2keyName = CryptoDict_Get(params.dict, "pass2key");
   const char *cipherName = CryptoDict_Get(params.dict, "cipher");
   const struct CryptoPass2Key *pass2key;
   const struct CryptoCipher *cipher;
   uint32 rounds;
   WipedBuffer salt;
   if (CryptoPass2Key_FromString(pass2keyName, &pass2key) != 0 ||
       CryptoCipher_FromString(cipherName, &cipher) != 0 ||
       CryptoDict_GetUnsignedLong(params.dict, "rounds", &rounds) != 0 ||
       CryptoDict_GetBase64(params.dict, "salt", &salt.data, &salt.length) != 0) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   // Parameters come from files: a public-key cipher cannot be derived, and a round count
   // beyond the library's bound would keep the caller busy for an hour.
   if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC || rounds == 0 ||
       rounds > CryptoPass2Key_MaxRounds() || salt.data == NULL) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   KeyHolder key;
   // The derivation takes the salt by address. Separate variables leave the pointer and length in
   // the holder unchanged for its cleanup.
   uint8 *saltBytes = salt.data;
   size_t saltLength = salt.length;
   if (CryptoPass2Key_MakeKey(pass2key, cipher, rounds, password.data, password.length,
                              &saltBytes, &saltLength, &key.key) != 0) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   // The raw locator takes its own reference to the key, so the one in the holder can be dropped
   // on return.
   return KeyLocator_CreateRawKey(key.key, result);
}

} // namespace

/* ---- Constructors ---- */

KeyLocatorError
KeyLocator_CreateNull(KeyLocator **locator)
{
   ASSERT(locator != NULL);
   *locator = KeyLocatorAlloc(KEYLOCATOR_TYPE_NULL);
   return *locator != NULL ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM;
}

// Takes a reference of its own; the caller keeps its reference and must still release it.
KeyLocatorError
KeyLocator_CreateRawKey(struct CryptoKey *key, KeyLocator **locator)
{
   ASSERT(key != NULL && locator != NULL);
   *locator = KeyLocatorAlloc(KEYLOCATOR_TYPE_RAWKEY);
   if (*locator == NULL) {
      return KEYLOCATOR_ERROR_MEM;
   }
   (*locator)->u.raw.key = CryptoKey_Ref(key);
   return KEYLOCATOR_SUCCESS;
}

// Stores just the recipe for a key: algorithm names, round count and a fresh random salt. No
// password is involved yet; DerivePhraseKey combines the two when the locator is unlocked. Because
// of the salt, the same password gives different keys for different locators.
KeyLocatorError
KeyLocator_CreatePhrase(KeyLocator **locator)
{
   ASSERT(locator != NULL);
   *locator = NULL;
   LocatorHolder made;
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_PHRASE, &made);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   const struct CryptoCipher *cipher;
   const struct CryptoPass2Key *pass2key;
   if (CryptoCipher_FromString("AES-128", &cipher) != 0 ||
       CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pass2key) != 0) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   uint8 salt[kPhraseSaltSize];
   DictHolder params;
   WipedText text;
   bool ok = CryptoRandom_GetBytes(salt, sizeof salt) == 0 &&
             CryptoDict_Create(&params.dict) == 0;
   if (ok) {
      (void)CryptoDict_Set(params.dict, "pass2key", CryptoPass2Key_ToString(pass2key));
      (void)CryptoDict_Set(params.dict, "cipher", CryptoCipher_ToString(cipher));
      (void)CryptoDict_SetUnsignedLong(params.dict, "rounds", kPhraseRounds);
      // The results of the plain setters above are ignored because the dictionary remembers an
      // error. It is checked before writing, so that incomplete parameters are not serialized, and
      // once more afterwards.
      ok = CryptoDict_SetBase64(params.dict, "salt", salt, sizeof salt) == 0 &&
           !CryptoDict_HadError(params.dict) &&
           CryptoDict_Write(params.dict, 0, &text.text, &text.length) == 0 &&
           !CryptoDict_HadError(params.dict);
   }
   // Runs before the test of ok, so the stack copy is wiped on the failure path as well.
   OPENSSL_cleanse(salt, sizeof salt);
   if (!ok) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   size_t length = strlen(text.text);
   KeyLocatorPhrase *p = (KeyLocatorPhrase *)made.locator->u.record;
   p->params = KeyLocatorCopyBytes(text.text, length);
   p->paramsLength = (uint32)length;
   return Finish(p->params != NULL ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM, &made, locator);
}

// server and base may be NULL and are then stored as NULL; target is required. The strings are
// copied, so the caller keeps its own.
KeyLocatorError
KeyLocator_CreateLdap(const char *server, const char *base, int32 port, Bool flag,
                      const char *target, KeyLocator **locator)
{
   ASSERT(target != NULL && locator != NULL);
   *locator = NULL;
   LocatorHolder made;
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_LDAP, &made);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   KeyLocatorLdap *d = (KeyLocatorLdap *)made.locator->u.record;
   d->server = server == NULL ? NULL : strdup(server);
   d->base = base == NULL ? NULL : strdup(base);
   d->target = strdup(target);
   d->port = port;
   // Reduces any nonzero value to TRUE, so 2 is stored as TRUE.
   d->flag = flag ? TRUE : FALSE;
   // A NULL copy is an allocation failure only if the source was not NULL, hence the paired tests.
   bool ok = (d->server != NULL || server == NULL) && (d->base != NULL || base == NULL) &&
             d->target != NULL;
   return Finish(ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM, &made, locator);
}

// path and data are copied. NULL data means that the script has none, and dataSize is then
// disregarded.
KeyLocatorError
KeyLocator_CreateScript(const char *path, const uint8 *data, uint32 dataSize,
                        KeyLocator **locator)
{
   ASSERT(path != NULL && locator != NULL);
   *locator = NULL;
   LocatorHolder made;
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_SCRIPT, &made);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   KeyLocatorScript *s = (KeyLocatorScript *)made.locator->u.record;
   s->path = strdup(path);
   if (data != NULL) {
      s->data = KeyLocatorCopyBytes(data, dataSize);
      s->dataSize = dataSize;
   }
   // As with the LDAP strings, a NULL copy counts as a failure only when there was data to copy.
   bool ok = s->path != NULL && (s->data != NULL || data == NULL);
   return Finish(ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM, &made, locator);
}

KeyLocatorError
KeyLocator_CreateRole(KeyLocatorRoleCode role, KeyLocator **locator)
{
   ASSERT(role >= KEYLOCATOR_ROLE_OBFUSCATION && role <= KEYLOCATOR_ROLE_SERVER);
   ASSERT(locator != NULL);
   *locator = NULL;
   LocatorHolder made;
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_ROLE, &made);
   if (err == KEYLOCATOR_SUCCESS) {
      ((KeyLocatorRole *)made.locator->u.record)->role = role;
   }
   return Finish(err, &made, locator);
}

KeyLocatorError
KeyLocator_CreateList(KeyLocator **locator)
{
   ASSERT(locator != NULL);
   *locator = KeyLocatorAlloc(KEYLOCATOR_TYPE_LIST);
   return *locator != NULL ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM;
}

// Encrypts data under key with a MAC and stores the result beside a copy of locator. The key
// itself is not stored: whoever opens the pair must first obtain it through the locator, or have
// it already, and pass it to KeyLocator_OpenPair.
KeyLocatorError
KeyLocator_CreatePair(const KeyLocator *locator, struct CryptoKey *key, const uint8 *data,
                      size_t dataSize, KeyLocator **pair)
{
   ASSERT(locator != NULL && key != NULL && pair != NULL);
   ASSERT(data != NULL || dataSize == 0);
   *pair = NULL;
   LocatorHolder made;
   made.locator = KeyLocatorAlloc(KEYLOCATOR_TYPE_PAIR);
   if (made.locator == NULL) {
      return KEYLOCATOR_ERROR_MEM;
   }
   KeyLocatorPair *p = made.locator->u.pair;
   // The copy goes straight into the pair, so from here on it is released together with the pair
   // if a later step fails.
   KeyLocatorError err = KeyLocator_Copy(locator, &p->locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   WipedBuffer sealed;
   // Gives the encryption a valid address when data is NULL, which the assertion allows for a size
   // of 0.
   static const uint8 nothing = 0;
   if (CryptoKeyedHash_FromString("HMAC-SHA-1", &p->keyedHash) != 0 ||
       CryptoKey_EncryptWithMAC(key, p->keyedHash, data != NULL ? data : &nothing, dataSize,
                                &sealed.data, &sealed.length) != 0 ||
       sealed.length > UINT32_MAX) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   p->data = KeyLocatorCopyBytes(sealed.data, sealed.length);
   p->dataSize = (uint32)sealed.length;
   return Finish(p->data != NULL ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM, &made, pair);
}

/* ---- State ---- */

Bool
KeyLocator_CreateState(KeyLocatorUnlockFn unlockFn, void *unlockData,
                       struct KeyLocatorState **state)
{
   ASSERT(state != NULL);
   *state = NULL;
   struct KeyLocatorState *s = (struct KeyLocatorState *)calloc(1, sizeof *s);
   if (s == NULL) {
      return FALSE;
   }
   // The state is handed out after everything is set up, so on failure the caller sees NULL and
   // the mutex needs no cleanup.
   if (!SyncMutex_Init(&s->mutex, "keyLocatorState")) {
      free(s);
      return FALSE;
   }
   s->unlockFn = unlockFn;
   s->unlockData = unlockData;
   DblLnkLst_Init(&s->cache);
   *state = s;
   return TRUE;
}

// NULL is accepted. No other thread may still use the state: after the unlock the mutex is
// destroyed and the memory freed.
void
KeyLocator_DestroyState(struct KeyLocatorState *state)
{
   if (state == NULL) {
      return;
   }
   // Entries of a disabled cache go too: they hold keys that must not leak unwiped.
   VERIFY(KeyLocator_LockState(state));
   KeyLocatorCacheClear(state, true);
   VERIFY(KeyLocator_UnlockState(state));
   SyncMutex_Destroy(&state->mutex);
   free(state);
}

Bool
KeyLocator_LockState(struct KeyLocatorState *state)
{
   ASSERT(state != NULL);
   if (!SyncMutex_Lock(&state->mutex)) {
      return FALSE;
   }
   // Set after the mutex is taken and cleared before it is released, so the flag is changed by the
   // holder of the mutex alone.
   state->locked = TRUE;
   return TRUE;
}

Bool
KeyLocator_UnlockState(struct KeyLocatorState *state)
{
   ASSERT(state != NULL && state->locked);
   // Once the mutex is released another thread may set the flag at once, so clearing it after the
   // unlock could erase that thread's mark.
   state->locked = FALSE;
   return SyncMutex_Unlock(&state->mutex);
}

/* ---- Unlocking ---- */

KeyLocatorError
KeyLocator_ResolveIndirect(struct KeyLocatorState *state, const KeyLocator *locator,
                           KeyLocatorUnlockFn unlockFn, void *data, KeyLocator **result)
{
   ASSERT(locator != NULL && result != NULL);
   *result = NULL;
   if (!IsIndirect(locator)) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   // A callback given by the caller wins, and state may then be NULL. When the one from the state
   // is used, its unlockData replaces data as well, so a function is not paired with foreign data.
   if (unlockFn == NULL) {
      if (state == NULL || state->unlockFn == NULL) {
         return KEYLOCATOR_ERROR_NO_CALLBACK;
      }
      unlockFn = state->unlockFn;
      data = state->unlockData;
   }
   Reply reply;
   Bool answered = unlockFn(state, data, locator->u.record, &reply.data, &reply.length);
   // A length without a buffer is reset, so the tests below and the cleanup do not rely on a stale
   // count.
   if (reply.data == NULL) {
      reply.length = 0;
   }
   if (!answered) {
      return KEYLOCATOR_ERROR_FAILED;
   }
   if (locator->type == KEYLOCATOR_TYPE_PHRASE) {
      if (reply.data == NULL) {
         return KEYLOCATOR_ERROR_FAILED;
      }
      return DerivePhraseKey((const KeyLocatorPhrase *)locator->u.record, reply, result);
   }
   // The callback must return text without a terminator: an empty reply or one that ends in a zero
   // byte is refused. The length test comes first because the index would otherwise wrap below
   // zero.
   if (reply.length == 0 || reply.data[reply.length - 1] == '\0') {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   WipedBuffer text;
   text.data = KeyLocatorCopyBytes(reply.data, reply.length);
   if (text.data == NULL) {
      return KEYLOCATOR_ERROR_MEM;
   }
   // Counts one byte more than the reply, for the terminator of the text: a 10-byte reply gives
   // 11.
   text.length = reply.length + 1;
   return KeyLocator_FromUrl(text.text(), result);
}

// Follows a chain of locators until a raw key appears. A pair, list or null locator on the way
// ends in KEYLOCATOR_ERROR_WRONG_TYPE. On an error the key output is NULL unless KeyLocator_GetKey
// itself failed after writing it.
KeyLocatorError
KeyLocator_UnlockKey(struct KeyLocatorState *state, const KeyLocator *locator, Bool useCache,
                     KeyLocatorUnlockFn unlockFn, void *data, struct CryptoKey **key)
{
   ASSERT(locator != NULL && key != NULL);
   *key = NULL;
   bool cached = state != NULL && useCache && IsIndirect(locator);
   if (cached) {
      *key = KeyLocatorCacheLookup(state, locator->u.record->uniqueId);
      // A hit returns before any callback runs, so the user is not asked again for a key already
      // known.
      if (*key != NULL) {
         return KEYLOCATOR_SUCCESS;
      }
   }
   LocatorHolder current;
   // Works on a copy because the loop frees each locator once its successor is known, and the one
   // passed in belongs to the caller.
   KeyLocatorError err = KeyLocator_Copy(locator, &current.locator);
   for (unsigned steps = 0; err == KEYLOCATOR_SUCCESS; steps++) {
      if (current.locator->type == KEYLOCATOR_TYPE_RAWKEY) {
         err = KeyLocator_GetKey(current.locator, key);
         // The key is stored under the id of the locator the caller passed, not under that of an
         // intermediate one, since the lookup above uses the former. A failed add is ignored: the
         // key is valid and would merely be resolved again.
         if (err == KEYLOCATOR_SUCCESS && cached) {
            (void)KeyLocatorCacheAdd(state, locator->u.record->uniqueId, *key);
         }
         return err;
      }
      if (!IsIndirect(current.locator)) {
         return KEYLOCATOR_ERROR_WRONG_TYPE;
      }
      // Bounds chains that lead back to themselves. The raw key test comes first, so a key that
      // arrives with the last permitted step is still accepted.
      if (steps == KEYLOCATOR_MAX_STEPS) {
         return KEYLOCATOR_ERROR_FAILED;
      }
      KeyLocator *next;
      err = KeyLocator_ResolveIndirect(state, current.locator, unlockFn, data, &next);
      if (err == KEYLOCATOR_SUCCESS) {
         // The old locator is freed after the callback and parsing are done with it, and the
         // holder then takes over the new one.
         KeyLocator_Free(current.locator);
         current.locator = next;
      }
   }
   return err;
}

// Takes the key directly and asks no callback. On success the caller owns the returned buffer; on
// failure the outputs are NULL and 0.
KeyLocatorError
KeyLocator_OpenPair(struct KeyLocatorState *state, const KeyLocator *pair,
                    struct CryptoKey *key, Bool useCache, uint8 **data, size_t *dataSize)
{
   ASSERT(pair != NULL && pair->type == KEYLOCATOR_TYPE_PAIR);
   ASSERT(key != NULL && data != NULL && dataSize != NULL);
   *data = NULL;
   *dataSize = 0;
   const KeyLocatorPair *p = pair->u.pair;
   WipedBuffer plain;
   if (p->keyedHash == NULL ||
       CryptoKey_DecryptWithMAC(key, p->keyedHash, p->data, p->dataSize, &plain.data,
                                &plain.length) != 0) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   // The caller gets a separate copy, and the decrypted original stays in the holder that wipes
   // it.
   uint8 *copy = KeyLocatorCopyBytes(plain.data, plain.length);
   if (copy == NULL) {
      return KEYLOCATOR_ERROR_MEM;
   }
   // The key is cached after the MAC check has passed, so a wrong key does not enter the cache. It
   // goes under the id of the pair's own locator, where a later KeyLocator_UnlockKey on that
   // locator finds it.
   if (state != NULL && useCache && IsIndirect(p->locator)) {
      (void)KeyLocatorCacheAdd(state, p->locator->u.record->uniqueId, key);
   }
   *data = copy;
   *dataSize = plain.length;
   return KEYLOCATOR_SUCCESS;
}

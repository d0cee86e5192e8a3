/*
 * User rings. Entries are kept in the order they were added; count always equals the
 * number of listed entries. The built-in ring pass phrase protects nothing (it ships with
 * the program); it only keeps key bytes from standing in an export as plain text.
 */

#include <cstring>

#include "userRingOps.h"
#include "keyLocator/keyLocatorInt.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "str.h"
#include "checks.h"

// Keeps a ring of keys, each entry pairing a key with a locator and, for entries made from a
// password, that password in sealed form. Adding, merging and importing all build an entry inside
// an EntryHolder and hand it to Append as the last step, so an entry that fails halfway never
// reaches the list. A password is encrypted under a passKey of its own; passData and passKey are
// either both set or both NULL in a listed entry. Export writes one dictionary per entry and nests
// these in an outer dictionary, which import reads back in the same order.
struct UserRingEntry {
   DblLnkLst_Links links;
   KeyLocator *locator;
   struct CryptoKey *key;
   uint8 *passData;
   uint32 passDataSize;
   struct CryptoKey *passKey;
};

// The entries member is only the list head, not part of an entry: the list is circular, so an
// empty ring has a head that points to itself, and a walk ends when it comes back to the head.
struct UserRing {
   uint32 count;
   DblLnkLst_Links entries;
};

namespace {

const char kDefaultRingPhrase[] = "{31e8b7a9-018f-4558-9bbc-f3cae9bfb3c1}";

const char *
RingPassPhrase()
{
   // The static is initialised on the first call only, so the setting is read once and a later
   // change has no effect on a running process.
   static const char *phrase =
      KeyLocatorReadPassPhrase("userRing.passPhrase", kDefaultRingPhrase, "UserRing");
   return phrase != NULL ? phrase : kDefaultRingPhrase;
}

// Also runs on half-built entries, whose later fields are still NULL from calloc. It does not
// touch the list, so a listed entry must be unlinked first.
void
FreeEntry(UserRingEntry *e)
{
   if (e == NULL) {
      return;
   }
   KeyLocator_Free(e->locator);
   CryptoKey_Free(e->key);
   CryptoKey_Free(e->passKey);
   KeyLocatorFreeSecret(e->passData, e->passDataSize);
   free(e);
}

// Owns an entry until Append takes it; every early return before that frees whatever has been
// filled in. The constructor cannot report a failed calloc, so users must test entry for NULL.
// Copying is deleted because two holders would free the same entry.
struct EntryHolder {
   UserRingEntry *entry = (UserRingEntry *)calloc(1, sizeof(UserRingEntry));
   EntryHolder() { if (entry != NULL) DblLnkLst_Init(&entry->links); }
   EntryHolder(const EntryHolder &) = delete;
   EntryHolder &operator=(const EntryHolder &) = delete;
   ~EntryHolder() { FreeEntry(entry); }
};

// Takes the entry over from the holder, which must hold one. Linking and counting happen together
// here, which keeps count equal to the list length.
void
Append(struct UserRing *ring, EntryHolder *made)
{
   DblLnkLst_LinkLast(&ring->entries, &made->entry->links);
   // Without this the holder's destructor would free an entry that is now in the list.
   made->entry = NULL;
   ring->count++;
}

// Steps back from the links member to the entry around it. Must not be given the ring's own head,
// which lies in a UserRing and has no entry around it.
UserRingEntry *
EntryOf(DblLnkLst_Links *links)
{
   return DblLnkLst_Container(links, UserRingEntry, links);
}

// The lookup's result is dropped; callers test the returned pointer for NULL instead.
const struct CryptoKeyedHash *
Mac()
{
   const struct CryptoKeyedHash *mac = NULL;
   (void)CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
   return mac;
}

/* The entry's password as a new text, or NULL when it keeps none. */
KeySafeError
EntryPassword(const UserRingEntry *e, char **password)
{
   *password = NULL;
   // Having no password counts as success, so callers must look at the text as well as the result.
   if (e->passData == NULL) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   // Holds because AddPassword generates passKey before it sets passData, and ImportEntry reads
   // "passkey" before it copies "passdata".
   ASSERT(e->passKey != NULL);
   WipedBuffer plain;
   if (Mac() == NULL || CryptoKey_DecryptWithMAC(e->passKey, Mac(), e->passData,
                                                 e->passDataSize, &plain.data,
                                                 &plain.length) != 0) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   *password = (char *)KeyLocatorCopyBytes(plain.data, plain.length);
   return *password != NULL ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_NOMEM;
}

// Turns the password into a key by unlocking a fresh phrase locator, with
// UserRing_PasswordCallback supplying the password, then seals the password itself so that
// EntryPassword can return it later. The ring changes only in the final Append.
KeySafeError
AddPassword(struct UserRing *ring, const char *password, struct KeyLocatorState *state)
{
   ASSERT(ring != NULL && password != NULL);
   EntryHolder made;
   if (made.entry == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   UserRingEntry *e = made.entry;
   if (KeyLocator_CreatePhrase(&e->locator) != 0 ||
       KeyLocator_UnlockKey(state, e->locator, TRUE, UserRing_PasswordCallback,
                            (void *)password, &e->key) != 0) {
      return KEYSAFE_ERROR_EXPORT;
   }
   const struct CryptoCipher *aes;
   WipedBuffer sealed;
   // The terminating NUL is sealed too, so "abc" goes in as 4 bytes and EntryPassword gets back a
   // complete C string.
   if (CryptoCipher_FromString("AES-128", &aes) != 0 || Mac() == NULL ||
       CryptoKey_Generate(aes, &e->passKey) != 0 ||
       CryptoKey_EncryptWithMAC(e->passKey, Mac(), (const uint8 *)password,
                                strlen(password) + 1, &sealed.data, &sealed.length) != 0) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   e->passData = KeyLocatorCopyBytes(sealed.data, sealed.length);
   e->passDataSize = (uint32)sealed.length;
   if (e->passData == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   Append(ring, &made);
   return KEYSAFE_ERROR_SUCCESS;
}

/* A Base64 entry of a key wrapped with the ring pass phrase. */
bool
SetWrappedKey(struct CryptoDict *dict, const char *name, struct CryptoKey *key)
{
   WipedText wrapped;
   return CryptoKey_Export(key, RingPassPhrase(), &wrapped.text, &wrapped.length) == 0 &&
          CryptoDict_SetBase64(dict, name, (const uint8 *)wrapped.text, wrapped.length) == 0;
}

// Reverses SetWrappedKey, so RingPassPhrase must give the same phrase here as it did in the
// process that exported the key.
bool
GetWrappedKey(const struct CryptoDict *dict, const char *name, struct CryptoKey **key)
{
   WipedBuffer wrapped;
   return CryptoDict_GetBase64(dict, name, &wrapped.data, &wrapped.length) == 0 &&
          CryptoKey_Import(wrapped.text(), wrapped.length, RingPassPhrase(), key) == 0;
}

/* The written text of a dictionary, as a new heap text. */
KeySafeError
WriteDict(const struct CryptoDict *dict, WipedText *text)
{
   // An error recorded by the dictionary earlier stops the write, so a dictionary that missed an
   // item is not written out as if complete.
   if (CryptoDict_HadError(dict) || CryptoDict_Write(dict, 0, &text->text, &text->length) != 0) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
ExportEntry(const UserRingEntry *e, Bool includePasswords, WipedText *text)
{
   DictHolder dict;
   WipedText locator;
   if (KeyLocator_ToUrl(e->locator, &locator.text) != 0) {
      return KEYSAFE_ERROR_EXPORT;
   }
   // The locator's terminating NUL is stored with it; ImportEntry rejects a locator without one.
   if (CryptoDict_Create(&dict.dict) != 0 ||
       CryptoDict_SetBase64(dict.dict, "locator", (const uint8 *)locator.text,
                            strlen(locator.text) + 1) != 0 ||
       !SetWrappedKey(dict.dict, "key", e->key)) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   // The sealed password goes out as it is, and the key that opens it goes beside it, wrapped.
   // Both are written or neither, since ImportEntry refuses "passdata" without "passkey". With
   // includePasswords off, the entry comes back with its key but no password.
   if (includePasswords && e->passData != NULL &&
       (CryptoDict_SetBase64(dict.dict, "passdata", e->passData, e->passDataSize) != 0 ||
        !SetWrappedKey(dict.dict, "passkey", e->passKey))) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   return WriteDict(dict.dict, text);
}

// Fills the holder's entry but does not append it; UserRing_Import does that once this succeeds.
// After a failure the holder frees the part already filled in.
KeySafeError
ImportEntry(const uint8 *text, size_t length, EntryHolder *made)
{
   DictHolder dict;
   if (CryptoDict_Read((const char *)text, length, &dict.dict) != 0) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   // The caller's holder made its allocation in its constructor; this is where a failure of it is
   // noticed.
   if (made->entry == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   UserRingEntry *e = made->entry;
   WipedBuffer locator;
   if (CryptoDict_GetBase64(dict.dict, "locator", &locator.data, &locator.length) != 0) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   // The length is tested first because length - 1 would wrap around for 0. The final NUL is
   // required because the locator is next read as a C string.
   if (locator.length == 0 || locator.data[locator.length - 1] != '\0') {
      return KEYSAFE_ERROR_BAD_FORMAT;
   }
   if (KeyLocator_FromUrl(locator.text(), &e->locator) != 0) {
      return KEYSAFE_ERROR_EXPORT;
   }
   if (!GetWrappedKey(dict.dict, "key", &e->key)) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   WipedBuffer passData;
   // A missing "passdata" is normal, as for an entry added by key or exported without passwords,
   // and leaves both password fields NULL.
   if (CryptoDict_GetBase64(dict.dict, "passdata", &passData.data, &passData.length) == 0 &&
       passData.data != NULL) {
      if (!GetWrappedKey(dict.dict, "passkey", &e->passKey)) {
         return KEYSAFE_ERROR_CRYPTO_ERROR;
      }
      e->passData = KeyLocatorCopyBytes(passData.data, passData.length);
      e->passDataSize = (uint32)passData.length;
      if (e->passData == NULL) {
         return KEYSAFE_ERROR_NOMEM;
      }
   }
   return KEYSAFE_ERROR_SUCCESS;
}

} // namespace

KeySafeError
UserRing_Create(struct UserRing **ring)
{
   ASSERT(ring != NULL);
   *ring = (struct UserRing *)calloc(1, sizeof **ring);
   if (*ring == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   // The zeros from calloc are right for count but not for the list head, which must point to
   // itself before anything is linked or walked.
   DblLnkLst_Init(&(*ring)->entries);
   return KEYSAFE_ERROR_SUCCESS;
}

void
UserRing_Destroy(struct UserRing *ring)
{
   if (ring == NULL) {
      return;
   }
   // Takes the first entry afresh each round, because the one just freed can no longer supply its
   // next pointer.
   while (ring->entries.next != &ring->entries) {
      UserRingEntry *e = EntryOf(ring->entries.next);
      DblLnkLst_Unlink1(&e->links);
      FreeEntry(e);
   }
   free(ring);
}

Bool
UserRing_IsEmpty(const struct UserRing *ring)
{
   ASSERT(ring != NULL);
   return ring->count == 0;
}

uint32
UserRing_GetCount(const struct UserRing *ring)
{
   ASSERT(ring != NULL);
   return ring->count;
}

// Walks from the first entry, so the cost grows with the index: index 2 follows next twice. The
// test against count keeps the walk from reaching the head, which EntryOf must not see.
const struct UserRingEntry *
UserRing_GetEntry(const struct UserRing *ring, int index)
{
   ASSERT(ring != NULL);
   if (index < 0 || (uint32)index >= ring->count) {
      return NULL;
   }
   DblLnkLst_Links *curr = ring->entries.next;
   for (int i = 0; i < index; i++) {
      curr = curr->next;
   }
   return EntryOf(curr);
}

const KeyLocator *
UserRing_GetEntryLocator(const struct UserRingEntry *entry)
{
   ASSERT(entry != NULL);
   return entry->locator;
}

struct CryptoKey *
UserRing_GetEntryKey(const struct UserRingEntry *entry)
{
   ASSERT(entry != NULL);
   return entry->key;
}

// Unlike UserRing_GetEntryKey, which lends the entry's pointer, this hands out the result of
// CryptoKey_Ref. An index out of range sets the key to NULL and gives KEYSAFE_ERROR_PARAM.
KeySafeError
UserRing_GetKey(const struct UserRing *ring, int index, struct CryptoKey **key)
{
   ASSERT(key != NULL);
   const UserRingEntry *e = UserRing_GetEntry(ring, index);
   *key = e != NULL ? CryptoKey_Ref(e->key) : NULL;
   return e != NULL ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_PARAM;
}

KeySafeError
UserRing_AddKeyWithLocator(struct UserRing *ring, const KeyLocator *locator,
                           struct CryptoKey *key)
{
   ASSERT(ring != NULL && locator != NULL && key != NULL);
   EntryHolder made;
   if (made.entry == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   // A raw key is not stored beside itself: the ring keeps the key, the locator says nothing.
   KeyLocatorError err = KeyLocator_GetType(locator) == KEYLOCATOR_TYPE_RAWKEY
                            ? KeyLocator_CreateNull(&made.entry->locator)
                            : KeyLocator_Copy(locator, &made.entry->locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_EXPORT;
   }
   // The entry takes its own reference, which FreeEntry later gives up; the caller's key stays the
   // caller's.
   made.entry->key = CryptoKey_Ref(key);
   Append(ring, &made);
   return KEYSAFE_ERROR_SUCCESS;
}

// The raw-key locator made here serves only to pick the raw-key case in
// UserRing_AddKeyWithLocator, which stores a null locator in its place.
KeySafeError
UserRing_AddKey(struct UserRing *ring, struct CryptoKey *key)
{
   LocatorHolder raw;
   if (KeyLocator_CreateRawKey(key, &raw.locator) != 0) {
      return KEYSAFE_ERROR_EXPORT;
   }
   return UserRing_AddKeyWithLocator(ring, raw.locator, key);
}

KeySafeError
UserRing_AddKeyWithRole(struct UserRing *ring, struct CryptoKey *key,
                        struct KeyLocatorState *state)
{
   LocatorHolder role;
   if (KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &role.locator) != 0) {
      return KEYSAFE_ERROR_EXPORT;
   }
   KeySafeError err = UserRing_AddKeyWithLocator(ring, role.locator, key);
   if (err != KEYSAFE_ERROR_SUCCESS || state == NULL) {
      return err;
   }
   // The resolved key is not used: the entry already holds the key, and the unlock is done for the
   // given state, with UserRing_RoleCallback answering with that same key.
   KeyHolder resolved;
   return KeyLocator_UnlockKey(state, role.locator, TRUE, UserRing_RoleCallback, key,
                               &resolved.key) == 0
             ? KEYSAFE_ERROR_SUCCESS
             : KEYSAFE_ERROR_EXPORT;
}

KeySafeError
UserRing_AddPassword(struct UserRing *ring, const char *password)
{
   return AddPassword(ring, password, NULL);
}

KeySafeError
UserRing_AddPasswordWithState(struct UserRing *ring, const char *password,
                              struct KeyLocatorState *state)
{
   return AddPassword(ring, password, state);
}

// Works only for a ring of exactly one entry; 0 or 2 entries give KEYSAFE_ERROR_PARAM. A single
// entry that keeps no password gives success with a NULL password.
KeySafeError
UserRing_GetPassword(const struct UserRing *ring, char **password)
{
   ASSERT(ring != NULL && password != NULL);
   *password = NULL;
   if (ring->count != 1) {
      return KEYSAFE_ERROR_PARAM;
   }
   return EntryPassword(EntryOf(ring->entries.next), password);
}

KeySafeError
UserRing_UnlockPhrasePair(struct KeyLocatorState *state, const KeyLocator *pair,
                          const struct UserRingEntry *entry, uint8 **data, size_t *dataSize)
{
   ASSERT(pair != NULL && entry != NULL && data != NULL && dataSize != NULL);
   *data = NULL;
   *dataSize = 0;
   if (entry->passData == NULL) {
      return KEYSAFE_ERROR_NEEDKEY;
   }
   WipedText password;
   KeyHolder key;
   const KeyLocatorPair *p = KeyLocator_GetPair(pair);
   // The order is a chain: the entry's password is decrypted, it unlocks the pair's inner locator
   // to a key, and that key opens the pair. The inner locator must be a phrase, as
   // UserRing_PasswordCallback asserts. The caller's state goes only to the last step.
   if (p == NULL || EntryPassword(entry, &password.text) != 0 || password.text == NULL ||
       KeyLocator_UnlockKey(NULL, p->locator, TRUE, UserRing_PasswordCallback, password.text,
                            &key.key) != 0 ||
       KeyLocator_OpenPair(state, pair, key.key, TRUE, data, dataSize) != 0) {
      return KEYSAFE_ERROR_EXPORT;
   }
   return KEYSAFE_ERROR_SUCCESS;
}

// Appends copies of the locators and references to the keys. Passwords are not carried over, so
// UserRing_UnlockPhrasePair answers KEYSAFE_ERROR_NEEDKEY for a merged entry. After a failure
// midway, the entries appended so far stay in the destination.
KeySafeError
UserRing_Merge(struct UserRing *destination, const struct UserRing *source)
{
   ASSERT(destination != NULL && source != NULL);
   /* Only the entries present now: merged into itself, a ring doubles, it does not grow
    * without end. */
   const uint32 count = source->count;
   DblLnkLst_Links *curr = source->entries.next;
   for (uint32 i = 0; i < count; i++, curr = curr->next) {
      const UserRingEntry *e = EntryOf(curr);
      EntryHolder made;
      if (made.entry == NULL) {
         return KEYSAFE_ERROR_NOMEM;
      }
      if (KeyLocator_Copy(e->locator, &made.entry->locator) != 0) {
         return KEYSAFE_ERROR_EXPORT;
      }
      made.entry->key = CryptoKey_Ref(e->key);
      Append(destination, &made);
   }
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
UserRing_Clone(const struct UserRing *ring, struct UserRing **copy)
{
   ASSERT(ring != NULL && copy != NULL);
   KeySafeError err = UserRing_Create(copy);
   // A partly merged copy is destroyed, so the caller gets either a full copy or NULL.
   if (err == KEYSAFE_ERROR_SUCCESS && (err = UserRing_Merge(*copy, ring)) != 0) {
      UserRing_Destroy(*copy);
      *copy = NULL;
   }
   return err;
}

KeySafeError
UserRing_Export(const struct UserRing *ring, Bool includePasswords, char **text,
                size_t *textLength)
{
   ASSERT(ring != NULL && text != NULL && textLength != NULL);
   *text = NULL;
   *textLength = 0;
   DictHolder dict;
   if (CryptoDict_Create(&dict.dict) != 0) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   // Numbers the entries in list order: a ring of two gives "userkey0", "userkey1" and "numkeys"
   // 2. UserRing_Import counts up through the same names, which is how the order survives.
   uint32 i = 0;
   DblLnkLst_Links *curr;
   DblLnkLst_ForEach(curr, &ring->entries) {
      WipedText entry;
      KeySafeError err = ExportEntry(EntryOf(curr), includePasswords, &entry);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         return err;
      }
      // Large enough for any index: 7 letters, at most 10 digits and the NUL make 18 bytes.
      char name[32];
      Str_Sprintf(name, sizeof name, "userkey%u", i++);
      // Stored without a NUL, unlike the locator inside it, because ImportEntry is given the
      // length.
      if (CryptoDict_SetBase64(dict.dict, name, (const uint8 *)entry.text,
                               strlen(entry.text)) != 0) {
         return KEYSAFE_ERROR_CRYPTO_ERROR;
      }
   }
   WipedText written;
   if (CryptoDict_SetUnsignedLong(dict.dict, "numkeys", ring->count) != 0 ||
       WriteDict(dict.dict, &written) != 0) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   // The caller gets a copy of its own, and the reported length leaves out the NUL.
   size_t length = strlen(written.text);
   *text = (char *)KeyLocatorCopyBytes(written.text, length);
   if (*text == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   *textLength = length;
   return KEYSAFE_ERROR_SUCCESS;
}

// All or nothing: one missing or unreadable entry fails the whole import and leaves the ring NULL.
// "numkeys" must be present; 0 gives an empty ring, and entries numbered beyond it are ignored.
KeySafeError
UserRing_Import(const char *text, size_t textLength, struct UserRing **ring)
{
   ASSERT(text != NULL && ring != NULL);
   *ring = NULL;
   DictHolder dict;
   uint32 count;
   if (CryptoDict_Read(text, textLength, &dict.dict) != 0 ||
       CryptoDict_GetUnsignedLong(dict.dict, "numkeys", &count) != 0) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   struct UserRing *made;
   if (UserRing_Create(&made) != 0) {
      return KEYSAFE_ERROR_NOMEM;
   }
   for (uint32 i = 0; i < count; i++) {
      char name[32];
      Str_Sprintf(name, sizeof name, "userkey%u", i);
      WipedBuffer entryText;
      EntryHolder entry;
      KeySafeError err =
         CryptoDict_GetBase64(dict.dict, name, &entryText.data, &entryText.length) != 0
            ? KEYSAFE_ERROR_CRYPTO_ERROR
            : ImportEntry(entryText.data, entryText.length, &entry);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         // Frees the entries appended so far; the current one is still owned by its holder, so
         // nothing is freed twice.
         UserRing_Destroy(made);
         return err;
      }
      Append(made, &entry);
   }
   *ring = made;
   return KEYSAFE_ERROR_SUCCESS;
}

// The reply is a fresh copy without the NUL, so "abc" gives length 3. Returns FALSE only when the
// copy cannot be made.
Bool
UserRing_PasswordCallback(struct KeyLocatorState *, void *password,
                          const KeyLocatorRecord *record, uint8 **reply, size_t *replyLength)
{
   ASSERT(record != NULL && record->type == KEYLOCATOR_TYPE_PHRASE && password != NULL);
   size_t length = strlen((const char *)password);
   *reply = KeyLocatorCopyBytes(password, length);
   *replyLength = *reply != NULL ? length : 0;
   return *reply != NULL;
}

// Answers with the key written as a raw-key locator's text, handing over that text itself rather
// than a copy. The result is TRUE in each case; when no text could be made, the reply stays NULL
// with length 0.
Bool
UserRing_RoleCallback(struct KeyLocatorState *, void *key, const KeyLocatorRecord *record,
                      uint8 **reply, size_t *replyLength)
{
   ASSERT(record != NULL && record->type == KEYLOCATOR_TYPE_ROLE && key != NULL);
   *reply = NULL;
   *replyLength = 0;
   LocatorHolder raw;
   char *text = NULL;
   if (KeyLocator_CreateRawKey((struct CryptoKey *)key, &raw.locator) == 0 &&
       KeyLocator_ToUrl(raw.locator, &text) == 0) {
      *reply = (uint8 *)text;
      *replyLength = strlen(text);
   }
   return TRUE;
}

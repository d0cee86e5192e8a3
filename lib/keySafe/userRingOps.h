/*
 * User rings: the keys, and passwords turned into keys, that a caller holds. Each entry
 * pairs a key with the locator it comes from; an entry made from a password also keeps the
 * password, encrypted under a key of its own, so it can open phrase seals whose derivation
 * parameters differ from its own.
 *
 * The export wraps every key with the ring pass phrase, the setting "userRing.passPhrase"
 * (read once; a value that is not a braced GUID is logged and the built-in default used).
 * That phrase ships with the program, so it protects nothing: an exported ring, passwords
 * included when asked for, is readable by anyone who has the program.
 *
 * Results are KeySafeError codes; outputs are NULL or 0 after a failure.
 */
#pragma once

#include <cstddef>

#include "keyLocator/keyLocator.h"
#include "userRing.h"

KeySafeError UserRing_Create(struct UserRing **ring);
void UserRing_Destroy(struct UserRing *ring);
uint32 UserRing_GetCount(const struct UserRing *ring);
/* A new reference to the key at the index, in the order entries were added. */
KeySafeError UserRing_GetKey(const struct UserRing *ring, int index, struct CryptoKey **key);

/* A copy of the locator (a null locator in place of a raw key) beside the key. */
KeySafeError UserRing_AddKeyWithLocator(struct UserRing *ring, const KeyLocator *locator,
                                        struct CryptoKey *key);
KeySafeError UserRing_AddKey(struct UserRing *ring, struct CryptoKey *key);
/* A role locator ("server"); with a state its cache gets the key under the role's id. */
KeySafeError UserRing_AddKeyWithRole(struct UserRing *ring, struct CryptoKey *key,
                                     struct KeyLocatorState *state);
KeySafeError UserRing_AddPassword(struct UserRing *ring, const char *password);
KeySafeError UserRing_AddPasswordWithState(struct UserRing *ring, const char *password,
                                           struct KeyLocatorState *state);

/* Opens a pair whose inner locator is a phrase with the entry's password: 0, 3 or 9. */
struct UserRingEntry;
KeySafeError UserRing_UnlockPhrasePair(struct KeyLocatorState *state, const KeyLocator *pair,
                                       const struct UserRingEntry *entry, uint8 **data,
                                       size_t *dataSize);
/* The entry at the index, or NULL. */
const struct UserRingEntry *UserRing_GetEntry(const struct UserRing *ring, int index);
/* The entry's locator (a null locator for a raw key) and key, both borrowed. */
const KeyLocator *UserRing_GetEntryLocator(const struct UserRingEntry *entry);
struct CryptoKey *UserRing_GetEntryKey(const struct UserRingEntry *entry);

/* Copies of locators and keys, without passwords. */
KeySafeError UserRing_Clone(const struct UserRing *ring, struct UserRing **copy);
KeySafeError UserRing_Merge(struct UserRing *destination, const struct UserRing *source);

/* textLength does not count the terminating NUL. */
KeySafeError UserRing_Export(const struct UserRing *ring, Bool includePasswords, char **text,
                             size_t *textLength);
KeySafeError UserRing_Import(const char *text, size_t textLength, struct UserRing **ring);

/* Unlock callbacks: a phrase answered with the password given as data, a role with the
 * raw-key text of the key given as data. */
Bool UserRing_PasswordCallback(struct KeyLocatorState *state, void *password,
                               const KeyLocatorRecord *record, uint8 **reply,
                               size_t *replyLength);
Bool UserRing_RoleCallback(struct KeyLocatorState *state, void *key,
                           const KeyLocatorRecord *record, uint8 **reply, size_t *replyLength);

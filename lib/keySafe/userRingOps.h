/*
 * The parts of the user ring that only the cryptography library uses: entries added with a
 * locator of its own, the entries themselves, the unlocking of phrase pairs by an entry's
 * password, and the callbacks handed to the key-locator layer. The caller's interface is
 * the public userRing.h.
 */
#pragma once

#include <cstddef>

#include "keyLocator/keyLocator.h"
#include "userRing.h"

/* A copy of the locator (a null locator in place of a raw key) beside the key. */
KeySafeError UserRing_AddKeyWithLocator(struct UserRing *ring, const KeyLocator *locator,
                                        struct CryptoKey *key);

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

/* Unlock callbacks: a phrase answered with the password given as data, a role with the
 * raw-key text of the key given as data. */
Bool UserRing_PasswordCallback(struct KeyLocatorState *state, void *password,
                               const KeyLocatorRecord *record, uint8 **reply,
                               size_t *replyLength);
Bool UserRing_RoleCallback(struct KeyLocatorState *state, void *key,
                           const KeyLocatorRecord *record, uint8 **reply, size_t *replyLength);

/*
 * Key safes: a set of key locators and, once unlocked, the data they seal.
 *
 * Until the cryptography library lands these are stand-ins that behave as if no key
 * material opened anything: unlocking answers KEYSAFE_ERROR_NEEDKEY, no key safe can be
 * made, and the error texts answer their "unknown" texts. Callers code against the final
 * contract below.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"

struct CryptoKey;
struct KeySafe;          /* opaque */
struct KeyLocatorState;  /* opaque key material passed through to unlocking; may be NULL */
struct UserRing;         /* opaque key ring of the user; may be NULL */

/* 0 on success; the values the host support and disk libraries meet are named. */
typedef int KeySafeError;

#define KEYSAFE_ERROR_SUCCESS 0
#define KEYSAFE_ERROR_NOMEM 1
#define KEYSAFE_ERROR_CRYPTO_ERROR 2 /* the unlocked data make no key */
#define KEYSAFE_ERROR_NEEDKEY 3      /* no ring entry opens the safe */
#define KEYSAFE_ERROR_LOCKED 6
#define KEYSAFE_ERROR_EXPORT 9       /* the locators cannot be copied or exported */

/*
 * The message-identifier text of a code (static); unknown codes give
 * "@&!*@*@(msg.keysafe.inval)Unknown KeySafe error".
 */
const char *KeySafeError_ToMsgString(KeySafeError error);

/* The same text without its identifier. */
const char *KeySafeError_ToString(KeySafeError error);

/*
 * When *key is NULL, generates a new "AES-128" key; exports it and seals it in a new key
 * safe for the ring; with text also exports the key safe as text (*size counts the NUL).
 * On failure the outs are NULL and a key made by this call is freed again.
 */
KeySafeError KeySafe_CreateForKey(struct UserRing *ring, struct CryptoKey **key,
                                  struct KeySafe **keySafe, char **text, size_t *size);

/*
 * A new text form of the key safe; *size counts the terminating NUL; the caller zeroes
 * and frees it. KEYSAFE_ERROR_EXPORT with NULL and 0 on failure.
 */
KeySafeError KeySafe_Export(const struct KeySafe *keySafe, char **text, size_t *size);

/* A copy of the locators and the data; *copy NULL on failure. */
KeySafeError KeySafe_Clone(const struct KeySafe *keySafe, struct KeySafe **copy);

/* Frees the locators, zeroes and frees the unlocked data (NULL is allowed). */
void KeySafe_Destroy(struct KeySafe *keySafe);

/*
 * Imports the key-safe text, unlocks it with the state and the ring, and turns the
 * unlocked data into a key. On success hands out both; on any failure both outs are NULL
 * (KEYSAFE_ERROR_NEEDKEY when nothing opens the safe, KEYSAFE_ERROR_CRYPTO_ERROR when the
 * data make no key). State and ring both NULL is a broken invariant.
 */
KeySafeError KeySafe_ImportUnlockKey(struct KeyLocatorState *state, const char *text,
                                     size_t length, struct UserRing *ring,
                                     struct KeySafe **keySafe, struct CryptoKey **key);

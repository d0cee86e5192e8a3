/*
 * Key safes: one secret byte string, the data, sealed once for each key of a user ring.
 *
 * Each seal is a pair locator: how to obtain the sealing key, beside the data encrypted
 * with MAC under it. Whoever holds one sealing key, or can obtain one through a key-locator
 * state, unlocks the safe and reads the data (in practice the text of a key, or the data
 * keys of a disk). The text form of a safe is the text of its list locator.
 *
 * A safe is unlocked exactly while it holds its data. The data buffer is wiped over its
 * whole size before it is freed, and always carries one NUL byte after dataSize bytes so
 * that text data can be read as a string.
 *
 * Every call answers a KeySafeError; after a failure the outputs the caller gave are NULL
 * or 0 and no half-made safe is left behind. A NULL pointer where none is allowed is a
 * broken invariant (fatal). A safe belongs to one thread at a time; nothing here logs.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"

struct CryptoKey;
struct KeyLocator;
struct KeySafe;          /* opaque */
struct KeyLocatorState;  /* opaque key material passed through to unlocking; may be NULL */
struct UserRing;         /* opaque key ring of the user; may be NULL */

/* 0 on success; also the result of the user-ring calls. */
typedef int KeySafeError;

#define KEYSAFE_ERROR_SUCCESS 0
#define KEYSAFE_ERROR_NOMEM 1
#define KEYSAFE_ERROR_CRYPTO_ERROR 2 /* a cryptography or crypto-dictionary call failed */
#define KEYSAFE_ERROR_NEEDKEY 3      /* no key on offer opens the safe */
#define KEYSAFE_ERROR_BAD_FORMAT 4   /* a malformed user-ring export */
#define KEYSAFE_ERROR_UNKNOWN 5      /* answered by no call */
#define KEYSAFE_ERROR_LOCKED 6       /* reading or sealing the data of a locked safe */
#define KEYSAFE_ERROR_EMPTY 7        /* unlocking a safe whose list has no member */
#define KEYSAFE_ERROR_IO 8           /* answered by no call */
#define KEYSAFE_ERROR_EXPORT 9       /* a key-locator call failed: copy, text, parse, seal */
#define KEYSAFE_ERROR_PARAM 10       /* a user-ring index or count that does not fit */

/*
 * The message-identifier text of a code (static); codes above 10 and negative ones give
 * "@&!*@*@(msg.keysafe.inval)Unknown KeySafe error".
 */
const char *KeySafeError_ToMsgString(KeySafeError error);

/* The same text without its identifier. */
const char *KeySafeError_ToString(KeySafeError error);

/*
 * A new unlocked safe holding a copy of the data, sealed for every entry of the ring when
 * one is given (the seals stand in reverse ring order). 1 when memory fails, 9 when a seal
 * cannot be made.
 */
KeySafeError KeySafe_Create(struct UserRing *ring, const void *data, size_t dataSize,
                            struct KeySafe **keySafe);

/*
 * When *key is NULL, generates a new "AES-128" key into it; seals the key's plain text form
 * in a new safe for the ring (required; an empty one gives 3); with text also exports the
 * safe (*size counts the NUL). At least one of keySafe and text is given. On failure the outputs are NULL, a key generated
 * here is freed again and *key is NULL; a key the caller passed in stays untouched.
 */
KeySafeError KeySafe_CreateForKey(struct UserRing *ring, struct CryptoKey **key,
                                  struct KeySafe **keySafe, char **text, size_t *size);

/* Adds one seal per ring entry, in front of the others; 6 when the safe is locked. A seal
 * that fails stops the loop; the seals added before it stay. */
KeySafeError KeySafe_Seal(struct KeySafe *keySafe, struct UserRing *ring);

/*
 * 0 when the safe is unlocked (at once when it already was); 7 when its list has no
 * member; 3 when nothing on offer opens it. The ring's entries are tried first, each against
 * every seal; then, with a state, the seals whose key comes from a role, a script, an ldap
 * source or a phrase, in that order, through the state's callback or cache.
 */
KeySafeError KeySafe_Unlock(struct KeyLocatorState *state, struct KeySafe *keySafe,
                            struct UserRing *ring);

/* The safe's own data buffer, valid until it is cleared or destroyed; 6 with NULL and 0
 * when the safe is locked. */
KeySafeError KeySafe_GetData(struct KeySafe *keySafe, const void **data, size_t *length);

/* Wipes and frees the data: the safe is locked again and keeps its seals. */
void KeySafe_Clear(struct KeySafe *keySafe);

/*
 * A new text form of the key safe; *size counts the terminating NUL; the caller zeroes
 * and frees it. 9 with NULL and 0 on failure.
 */
KeySafeError KeySafe_Export(const struct KeySafe *keySafe, char **text, size_t *size);

/* A new locked safe from length bytes of text (a NUL inside ends it): 1 when memory
 * fails, 9 when the text is no locator. */
KeySafeError KeySafe_Import(const char *text, size_t length, struct KeySafe **keySafe);

/*
 * Imports the text, unlocks it with the state and the ring, and, when a key is asked for,
 * turns the data into a key (2 when they make none). At least one of keySafe and key is
 * given; the unlocked safe is handed out when asked for. With neither state nor ring
 * nothing can open it (3).
 */
KeySafeError KeySafe_ImportUnlockKey(struct KeyLocatorState *state, const char *text,
                                     size_t length, struct UserRing *ring,
                                     struct KeySafe **keySafe, struct CryptoKey **key);

/* A deep copy of the seals and, of an unlocked safe, of the data (1 when memory fails, 9
 * when the seals cannot be copied); the copy is unlocked exactly when the source is. */
KeySafeError KeySafe_Clone(const struct KeySafe *keySafe, struct KeySafe **copy);

/* Frees the seals, wipes and frees the data (NULL is allowed). */
void KeySafe_Destroy(struct KeySafe *keySafe);

/* The safe's seals (borrowed). */
const struct KeyLocator *KeySafe_GetLocator(const struct KeySafe *keySafe);

/*
 * A new ring of the keys that the state yields for the seals, each beside its seal's
 * locator; seals whose key cannot be obtained are skipped (none gives an empty ring).
 */
KeySafeError KeySafe_GetUserRing(const struct KeySafe *keySafe, struct KeyLocatorState *state,
                                 struct UserRing **ring);

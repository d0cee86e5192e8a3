/*
 * User rings: the keys, and passwords turned into keys, that a caller holds. The disk
 * library takes a ring as the key ring of its open, create and maintenance calls: a new
 * encrypted disk's keys are sealed for every entry of the ring, and an encrypted disk opens
 * when one entry unlocks it. A ring made from a password:
 *
 *    struct UserRing *ring = NULL;
 *    UserRing_Create(&ring);
 *    UserRing_AddPassword(ring, password);
 *    ... DiskLib_Open(path, flags, ring, &handle) ...
 *    UserRing_Destroy(ring);
 *
 * Each entry pairs a key with the locator it comes from; an entry made from a password also
 * keeps the password, encrypted under a key of its own, so it can open phrase seals whose
 * derivation parameters differ from its own.
 *
 * The export wraps every key with the ring pass phrase, the setting "userRing.passPhrase"
 * (read once; a value that is not a braced GUID is logged and the built-in default used).
 * That phrase ships with the program, so it protects nothing: an exported ring, passwords
 * included when asked for, is readable by anyone who has the program.
 *
 * Results are KeySafeError codes (keySafe.h); outputs are NULL or 0 after a failure. A ring
 * belongs to one thread at a time.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"
#include "keySafe.h"

struct CryptoKey;
struct KeyLocatorState;

/* An empty ring; 1 when memory fails. */
KeySafeError UserRing_Create(struct UserRing **ring);
/* Frees every entry (passwords wiped) and the ring; NULL is allowed. */
void UserRing_Destroy(struct UserRing *ring);

/* TRUE when the ring has no entries. */
Bool UserRing_IsEmpty(const struct UserRing *ring);
uint32 UserRing_GetCount(const struct UserRing *ring);
/* A new reference to the key at the index, in the order entries were added; 10 for an
 * index outside the ring. */
KeySafeError UserRing_GetKey(const struct UserRing *ring, int index, struct CryptoKey **key);

/* The password (a NUL-ended text) turned into a key with fresh derivation parameters; with
 * a state its cache gets the key too. */
KeySafeError UserRing_AddPassword(struct UserRing *ring, const char *password);
KeySafeError UserRing_AddPasswordWithState(struct UserRing *ring, const char *password,
                                           struct KeyLocatorState *state);
/* A raw key, without a locator that could name it again. */
KeySafeError UserRing_AddKey(struct UserRing *ring, struct CryptoKey *key);
/* A role locator ("server"); with a state its cache gets the key under the role's id. */
KeySafeError UserRing_AddKeyWithRole(struct UserRing *ring, struct CryptoKey *key,
                                     struct KeyLocatorState *state);

/*
 * For a ring of exactly one entry (any other count gives 10): its password as a new heap
 * text, or NULL when the entry keeps none. 2 when it does not decrypt, 1 when memory
 * fails. The caller wipes and frees the text.
 */
KeySafeError UserRing_GetPassword(const struct UserRing *ring, char **password);

/* Copies of locators and keys, without passwords. */
KeySafeError UserRing_Clone(const struct UserRing *ring, struct UserRing **copy);
KeySafeError UserRing_Merge(struct UserRing *destination, const struct UserRing *source);

/* textLength does not count the terminating NUL. */
KeySafeError UserRing_Export(const struct UserRing *ring, Bool includePasswords, char **text,
                             size_t *textLength);
KeySafeError UserRing_Import(const char *text, size_t textLength, struct UserRing **ring);

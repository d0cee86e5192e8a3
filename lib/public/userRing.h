/*
 * What the disk library asks of a user ring: whether it holds keys, and its one password.
 */
#pragma once

#include "basicTypes.h"
#include "keySafe.h"

/* TRUE when the ring has no entries. */
Bool UserRing_IsEmpty(const struct UserRing *ring);

/*
 * For a ring of exactly one entry (any other count gives 10): its password as a new heap
 * text, or NULL when the entry keeps none. 2 when it does not decrypt, 1 when memory
 * fails. The caller wipes and frees the text.
 */
KeySafeError UserRing_GetPassword(const struct UserRing *ring, char **password);

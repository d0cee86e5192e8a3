/*
 * What the descriptor code calls in modules the library does not have yet: the key safes.
 *
 * The references are optional (weak): a missing one makes its step answer
 * NOTSUPPORTED. The layer archive is linked whole, so a module that exists always resolves
 * them; each may become an ordinary reference once its module is written.
 */
#pragma once

#include <cstddef>
#include <cstdio>

#include "aioMgr.h"
#include "keySafe.h"
#include "descriptor.h"
#include "link.h"
#include "linkInt.h"
#include "encryption.h"
#include "legacySparse.h"
#include "sparse.h"
#include "vpcFlat.h"
#include "vpcSparse.h"

struct DataKeyList;
struct CryptoSector;
struct KeyLocatorState;


/* Key safes. */
KeySafeError KeySafe_Import(const char *text, size_t length, struct KeySafe **keySafe)
   __attribute__((weak));
KeySafeError KeySafe_Unlock(struct KeyLocatorState *state, struct KeySafe *keySafe,
                            struct UserRing *ring) __attribute__((weak));
KeySafeError KeySafe_GetData(struct KeySafe *keySafe, const void **data, size_t *length)
   __attribute__((weak));
void KeySafe_Clear(struct KeySafe *keySafe) __attribute__((weak));

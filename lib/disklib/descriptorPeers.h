/*
 * What the descriptor code calls in modules that are not in every program yet: the encrypted
 * descriptor kind, the key safes and the data keys.
 *
 * Interim: these references are weak so that the library links while those modules are
 * still being written; a missing one makes its step answer "not this kind" or NOTSUPPORTED.
 * Each becomes an ordinary reference (drop the attribute) once its module is in the library,
 * because a weak reference alone does not pull a module out of the archive.
 */
#pragma once

#include <cstddef>
#include <cstdio>

#include "aioMgr.h"
#include "keySafe.h"
#include "descriptor.h"
#include "link.h"
#include "linkInt.h"
#include "legacySparse.h"
#include "sparse.h"
#include "vpcFlat.h"
#include "vpcSparse.h"

struct DataKeyList;
struct CryptoSector;
struct KeyLocatorState;


/* Key safes and data keys. */
KeySafeError KeySafe_Import(const char *text, size_t length, struct KeySafe **keySafe)
   __attribute__((weak));
KeySafeError KeySafe_Unlock(struct KeyLocatorState *state, struct KeySafe *keySafe,
                            struct UserRing *ring) __attribute__((weak));
KeySafeError KeySafe_GetData(struct KeySafe *keySafe, const void **data, size_t *length)
   __attribute__((weak));
void KeySafe_Clear(struct KeySafe *keySafe) __attribute__((weak));
int Encryption_KeysFromText(struct DataKeyList *list, const char *text, size_t length)
   __attribute__((weak));
struct CryptoSector *Encryption_FindKey(struct DataKeyList *list, uint32 keyID)
   __attribute__((weak));

/* The encrypted kind (declared in descriptor.h); the other kinds are in every program. */
DiskLibError DescriptorOpenEncrypted(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                     struct UserRing *keyRing, struct DataKeyList *dataKeys,
                                     DiskLibObject **firstExtent, struct CryptoSector **dataKey)
   __attribute__((weak));
DiskLibError DescriptorWriteEncrypted(Descriptor *descriptor) __attribute__((weak));
Bool DescriptorIsEncryptedAt(AIOMgrHandle *handle, uint64 offset, uint64 size)
   __attribute__((weak));

/* The data keys of a new encrypted disk. */
DiskLibError Encryption_KeysToKeySafe(struct UserRing *userRing, struct DataKeyList *list,
                                      struct KeySafe **keySafe) __attribute__((weak));

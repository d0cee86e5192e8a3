/*
 * What the descriptor code calls in modules that are not in every program yet: the format
 * probes, the other descriptor kinds, the key safes and the data keys.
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

struct DataKeyList;
struct CryptoSector;
struct KeyLocatorState;

/* Format probes on an open file. */
Bool Sparse_ProbeLegacyHeader(AIOMgrHandle *handle, int *diskNum, int *numDisks)
   __attribute__((weak));
Bool Sparse_GetEmbeddedDescriptorInfo(AIOMgrHandle *handle, uint64 headerSector,
                                      uint64 *offset, uint64 *size, uint64 *capacity)
   __attribute__((weak));
Bool VpcSparse_Probe(AIOMgrHandle *handle, int *out1, int *out2) __attribute__((weak));
Bool VpcFlat_Probe(AIOMgrHandle *handle, int *out1, int *out2) __attribute__((weak));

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
void CryptoSector_Free(struct CryptoSector *sector) __attribute__((weak));

/* The other descriptor kinds (declared in descriptor.h). */
Bool DescriptorGetLegacyType(FILE *file, Bool *plainDisk) __attribute__((weak));
DiskLibError DescriptorOpenLegacyText(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                      DiskLibObject **firstExtent) __attribute__((weak));
DiskLibError DescriptorWriteLegacyText(Descriptor *descriptor) __attribute__((weak));
DiskLibError DescriptorOpenLegacyCOW(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                     DiskLibObject **firstExtent) __attribute__((weak));
DiskLibError OpenLegacyARFS(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                            ExtentType extentType, DiskLibCreateType createType,
                            DiskLibObject **firstExtent) __attribute__((weak));
DiskLibError DescriptorWriteLegacyInfo(Descriptor *descriptor, DiskLibObject *firstExtent)
   __attribute__((weak));
DiskLibError DescriptorOpenEncrypted(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                     struct UserRing *keyRing, struct DataKeyList *dataKeys,
                                     DiskLibObject **firstExtent, struct CryptoSector **dataKey)
   __attribute__((weak));
DiskLibError DescriptorWriteEncrypted(Descriptor *descriptor) __attribute__((weak));
Bool DescriptorIsEncryptedAt(AIOMgrHandle *handle, uint64 offset, uint64 size)
   __attribute__((weak));
DiskLibError DescriptorOpenVPCSparse(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                     DiskLibObject **firstExtent) __attribute__((weak));
DiskLibError DescriptorOpenVPCFlat(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                   DiskLibObject **firstExtent) __attribute__((weak));
DiskLibError DescriptorOpenNBD(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                               DiskLibObject **firstExtent) __attribute__((weak));
DiskLibError DescriptorOpenBlockList(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                     DiskLibObject **firstExtent) __attribute__((weak));

/* The data keys of a new encrypted disk. */
void Encryption_AddKey(struct DataKeyList *list, uint32 keyID, struct CryptoSector *sector)
   __attribute__((weak));
DiskLibError Encryption_KeysToKeySafe(struct UserRing *userRing, struct DataKeyList *list,
                                      struct KeySafe **keySafe) __attribute__((weak));
Bool UserRing_IsEmpty(struct UserRing *ring) __attribute__((weak));

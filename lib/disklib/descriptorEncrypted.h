/*
 * Encrypted descriptors (kind 7): the descriptor text encrypted under a key sealed in the
 * descriptor's own key safe, stored as a package of three items, each a 4-byte
 * little-endian length L and L bytes, with nothing between them:
 *   1. the clear-text record DescriptorNoIOInfo (L is 24);
 *   2. the descriptor key safe as text, as KeySafe_Export gives it (its NUL included);
 *   3. the composed descriptor text, encrypted with MAC ("HMAC-SHA-1") under the key.
 * The package fills the embedded descriptor area of a hosted sparse extent (zeros behind
 * it) or is a file of its own. Bytes after item 3 are ignored.
 *
 * Invariants:
 *  1. Every package byte is untrusted: no length is used before it is checked against what
 *     follows it, and no package larger than DESCRIPTOR_PACKAGE_MAX is read at all.
 *  2. The key of the descriptor is held only while a text is encrypted or decrypted; the
 *     plain text is wiped before it is freed.
 *  3. The descriptor key safe stays unlocked for the life of the open descriptor, so every
 *     rewrite can encrypt the text anew (each with a fresh IV).
 *
 * Log lines start with "DISKLIB-DSCPTR:".
 */
#pragma once

#include <cstddef>

#include "aioMgr.h"
#include "basicTypes.h"
#include "descriptor.h"
#include "diskLib.h"
#include "dynbuf.h"

struct CryptoKey;
struct KeySafe;

/* The largest package read, in bytes (16 MiB). */
#define DESCRIPTOR_PACKAGE_MAX (16u * 1024 * 1024)

/* The clear-text record in front of an encrypted descriptor. */
#define DESCRIPTOR_NOIO_ADAPTER_SIZE 16
#define DESCRIPTOR_NOIO_BYTES 24
/* The hardware version a record carries when the descriptor names none. */
#define DESCRIPTOR_NOIO_DEFAULT_HW_VERSION 3
typedef struct DescriptorNoIOInfo {
   char adapterType[DESCRIPTOR_NOIO_ADAPTER_SIZE];  /* zero-padded, no NUL at 16 characters */
   uint32 virtualHWVersion;
   uint32 CID;
} DescriptorNoIOInfo;
static_assert(DESCRIPTOR_NOIO_ADAPTER_SIZE + 4 + 4 == DESCRIPTOR_NOIO_BYTES,
              "the clear-text record is 24 bytes");

/* The record's 24 bytes: adapter name at 0, hardware version at 16, CID at 20. */
void DescriptorNoIOInfo_Encode(const DescriptorNoIOInfo *info, uint8 bytes[DESCRIPTOR_NOIO_BYTES]);
void DescriptorNoIOInfo_Decode(const uint8 bytes[DESCRIPTOR_NOIO_BYTES], DescriptorNoIOInfo *info);

/*
 * The record of descriptor: at most 16 characters of its "adapterType" key (none: zeros),
 * its "virtualHWVersion" key as a decimal number (absent or not a number: 3) and its CID.
 * A missing key is logged.
 */
void ComposeNoIOInfo(Descriptor *descriptor, DescriptorNoIOInfo *info);
/* The record's hardware version of a "virtualHWVersion" value (NULL or not a number: 3,
 * logged as ComposeNoIOInfo logs it). */
uint32 DescriptorNoIOHWVersion(const char *value);

/* Appends one item (length, then the bytes) to buffer; out of memory is fatal. */
void PackageBytes(const void *data, size_t length, DynBuf *buffer);

/*
 * Takes the next item of [*position, *position + *remaining): TRUE with *data pointing into
 * the range and *length its size, the range advanced past it. FALSE (*data NULL, *length 0,
 * the range unchanged) when fewer than 4 bytes remain or the length runs past the range.
 */
Bool UnpackageBytes(const uint8 **position, size_t *remaining, const uint8 **data,
                    size_t *length);

/* The items of a package in memory, pointing into its bytes. */
typedef struct DescriptorPackage {
   const uint8 *noIOInfo;        /* DESCRIPTOR_NOIO_BYTES bytes */
   const uint8 *keySafeText;     /* item 2 as stored */
   size_t keySafeLength;
   const uint8 *cipherText;      /* item 3; NULL unless asked for */
   size_t cipherLength;
} DescriptorPackage;

/*
 * Splits the package bytes: item 1 of 24 bytes and item 2 must be there, and with
 * wantCipherText item 3 too. NEEDSREPAIR otherwise (logged from item 2 on). A package
 * larger than DESCRIPTOR_PACKAGE_MAX is NOTENCDESC.
 */
[[nodiscard]] DiskLibError DescriptorUnpackage(const uint8 *bytes, size_t size,
                                               Bool wantCipherText, DescriptorPackage *package);

/*
 * Reads the package of size bytes at offset and splits it. Each out may be NULL; only what
 * is asked for is made: *noIOInfo the decoded record, *keySafe the imported key safe (the
 * caller's; KEYSAFE with the import's code when it does not import), *cipherText a copy of
 * item 3 (the caller's, free()) with *cipherLength. NOTENCDESC above DESCRIPTOR_PACKAGE_MAX,
 * IOMGR when the read fails. On failure every out is emptied.
 */
[[nodiscard]] DiskLibError ReadEncryptedDescriptorFromAIO(AIOMgrHandle *handle, uint64 offset,
                                                          uint64 size,
                                                          DescriptorNoIOInfo *noIOInfo,
                                                          struct KeySafe **keySafe,
                                                          uint8 **cipherText,
                                                          size_t *cipherLength);

/* The symmetric key held in the unlocked keySafe; *key is the caller's (CryptoKey_Free).
 * KEYSAFE when the safe is locked, CRYPTO when its data make no key, NEEDSREPAIR when the
 * key is not symmetric. */
[[nodiscard]] DiskLibError GetKeyFromKeySafe(struct KeySafe *keySafe, struct CryptoKey **key);

/* The package of text (length bytes) behind the record info, encrypted under the unlocked
 * descriptorKeySafe, appended to buffer (nothing on failure). */
[[nodiscard]] DiskLibError DescriptorPackageText(struct KeySafe *descriptorKeySafe,
                                                 const DescriptorNoIOInfo *info,
                                                 const char *text, size_t length,
                                                 DynBuf *buffer);

/* The composed text of descriptor as a package encrypted under its descriptor key safe,
 * appended to buffer (nothing on failure). RDONLY without a descriptor key safe. */
[[nodiscard]] DiskLibError DescriptorComposeEncrypted(Descriptor *descriptor, DynBuf *buffer);

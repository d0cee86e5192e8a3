/*
 * Encrypted descriptors: the package, its reader and writer, and the open and write of
 * kind 7 (invariants in descriptorEncrypted.h).
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "descriptorEncrypted.h"
#include "descriptorPeers.h"
#include "sparseUtil.h"
#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "keySafe.h"
#include "log.h"
#include "secretHolders.h"
#include "util_alloc.h"
#include "checks.h"

// Stores a descriptor as three length-prefixed items: a short plain record, the text of a key
// safe, and the descriptor text encrypted under the key in that safe. Opening reads the package,
// unlocks the safe with the user's key ring, takes out the key, decrypts with a MAC check and
// hands the plain text to Descriptor_Parse. Writing runs the other way, from Descriptor_Compose
// through DescriptorPackageText to DescriptorWriteFile. The two directions share
// descriptorKeySafe: the open fills it and unlocks it, and a later write needs it. The probe reads
// only the heads of the first two items.
#define LGPFX "DISKLIB-DSCPTR:"

namespace {

DiskLibError
Err(uint32 code, uint32 sub = 0)
{
   return DiskLib_MakeError(code, sub);
}

// Sealing and opening both get their hash here; if the two sides differed, the MAC check would
// fail on every stored descriptor.
DiskLibError
HmacSha1(const struct CryptoKeyedHash **keyedHash)
{
   CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", keyedHash);
   return cerr == CRYPTO_ERROR_SUCCESS ? Err(DISKLIBERR_SUCCESS)
                                       : Err(DISKLIBERR_CRYPTO, (uint32)cerr);
}

/* The package of fileName at the descriptor's area: its key safe and cipher text. */
DiskLibError
ReadEncryptedDescriptorFromFile(Descriptor *d, DiskLibOpenFlags openFlags,
                                struct KeySafe **keySafe, uint8 **cipherText,
                                size_t *cipherLength)
{
   AIOMgrHandle *handle = NULL;
   /* The same access the probe used: the package is read through one plain buffer. */
   FileIOAccess access = DiskLib_OpenFlagsToFileIO(openFlags & ~DISKLIB_FLAG_UNCACHED) |
                         FILEIO_OPEN_ACCESS_READ;
   AIOMgrError aioErr = AIOMgr_Open(&handle, d->fileName, access, FILEIO_OPEN, "Simple");
   if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
      Log(LGPFX "ReadEncryptedDescriptorFromFile: AIOMgr_Open failed\n");
      return Err(DISKLIBERR_IOMGR, aioErr);
   }
   // The offset and size must already have been set from the probe. NULL skips the plain record,
   // which a later write rebuilds from the disk database.
   DiskLibError err = ReadEncryptedDescriptorFromAIO(handle, d->embeddedOffset,
                                                     d->embeddedSize, NULL, keySafe,
                                                     cipherText, cipherLength);
   AIOMgr_Close(handle);
   return err;
}

} // namespace

// Fixed layout, independent of the machine's byte order: the adapter name in bytes 0 to 15, the
// hardware version in 16 to 19, the CID in 20 to 23. Version 10 is stored as 0A 00 00 00.
void
DescriptorNoIOInfo_Encode(const DescriptorNoIOInfo *info, uint8 bytes[DESCRIPTOR_NOIO_BYTES])
{
   memcpy(bytes, info->adapterType, DESCRIPTOR_NOIO_ADAPTER_SIZE);
   SparsePutLE32(bytes + 16, info->virtualHWVersion);
   SparsePutLE32(bytes + 20, info->CID);
}

// A name that fills its whole field comes back without a NUL, so readers must bound its length.
void
DescriptorNoIOInfo_Decode(const uint8 bytes[DESCRIPTOR_NOIO_BYTES], DescriptorNoIOInfo *info)
{
   memcpy(info->adapterType, bytes, DESCRIPTOR_NOIO_ADAPTER_SIZE);
   info->virtualHWVersion = SparseLE32(bytes + 16);
   info->CID = SparseLE32(bytes + 20);
}

// Accepts only a complete decimal number that fits 32 bits. "10" gives 10, while NULL, "", "10a"
// and "4294967296" are logged and give the default, so a bad value never fails the write.
uint32
DescriptorNoIOHWVersion(const char *hw)
{
   char *end = NULL;
   errno = 0;
   // The first-digit test is needed because strtoul itself accepts leading blanks and signs and
   // would wrap "-1" to a huge value. When it is not called, end stays NULL and the default is
   // taken.
   unsigned long value = hw != NULL && hw[0] >= '0' && hw[0] <= '9' ? strtoul(hw, &end, 10) : 0;
   if (end != NULL && *end == '\0' && errno == 0 && value <= 0xFFFFFFFFul) {
      return (uint32)value;
   }
   Log(LGPFX "ComposeNoIOInfo: couldn't get hwVersion\n");
   return DESCRIPTOR_NOIO_DEFAULT_HW_VERSION;
}

void
ComposeNoIOInfo(Descriptor *d, DescriptorNoIOInfo *info)
{
   // Zeroing first supplies the padding: "ide" leaves 13 zero bytes after its three letters, and a
   // missing adapter type leaves the field all zero.
   memset(info, 0, sizeof *info);
   char *adapter = DDB_Get(d->ddb, "adapterType");
   if (adapter != NULL) {
      /* A zero-padded field: the name's first 16 characters, without a NUL at 16. */
      memcpy(info->adapterType, adapter, strnlen(adapter, DESCRIPTOR_NOIO_ADAPTER_SIZE));
   } else {
      Log(LGPFX "ComposeNoIOInfo: couldn't get adapterType\n");
   }
   free(adapter);

   char *hw = DDB_Get(d->ddb, "virtualHWVersion");
   // A missing entry needs no test of its own, since the conversion treats NULL as unusable and
   // answers the default.
   info->virtualHWVersion = DescriptorNoIOHWVersion(hw);
   free(hw);
   info->CID = d->CID;
}

// Appends one item: a 4-byte little-endian length, then the bytes. An item of 24 bytes takes 28,
// starting 18 00 00 00. An allocation failure ends the program, so callers have no error to
// handle.
void
PackageBytes(const void *data, size_t length, DynBuf *buffer)
{
   // A longer item would have its length cut by the cast to 32 bits.
   ASSERT(length <= 0xFFFFFFFFu);
   uint8 prefix[4];
   SparsePutLE32(prefix, (uint32)length);
   if (!DynBuf_Append(buffer, prefix, sizeof prefix) ||
       (length > 0 && !DynBuf_Append(buffer, data, length))) {
      Panic("PackageBytes: out of memory\n");
   }
}

// Takes the next item and moves position and remaining past it. The result points into the input
// and lives only as long as those bytes. On failure the position does not move and the item is
// NULL with length 0.
Bool
UnpackageBytes(const uint8 **position, size_t *remaining, const uint8 **data, size_t *length)
{
   *data = NULL;
   *length = 0;
   if (*remaining < 4) {
      return FALSE;
   }
   size_t itemLength = SparseLE32(*position);
   // Compared by subtraction, which cannot wrap because at least 4 bytes remain; adding 4 to the
   // stored length could wrap where size_t has 32 bits. With 10 bytes left, a length of 6 passes
   // and 7 is refused.
   if (itemLength > *remaining - 4) {
      return FALSE;
   }
   *data = *position + 4;
   *length = itemLength;
   *position += 4 + itemLength;
   *remaining -= 4 + itemLength;
   return TRUE;
}

// Splits a package without copying, so bytes must outlive package. Too large a size answers
// NOTENCDESC, and a malformed item NEEDSREPAIR. Bytes after the last item are ignored, which lets
// an embedded package be shorter than its zeroed area.
DiskLibError
DescriptorUnpackage(const uint8 *bytes, size_t size, Bool wantCipherText,
                    DescriptorPackage *package)
{
   memset(package, 0, sizeof *package);
   if (size > DESCRIPTOR_PACKAGE_MAX) {
      return Err(DISKLIBERR_NOTENCDESC);
   }
   const uint8 *position = bytes;
   size_t remaining = size;
   const uint8 *data = NULL;
   size_t length = 0;
   // The exact length of the first item serves as the mark of a package, as it does in
   // DescriptorIsEncryptedAt.
   if (!UnpackageBytes(&position, &remaining, &data, &length) ||
       length != DESCRIPTOR_NOIO_BYTES) {
      return Err(DISKLIBERR_NEEDSREPAIR);
   }
   package->noIOInfo = data;
   if (!UnpackageBytes(&position, &remaining, &package->keySafeText,
                       &package->keySafeLength)) {
      Log(LGPFX "ReadEncryptedDescriptorFromAIO: UnpackageBytes failed (2)\n");
      return Err(DISKLIBERR_NEEDSREPAIR);
   }
   if (wantCipherText &&
       !UnpackageBytes(&position, &remaining, &package->cipherText, &package->cipherLength)) {
      Log(LGPFX "ReadEncryptedDescriptorFromAIO: error unpackaging descriptor\n");
      return Err(DISKLIBERR_NEEDSREPAIR);
   }
   return Err(DISKLIBERR_SUCCESS);
}

// Each output is optional, but cipherText and cipherLength go together. On success the caller owns
// the key safe, still locked, and a fresh copy of the cipher text.
DiskLibError
ReadEncryptedDescriptorFromAIO(AIOMgrHandle *handle, uint64 offset, uint64 size,
                               DescriptorNoIOInfo *noIOInfo, struct KeySafe **keySafe,
                               uint8 **cipherText, size_t *cipherLength)
{
   ASSERT(handle != NULL);
   ASSERT((cipherText == NULL) == (cipherLength == NULL));
   if (keySafe != NULL) {
      *keySafe = NULL;
   }
   if (cipherText != NULL) {
      *cipherText = NULL;
      *cipherLength = 0;
   }
   // Tested before the allocation, so the size of a large file cannot decide how much memory is
   // taken.
   if (size > DESCRIPTOR_PACKAGE_MAX) {
      Log(LGPFX "ReadEncryptedDescriptorFromAIO: Encrypted descriptor above max size\n");
      return Err(DISKLIBERR_NOTENCDESC);
   }
   std::vector<uint8> bytes(size);
   // An empty area skips the read and then fails in DescriptorUnpackage, which finds no length
   // prefix.
   if (size > 0) {
      struct iovec entry = {bytes.data(), (size_t)size};
      // No completion callback is given and the buffer is used right after, so the read has to be
      // finished when the call returns.
      AIOMgrError aioErr = AIOMgr_Queue(handle, &entry, 1, 0, offset, size, NULL, NULL, NULL);
      if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
         Log(LGPFX "ReadEncryptedDescriptorFromAIO: AIOMgr_Queue failed\n");
         return Err(DISKLIBERR_IOMGR, aioErr);
      }
   }
   DescriptorPackage package;
   DiskLibError err = DescriptorUnpackage(bytes.data(), bytes.size(), cipherText != NULL,
                                          &package);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (noIOInfo != NULL) {
      DescriptorNoIOInfo_Decode(package.noIOInfo, noIOInfo);
   }
   struct KeySafe *safe = NULL;
   if (keySafe != NULL) {
      /* The stored text counts its NUL; the import gets the text up to the first one. */
      std::string text((const char *)package.keySafeText,
                       strnlen((const char *)package.keySafeText, package.keySafeLength));
      KeySafeError kerr = KeySafe_Import(text.c_str(), text.size(), &safe);
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         Log(LGPFX "ReadEncryptedDescriptorFromAIO: KeySafe_Import failed\n");
         return Err(DISKLIBERR_KEYSAFE, (uint32)kerr);
      }
   }
   if (cipherText != NULL) {
      // The extra byte keeps the allocation from being zero bytes for an empty item. The copy is
      // needed because bytes goes away on return.
      uint8 *copy = (uint8 *)Util_SafeMalloc(package.cipherLength + 1);
      memcpy(copy, package.cipherText, package.cipherLength);
      *cipherText = copy;
      *cipherLength = package.cipherLength;
   }
   if (keySafe != NULL) {
      *keySafe = safe;
   }
   return err;
}

Bool
DescriptorIsEncryptedAt(AIOMgrHandle *handle, uint64 offset, uint64 size)
{
   /*
    * The first two items decide it, as they do for the whole read: item 1 the no-I/O record,
    * item 2's length within the area. Only their heads are read, not the whole area, which
    * is every probed file up to the package limit.
    */
   uint8 head[4 + DESCRIPTOR_NOIO_BYTES + 4];
   // The lower bound also protects the subtraction below from wrapping.
   if (size > DESCRIPTOR_PACKAGE_MAX || size < sizeof head) {
      return FALSE;
   }
   struct iovec entry = {head, sizeof head};
   if (!AIOMGR_ERROR_IS_SUCCESS(
          AIOMgr_Queue(handle, &entry, 1, 0, offset, sizeof head, NULL, NULL, NULL))) {
      return FALSE;
   }
   // The key-safe text must fit behind the head. With a 24-byte record the head is 32 bytes, so an
   // area of 1024 leaves at most 992 for that text.
   return SparseLE32(head) == DESCRIPTOR_NOIO_BYTES &&
          SparseLE32(head + 4 + DESCRIPTOR_NOIO_BYTES) <= size - sizeof head;
}

// Builds a key object from the data in the safe; the caller frees it. The safe must be unlocked
// first, which DescriptorOpenEncrypted does before calling.
DiskLibError
GetKeyFromKeySafe(struct KeySafe *keySafe, struct CryptoKey **key)
{
   ASSERT(keySafe != NULL && key != NULL);
   *key = NULL;
   const void *data = NULL;
   size_t length = 0;
   KeySafeError kerr = KeySafe_GetData(keySafe, &data, &length);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      Log(LGPFX "GetKeyFromKeySafe: KeySafe_GetData failed\n");
      return Err(DISKLIBERR_KEYSAFE, (uint32)kerr);
   }
   struct CryptoKey *imported = NULL;
   CryptoError cerr = CryptoKey_Import((const char *)data, length, NULL, &imported);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log(LGPFX "GetKeyFromKeySafe: CryptoKey_Import failed\n");
      return Err(DISKLIBERR_CRYPTO, (uint32)cerr);
   }
   // Any other kind of key is refused, and freed here because *key is still NULL and the caller
   // would not see it.
   if (CryptoCipher_GetType(CryptoKey_GetCipher(imported)) != CRYPTO_CIPHER_SYMMETRIC) {
      CryptoKey_Free(imported);
      Log(LGPFX "GetKeyFromKeySafe: imported key not symmetric\n");
      return Err(DISKLIBERR_NEEDSREPAIR);
   }
   *key = imported;
   return Err(DISKLIBERR_SUCCESS);
}

DiskLibError
DescriptorOpenEncrypted(Descriptor *d, DiskLibOpenFlags openFlags, struct UserRing *keyRing,
                        struct DataKeyList *dataKeys, DiskLibObject **firstExtent,
                        struct CryptoSector **dataKey)
{
   // Without a ring nothing could be unlocked, so the answer comes before any file access.
   if (keyRing == NULL) {
      return Err(DISKLIBERR_NEEDKEY);
   }
   WipedBuffer cipher;
   DiskLibError err = ReadEncryptedDescriptorFromFile(d, openFlags, &d->descriptorKeySafe,
                                                      &cipher.data, &cipher.length);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "DescriptorOpenEncrypted: ReadEncryptedDescriptorFromFile failed\n");
      return err;
   }
   /* From here the descriptor owns the key safe; freeing the descriptor frees it. */
   if (KeySafe_Unlock(NULL, d->descriptorKeySafe, keyRing) != KEYSAFE_ERROR_SUCCESS) {
      Log(LGPFX "DescriptorOpenEncrypted: KeySafe_Unlock failed\n");
      // Every unlock failure is reported as a missing key, whatever its cause.
      return Err(DISKLIBERR_NEEDKEY);
   }
   KeyHolder key;
   err = GetKeyFromKeySafe(d->descriptorKeySafe, &key.key);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const struct CryptoKeyedHash *keyedHash = NULL;
   if (DISKLIB_FAILED(HmacSha1(&keyedHash))) {
      Log(LGPFX "DescriptorOpenEncrypted: CryptoKeyedHash_FromString failed\n");
      return Err(DISKLIBERR_NEEDSREPAIR);
   }
   WipedBuffer plain;
   // Decryption and MAC check are one step, so a wrong key or altered bytes end here and no line
   // reaches the parser.
   if (CryptoKey_DecryptWithMAC(key.key, keyedHash, cipher.data, cipher.length, &plain.data,
                                &plain.length) != CRYPTO_ERROR_SUCCESS) {
      Log(LGPFX "DescriptorOpenEncrypted: CryptoKey_DecryptWithMAC failed\n");
      return Err(DISKLIBERR_NEEDSREPAIR);
   }
   const char *text = (const char *)plain.data;
   // The plain text has an exact length, so a last line without a line end is kept; dropping it is
   // meant for text cut off by an embedded area.
   DescriptorBufferLineState state = {text, text + plain.length, FALSE};
   // The ring is passed on because the text may hold data keys of its own. The line reader points
   // into plain, which lives until the parse returns.
   return Descriptor_Parse(DescriptorReadBufferLine, &state, d, openFlags, keyRing, dataKeys,
                           firstExtent, dataKey);
}

// Runs every step that can fail before the first append, so buffer is untouched on an error; the
// create-time writer depends on this. The key safe must already be unlocked.
DiskLibError
DescriptorPackageText(struct KeySafe *descriptorKeySafe, const DescriptorNoIOInfo *info,
                      const char *text, size_t length, DynBuf *buffer)
{
   ASSERT(descriptorKeySafe != NULL && info != NULL && text != NULL && buffer != NULL);
   WipedBuffer cipher;
   KeyHolder key;
   const struct CryptoKeyedHash *keyedHash = NULL;
   DiskLibError err = GetKeyFromKeySafe(descriptorKeySafe, &key.key);
   // The hash is looked up only when the key was obtained, so err keeps the first failure.
   if (!DISKLIB_FAILED(err) && DISKLIB_FAILED(err = HmacSha1(&keyedHash))) {
      Log(LGPFX "EncryptDescriptorFile: CryptoKeyedHash_FromString failed\n");
   }
   if (!DISKLIB_FAILED(err)) {
      CryptoError cerr = CryptoKey_EncryptWithMAC(key.key, keyedHash, (const uint8 *)text,
                                                  length, &cipher.data, &cipher.length);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         Log(LGPFX "EncryptDescriptorFile: CryptoKey_EncryptWithMAC failed\n");
         err = Err(DISKLIBERR_CRYPTO, (uint32)cerr);
      }
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }

   char *exported = NULL;
   size_t exportedSize = 0;
   KeySafeError kerr = KeySafe_Export(descriptorKeySafe, &exported, &exportedSize);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      Log(LGPFX "AssembleEncryptedDescriptor: KeySafe_Export failed\n");
      return Err(DISKLIBERR_KEYSAFE, (uint32)kerr);
   }
   uint8 record[DESCRIPTOR_NOIO_BYTES];
   DescriptorNoIOInfo_Encode(info, record);
   // The order must match DescriptorUnpackage: record, key safe, cipher text. Items of 24, 900 and
   // 2048 bytes make a package of 28 + 904 + 2052 = 2984 bytes.
   PackageBytes(record, sizeof record, buffer);
   PackageBytes(exported, exportedSize, buffer);
   PackageBytes(cipher.data, cipher.length, buffer);
   SecretFree(exported, exportedSize);
   return Err(DISKLIBERR_SUCCESS);
}

DiskLibError
DescriptorComposeEncrypted(Descriptor *d, DynBuf *buffer)
{
   // Without the key safe from an encrypted open there is no key to seal with, so the descriptor
   // counts as read-only.
   if (d->descriptorKeySafe == NULL) {
      return Err(DISKLIBERR_RDONLY);
   }
   DynBuf text;
   DynBuf_Init(&text);
   DiskLibError err = Descriptor_Compose(d, &text);
   if (!DISKLIB_FAILED(err)) {
      DescriptorNoIOInfo info;
      ComposeNoIOInfo(d, &info);
      err = DescriptorPackageText(d->descriptorKeySafe, &info,
                                  (const char *)DynBuf_Get(&text), DynBuf_GetSize(&text),
                                  buffer);
   }
   // The composed text is plain and may hold key lines, so it is wiped on failure as well as on
   // success.
   OPENSSL_cleanse(DynBuf_Get(&text), DynBuf_GetSize(&text));
   DynBuf_Destroy(&text);
   return err;
}

DiskLibError
DescriptorWriteEncrypted(Descriptor *d)
{
   DynBuf package;
   DynBuf_Init(&package);
   DiskLibError err = DescriptorComposeEncrypted(d, &package);
   if (!DISKLIB_FAILED(err)) {
      // Reached only with a complete package, so a failed compose leaves the stored descriptor as
      // it was. The embedded offset decides between replacing the file and rewriting its area.
      err = DescriptorWriteFile(d->fileName, d->embeddedOffset, d->embeddedSize,
                                (const char *)DynBuf_Get(&package), DynBuf_GetSize(&package));
   }
   DynBuf_Destroy(&package);
   return err;
}

// A failed probe also answers FALSE, so FALSE does not prove that path names a readable,
// unencrypted disk.
Bool
DiskLib_IsDescriptorEncrypted(const char *path)
{
   ASSERT(path != NULL);
   DescriptorKind kind = DESCRIPTOR_NOT_A_DISK;
   uint64 offset = 0;
   uint64 size = 0;
   return !DISKLIB_FAILED(Descriptor_GetKind(path, DISKLIB_FLAG_READ_ONLY, &kind, &offset,
                                             &size)) &&
          kind == DESCRIPTOR_ENCRYPTED;
}

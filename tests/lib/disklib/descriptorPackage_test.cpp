/*
 * The package of an encrypted descriptor: which bytes count as one, and how damaged or
 * truncated packages are refused (never read past their end). Packages are built here
 * byte by byte; the key-safe text in them is never imported by these tests.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "disklib/ddb.h"
#include "keySafe.h"
#include "disklib/descriptorEncrypted.h"
#include "diskFolderTest.h"

namespace {

// Builds encrypted-descriptor packages as three items in a row, each a 4-byte length followed by
// its bytes: a 24-byte clear-text record, the key-safe text and the cipher text. The tests damage,
// cut or pad such packages and pass them to the readers, either through a file handle that
// WithFile opens or straight from memory. The error code matters as much as the refusal, since it
// separates "no package" from "damaged package" and from a failed read. The last tests cover the
// writing side, the clear-text record and the key taken from a key safe.
std::string
Item(const std::string &bytes, uint32 length)
{
   std::string out(4, '\0');
   for (int i = 0; i < 4; i++) {
      // The length is stored low byte first: 24 becomes the bytes 24, 0, 0, 0. It need not match
      // the size of the bytes, which is how tests make an item that lies about its length.
      out[i] = (char)(length >> (8 * i));
   }
   return out + bytes;
}

// The honest form, where the length is the real size.
std::string
Item(const std::string &bytes)
{
   return Item(bytes, (uint32)bytes.size());
}

const std::string kRecord(24, 'r');
// The closing NUL is added by hand because building a string from a literal drops it. It counts as
// part of the item, which makes the text 19 bytes long.
const std::string kSafe = std::string("torvan:key/list/()") + '\0';
const std::string kCipher(64, 'c');

// The whole is 4 + 24 + 4 + 19 + 4 + 64 = 119 bytes; the offsets and limits used in the tests
// below derive from this layout.
std::string
WellFormed()
{
   return Item(kRecord) + Item(kSafe) + Item(kCipher);
}

class PackagesTest : public disklibtest::DiskFolderTest {
protected:
   /* The bytes at offset in a new file, then the answer of f on its handle. */
   template <typename F>
   void WithFile(const std::string &bytes, F f, uint64 offset = 0)
   {
      std::string path = Path("package");
      {
         // The inner block ends the life of the stream, so the bytes are flushed to the file
         // before it is opened for reading.
         std::ofstream out(path, std::ios::binary | std::ios::trunc);
         out << std::string(offset, '\0') << bytes;
      }
      AIOMgrHandle *handle = NULL;
      // A failure here returns from this helper only: f is not run, but the calling test goes on
      // after it.
      ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(
         AIOMgr_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Simple")));
      // An ASSERT inside f leaves just the callback, so the handle is still closed on the next
      // line.
      f(handle);
      AIOMgr_Close(handle);
   }
};

TEST_F(PackagesTest, OnlyAFirstItemOf24BytesMakesAPackage)
{
   // The length must match exactly: 23 and 25 are refused just like 0, although the other two
   // items are well formed.
   struct Case {
      size_t recordLength;
      bool encrypted;
   } cases[] = {{0, false}, {23, false}, {24, true}, {25, false}};
   for (const Case &c : cases) {
      std::string bytes = Item(std::string(c.recordLength, 'r')) + Item(kSafe) + Item(kCipher);
      WithFile(bytes, [&](AIOMgrHandle *handle) {
         EXPECT_EQ(DescriptorIsEncryptedAt(handle, 0, bytes.size()), c.encrypted)
            << c.recordLength;
      });
      /* The same bytes inside a zero-padded area further into the file. */
      WithFile(bytes + std::string(512, '\0'), [&](AIOMgrHandle *handle) {
         // The size given covers the 512 zeros behind the package, which must not spoil the
         // answer.
         EXPECT_EQ(DescriptorIsEncryptedAt(handle, 1024, bytes.size() + 512), c.encrypted)
            << c.recordLength;
      }, 1024);
   }
}

TEST_F(PackagesTest, TextAndZerosAreNoPackage)
{
   // Zeros give a first length of 0. Text gives a huge one, since "# Di" read low byte first is
   // 0x69442023. With an empty file there is no length to read. None of them is 24.
   const std::string texts[] = {
      std::string(10240, '\0'),
      "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n" + std::string(512, '\0'),
      std::string(),
   };
   for (const std::string &text : texts) {
      WithFile(text, [&](AIOMgrHandle *handle) {
         EXPECT_FALSE(DescriptorIsEncryptedAt(handle, 0, text.size()));
      });
   }
}

TEST_F(PackagesTest, SizeLimitIs16MiB)
{
   std::string bytes = WellFormed();
   // Zeros fill the package up to exactly the limit, the largest size that is still accepted.
   bytes.resize(DESCRIPTOR_PACKAGE_MAX, '\0');
   WithFile(bytes, [&](AIOMgrHandle *handle) {
      EXPECT_TRUE(DescriptorIsEncryptedAt(handle, 0, DESCRIPTOR_PACKAGE_MAX));
      EXPECT_FALSE(DescriptorIsEncryptedAt(handle, 0, DESCRIPTOR_PACKAGE_MAX + 1ull));
      // The outputs start with junk, so the checks below prove that a refusal resets them.
      uint8 *cipher = (uint8 *)1;
      size_t length = 7;
      // One byte over the limit is also one byte past the file. The answer is "not an encrypted
      // descriptor" and not an I/O error, so the limit is tested before anything is read.
      EXPECT_EQ(ReadEncryptedDescriptorFromAIO(handle, 0, DESCRIPTOR_PACKAGE_MAX + 1ull, NULL,
                                               NULL, &cipher, &length),
                DiskLib_MakeError(DISKLIBERR_NOTENCDESC, 0));
      EXPECT_EQ(cipher, nullptr);
      EXPECT_EQ(length, 0u);
   });
}

TEST_F(PackagesTest, AReadPastTheFileIsAnIOError)
{
   std::string bytes = WellFormed();
   WithFile(bytes, [&](AIOMgrHandle *handle) {
      // The size is below the limit but one byte larger than the file, so here the read itself
      // fails. The null arguments show that each output is optional.
      EXPECT_EQ(DISKLIB_ERROR_CODE(ReadEncryptedDescriptorFromAIO(
                   handle, 0, bytes.size() + 1, NULL, NULL, NULL, NULL)),
                DISKLIBERR_IOMGR);
   });
}

TEST_F(PackagesTest, ItemsComeOutAsStored)
{
   std::string record;
   // The bytes run from 1 to 24, all different, so a field taken from the wrong place or in the
   // wrong byte order shows up.
   for (int i = 0; i < 24; i++) {
      record += (char)(i + 1);
   }
   std::string bytes = Item(record) + Item(kSafe) + Item(kCipher) + "trailing bytes are ignored";
   WithFile(bytes, [&](AIOMgrHandle *handle) {
      DescriptorNoIOInfo info;
      uint8 *cipher = NULL;
      size_t length = 0;
      ASSERT_EQ(ReadEncryptedDescriptorFromAIO(handle, 0, bytes.size(), &info, NULL, &cipher,
                                               &length),
                DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
      EXPECT_EQ(std::string((const char *)cipher, length), kCipher);
      // The cipher text is a copy that belongs to the caller.
      free(cipher);
      // The adapter type fills 16 bytes and need not end in a NUL, so its length is given
      // explicitly.
      EXPECT_EQ(std::string(info.adapterType, 16), record.substr(0, 16));
      // Bytes 17 to 20 of the record are 0x11 to 0x14, read low byte first; the CID follows in the
      // same way from 0x15 to 0x18.
      EXPECT_EQ(info.virtualHWVersion, 0x14131211u);
      EXPECT_EQ(info.CID, 0x18171615u);
   });
}

/* Item 3 is only looked at when the cipher text is wanted: a package whose third item is
 * damaged is still a package, and reading its text needs repair. */
TEST_F(PackagesTest, DamagedThirdItemIsEncryptedButNeedsRepair)
{
   const std::string damaged[] = {
      Item(kRecord) + Item(kSafe),                              /* no item 3 */
      Item(kRecord) + Item(kSafe) + "cc",                       /* half a length */
      Item(kRecord) + Item(kSafe) + Item(kCipher, 65),          /* one byte short */
      Item(kRecord) + Item(kSafe) + Item(kCipher, 0xFFFFFFFFu), /* length past any end */
   };
   for (const std::string &bytes : damaged) {
      WithFile(bytes, [&](AIOMgrHandle *handle) {
         // The damage must not turn the answer into "no package", or the bytes would be taken for
         // an ordinary descriptor text.
         EXPECT_TRUE(DescriptorIsEncryptedAt(handle, 0, bytes.size()));
         uint8 *cipher = NULL;
         size_t length = 0;
         EXPECT_EQ(ReadEncryptedDescriptorFromAIO(handle, 0, bytes.size(), NULL, NULL, &cipher,
                                                  &length),
                   DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0));
         EXPECT_EQ(cipher, nullptr);
      });
   }
}

/* Every cut of a well-formed package, and every length made to point past the end, is
 * refused without reading beyond the bytes given (ASan watches the copies). */
TEST_F(PackagesTest, TruncatedItemsAndLengthsPastTheEndAreRefused)
{
   std::string whole = WellFormed();
   // Cuts run from 0 to 118 bytes, so the complete package is left out. Each cut gets a heap block
   // of its own size, which lets ASan notice a read even one byte past it.
   for (size_t cut = 0; cut < whole.size(); cut++) {
      std::vector<uint8> bytes(whole.begin(), whole.begin() + cut);
      DescriptorPackage package;
      EXPECT_EQ(DescriptorUnpackage(bytes.data(), bytes.size(), TRUE, &package),
                DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0))
         << "cut at " << cut;
   }
   // The positions of the three length fields: 0, 28 and 28 + 4 + 19 = 51.
   const size_t lengthAt[] = {0, 4 + 24, 4 + 24 + 4 + kSafe.size()};
   for (size_t at : lengthAt) {
      // The first value would wrap a 32-bit sum, the second is negative when taken as signed, and
      // the third, 119, looks plausible but exceeds the 115 bytes that follow even the first
      // length.
      for (uint32 bad : {0xFFFFFFFFu, 0x80000000u, (uint32)whole.size()}) {
         std::vector<uint8> bytes(whole.begin(), whole.end());
         for (int i = 0; i < 4; i++) {
            bytes[at + i] = (uint8)(bad >> (8 * i));
         }
         DescriptorPackage package;
         EXPECT_EQ(DescriptorUnpackage(bytes.data(), bytes.size(), TRUE, &package),
                   DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0))
            << "length " << bad << " at " << at;
      }
   }
   DescriptorPackage package;
   // The undamaged package goes through the same call and succeeds, so the refusals above are due
   // to the damage alone.
   ASSERT_EQ(DescriptorUnpackage((const uint8 *)whole.data(), whole.size(), TRUE, &package),
             DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
   EXPECT_EQ(std::string((const char *)package.keySafeText, package.keySafeLength), kSafe);
   EXPECT_EQ(std::string((const char *)package.cipherText, package.cipherLength), kCipher);
}

TEST_F(PackagesTest, UnpackageLeavesTheRangeAloneWhenItRefuses)
{
   // The length says 4 but only 3 bytes follow.
   std::string bytes = Item("abc", 4);
   const uint8 *position = (const uint8 *)bytes.data();
   size_t remaining = bytes.size();
   const uint8 *data = (const uint8 *)1;
   size_t length = 9;
   EXPECT_FALSE(UnpackageBytes(&position, &remaining, &data, &length));
   // A refused item is not consumed: position and remaining stay as they were, while data and
   // length are cleared.
   EXPECT_EQ(position, (const uint8 *)bytes.data());
   EXPECT_EQ(remaining, bytes.size());
   EXPECT_EQ(data, nullptr);
   EXPECT_EQ(length, 0u);

   // An item of length 0 is valid. It consumes its four length bytes, which here leaves nothing.
   std::string empty = Item("");
   position = (const uint8 *)empty.data();
   remaining = empty.size();
   EXPECT_TRUE(UnpackageBytes(&position, &remaining, &data, &length));
   EXPECT_EQ(length, 0u);
   EXPECT_EQ(remaining, 0u);
}

TEST_F(PackagesTest, PackagedBytesReadBack)
{
   DynBuf buffer;
   DynBuf_Init(&buffer);
   // Each call appends one item to the same buffer, so the order of the calls is the order in the
   // package. The result must equal the bytes put together by hand.
   PackageBytes(kRecord.data(), kRecord.size(), &buffer);
   PackageBytes(kSafe.data(), kSafe.size(), &buffer);
   PackageBytes(kCipher.data(), kCipher.size(), &buffer);
   EXPECT_EQ(std::string((const char *)DynBuf_Get(&buffer), DynBuf_GetSize(&buffer)),
             WellFormed());
   DynBuf_Destroy(&buffer);
}

TEST_F(PackagesTest, ClearTextRecordOfADescriptor)
{
   // A short adapter name is padded with zeros to 16 bytes, a long one is cut at 16 and has no
   // NUL. The hardware version falls back to 3 when the key is missing, is not a number from start
   // to end, is negative, or, like 99999999999, does not fit 32 bits.
   struct Case {
      const char *adapter;     /* NULL: no key */
      const char *hwVersion;   /* NULL: no key */
      std::string adapterBytes;
      uint32 hw;
   } cases[] = {
      {"lsilogic", "7", std::string("lsilogic") + std::string(8, '\0'), 7},
      {"abcdefghijklmnopqrst", "4", "abcdefghijklmnop", 4},
      {NULL, NULL, std::string(16, '\0'), 3},
      {"ide", "seven", std::string("ide") + std::string(13, '\0'), 3},
      {"ide", "7x", std::string("ide") + std::string(13, '\0'), 3},
      {"ide", "-1", std::string("ide") + std::string(13, '\0'), 3},
      {"ide", "99999999999", std::string("ide") + std::string(13, '\0'), 3},
   };
   for (const Case &c : cases) {
      Descriptor *d = Descriptor_New("/nowhere/disk.vmdk");
      d->CID = 0xA1B2C3D4;
      if (c.adapter != NULL) {
         DDB_Set(d->ddb, "adapterType", "%s", c.adapter);
      }
      if (c.hwVersion != NULL) {
         DDB_Set(d->ddb, "virtualHWVersion", "%s", c.hwVersion);
      }
      DescriptorNoIOInfo info;
      ComposeNoIOInfo(d, &info);
      uint8 bytes[DESCRIPTOR_NOIO_BYTES];
      DescriptorNoIOInfo_Encode(&info, bytes);
      EXPECT_EQ(std::string((const char *)bytes, 16), c.adapterBytes);
      // The top byte is widened to uint32 before the shift, because shifting it by 24 as an int
      // could reach the sign bit.
      EXPECT_EQ(bytes[16] | bytes[17] << 8 | bytes[18] << 16 | (uint32)bytes[19] << 24, c.hw)
         << (c.hwVersion != NULL ? c.hwVersion : "none");
      // The CID 0xA1B2C3D4 is stored low byte first.
      EXPECT_EQ(std::string((const char *)bytes + 20, 4), "\xD4\xC3\xB2\xA1");
      Descriptor_Free(d);
   }
}

/* The key of a descriptor comes from an unlocked safe and must be a symmetric key. */
TEST_F(PackagesTest, KeyFromAKeySafe)
{
   // Each obstacle has its own code: a locked safe, a key that is not symmetric, and data that
   // holds no key at all.
   struct Case {
      const char *cipher;   /* NULL: the safe holds no key text */
      bool locked;
      uint32 code;
   } cases[] = {
      {"AES-128", false, DISKLIBERR_SUCCESS},
      {"AES-128", true, DISKLIBERR_KEYSAFE},
      {"RSA-512", false, DISKLIBERR_NEEDSREPAIR},
      {NULL, false, DISKLIBERR_CRYPTO},
   };
   for (const Case &c : cases) {
      // The row without a cipher keeps this text, which has the form of a key description but no
      // key in it.
      std::string data = "type=key:cipher=none";
      if (c.cipher != NULL) {
         const struct CryptoCipher *cipher = NULL;
         ASSERT_EQ(CryptoCipher_FromString(c.cipher, &cipher), CRYPTO_ERROR_SUCCESS);
         struct CryptoKey *key = NULL;
         ASSERT_EQ(CryptoKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
         char *text = NULL;
         size_t length = 0;
         ASSERT_EQ(CryptoKey_Export(key, NULL, &text, &length), CRYPTO_ERROR_SUCCESS);
         // Copies the exported text with its explicit length, so it can be freed right away.
         data.assign(text, length);
         free(text);
         CryptoKey_Free(key);
      }
      struct KeySafe *safe = NULL;
      ASSERT_EQ(KeySafe_Create(NULL, data.data(), data.size(), &safe), KEYSAFE_ERROR_SUCCESS);
      if (c.locked) {
         // Clearing comes after creation, so the locked case differs from the first row by this
         // step alone.
         KeySafe_Clear(safe);
      }
      // A junk pointer at the start proves that a failed call sets the key to null.
      struct CryptoKey *key = (struct CryptoKey *)1;
      DiskLibError err = GetKeyFromKeySafe(safe, &key);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), c.code) << (c.cipher != NULL ? c.cipher : "none");
      if (c.code == DISKLIBERR_SUCCESS) {
         ASSERT_NE(key, nullptr);
         EXPECT_EQ(CryptoCipher_GetType(CryptoKey_GetCipher(key)), CRYPTO_CIPHER_SYMMETRIC);
         // The key is the caller's own and is freed separately from the safe.
         CryptoKey_Free(key);
      } else {
         EXPECT_EQ(key, nullptr);
      }
      KeySafe_Destroy(safe);
   }
}

}  // namespace

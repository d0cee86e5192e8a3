/*
 * Encrypted descriptors and re-sealed data keys through the public disk calls: a descriptor
 * encrypted for a password ring opens with that ring only, survives rewrites, and turns
 * back into text that qemu-img reads; a rekey hands the disk to a new password, and one
 * whose descriptor cannot be written leaves it with the old one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "diskFolderTest.h"
#include "disklib/descriptor.h"
#include "disklib/descriptorEncrypted.h"
#include "passwordRing.h"
#include "sparseHarness.h"
#include "support/qemuTools.h"

namespace {

// At 512 bytes a sector this is 2 MiB, the virtual size that the qemu-img check looks for; the two
// must change together.
const uint64 kCapacity = 4096;   /* sectors */


/* The bytes of a file. */
std::string
Slurp(const std::string &path)
{
   std::vector<uint8> bytes = sparsetest::ReadFile(path);
   return std::string(bytes.begin(), bytes.end());
}

// Gives repeatable bytes that differ between neighbouring sectors. The i * 7 part alone repeats in
// every sector, as 512 * 7 is a multiple of 256, so i / 512 is added to tell them apart. With seed
// 3, byte 0 is 3, byte 1 is 10 and byte 512 is 3588, stored as 4. A read from the sector next door
// therefore fails the comparison.
std::vector<uint8>
Pattern(uint64 sectors, uint8 seed)
{
   std::vector<uint8> data(sectors * 512);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8)(seed + i * 7 + i / 512);
   }
   return data;
}

const DiskLibError kSuccess = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);

// Shared steps for the tests: Make builds a disk with known data, Reencrypt changes how its
// descriptor is stored, and OpenAndRead tells whether a ring opens it with the data intact. Every
// helper closes the handle it opened, so a test can look at the file itself between steps.
class EncryptedDiskTest : public disklibtest::DiskFolderTest {
protected:
   /* A disk of type at name holding the pattern at sector 100; encrypted for ring when
    * one is given. */
   std::string Make(DiskLibCreateType type, const char *name, struct UserRing *ring = NULL)
   {
      std::string path = Path(name);
      DiskLibCreateParam p = Request(type, path, kCapacity);
      // The request keeps only a pointer to this struct, so it has to stay in scope until
      // DiskLib_Create returns. It encrypts the disk's data; the descriptor is encrypted
      // separately, by Reencrypt.
      DiskLibEncryptParam encryption = {TRUE, NULL, ring, NULL};
      if (ring != NULL) {
         p.encryption = &encryption;
      }
      EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), kSuccess);
      DiskLibHandle h = NULL;
      EXPECT_EQ(DiskLib_Open(path.c_str(), 0, ring, &h), kSuccess);
      std::vector<uint8> data = Pattern(64, 3);
      // Covers sectors 100 to 163. OpenAndRead repeats the start, length and seed, so a change
      // here has to be made there too.
      EXPECT_EQ(DiskLib_Write(h, 100, 64, data.data(), NULL, NULL), kSuccess);
      EXPECT_EQ(DiskLib_Close(h), kSuccess);
      return path;
   }

   /* The error of opening path with ring; on success the pattern must read back. */
   DiskLibError OpenAndRead(const std::string &path, struct UserRing *ring)
   {
      DiskLibHandle h = NULL;
      DiskLibError err = DiskLib_Open(path.c_str(), 0, ring, &h);
      // A failed open is a result for the caller to judge, not a test failure, and it leaves no
      // handle to close.
      if (!DISKLIB_FAILED(err)) {
         std::vector<uint8> back(64 * 512);
         EXPECT_EQ(DiskLib_Read(h, 100, 64, back.data(), NULL, NULL), kSuccess);
         EXPECT_TRUE(back == Pattern(64, 3)) << path;
         EXPECT_EQ(DiskLib_Close(h), kSuccess);
      }
      return err;
   }

   /* Opens path with openRing and encrypts its descriptor for newRing (NULL: text). */
   static void Reencrypt(const std::string &path, struct UserRing *openRing,
                         struct UserRing *newRing)
   {
      // A failed ASSERT leaves only this helper, so the calling test goes on with the descriptor
      // unchanged and its later checks fail as well.
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, openRing, &h), kSuccess);
      EXPECT_EQ(DiskLib_ReencryptDescriptor(h, newRing), kSuccess);
      EXPECT_EQ(DiskLib_Close(h), kSuccess);
   }

   // Needs no ring, so the kind of an encrypted descriptor can be told without its password. Both
   // outputs are written under the one check of offset, so a caller that passes offset must pass
   // size too.
   static DescriptorKind Kind(const std::string &path, uint64 *offset = NULL,
                              uint64 *size = NULL)
   {
      DescriptorKind kind = DESCRIPTOR_NOT_A_DISK;
      uint64 o = 0;
      uint64 s = 0;
      EXPECT_EQ(Descriptor_GetKind(path.c_str(), DISKLIB_FLAG_READ_ONLY, &kind, &o, &s),
                kSuccess);
      if (offset != NULL) {
         *offset = o;
         *size = s;
      }
      return kind;
   }

   /* The package of an encrypted descriptor, as stored. */
   static std::string Package(const std::string &path)
   {
      uint64 offset = 0;
      uint64 size = 0;
      EXPECT_EQ(Kind(path, &offset, &size), DESCRIPTOR_ENCRYPTED);
      // The offset counts from the start of the file, so the same cut works for a descriptor
      // inside a sparse extent and for one in its own file.
      return Slurp(path).substr(offset, size);
   }

   /* The cipher text (item 3) of a package and its offset in the package. */
   static std::string CipherText(const std::string &package, size_t *at = NULL)
   {
      // The items point into the package's own bytes, which is why a subtraction gives the offset.
      // The text is copied out before returning. If there is no cipher text the result is empty
      // and at is left as the caller set it.
      DescriptorPackage items;
      EXPECT_EQ(DescriptorUnpackage((const uint8 *)package.data(), package.size(), TRUE, &items),
                kSuccess);
      if (items.cipherText == NULL) {
         return "";
      }
      if (at != NULL) {
         *at = items.cipherText - (const uint8 *)package.data();
      }
      return std::string((const char *)items.cipherText, items.cipherLength);
   }

   disklibtest::PasswordRing first{"first password"};
   disklibtest::PasswordRing second{"second password"};
};

/* The two homes of a descriptor: embedded in the sparse extent, or a file of its own. */
class EncryptedDescriptorTest : public EncryptedDiskTest,
                                public testing::WithParamInterface<DiskLibCreateType> {};

TEST_P(EncryptedDescriptorTest, OpensWithItsRingOnly)
{
   std::string path = Make(GetParam(), "d.vmdk");
   Reencrypt(path, NULL, first.get());

   EXPECT_EQ(Kind(path), DESCRIPTOR_ENCRYPTED);
   // This key name stands in a text descriptor, so finding it anywhere in the file would mean that
   // a readable copy was left behind.
   EXPECT_EQ(Slurp(path).find("createType"), std::string::npos) << "descriptor in clear";
   EXPECT_EQ(OpenAndRead(path, first.get()), kSuccess);
   // A missing ring and a wrong ring give the same error code.
   EXPECT_EQ(DISKLIB_ERROR_CODE(OpenAndRead(path, NULL)), DISKLIBERR_NEEDKEY);
   EXPECT_EQ(DISKLIB_ERROR_CODE(OpenAndRead(path, second.get())), DISKLIBERR_NEEDKEY);

   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, first.get(), &h), kSuccess);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), kSuccess);
   EXPECT_EQ(info->descriptorEncrypted, 1);
   EXPECT_EQ(info->capacity, kCapacity);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DiskLib_Close(h), kSuccess);
}

// Changes one entry of an encrypted descriptor and compares the cipher text before and after, then
// reads the entry back through a new handle to show that the rewritten package still decrypts.
TEST_P(EncryptedDescriptorTest, EveryRewriteEncryptsAnew)
{
   std::string path = Make(GetParam(), "d.vmdk");
   Reencrypt(path, NULL, first.get());
   std::string before = CipherText(Package(path));

   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, first.get(), &h), kSuccess);
   ASSERT_EQ(DiskLib_DBSet(h, "toolsVersion", "1234"), kSuccess);
   // Read while the handle is still open, so the test also relies on DiskLib_DBSet writing the
   // descriptor at once and not at close.
   std::string after = CipherText(Package(path));
   // The IV is the first 16 bytes of the cipher text. A shorter or empty result would also differ
   // from the old one, so the length is checked before the comparison.
   ASSERT_GE(after.size(), 16u);
   EXPECT_NE(before.substr(0, 16), after.substr(0, 16)) << "the IV was used again";
   ASSERT_EQ(DiskLib_Close(h), kSuccess);

   EXPECT_EQ(OpenAndRead(path, first.get()), kSuccess);
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, first.get(), &h), kSuccess);
   char *value = NULL;
   ASSERT_EQ(DiskLib_DBGet(h, "toolsVersion", &value), kSuccess);
   EXPECT_STREQ(value, "1234");
   free(value);
   EXPECT_EQ(DiskLib_Close(h), kSuccess);
}

TEST_P(EncryptedDescriptorTest, WithoutARingItIsTextAgain)
{
   std::string path = Make(GetParam(), "d.vmdk");
   Reencrypt(path, NULL, first.get());
   Reencrypt(path, first.get(), NULL);

   EXPECT_EQ(Kind(path), DESCRIPTOR_TEXT);
   EXPECT_EQ(OpenAndRead(path, NULL), kSuccess);

   // The library's own checks come first because they don't depend on qemu-img.
   OMBREL_REQUIRE_QEMU();
   std::string out;
   EXPECT_EQ(sparsetest::Run("qemu-img info -f vmdk '" + path + "' 2>&1", &out), 0) << out;
   EXPECT_NE(out.find("virtual size: 2 MiB"), std::string::npos) << out;
}

// Flips one bit in the middle of the cipher text and leaves the rest of the package as it was, so
// the ring still fits but the content no longer passes.
TEST_P(EncryptedDescriptorTest, DamagedCipherTextNeedsRepair)
{
   std::string path = Make(GetParam(), "d.vmdk");
   Reencrypt(path, NULL, first.get());

   uint64 offset = 0;
   uint64 size = 0;
   ASSERT_EQ(Kind(path, &offset, &size), DESCRIPTOR_ENCRYPTED);
   size_t at = 0;
   std::string cipher = CipherText(Package(path), &at);
   ASSERT_FALSE(cipher.empty());
   std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
   // Adds the package's place in the file, the cipher text's place in the package and half its
   // length. With a package at 1000, cipher text at 200 and a length of 64, the byte changed is
   // 1232.
   file.seekp((std::streamoff)(offset + at + cipher.size() / 2));
   // The XOR guarantees a different byte; a fixed value could happen to match the one already
   // there.
   file.put((char)(cipher[cipher.size() / 2] ^ 0x40));
   // Closing flushes the changed byte, which the library must see when it opens the file by path
   // below.
   file.close();

   EXPECT_EQ(Kind(path), DESCRIPTOR_ENCRYPTED);
   // The right ring gives NEEDSREPAIR here and not NEEDKEY, so a caller can tell damage from a
   // wrong password.
   EXPECT_EQ(DISKLIB_ERROR_CODE(OpenAndRead(path, first.get())), DISKLIBERR_NEEDSREPAIR);
}

// Runs each TEST_P of the suite once per type, including those defined further down.
INSTANTIATE_TEST_SUITE_P(Homes, EncryptedDescriptorTest,
                         testing::Values(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
                                         DISKLIB_CREATETYPE_TWOGBMAX_SPARSE));

/* A data-encrypted disk whose descriptor is encrypted too opens only with both keys' ring. */
TEST_F(EncryptedDiskTest, DataAndDescriptorEncrypted)
{
   std::string path = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.vmdk", first.get());
   // The disk's data is already encrypted, so the first ring is needed to open it as well as to
   // encrypt the descriptor.
   Reencrypt(path, first.get(), first.get());
   EXPECT_TRUE(DiskLib_IsDescriptorEncrypted(path.c_str()));
   EXPECT_EQ(OpenAndRead(path, first.get()), kSuccess);
   EXPECT_EQ(DISKLIB_ERROR_CODE(OpenAndRead(path, NULL)), DISKLIBERR_NEEDKEY);
   EXPECT_EQ(DISKLIB_ERROR_CODE(OpenAndRead(path, second.get())), DISKLIBERR_NEEDKEY);
}

// Declared early for the next test; the body stands with the rekey tests.
DiskLibError FailingStore(const char *, uint64, uint64, const char *, size_t);

/* A re-encryption whose write fails leaves the descriptor as the file has it: text stays text
 * and reopens without a ring; an encrypted one still opens with its first ring only. */
TEST_P(EncryptedDescriptorTest, AFailedRewriteKeepsTheOldForm)
{
   std::string path = Make(GetParam(), "d.vmdk");
   // Two rounds on one disk: the first starts from a text descriptor, and its last step encrypts
   // that for the first ring, which is the state the second round expects.
   for (struct UserRing *from : {(struct UserRing *)NULL, first.get()}) {
      SCOPED_TRACE(from == NULL ? "text" : "encrypted");
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, from, &h), kSuccess);
      DescriptorSetWriteSeam(FailingStore);
      // The failing store stays in place for the whole process until it is reset. EXPECT is used
      // here because a failed ASSERT would return before the reset and break the writes of later
      // tests.
      EXPECT_EQ(DiskLib_ReencryptDescriptor(h, second.get()),
                DiskLib_MakeError(DISKLIBERR_NOSPACE, 0));
      DescriptorSetWriteSeam(NULL);
      // Forces a real write through the same handle. Had the failed call left the second ring in
      // the handle, this write would encrypt for it and the checks below would fail.
      ASSERT_EQ(DiskLib_DBSet(h, "toolsVersion", "77"), kSuccess);
      ASSERT_EQ(DiskLib_Close(h), kSuccess);

      EXPECT_EQ(Kind(path), from == NULL ? DESCRIPTOR_TEXT : DESCRIPTOR_ENCRYPTED);
      EXPECT_EQ(OpenAndRead(path, from), kSuccess);
      if (from != NULL) {
         EXPECT_EQ(DISKLIB_ERROR_CODE(OpenAndRead(path, second.get())), DISKLIBERR_NEEDKEY);
      }
      if (from == NULL) {
         Reencrypt(path, NULL, first.get());
      }
   }
}

/* A handle opened read-only or to describe the disk rewrites nothing. */
TEST_P(EncryptedDescriptorTest, AReadOnlyHandleIsNotReencrypted)
{
   std::string path = Make(GetParam(), "d.vmdk");
   std::string before = Slurp(path);
   for (DiskLibOpenFlags flags : {DISKLIB_FLAG_READ_ONLY, DISKLIB_FLAG_DESCRIBE_ONLY}) {
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), flags, NULL, &h), kSuccess);
      EXPECT_EQ(DiskLib_ReencryptDescriptor(h, first.get()),
                DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
      ASSERT_EQ(DiskLib_Close(h), kSuccess);
      // Compared after the close, so a write made while closing would be caught too.
      EXPECT_EQ(Slurp(path), before) << flags;
   }
}

/* Rekey. */
using RekeyTest = EncryptedDiskTest;

// The pattern was written before the rekey and must still read with the second ring, so a rekey
// changes who can open the disk and not what it holds.
TEST_F(RekeyTest, TheSecondPasswordReplacesTheFirst)
{
   std::string path = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.vmdk", first.get());
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, first.get(), &h), kSuccess);
   EXPECT_EQ(DiskLib_Rekey(h, second.get()), kSuccess);
   ASSERT_EQ(DiskLib_Close(h), kSuccess);

   EXPECT_EQ(OpenAndRead(path, second.get()), kSuccess);
   EXPECT_EQ(DISKLIB_ERROR_CODE(OpenAndRead(path, first.get())), DISKLIBERR_NEEDKEY);
}

// Stands in for the descriptor write: it stores nothing and reports a full disk. Passing NULL to
// DescriptorSetWriteSeam brings the normal write back.
DiskLibError
FailingStore(const char *, uint64, uint64, const char *, size_t)
{
   return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
}

TEST_F(RekeyTest, AFailedDescriptorWriteLeavesTheOldPassword)
{
   const DiskLibCreateType types[] = {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
                                      DISKLIB_CREATETYPE_TWOGBMAX_SPARSE};
   for (DiskLibCreateType type : types) {
      // Each type gets its own file name, since both disks are made in the same test's folder.
      std::string path = Make(type, type == types[0] ? "m.vmdk" : "s.vmdk", first.get());
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, first.get(), &h), kSuccess);
      DescriptorSetWriteSeam(FailingStore);
      EXPECT_EQ(DiskLib_Rekey(h, second.get()), DiskLib_MakeError(DISKLIBERR_NOSPACE, 0));
      DescriptorSetWriteSeam(NULL);
      ASSERT_EQ(DiskLib_Close(h), kSuccess);

      // Checks both sides: the first ring still reads the data, and the second has gained no
      // access.
      EXPECT_EQ(OpenAndRead(path, first.get()), kSuccess) << type;
      EXPECT_EQ(DISKLIB_ERROR_CODE(OpenAndRead(path, second.get())), DISKLIBERR_NEEDKEY)
         << type;
   }
}

TEST_F(RekeyTest, RefusedRekeys)
{
   std::string plain = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "p.vmdk");
   std::string encrypted = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "e.vmdk", first.get());
   // A ring made with no password. The table expects the same code for it as for no ring at all.
   disklibtest::PasswordRing empty(NULL);
   // In every case the open succeeds and the rekey itself is refused. The last one shows why
   // NEEDKEY can come this late: describing a data-encrypted disk needs no ring while its
   // descriptor is text, but rekeying it does.
   struct Case {
      const std::string *path;
      DiskLibOpenFlags flags;
      struct UserRing *openRing;
      struct UserRing *newRing;
      uint32 code;
   } cases[] = {
      {&plain, 0, NULL, second.get(), DISKLIBERR_NOTENCRYPTED},
      {&encrypted, 0, first.get(), NULL, DISKLIBERR_NOKEY},
      {&encrypted, 0, first.get(), empty.get(), DISKLIBERR_NOKEY},
      {&encrypted, DISKLIB_FLAG_READ_ONLY, first.get(), second.get(), DISKLIBERR_RDONLY},
      {&encrypted, DISKLIB_FLAG_DESCRIBE_ONLY, NULL, second.get(), DISKLIBERR_NEEDKEY},
   };
   for (const Case &c : cases) {
      // Taken anew for each case, as the cases share two disks and a refused rekey must leave
      // every byte of the file as it was.
      std::string before = Slurp(*c.path);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(c.path->c_str(), c.flags, c.openRing, &h), kSuccess);
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Rekey(h, c.newRing)), c.code) << *c.path;
      EXPECT_EQ(DiskLib_Close(h), kSuccess);
      EXPECT_EQ(Slurp(*c.path), before) << *c.path;
   }
}

}  // namespace

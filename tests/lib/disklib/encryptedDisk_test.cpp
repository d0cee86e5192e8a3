/*
 * Encrypted disks end to end through the public calls: disks created encrypted with a
 * password ring, filled, closed and reopened with a new ring from the same password; what
 * a wrong password, no ring and an information-only open get; that no extent file holds
 * the data in clear; that openssl decrypts flat sectors with the key and IV seed of the
 * unlocked key text; a clone into a plain disk that qemu-img compares with the raw data;
 * an in-place shrink that moves an encrypted grain; children of an encrypted disk; and grows
 * that keep a disk encrypted with its own key.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cryptoDict.h"
#include "aioMgr.h"
#include "fileIO.h"
#include "disklib/descriptor.h"
#include "disklib/descriptorEncrypted.h"
#include "disklib/legacySparse.h"
#include "disklib/sparse.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "keySafe.h"
#include "diskFolderTest.h"
#include "legacyMember.h"
#include "passwordRing.h"
#include "sparseHarness.h"
#include "support/logCapture.h"
#include "support/opensslTool.h"
#include "support/qemuTools.h"

namespace {

using Bytes = std::vector<uint8>;
using disklibtest::DiskFolderTest;
using Ring = disklibtest::PasswordRing;

const char *const password = "correct horse battery";

/* Sector s of the pattern: its number in every 8 bytes beside a marker no cipher makes. */
Bytes
PatternSectors(uint64 first, uint64 count)
{
   Bytes b(count * 512);
   for (uint64 s = 0; s < count; s++) {
      for (size_t k = 0; k < 512; k += 16) {
         memcpy(&b[s * 512 + k], "OMBRELPATTERN...", 8);
         uint64 n = first + s;
         memcpy(&b[s * 512 + k + 8], &n, 8);
      }
   }
   return b;
}

/* Where the pattern is written: a few runs, grain edges crossed, and on a disk split into
 * 2 GB extents (0x3FF800 sectors each) one run across the first extent's end. */
struct WrittenRun {
   uint64 start, count;
};

std::vector<WrittenRun>
Runs(uint64 capacity)
{
   std::vector<WrittenRun> runs = {{0, 300}, {1000, 7}, {capacity / 2 - 100, 200},
                                   {capacity - 129, 129}};
   if (capacity > 0x3FF800 + 50) {
      runs.push_back({0x3FF800 - 50, 100});
   }
   return runs;
}

std::string
FileText(const std::string &path)
{
   Bytes b = sparsetest::ReadFile(path);
   return std::string(b.begin(), b.end());
}

/* The quoted value of key= in a descriptor's text. */
std::string
QuotedValue(const std::string &text, const std::string &key)
{
   size_t at = text.find("\n" + key + "=\"");
   if (at == std::string::npos) {
      return "";
   }
   at += key.size() + 3;
   return text.substr(at, text.find('"', at) - at);
}

std::string
Hex(const Bytes &b)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (uint8 c : b) {
      out += digits[c >> 4];
      out += digits[c & 15];
   }
   return out;
}

class EncryptedDiskTest : public DiskFolderTest {
protected:
   /* Creates path encrypted for the password ring (or for sealedFor) and writes the
    * pattern. */
   void CreateFilled(DiskLibCreateType type, const std::string &path, uint64 capacity,
                     struct UserRing *sealedFor = NULL, bool encryptData = true)
   {
      Ring own(password);
      struct UserRing *ring = sealedFor != NULL ? sealedFor : own.get();
      DiskLibCreateParam p = Request(type, path, capacity);
      DiskLibEncryptParam *enc = Encryption_NewEncryptParam(TRUE);
      ASSERT_NE(enc, nullptr);
      Encryption_SetEncryptRing(enc, ring);
      p.encryption = encryptData ? enc : NULL;
      DiskLibError err = DiskLib_Create(&p, NULL, NULL);
      Encryption_FreeEncryptParam(enc);
      ASSERT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_Err2String(err);

      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, ring, &h), DISKLIBERR_SUCCESS);
      for (const WrittenRun &r : Runs(capacity)) {
         Bytes data = PatternSectors(r.start, r.count);
         EXPECT_EQ(DiskLib_Write(h, r.start, r.count, data.data(), NULL, NULL),
                   DISKLIBERR_SUCCESS);
      }
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }

   /* The disk's sectors as a raw image: the pattern where written, zeros elsewhere. */
   Bytes Reference(uint64 capacity)
   {
      Bytes raw(capacity * 512, 0);
      for (const WrittenRun &r : Runs(capacity)) {
         Bytes data = PatternSectors(r.start, r.count);
         std::copy(data.begin(), data.end(), raw.begin() + r.start * 512);
      }
      return raw;
   }

   void ExpectPattern(DiskLibHandle h, uint64 capacity)
   {
      for (const WrittenRun &r : Runs(capacity)) {
         Bytes data(r.count * 512);
         ASSERT_EQ(DiskLib_Read(h, r.start, r.count, data.data(), NULL, NULL),
                   DISKLIBERR_SUCCESS);
         EXPECT_EQ(data, PatternSectors(r.start, r.count)) << "run at " << r.start;
      }
      Bytes between(512);
      ASSERT_EQ(DiskLib_Read(h, 500, 1, between.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(between, Bytes(512, 0));
   }

   /* The pattern of every run but the one starting at skip. */
   void ExpectPatternOutside(DiskLibHandle h, uint64 capacity, uint64 skip)
   {
      for (const WrittenRun &r : Runs(capacity)) {
         if (r.start == skip) {
            continue;
         }
         Bytes data(r.count * 512);
         ASSERT_EQ(DiskLib_Read(h, r.start, r.count, data.data(), NULL, NULL),
                   DISKLIBERR_SUCCESS);
         EXPECT_EQ(data, PatternSectors(r.start, r.count)) << "run at " << r.start;
      }
   }

   /* Neither another password nor no ring opens the disk. */
   static void ExpectNeedsThePassword(const std::string &path)
   {
      Ring wrong("not the password");
      for (struct UserRing *ring : {wrong.get(), (struct UserRing *)NULL}) {
         DiskLibHandle h = NULL;
         EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(path.c_str(), 0, ring, &h)),
                   DISKLIBERR_NEEDKEY)
            << (ring == NULL ? "no ring" : "wrong password");
         EXPECT_EQ(h, nullptr);
      }
   }

   std::vector<std::string> Extents(const std::string &path)
   {
      std::vector<std::string> names;
      Ring ring(password);
      EXPECT_EQ(DiskLib_EnumExtents(
                   path.c_str(), ring.get(),
                   [](void *d, const char *name, int, int) {
                      static_cast<std::vector<std::string> *>(d)->push_back(name);
                   },
                   &names),
                DISKLIBERR_SUCCESS);
      return names;
   }
};

struct TypeCase {
   const char *name;
   DiskLibCreateType type;
   uint64 capacity;
   size_t extents;
};

const TypeCase typeCases[] = {
   {"monolithicSparse", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 65536, 1},
   /* 4 GiB: two full extents of 0x3FF800 sectors and the rest. */
   {"twoGbMaxExtentSparse", DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, 8388608, 3},
   {"monolithicFlat", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 8192, 1},
};

TEST_F(EncryptedDiskTest, ReopensWithTheSamePasswordOnlyAndHoldsNoClearData)
{
   for (const TypeCase &c : typeCases) {
      SCOPED_TRACE(c.name);
      std::string path = Path(std::string(c.name) + ".vmdk");
      CreateFilled(c.type, path, c.capacity);

      {
         Ring again(password);
         DiskLibHandle h = NULL;
         ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, again.get(), &h),
                   DISKLIBERR_SUCCESS);
         ExpectPattern(h, c.capacity);
         DiskLibInfo *info = NULL;
         ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
         EXPECT_NE(info->cipher, nullptr);
         DiskLib_FreeInfo(info);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }

      ExpectNeedsThePassword(path);
      DiskLibHandle info = NULL;
      EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &info),
                DISKLIBERR_SUCCESS);
      if (info != NULL) {
         EXPECT_EQ(DiskLib_Close(info), DISKLIBERR_SUCCESS);
      }

      std::vector<std::string> extents = Extents(path);
      EXPECT_EQ(extents.size(), c.extents);
      for (const std::string &e : extents) {
         std::string text = FileText(e[0] == '/' ? e : Path(e));
         EXPECT_EQ(text.find("OMBRELPA"), std::string::npos) << e;
      }
   }
}

/* The unlocked data-key text of a disk's descriptor, through the key safe's own calls. */
std::string
UnlockedKeyText(const std::string &descriptorPath)
{
   std::string safeText = QuotedValue(FileText(descriptorPath), "encryptionKeys");
   EXPECT_FALSE(safeText.empty());
   struct KeySafe *safe = NULL;
   EXPECT_EQ(KeySafe_Import(safeText.c_str(), safeText.size(), &safe), 0);
   Ring ring(password);
   EXPECT_EQ(KeySafe_Unlock(NULL, safe, ring.get()), 0);
   const void *data = NULL;
   size_t length = 0;
   EXPECT_EQ(KeySafe_GetData(safe, &data, &length), 0);
   std::string text(static_cast<const char *>(data), length);
   KeySafe_Destroy(safe);
   return text;
}

TEST_F(EncryptedDiskTest, OpensslDecryptsFlatSectorsWithTheUnlockedKey)
{
   OMBREL_REQUIRE_OPENSSL();
   const uint64 capacity = 8192;
   std::string path = Path("flat.vmdk");
   CreateFilled(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, path, capacity);

   std::string keys = UnlockedKeyText(path);
   CryptoDict *dict = NULL;
   ASSERT_EQ(CryptoDict_Read(keys.data(), keys.size(), &dict), 0);
   std::string keyText = CryptoDict_Get(dict, "dataKey1.key");
   uint8 *seed = NULL;
   size_t seedLength = 0;
   ASSERT_EQ(CryptoDict_GetBase64(dict, "dataKey1.iv", &seed, &seedLength), 0);
   CryptoDict_Free(dict);
   ASSERT_EQ(seedLength, 16u);
   Bytes ivSeed(seed, seed + seedLength);
   free(seed);
   CryptoDict *keyDict = NULL;
   ASSERT_EQ(CryptoDict_Read(keyText.data(), keyText.size(), &keyDict), 0);
   EXPECT_STREQ(CryptoDict_Get(keyDict, "cipher"), "AES-128");
   uint8 *keyBytes = NULL;
   size_t keyLength = 0;
   ASSERT_EQ(CryptoDict_GetBase64(keyDict, "key", &keyBytes, &keyLength), 0);
   CryptoDict_Free(keyDict);
   ASSERT_EQ(keyLength, 16u);
   std::string key = Hex(Bytes(keyBytes, keyBytes + keyLength));
   free(keyBytes);

   std::vector<std::string> extents = Extents(path);
   ASSERT_EQ(extents.size(), 1u);
   Bytes extent = sparsetest::ReadFile(extents[0][0] == '/' ? extents[0] : Path(extents[0]));
   ASSERT_EQ(extent.size(), capacity * 512);
   const Bytes expected = Reference(capacity);
   std::string block = Path("block"), sector = Path("sector");
   for (uint64 s : {(uint64)0, (uint64)299, (uint64)1003, capacity / 2, capacity - 1}) {
      SCOPED_TRACE(s);
      /* IV = E(seed with its first eight bytes XORed with the big-endian number). */
      Bytes tweak = ivSeed;
      for (int i = 0; i < 8; i++) {
         tweak[i] ^= (uint8)(s >> (56 - 8 * i));
      }
      sparsetest::WriteFile(block, tweak);
      std::string iv = ombrel_test::RunCapture("openssl enc -aes-128-ecb -nopad -K " + key +
                                               " -in " + ombrel_test::ShellQuote(block));
      ASSERT_EQ(iv.size(), 16u);
      sparsetest::WriteFile(sector, Bytes(extent.begin() + s * 512,
                                          extent.begin() + (s + 1) * 512));
      std::string plain = ombrel_test::RunCapture(
         "openssl enc -d -aes-128-cbc -nopad -K " + key + " -iv " +
         Hex(Bytes(iv.begin(), iv.end())) + " -in " + ombrel_test::ShellQuote(sector));
      EXPECT_EQ(Bytes(plain.begin(), plain.end()),
                Bytes(expected.begin() + s * 512, expected.begin() + (s + 1) * 512));
   }
}

TEST_F(EncryptedDiskTest, ACloneIntoAPlainDiskMatchesTheRawData)
{
   OMBREL_REQUIRE_QEMU();
   const uint64 capacity = 65536;
   std::string source = Path("source.vmdk"), plain = Path("plain.vmdk"), raw = Path("ref.raw");
   CreateFilled(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, source, capacity);
   sparsetest::WriteFile(raw, Reference(capacity));

   Ring ring(password);
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(source.c_str(), DISKLIB_FLAG_READ_ONLY, ring.get(), &h),
             DISKLIBERR_SUCCESS);
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, plain, capacity);
   EXPECT_EQ(DiskLib_Clone(h, &p, NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   std::string out;
   EXPECT_EQ(sparsetest::Run("qemu-img compare -f vmdk -F raw '" + plain + "' '" + raw +
                             "' 2>&1", &out),
             0)
      << out;
   /* The encrypted source is no disk qemu-img can read as data. */
   EXPECT_NE(sparsetest::Run("qemu-img compare -f vmdk -F raw '" + source + "' '" + raw +
                             "' 2>&1", &out),
             0)
      << out;
}

/* A 4 GiB disk's grains start at 1152; grain 0 holds zeros, so shrinking in place moves the
 * last grain (1408) into its place and must encrypt it again under its own disk sector. */
TEST_F(EncryptedDiskTest, AnInPlaceShrinkMovesAGrainThatStillReads)
{
   std::string path = Path("shrink.vmdk");
   Ring ring(password);
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, 8388608);
   DiskLibEncryptParam *enc = Encryption_NewEncryptParam(TRUE);
   ASSERT_NE(enc, nullptr);
   Encryption_SetEncryptRing(enc, ring.get());
   p.encryption = enc;
   ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), DISKLIBERR_SUCCESS);
   Encryption_FreeEncryptParam(enc);

   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, ring.get(), &h), DISKLIBERR_SUCCESS);
   Bytes first = PatternSectors(0, 128), second = PatternSectors(128, 128),
         third = PatternSectors(256, 128), zeros(128 * 512, 0);
   EXPECT_EQ(DiskLib_Write(h, 0, 128, first.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Write(h, 128, 128, second.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Write(h, 256, 128, third.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Write(h, 0, 128, zeros.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   size_t before = sparsetest::ReadFile(path).size();
   EXPECT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 1), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(sparsetest::ReadFile(path).size(), before - 128 * 512);

   Ring again(password);
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, again.get(), &h),
             DISKLIBERR_SUCCESS);
   Bytes all(384 * 512);
   ASSERT_EQ(DiskLib_Read(h, 0, 384, all.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Bytes(all.begin(), all.begin() + 65536), zeros);
   EXPECT_EQ(Bytes(all.begin() + 65536, all.begin() + 131072), second);
   EXPECT_EQ(Bytes(all.begin() + 131072, all.end()), third);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

/* A child of an encrypted disk: encrypted itself with the parent's keys in its own key safe,
 * or plain over the encrypted parent; either reads the parent's data through the child and its
 * own writes on top, and only a ring with the password opens the chain. */
TEST_F(EncryptedDiskTest, AChildOfAnEncryptedDiskReadsThroughToItsParent)
{
   const uint64 capacity = 65536;
   std::string parent = Path("parent.vmdk");
   CreateFilled(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, parent, capacity);
   const Bytes mark = PatternSectors(900000, 8);

   for (Bool encryptChild : {FALSE, TRUE}) {
      SCOPED_TRACE(encryptChild ? "encrypted child" : "plain child");
      std::string child = Path(encryptChild ? "child-encrypted.vmdk" : "child-plain.vmdk");
      Ring ring(password);
      {
         DiskLibHandle h = NULL;
         ASSERT_EQ(DiskLib_Open(parent.c_str(), DISKLIB_FLAG_OPEN_PARENTS, ring.get(), &h),
                   DISKLIBERR_SUCCESS);
         DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, child, 1);
         DiskLibEncryptParam *enc = Encryption_NewEncryptParam(encryptChild);
         ASSERT_NE(enc, nullptr);
         Encryption_SetEncryptRing(enc, ring.get());
         p.encryption = enc;
         DiskLibError err = DiskLib_CreateChild(h, &p);
         EXPECT_EQ(enc->dataKeys, nullptr);
         Encryption_FreeEncryptParam(enc);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
         ASSERT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_Err2String(err);
      }
      {
         DiskLibHandle h = NULL;
         ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_FLAG_OPEN_PARENTS, ring.get(), &h),
                   DISKLIBERR_SUCCESS);
         ExpectPattern(h, capacity);
         EXPECT_EQ(DiskLib_Write(h, 1000, 8, mark.data(), NULL, NULL), DISKLIBERR_SUCCESS);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      std::string text = FileText(child);
      EXPECT_EQ(text.find("OMBRELPA") == std::string::npos, encryptChild == TRUE);
      if (encryptChild) {
         /* The child's key safe carries the parent's data key beside its own. */
         std::string parentText = FileText(parent);
         size_t at = parentText.find("\nkeyID=");
         ASSERT_NE(at, std::string::npos);
         std::string parentKeyID = parentText.substr(at + 7, 8);
         std::string keys = UnlockedKeyText(child);
         EXPECT_NE(keys.find("dataKey1.keyID"), std::string::npos);
         EXPECT_NE(keys.find("dataKey2.keyID"), std::string::npos);
         EXPECT_NE(keys.find(parentKeyID), std::string::npos) << parentKeyID;
      }

      Ring again(password);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_OPEN_PARENTS,
                             again.get(), &h),
                DISKLIBERR_SUCCESS);
      Bytes data(16 * 512);
      ASSERT_EQ(DiskLib_Read(h, 996, 16, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      /* The parent's run at 1000 lies under the child's mark; zeros stay on either side. */
      Bytes expected(16 * 512, 0);
      std::copy(mark.begin(), mark.end(), expected.begin() + 4 * 512);
      EXPECT_EQ(data, expected);
      ExpectPatternOutside(h, capacity, 1000);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      EXPECT_EQ(DISKLIB_ERROR_CODE(
                   DiskLib_Open(child.c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h)),
                DISKLIBERR_NEEDKEY);
   }

   /* The encrypted child combined into its parent: the parent holds the mark, still sealed. */
   {
      Ring ring(password);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(Path("child-encrypted.vmdk").c_str(), DISKLIB_FLAG_OPEN_PARENTS,
                             ring.get(), &h),
                DISKLIBERR_SUCCESS);
      DiskLibError err = DiskLibCombineSync(h, 0, 2, NULL, NULL);
      EXPECT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_Err2String(err);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Open(parent.c_str(), DISKLIB_FLAG_READ_ONLY, ring.get(), &h),
                DISKLIBERR_SUCCESS);
      Bytes data(8 * 512);
      ASSERT_EQ(DiskLib_Read(h, 1000, 8, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(data, mark);
      ExpectPatternOutside(h, capacity, 1000);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      EXPECT_EQ(FileText(parent).find("OMBRELPA"), std::string::npos);
   }

   /* Without a password to seal the child's keys nothing is made. */
   Ring ring(password), empty(NULL);
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(parent.c_str(), DISKLIB_FLAG_OPEN_PARENTS, ring.get(), &h),
             DISKLIBERR_SUCCESS);
   std::string refused = Path("child-refused.vmdk");
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, refused, 1);
   DiskLibEncryptParam *enc = Encryption_NewEncryptParam(TRUE);
   ASSERT_NE(enc, nullptr);
   Encryption_SetEncryptRing(enc, empty.get());
   p.encryption = enc;
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_CreateChild(h, &p)), DISKLIBERR_NOKEY);
   Encryption_FreeEncryptParam(enc);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_NE(access(refused.c_str(), F_OK), 0);
}

/* The key ID of the disk's data key, read with the password's ring; 0 when it does not open. */
uint32
KeyID(const std::string &path)
{
   Ring ring(password);
   DiskLibHandle h = NULL;
   uint32 id = 0;
   EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, ring.get(), &h),
             DISKLIBERR_SUCCESS);
   DiskLibInfo *info = NULL;
   if (h != NULL && DiskLib_GetInfo(h, &info) == DISKLIBERR_SUCCESS) {
      id = info->keyID;
      DiskLib_FreeInfo(info);
   }
   if (h != NULL) {
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }
   return id;
}

/*
 * A grow keeps an encrypted disk encrypted, by copy (monolithicSparse) or by new extents
 * (split sparse): the disk still needs the ring, keeps its data key (its key ID), every
 * byte reads back with zeros in the new part, data written there reads back too, and no
 * file holds the data in the clear.
 */
TEST_F(EncryptedDiskTest, AGrowKeepsTheDiskEncryptedWithItsOwnKey)
{
   const struct {
      const char *name;
      DiskLibCreateType type;
      uint64 capacity, grown;   /* sectors */
      size_t extents;           /* after the grow */
      bool descriptorEncrypted;
   } cases[] = {
      {"monolithicSparse", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 65536, 98304, 1, false},
      {"monolithicSparse, descriptor encrypted", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 65536,
       98304, 1, true},
      {"twoGbMaxExtentSparse", DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, 65536, 98304, 2, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = Path("grown.vmdk");
      CreateFilled(c.type, path, c.capacity);
      const uint32 keyID = KeyID(path);
      ASSERT_NE(keyID, 0u);
      {
         Ring ring(password);
         DiskLibHandle h = NULL;
         if (c.descriptorEncrypted) {
            ASSERT_EQ(DiskLib_Open(path.c_str(), 0, ring.get(), &h), DISKLIBERR_SUCCESS);
            EXPECT_EQ(DiskLib_ReencryptDescriptor(h, ring.get()), DISKLIBERR_SUCCESS);
            EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
         }
         DiskLibError err = DiskLib_Grow(path.c_str(), ring.get(), c.grown, NULL, NULL);
         ASSERT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_Err2String(err);
      }
      EXPECT_EQ(DiskLib_IsDescriptorEncrypted(path.c_str()), c.descriptorEncrypted);
      EXPECT_EQ(KeyID(path), keyID);

      ExpectNeedsThePassword(path);

      Bytes expected = Reference(c.capacity);
      expected.resize(c.grown * 512, 0);
      const Bytes added = PatternSectors(c.grown - 64, 64);
      Ring again(password);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, again.get(), &h), DISKLIBERR_SUCCESS);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
      EXPECT_EQ(info->capacity, c.grown);
      DiskLib_FreeInfo(info);
      Bytes all(c.grown * 512);
      ASSERT_EQ(DiskLib_Read(h, 0, c.grown, all.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(all == expected);
      EXPECT_EQ(DiskLib_Write(h, c.grown - 64, 64, added.data(), NULL, NULL),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, again.get(), &h),
                DISKLIBERR_SUCCESS);
      Bytes end(64 * 512);
      ASSERT_EQ(DiskLib_Read(h, c.grown - 64, 64, end.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(end, added);
      ExpectPattern(h, c.capacity);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      std::vector<std::string> extents = Extents(path);
      EXPECT_EQ(extents.size(), c.extents);
      for (const std::string &e : extents) {
         EXPECT_EQ(FileText(e[0] == '/' ? e : Path(e)).find("OMBRELPA"), std::string::npos)
            << e;
      }
      EXPECT_EQ(Files().size(), c.extents + (c.type == DISKLIB_CREATETYPE_TWOGBMAX_SPARSE))
         << "no temporary copy is left";
      for (const std::string &name : Files()) {
         ASSERT_EQ(unlink(Path(name).c_str()), 0);
      }
   }
}

/*
 * The descriptor writes of a grow, seen through the descriptor writer's seam: which file
 * each went to and whether its text was plain; the write numbered failAt (counting those to
 * the grow's temporary copy) fails instead.
 */
struct DescriptorWrites {
   struct Write {
      std::string path;
      bool plain;
   };
   static std::vector<Write> seen;
   static std::string tempPath;
   static int failAt;   /* -1: none fails */
   static int tempWrites;
   static bool plainInCopy;
   static std::vector<uint32> copyVersions;   /* the copy's record before each write */

   static bool Plain(const std::string &bytes)
   {
      for (const char *line : {"createType=", "ddb.", "# Disk Descriptor", "encryptionKeys="}) {
         if (bytes.find(line) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   /* The hardware version in the clear record of the copy's encrypted embedded
    * descriptor; 0 when it holds none. */
   static uint32 CopyRecordHWVersion(const std::string &path)
   {
      AIOMgrHandle *handle = NULL;
      if (!AIOMGR_ERROR_IS_SUCCESS(
             AIOMgr_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Simple"))) {
         return 0;
      }
      uint64 at = 0, size = 0;
      DescriptorNoIOInfo info = {};
      if (!Sparse_GetEmbeddedDescriptorInfo(handle, 0, &at, &size, NULL) ||
          DISKLIB_FAILED(
             ReadEncryptedDescriptorFromAIO(handle, at, size, &info, NULL, NULL, NULL))) {
         info.virtualHWVersion = 0;
      }
      AIOMgr_Close(handle);
      return info.virtualHWVersion;
   }

   static DiskLibError Seam(const char *path, uint64 offset, uint64 size, const char *text,
                            size_t length)
   {
      /* What the copy's file held before this write: its creation's text included. */
      if (path == tempPath) {
         Bytes file = sparsetest::ReadFile(path);
         plainInCopy = plainInCopy || Plain(std::string(file.begin(), file.end()));
         copyVersions.push_back(CopyRecordHWVersion(path));
      }
      seen.push_back({path, Plain(std::string(text, length))});
      if (path == tempPath && tempWrites++ == failAt) {
         return DiskLib_MakeError(DISKLIBERR_SYSTEM, EIO);
      }
      DescriptorSetWriteSeam(NULL);
      DiskLibError err = DescriptorWriteFile(path, offset, size, text, length);
      DescriptorSetWriteSeam(Seam);
      return err;
   }

   DescriptorWrites(const std::string &temp, int fail)
   {
      seen.clear();
      tempPath = temp;
      failAt = fail;
      tempWrites = 0;
      plainInCopy = false;
      copyVersions.clear();
      DescriptorSetWriteSeam(Seam);
   }
   ~DescriptorWrites() { DescriptorSetWriteSeam(NULL); }
};
std::vector<DescriptorWrites::Write> DescriptorWrites::seen;
std::string DescriptorWrites::tempPath;
int DescriptorWrites::failAt = -1;
int DescriptorWrites::tempWrites = 0;
bool DescriptorWrites::plainInCopy = false;
std::vector<uint32> DescriptorWrites::copyVersions;

/*
 * A disk sealed for two passwords and grown with a ring of one still opens with the other:
 * the copy of a monolithicSparse disk keeps the disk's whole key safe (and, of an encrypted
 * descriptor, its descriptor key safe, also over plain data), as the split sparse grow keeps
 * its descriptor's.
 * Of an encrypted descriptor no plain text is ever written, to the disk or to its copy (from
 * the copy's creation on, its first clear record naming the disk's hardware version), the grown
 * file holds none, and a failure at any descriptor write
 * of the copy leaves the old disk byte for byte as it was.
 */
TEST_F(EncryptedDiskTest, AGrowWithOnePasswordKeepsTheOthers)
{
   const struct {
      const char *name;
      DiskLibCreateType type;
      bool descriptorEncrypted;
      bool dataEncrypted;
   } cases[] = {
      {"monolithicSparse", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, false, true},
      {"monolithicSparse, descriptor encrypted", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, true,
       true},
      {"monolithicSparse, plain data, descriptor encrypted",
       DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, true, false},
      {"twoGbMaxExtentSparse", DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, false, true},
   };
   const uint64 capacity = 65536, grown = 98304;
   Ring both("alpha");
   ASSERT_EQ(UserRing_AddPassword(both.get(), "bravo"), 0);
   Ring alpha("alpha"), bravo("bravo");
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = Path("two.vmdk");
      const std::string temp = path + DiskLibGetOptions()->tempSuffix;
      const bool monolithic = c.type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      /* Each descriptor write of the copy fails once, then none does. */
      for (int failAt = monolithic ? 0 : -1;; failAt++) {
         SCOPED_TRACE("failing descriptor write " + std::to_string(failAt));
         CreateFilled(c.type, path, capacity, both.get(), c.dataEncrypted);
         if (c.descriptorEncrypted) {
            DiskLibHandle h = NULL;
            ASSERT_EQ(DiskLib_Open(path.c_str(), 0, both.get(), &h), DISKLIBERR_SUCCESS);
            /* Not the version a record carries without one. */
            EXPECT_EQ(DiskLib_DBSet(h, "virtualHWVersion", "9"), DISKLIBERR_SUCCESS);
            EXPECT_EQ(DiskLib_ReencryptDescriptor(h, both.get()), DISKLIBERR_SUCCESS);
            EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
         }
         std::map<std::string, Bytes> before;
         for (const std::string &name : Files()) {
            before[name] = sparsetest::ReadFile(Path(name));
         }
         DiskLibError err;
         bool injected;
         {
            DescriptorWrites writes(temp, failAt);
            err = DiskLib_Grow(path.c_str(), alpha.get(), grown, NULL, NULL);
            injected = failAt >= 0 && failAt < DescriptorWrites::tempWrites;
            if (c.descriptorEncrypted) {
               for (const auto &w : DescriptorWrites::seen) {
                  EXPECT_FALSE(w.plain) << "a plain descriptor was written to " << w.path;
               }
               EXPECT_FALSE(DescriptorWrites::plainInCopy) << "the copy was made in plain text";
               /* The copy's clear record names the disk's version when it is made. */
               if (!DescriptorWrites::copyVersions.empty()) {
                  EXPECT_EQ(DescriptorWrites::copyVersions.front(), 9u);
               }
            }
         }
         if (err != DISKLIBERR_SUCCESS) {
            /* A failed write the next write of the copy does not make good. */
            EXPECT_TRUE(injected) << DiskLib_Err2String(err);
            std::map<std::string, Bytes> after;
            for (const std::string &name : Files()) {
               after[name] = sparsetest::ReadFile(Path(name));
            }
            EXPECT_TRUE(after == before) << "the old disk changed";
         } else {
            EXPECT_EQ(DiskLib_IsDescriptorEncrypted(path.c_str()), c.descriptorEncrypted);
            if (c.descriptorEncrypted && monolithic) {
               EXPECT_EQ(DescriptorWrites::CopyRecordHWVersion(path), 9u);
            }
            if (c.descriptorEncrypted) {
               const std::string text = FileText(path);
               EXPECT_EQ(text.find("createType="), std::string::npos);
               EXPECT_EQ(text.find("ddb."), std::string::npos);
            }
            ExpectNeedsThePassword(path);
            Bytes expected = Reference(capacity);
            expected.resize(grown * 512, 0);
            for (Ring *ring : {&alpha, &bravo}) {
               DiskLibHandle h = NULL;
               ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, ring->get(), &h),
                         DISKLIBERR_SUCCESS)
                  << (ring == &alpha ? "alpha" : "bravo");
               Bytes all(grown * 512);
               ASSERT_EQ(DiskLib_Read(h, 0, grown, all.data(), NULL, NULL),
                         DISKLIBERR_SUCCESS);
               EXPECT_TRUE(all == expected);
               EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
            }
            EXPECT_EQ(Files().size(), monolithic ? 1u : 3u) << "no temporary copy is left";
         }
         for (const std::string &name : Files()) {
            ASSERT_EQ(unlink(Path(name).c_str()), 0);
         }
         if (!injected) {
            break;
         }
      }
   }
}

/*
 * An encrypted split disk whose extent file was replaced: by bytes of neither header form it
 * is no disk (INVALIDDISK, as for a plain disk); by a legacy member, whose form holds no
 * encrypted data, the open is refused as not supported. Both say so in the open's failure
 * line, and neither touches the file.
 */
TEST_F(EncryptedDiskTest, AnEncryptedDiskWhoseExtentIsNoHostedSparseFileIsRefused)
{
   const std::string path = Path("split.vmdk");
   CreateFilled(DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, path, 65536);
   std::vector<std::string> extents = Extents(path);
   ASSERT_EQ(extents.size(), 1u);
   const std::string extent = extents[0][0] == '/' ? extents[0] : Path(extents[0]);
   const struct {
      bool legacy;
      DiskLibErrorCode code;
      const char *reason;
   } cases[] = {
      {false, DISKLIBERR_INVALIDDISK, "Failed to load header."},
      {true, DISKLIBERR_NOTSUPPORTED, "Legacy sparse extents cannot be encrypted."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.reason);
      ASSERT_EQ(unlink(extent.c_str()), 0);
      if (c.legacy) {
         legacytest::Member m(extent, 65536, 128, 65536, TRUE);
         ASSERT_EQ(LegacySparse_Create(&m.param), DISKLIBERR_SUCCESS);
      } else {
         FILE *f = fopen(extent.c_str(), "wb");
         ASSERT_NE(f, nullptr);
         fputs(std::string(1000, 'x').c_str(), f);
         fclose(f);
      }
      const std::string before = FileText(extent);
      for (DiskLibOpenFlags flags : {0u, (DiskLibOpenFlags)DISKLIB_FLAG_READ_ONLY}) {
         SCOPED_TRACE(flags);
         ombrel_test::LogCapture log;
         Ring ring(password);
         DiskLibHandle h = NULL;
         DiskLibError err = DiskLib_Open(path.c_str(), flags, ring.get(), &h);
         EXPECT_EQ(DISKLIB_ERROR_CODE(err), c.code) << DiskLib_Err2String(err);
         EXPECT_EQ(h, nullptr);
         const std::string line = "DISKLIB-SPARSE: \"" + extent + "\" : failed to open (" +
                                  std::to_string((int)err) + "): " + c.reason;
         EXPECT_TRUE(log.Contains(line)) << line;
      }
      EXPECT_EQ(FileText(extent), before) << "the refused open leaves the file as it was";
   }
}

}  // namespace

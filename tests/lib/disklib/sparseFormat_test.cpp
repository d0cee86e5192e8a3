/*
 * The hosted sparse file format: header (de)serialisation, the version and flag rules,
 * the layout arithmetic, header validation, and files as creation lays them out.
 */
#include <string.h>

#include "support/qemuTools.h"
#include <gtest/gtest.h>

#include "diskLibCreate.h"
#include "disklib/sparse.h"
#include "disklib/sparseUtil.h"
#include "sparseHarness.h"
#include "support/disk/fakeDisk.h"

using namespace sparsetest;

namespace {

// Checks the sparse format from the bottom up: first the header's bytes, versions and layout sums
// on structures in memory, then whole files made by creation and read back as bytes. The numbers
// are tied together by one example, a 4 GiB disk with grains of 128 sectors and 512 entries per
// table, whose file is 1152 sectors or 589,824 bytes long. The header tests need no file, while
// the SparseCreate tests work in a folder of their fixture. The last test compares whole files
// with those of qemu-img and depends on that tool being there.
const uint64 k4GiB = 8388608;   /* sectors */

// Decodes the header from the start of a file's bytes; the vector must hold at least the 512-byte
// header sector.
SparseExtentHeader
HeaderOf(const std::vector<uint8> &file)
{
   SparseExtentHeader h;
   SparseUtil_DecodeHeader(file.data(), &h);
   return h;
}

// Takes an offset in bytes, while the format counts in sectors, so callers multiply by 512 first.
uint32
LE32At(const std::vector<uint8> &file, uint64 byte)
{
   return SparseLE32(&file[byte]);
}

TEST(SparseHeader, FieldsSitAtTheirOffsetsLittleEndian)
{
   SparseExtentHeader h;
   memset(&h, 0, sizeof h);
   h.magicNumber = SPARSE_MAGICNUMBER;
   h.version = 0x01020304;
   h.flags = 0x10001;
   h.capacity = 0x1122334455667788ull;
   h.grainSize = 0x0102030405060708ull;
   h.descriptorOffset = 0xA1;
   h.descriptorSize = 0xB2;
   h.numGTEsPerGT = 0xC3C4C5C6;
   h.rgdOffset = 0xD1D2D3D4D5D6D7D8ull;
   h.gdOffset = 0xE1;
   h.overHead = 0xF1F2;
   h.uncleanShutdown = 1;
   memcpy(h.newlineCheckChars, "\n \r\n", 4);
   h.compressionAlgorithm = 0x0102;
   // The last of the padding bytes: the fields before it take 79 bytes, and 79 + 432 = 511 is the
   // final byte of the sector. Finding it there shows that the padding is written out and not just
   // cleared.
   h.pad[432] = 0x5A;

   uint8 b[512];
   SparseUtil_EncodeHeader(&h, b);
   const uint8 expectStart[] = {
      'K', 'D', 'M', 'V', 0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x01, 0x00,
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
      0xA1, 0, 0, 0, 0, 0, 0, 0, 0xB2, 0, 0, 0, 0, 0, 0, 0,
      0xC6, 0xC5, 0xC4, 0xC3,
      0xD8, 0xD7, 0xD6, 0xD5, 0xD4, 0xD3, 0xD2, 0xD1,
      0xE1, 0, 0, 0, 0, 0, 0, 0, 0xF2, 0xF1, 0, 0, 0, 0, 0, 0,
      0x01, 0x0A, 0x20, 0x0D, 0x0A, 0x02, 0x01,
   };
   // Guards the table above: a byte left out or added would shift the later fields and make the
   // comparison test something else. The compression algorithm ends it at the odd offset 77, so
   // the header cannot simply be copied from a normally aligned structure.
   static_assert(sizeof expectStart == 79, "every field before the padding");
   EXPECT_EQ(0, memcmp(b, expectStart, sizeof expectStart));
   EXPECT_EQ(b[511], 0x5A);

   // The structure starts uninitialised, so decoding has to fill every field and the padding for
   // the second encoding to match. Comparing the encoded bytes leaves out any gaps the compiler
   // puts between the fields in memory.
   SparseExtentHeader back;
   SparseUtil_DecodeHeader(b, &back);
   uint8 again[512];
   SparseUtil_EncodeHeader(&back, again);
   EXPECT_EQ(0, memcmp(b, again, 512));
}

TEST(SparseHeader, VersionFollowsTheFlags)
{
   // Flag 0x10000 asks for version 3 whatever else is set, as 0x10005 shows; without it, 0x4 asks
   // for version 2, and the rest stay at version 1.
   struct { uint32 flags, version; } cases[] = {
      {0x10001, 3}, {0x3, 1}, {0x1, 1}, {0x5, 2}, {0x10005, 3},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(SparseUtil_VersionFromFlags(c.flags), c.version) << std::hex << c.flags;
   }
}

TEST(SparseHeader, VersionAndFlagAcceptance)
{
   // Versions 1 and 2 lose the flag bits they cannot know, so 0x10003 becomes 0x3 and the disk is
   // accepted. Version 3 does know such bits, so an unfamiliar one, 0x20000, is refused and left
   // in place. A version above 3 is refused outright.
   struct {
      uint32 version, flags;
      uint32 code;
      uint32 flagsAfter;
   } cases[] = {
      {1, 0x10003, DISKLIBERR_SUCCESS, 0x3},
      {2, 0x10005, DISKLIBERR_SUCCESS, 0x5},
      {3, 0x10001, DISKLIBERR_SUCCESS, 0x10001},
      {3, 0x20001, DISKLIBERR_UNSUPPORTEDFEATURE, 0x20001},
      {4, 0x3, DISKLIBERR_UNSUPPORTEDDISKVERSION, 0x3},
   };
   for (const auto &c : cases) {
      fakedisk::LogCapture log;
      SparseExtentHeader h;
      memset(&h, 0, sizeof h);
      h.version = c.version;
      h.flags = c.flags;
      const char *reason = NULL;
      DiskLibError err = SparseUtil_CheckVersion(&h, &reason);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), c.code) << c.version << "/" << std::hex << c.flags;
      EXPECT_EQ(h.flags, c.flagsAfter);
      // SparseUtil_CheckVersion changes the flags in the caller's header. The message must appear
      // exactly when it did so, which also catches a warning on a header that lost nothing.
      bool cut = c.flags != c.flagsAfter;
      EXPECT_EQ(log.Contains("DISKLIB-SPARSE: Dropping incompatible flags from disk whose "
                             "version pre-dates incompatible flags."), cut);
   }
}

TEST(SparseLayout, FourGiBWithGrain128)
{
   // One table covers 512 * 128 = 65536 sectors, so 8388608 sectors need 128 tables. Their
   // directory is 128 * 4 = 512 bytes, one sector, and each table is 4 sectors: 1 + 128 * 4 = 513
   // for one set. With TRUE only the directory is counted.
   EXPECT_EQ(SparseUtil_NumGDEntries(k4GiB, 128, 512), 128u);
   EXPECT_EQ(SparseUtil_GDSectors(k4GiB, 128, 512), 1u);
   EXPECT_EQ(SparseUtil_TableSectors(512), 4u);
   EXPECT_EQ(SparseUtil_MetadataSectors(k4GiB, 128, 512, FALSE), 513u);
   EXPECT_EQ(SparseUtil_MetadataSectors(k4GiB, 128, 512, TRUE), 1u);
   /* A capacity that is not a whole number of tables still gets its last table. */
   EXPECT_EQ(SparseUtil_NumGDEntries(65537, 128, 512), 2u);
   // Tables follow their directory without a gap: 514 + 1 + 3 * 4 = 527 for table 3.
   EXPECT_EQ(SparseUtil_PregeneratedGTSector(514, 1, 4, 3), 527u);
}

/* A valid header of a freshly created 4 GiB file of 589,824 bytes, and mutations of it. */
TEST(SparseHeader, ValidationNamesTheBrokenField)
{
   SparseExtentHeader good;
   memset(&good, 0, sizeof good);
   good.magicNumber = SPARSE_MAGICNUMBER;
   good.version = 1;
   good.flags = 3;
   good.capacity = k4GiB;
   good.grainSize = 128;
   good.numGTEsPerGT = 512;
   good.rgdOffset = 1;
   good.gdOffset = 514;
   good.overHead = 1152;
   const uint64 fileBytes = 589824;
   const char *reason = NULL;
   ASSERT_EQ(SparseUtil_ValidateHeader(&good, fileBytes, &reason), 0u) << reason;

   // Each mutation breaks one rule of the good header, and the reason has to name that field.
   // Several sit right at a limit: a main directory at 640 needs 640 + 513 = 1153 sectors of a
   // file that has 1152. Others aim at wrapping sums: 2^30 entries of 4 bytes are 2^32 bytes,
   // which is 0 in 32 bits, and a descriptor at 2 with size 2^64 - 1 would seem to end at 1.
   struct {
      const char *what;
      void (*mutate)(SparseExtentHeader *);
      const char *field;
   } cases[] = {
      {"0 entries", [](SparseExtentHeader *h) { h->numGTEsPerGT = 0; }, "numGTEsPerGT"},
      {"64 entries", [](SparseExtentHeader *h) { h->numGTEsPerGT = 64; }, "numGTEsPerGT"},
      {"200 entries", [](SparseExtentHeader *h) { h->numGTEsPerGT = 200; }, "numGTEsPerGT"},
      {"2^16 + 128 entries",
       [](SparseExtentHeader *h) { h->numGTEsPerGT = (1u << 16) + 128; }, "numGTEsPerGT"},
      {"2^30 entries", [](SparseExtentHeader *h) { h->numGTEsPerGT = 1u << 30; },
       "numGTEsPerGT"},
      {"grain 0", [](SparseExtentHeader *h) { h->grainSize = 0; }, "grainSize"},
      {"grain 4", [](SparseExtentHeader *h) { h->grainSize = 4; }, "grainSize"},
      {"grain 96", [](SparseExtentHeader *h) { h->grainSize = 96; }, "grainSize"},
      {"grain 2^22", [](SparseExtentHeader *h) { h->grainSize = 1ull << 22; }, "grainSize"},
      {"grain 2^63", [](SparseExtentHeader *h) { h->grainSize = 1ull << 63; }, "grainSize"},
      {"capacity 0", [](SparseExtentHeader *h) { h->capacity = 0; }, "capacity"},
      {"capacity 2^32", [](SparseExtentHeader *h) { h->capacity = 1ull << 32; }, "capacity"},
      {"capacity 2^64-1", [](SparseExtentHeader *h) { h->capacity = ~0ull; }, "capacity"},
      {"descriptor size only", [](SparseExtentHeader *h) { h->descriptorSize = 20; },
       "descriptor"},
      {"descriptor past the end",
       [](SparseExtentHeader *h) { h->descriptorOffset = 1; h->descriptorSize = 5000; },
       "descriptor"},
      {"descriptor wraps",
       [](SparseExtentHeader *h) { h->descriptorOffset = 2; h->descriptorSize = ~0ull; },
       "descriptor"},
      {"rgd 0", [](SparseExtentHeader *h) { h->rgdOffset = 0; }, "rgdOffset"},
      {"rgd past the end", [](SparseExtentHeader *h) { h->rgdOffset = 700; }, "rgdOffset"},
      {"rgd wraps", [](SparseExtentHeader *h) { h->rgdOffset = ~0ull - 10; }, "rgdOffset"},
      {"gd past the end", [](SparseExtentHeader *h) { h->gdOffset = 640; }, "gdOffset"},
      {"bigger disk, same file", [](SparseExtentHeader *h) { h->capacity = 4 * k4GiB; },
       "rgdOffset"},
      {"overhead 0", [](SparseExtentHeader *h) { h->overHead = 0; }, "overHead"},
      {"overhead past the end", [](SparseExtentHeader *h) { h->overHead = 1153; },
       "overHead"},
   };
   for (const auto &c : cases) {
      // A fresh copy for each case keeps the mutations from adding up; with two broken fields the
      // reason could name the wrong one.
      SparseExtentHeader h = good;
      c.mutate(&h);
      reason = NULL;
      DiskLibError err = SparseUtil_ValidateHeader(&h, fileBytes, &reason);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), DISKLIBERR_INVALIDDISK) << c.what;
      ASSERT_NE(reason, nullptr) << c.what;
      EXPECT_NE(strstr(reason, c.field), nullptr) << c.what << ": " << reason;
   }

   /* Tables of whole sectors are read whatever their size, as long as they fit the file. */
   for (uint32 entries : {128u, 256u, 384u, 1024u}) {
      // The capacity shrinks or grows with the table size. With 1024 entries it is 4194304
      // sectors, a table covers 131072 and takes 8 sectors, and the main directory's set ends at
      // 514 + 1 + 32 * 8 = 771, well inside the 1152 sectors of the file.
      SparseExtentHeader h = good;
      h.numGTEsPerGT = entries;
      h.capacity = k4GiB * entries / 2048;   /* 32 tables: the file still holds them */
      EXPECT_EQ(SparseUtil_ValidateHeader(&h, fileBytes, &reason), 0u) << entries << ": "
                                                                        << reason;
   }
}

// GoogleTest makes a new fixture object for every test, so each one has its own library and folder
// members and none sees files through another's dir.
class SparseCreate : public ::testing::Test {
protected:
   Library lib;
   TempDir dir;
};

TEST_F(SparseCreate, FourGiBWithoutDescriptorIsLaidOutExactly)
{
   std::vector<uint8> f = ReadFile(Create(dir, "a.vmdk", k4GiB));
   // Has to stop the test on a wrong size, because the comparison image below copies the first 512
   // bytes of this file.
   ASSERT_EQ(f.size(), 589824u);
   SparseExtentHeader h = HeaderOf(f);
   EXPECT_EQ(h.magicNumber, SPARSE_MAGICNUMBER);
   EXPECT_EQ(h.flags, 0x3u);
   EXPECT_EQ(h.version, 1u);
   EXPECT_EQ(h.capacity, k4GiB);
   EXPECT_EQ(h.grainSize, 128u);
   EXPECT_EQ(h.descriptorOffset, 0u);
   EXPECT_EQ(h.descriptorSize, 0u);
   EXPECT_EQ(h.numGTEsPerGT, 512u);
   EXPECT_EQ(h.rgdOffset, 1u);
   EXPECT_EQ(h.gdOffset, 514u);
   EXPECT_EQ(h.overHead, 1152u);
   EXPECT_EQ(h.uncleanShutdown, 0);
   EXPECT_EQ(0, memcmp(h.newlineCheckChars, "\n \r\n", 4));
   EXPECT_EQ(h.compressionAlgorithm, 0);

   /* Both directories name their pre-laid tables; everything else is zero. */
   std::vector<uint8> expect(589824, 0);
   // The header's fields were checked above, so its sector is taken over as it is. All other bytes
   // are built by hand, so a stray byte in a table or in the filling up to sector 1152 fails the
   // comparison.
   memcpy(expect.data(), f.data(), 512);
   for (uint32 i = 0; i < 128; i++) {
      // Entry i names the first sector of table i, and tables are 4 sectors apart. The last ones,
      // for i = 127, are 510 and 1023, so the tables end at sector 1027 and zeros fill the file up
      // to 1152.
      SparsePutLE32(&expect[1 * 512 + i * 4], 2 + i * 4);
      SparsePutLE32(&expect[514 * 512 + i * 4], 515 + i * 4);
   }
   EXPECT_TRUE(f == expect);
   EXPECT_EQ(LE32At(f, 514 * 512), 515u);
   EXPECT_EQ(LE32At(f, 1 * 512), 2u);
}

TEST_F(SparseCreate, DescriptorAreaAndCompressionMoveOnlyWhatTheyShould)
{
   // A descriptor area of 20 sectors moves both directories by 20, from 1 and 514 to 21 and 534.
   // The metadata then ends at 1047 instead of 1027, which still rounds up to 1152, so the
   // overhead and file size stay the same. Compression changes the flags, the version and the
   // algorithm field, but not the layout.
   struct {
      uint64 descSize;
      uint32 compression;
      uint32 flags, version;
      uint64 rgd, gd;
   } cases[] = {
      {20, 0, 0x3, 1, 21, 534},
      {0, 1, 0x10001, 3, 1, 514},
      {20, 1, 0x10001, 3, 21, 534},
   };
   int n = 0;
   for (const auto &c : cases) {
      std::vector<uint8> f =
         ReadFile(Create(dir, "c" + std::to_string(n++), k4GiB, 128, c.descSize, c.compression));
      SparseExtentHeader h = HeaderOf(f);
      EXPECT_EQ(f.size(), 589824u);
      EXPECT_EQ(h.flags, c.flags);
      EXPECT_EQ(h.version, c.version);
      EXPECT_EQ(h.descriptorOffset, c.descSize ? 1u : 0u);
      EXPECT_EQ(h.descriptorSize, c.descSize);
      EXPECT_EQ(h.rgdOffset, c.rgd);
      EXPECT_EQ(h.gdOffset, c.gd);
      EXPECT_EQ(h.overHead, 1152u);
      EXPECT_EQ(h.compressionAlgorithm, c.compression);
      EXPECT_EQ(LE32At(f, c.gd * 512), c.gd + 1);
      // Checked for the compressed files too: their flags lack 0x2, yet the redundant directory is
      // still laid out and filled.
      EXPECT_EQ(LE32At(f, c.rgd * 512), c.rgd + 1);
   }
}

TEST_F(SparseCreate, FailuresLeaveNoFileAndNeverTouchAnExistingOne)
{
   std::string path = dir.File("x.vmdk");
   // The last field is the compression algorithm, and 2 is not supported. The refusal must come
   // without a file left at the path.
   SparseCreateArgs args = {path.c_str(), k4GiB, 128, 0, 2};
   fakedisk::LogCapture log;
   EXPECT_EQ(DISKLIB_ERROR_CODE(Sparse_CreateFile(&args)), DISKLIBERR_CMPUNSUP);
   EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: Unsupported compression algorithm 2."));
   EXPECT_EQ(access(path.c_str(), F_OK), -1);

   WriteFile(path, {1, 2, 3});
   // A valid algorithm again, so that the only thing left to refuse is the existing file, whose
   // three bytes must survive.
   args.compressionAlgorithm = 0;
   EXPECT_EQ(DISKLIB_ERROR_CODE(Sparse_CreateFile(&args)), DISKLIBERR_FILEEXISTS);
   EXPECT_EQ(ReadFile(path), (std::vector<uint8>{1, 2, 3}));
}

TEST_F(SparseCreate, ParameterRules)
{
   DiskLibLegacyMagic legacy;
   memset(&legacy, 0, sizeof legacy);
   legacy.numDisks = 1;
   // The limits come in pairs: 2^32 sectors are refused and 2^32 - 1 accepted, though that is no
   // multiple of the grain; grain 4 is too small and 8 is enough, while 12 is no power of two. A
   // legacy record is required for the legacy type and forbidden for the new one. Tables on demand
   // are refused for the new type, and a descriptor area for the legacy one.
   struct {
      const char *what;
      uint64 length, grain, desc;
      int legacyType;
      bool magic, dynamic;
      uint32 code;
   } cases[] = {
      {"capacity 2^32", 1ull << 32, 128, 0, DISKLIB_SPARSE_NEW, false, false, DISKLIBERR_INVAL},
      {"capacity 2^32-1", (1ull << 32) - 1, 128, 0, DISKLIB_SPARSE_NEW, false, false, 0},
      {"grain 4", 2048, 4, 0, DISKLIB_SPARSE_NEW, false, false, DISKLIBERR_INVAL},
      {"grain 12", 2048, 12, 0, DISKLIB_SPARSE_NEW, false, false, DISKLIBERR_INVAL},
      {"grain 0", 2048, 0, 0, DISKLIB_SPARSE_NEW, false, false, DISKLIBERR_INVAL},
      {"grain 8", 2048, 8, 0, DISKLIB_SPARSE_NEW, false, false, 0},
      {"grain 128", 2048, 128, 0, DISKLIB_SPARSE_NEW, false, false, 0},
      {"type 3", 2048, 128, 0, 3, false, false, DISKLIBERR_INVAL},
      {"new with a legacy record", 2048, 128, 0, DISKLIB_SPARSE_NEW, true, false,
       DISKLIBERR_INVAL},
      {"legacy without one", 2048, 128, 0, DISKLIB_SPARSE_LEGACY, false, false,
       DISKLIBERR_INVAL},
      {"legacy with a descriptor area", 2048, 128, 1, DISKLIB_SPARSE_LEGACY, true, false,
       DISKLIBERR_INVAL},
      {"legacy", 2048, 128, 0, DISKLIB_SPARSE_LEGACY, true, true, 0},
      {"new with tables on demand", 2048, 128, 0, DISKLIB_SPARSE_NEW, false, true,
       DISKLIBERR_INVAL},
   };
   for (const auto &c : cases) {
      DiskLibExtentCreateParam p;
      memset(&p, 0, sizeof p);
      p.backingFile = "/nowhere/x.vmdk";
      p.type = EXTENT_SPARSE;
      p.length = c.length;
      p.u.sparse.grainSize = c.grain;
      p.u.sparse.embeddedDescSize = c.desc;
      p.u.sparse.sparseLegacyType = c.legacyType;
      p.u.sparse.legacyMagic = c.magic ? &legacy : NULL;
      p.u.sparse.dynamicAllocGT = c.dynamic;
      EXPECT_EQ(DISKLIB_ERROR_CODE(SparseExtentOps.CheckCreateParams(&p)), c.code) << c.what;
   }
}

TEST_F(SparseCreate, DescriptorLineNamesTheFileRelativeToItsFolder)
{
   DiskLibExtentCreateParam p;
   memset(&p, 0, sizeof p);
   p.backingFile = "/vm/disk.vmdk";
   p.type = EXTENT_SPARSE;
   // A file directly in the base folder is written by its name alone; from any other folder the
   // full path is kept, without steps such as "..".
   struct { const char *base, *line; } cases[] = {
      {"/vm", "SPARSE \"disk.vmdk\"\n"},
      {"/other", "SPARSE \"/vm/disk.vmdk\"\n"},
   };
   for (const auto &c : cases) {
      char *line = NULL;
      EXPECT_EQ(SparseExtentOps.MakeDescriptorLine(&p, c.base, &line), 0u);
      EXPECT_STREQ(line, c.line);
      // The line is allocated for the caller, who has to free it.
      free(line);
   }
   // The descriptor area starts in sector 1, right behind the header.
   p.u.sparse.embeddedDescSize = 20;
   EXPECT_EQ(SparseExtentOps.GetEmbeddedDescriptorOffset(&p), 1u);
}

TEST_F(SparseCreate, MatchesAQemuMadeMonolithicSparseOutsideTheDescriptor)
{
   OMBREL_REQUIRE_QEMU();
   // Three sizes for three shapes of directory: 128 tables fill one directory sector exactly,
   // 204800 sectors need 3.125 tables and so get 4, and the last needs 257, whose 1,028 bytes
   // spill into a third directory sector.
   for (uint64 capacity : {k4GiB, (uint64)204800, (uint64)2 * k4GiB + 4096}) {
      std::string q = dir.File("q" + std::to_string(capacity) + ".vmdk");
      ASSERT_EQ(sparsetest::Run("qemu-img create -q -f vmdk -o subformat=monolithicSparse '" + q + "' " +
                    std::to_string(capacity * 512)), 0);
      std::vector<uint8> theirs = ReadFile(q);
      std::vector<uint8> ours =
         ReadFile(Create(dir, "o" + std::to_string(capacity) + ".vmdk", capacity, 128, 20));
      // Must stop the test on a difference, since the comparisons below read as many bytes from
      // both files as ours has.
      ASSERT_EQ(ours.size(), theirs.size()) << capacity;
      EXPECT_EQ(0, memcmp(ours.data(), theirs.data(), 512)) << "header, " << capacity;
      // Sector 0 is the header and 1 to 20 are the descriptor, whose text is not compared. From
      // sector 21 on, directories, tables and filling must match byte for byte.
      size_t after = 21 * 512;
      EXPECT_EQ(0, memcmp(ours.data() + after, theirs.data() + after, ours.size() - after))
         << "maps, " << capacity;
   }
}

}  // namespace

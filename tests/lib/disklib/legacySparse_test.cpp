/*
 * The legacy sparse ("COWD") extent: its header bytes, the layout of a new member, the
 * capacity and disk-description rules, the refusal of hostile headers, and data written and
 * read back through the whole library, for one member and for a split disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "aioMgr.h"
#include "diskLibCreate.h"
#include "fileIO.h"
#include "disklib/chain.h"
#include "disklib/create.h"
#include "disklib/ddb.h"
#include "disklib/descriptor.h"
#include "disklib/legacySparse.h"
#include "disklib/link.h"
#include "legacyMember.h"
#include "sparseHarness.h"
#include "support/disk/fakeDisk.h"
#include "support/logCapture.h"
#include "support/reportedFileSystem.h"
#include "support/scratchFolder.h"

extern const ExtentOps SparseExtentOps;

namespace {

void
PutLE32(std::vector<uint8> &b, size_t at, uint32 v)
{
   for (int i = 0; i < 4; i++) {
      b[at + i] = (uint8)(v >> (8 * i));
   }
}

void
Spit(const std::string &path, const std::vector<uint8> &bytes)
{
   std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

using legacytest::LE32;
using legacytest::Member;
using legacytest::Slurp;

class LegacySparseTest : public testing::Test {
protected:
   void SetUp() override
   {
      dir = scratch.Path();
      ASSERT_TRUE(DiskLib_Init());
      previousChain = DiskLibSetChainOps(&DiskChainOps);
      previousSparse = DiskLinkSetExtentOps(EXTENT_SPARSE, &SparseExtentOps);
   }
   void TearDown() override
   {
      DiskLinkSetExtentOps(EXTENT_SPARSE, previousSparse);
      DiskLibSetChainOps(previousChain);
      DiskLib_Exit();
   }
   std::string Path(const std::string &name) const { return dir + "/" + name; }

   ombrel_test::ScratchFolder scratch{"legacy-test"};
   std::string dir;
   const DiskChainOpsTable *previousChain = nullptr;
   const ExtentOps *previousSparse = nullptr;
};

TEST_F(LegacySparseTest, CreateLaysOutHeaderDirectoryAndTables)
{
   Member m(Path("root.dsk"), 1000000, 16, 1000000, FALSE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
   std::vector<uint8> f = Slurp(m.path);
   ASSERT_EQ(497u * 512, f.size());
   EXPECT_EQ(0, memcmp(f.data(), "COWD", 4));
   EXPECT_EQ(3u, LE32(f, 0x004));                  /* version */
   EXPECT_EQ(0x1Bu, LE32(f, 0x008));               /* flags of a root */
   EXPECT_EQ(1000000u, LE32(f, 0x00C));
   EXPECT_EQ(16u, LE32(f, 0x010));
   EXPECT_EQ(4u, LE32(f, 0x014));
   EXPECT_EQ(123u, LE32(f, 0x018));                /* ceil(1,000,000 / 8192) */
   EXPECT_EQ(497u, LE32(f, 0x01C));                /* 4 + 1 + 123 x 4 */
   EXPECT_EQ(1000000u, LE32(f, 0x020));            /* cylinders, heads 1, sectors 1 */
   EXPECT_EQ(1u, LE32(f, 0x024));
   EXPECT_EQ(1u, LE32(f, 0x028));
   EXPECT_EQ(77u, LE32(f, 0x424));                 /* generation */
   EXPECT_EQ(77u, LE32(f, 0x664));                 /* savedGeneration */
   EXPECT_STREQ("ide", (const char *)f.data() + 0x668);
   EXPECT_EQ(0x3FF800u, LE32(f, 0x68C));           /* singleCOWDiskSize when not given */
   EXPECT_EQ(4u, LE32(f, 0x690));
   EXPECT_EQ(7u, LE32(f, 0x694));
   for (uint32 i = 0; i < 123; i++) {
      ASSERT_EQ(5 + i * 4, LE32(f, 4 * 512 + i * 4)) << i;
   }

   Member onDemand(Path("lazy.dsk"), 1000000, 16, 1000000, TRUE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&onDemand.param));
   std::vector<uint8> g = Slurp(onDemand.path);
   ASSERT_EQ(5u * 512, g.size());
   EXPECT_EQ(5u, LE32(g, 0x01C));
   for (uint32 i = 0; i < 123; i++) {
      ASSERT_EQ(0u, LE32(g, 4 * 512 + i * 4)) << i;
   }

   /* An existing file is left alone. */
   EXPECT_NE(DISKLIBERR_SUCCESS, LegacySparse_Create(&onDemand.param));
   EXPECT_EQ(g, Slurp(onDemand.path));
}

/*
 * The second member of a disk of 10,000,000 sectors in members of 4,192,256: a child's grain
 * map covers the whole disk (numSectors is the disk's capacity), a root's only its own
 * length. Space, overhead and layout follow that capacity.
 */
TEST_F(LegacySparseTest, AChildMemberIsSizedByTheDisksCapacity)
{
   struct Case {
      const char *name;
      bool child;
      Bool onDemand;
      uint32 rootEntries;
      uint64 overhead;   /* 4 + directory (+ 4 per table) */
      bool fitsOnFat;    /* (overhead + capacity) x 512 below 4 GiB */
   } cases[] = {
      {"child, tables laid out", true, FALSE, 1221, 4 + 10 + 1221 * 4, false},
      {"child, tables on demand", true, TRUE, 1221, 4 + 10, false},
      {"root, tables laid out", false, FALSE, 512, 4 + 4 + 512 * 4, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Member m(Path("disk-02.dsk"), 4192256, 16, 10000000, c.onDemand, 1, 3, 4192256);
      if (c.child) {
         m.MakeChild("parent.dsk", 9);
      }
      EXPECT_EQ(DISKLIBERR_SUCCESS, SparseExtentOps.CheckCreateParams(&m.param));
      DiskLibSpaceNode *space = nullptr;
      Bool enough = FALSE;
      SparseExtentOps.CheckCreateSpace(&m.param, &space, &enough);
      ASSERT_NE(nullptr, space);
      EXPECT_EQ(c.overhead, space->sectors);
      EXPECT_TRUE(enough);
      DiskLibSpaceListFree(space);
      space = nullptr;
      ombrel_test::SetReportedFileSystemType(0x4d44); /* msdos */
      SparseExtentOps.CheckCreateSpace(&m.param, &space, &enough);
      ombrel_test::SetReportedFileSystemType(0);
      DiskLibSpaceListFree(space);
      EXPECT_EQ(c.fitsOnFat, enough != FALSE);

      ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtentOps.Create(&m.param, NULL, 0, NULL));
      std::vector<uint8> f = Slurp(m.path);
      EXPECT_EQ(c.overhead * 512, f.size());
      EXPECT_EQ(c.child ? 10000000u : 4192256u, LE32(f, 0x00C));   /* numSectors */
      EXPECT_EQ(c.rootEntries, LE32(f, 0x018));
      EXPECT_EQ(c.overhead, LE32(f, 0x01C));                        /* freeSector */
      uint32 gdSectors = (c.rootEntries * 4 + 511) / 512;
      EXPECT_EQ(c.onDemand ? 0u : 4 + gdSectors + (c.rootEntries - 1) * 4,
                LE32(f, 4 * 512 + (c.rootEntries - 1) * 4));        /* the last table */
      ASSERT_EQ(0, unlink(m.path.c_str()));
   }
}

TEST(LegacySparseHeader, EncodeDecodeKeepsEveryField)
{
   LegacySparseHeader h = {};
   h.magicNumber = LEGACY_MAGICNUMBER;
   h.version = 3;
   h.flags = 0x1A;   /* a child: the parent name owns the bytes at 0x20 */
   h.numSectors = 123456;
   h.grainSize = 16;
   h.rootOffset = 4;
   h.numRootEntries = 16;
   h.freeSector = 999;
   strcpy(h.parentFileName, "parent.dsk");
   h.parentGeneration = 5;
   h.generation = 6;
   strcpy(h.name, "n");
   strcpy(h.description, "d");
   h.savedGeneration = 6;
   strcpy(h.driveType, "scsi");
   h.diskNum = 1;
   h.numDisks = 2;
   h.totalCylinders = 10;
   h.totalHeads = 11;
   h.totalSectors = 12;
   h.totalCapacity = 200000;
   h.singleCOWDiskSize = 100000;
   h.virtualHWVersion = 3;
   h.toolsVersion = 9;
   h.pad[0] = 0xA5;
   std::vector<uint8> bytes(LEGACY_HEADER_BYTES);
   LegacySparse_EncodeHeader(&h, bytes.data());
   EXPECT_STREQ("parent.dsk", (const char *)bytes.data() + 0x20);
   EXPECT_EQ(0xA5, bytes[0x698]);
   LegacySparseHeader back;
   LegacySparse_DecodeHeader(bytes.data(), &back);
   std::vector<uint8> again(LEGACY_HEADER_BYTES);
   LegacySparse_EncodeHeader(&back, again.data());
   EXPECT_EQ(bytes, again);
   EXPECT_STREQ("parent.dsk", back.parentFileName);
   EXPECT_STREQ("scsi", back.driveType);
   EXPECT_EQ(100000u, back.singleCOWDiskSize);
   EXPECT_EQ(9u, back.toolsVersion);

   /* A root's geometry lives in the parent name's bytes. */
   LegacySparseHeader root = back;
   root.flags = 0x1B;
   root.cylinders = 1000;
   root.heads = 16;
   root.sectors = 63;
   LegacySparse_EncodeHeader(&root, bytes.data());
   EXPECT_EQ(1000u, bytes[0x20] | (bytes[0x21] << 8));
   EXPECT_EQ(16u, bytes[0x24]);
   EXPECT_EQ(63u, bytes[0x28]);
}

TEST(LegacySparseHeader, CapacityRules)
{
   LegacySparseHeader big = {};
   big.flags = LEGACY_FLAG_BIG;   /* a child */
   big.totalCapacity = 10000000;
   big.numSectors = 9000000;
   big.singleCOWDiskSize = 4192256;
   EXPECT_EQ(1615488u, LegacySparse_Capacity(&big, 8384512));
   EXPECT_EQ(4192256u, LegacySparse_Capacity(&big, 0));
   EXPECT_EQ(0u, LegacySparse_Capacity(&big, 10000000));

   LegacySparseHeader root = {};
   root.flags = LEGACY_FLAG_ROOT;
   root.cylinders = 1000;
   root.heads = 16;
   root.sectors = 63;
   EXPECT_EQ(1008000u, LegacySparse_Capacity(&root, 0));
   root.cylinders = 0x10000;   /* the product needs more than 32 bits */
   root.heads = 0x10000;
   root.sectors = 2;
   EXPECT_EQ(1ull << 33, LegacySparse_Capacity(&root, 0));
}

LegacySparseHeader
ValidRoot()
{
   LegacySparseHeader h = {};
   h.magicNumber = LEGACY_MAGICNUMBER;
   h.version = 3;
   h.flags = 0x1B;
   h.numSectors = 20000;
   h.grainSize = 16;
   h.rootOffset = 4;
   h.numRootEntries = 3;
   h.cylinders = 20000;
   h.heads = 1;
   h.sectors = 1;
   h.totalCapacity = 20000;
   h.singleCOWDiskSize = 20000;
   h.numDisks = 1;
   strcpy(h.driveType, "ide");
   return h;
}

TEST(LegacySparseHeader, ValidationRefusesHostileFields)
{
   const uint64 fileBytes = 64 * 512;
   const char *reason = nullptr;
   LegacySparseHeader ok = ValidRoot();
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_ValidateHeader(&ok, fileBytes, 0, &reason))
      << reason;

   struct Case {
      const char *what;
      void (*change)(LegacySparseHeader &);
   } cases[] = {
      {"driveType unterminated", [](LegacySparseHeader &h) { memset(h.driveType, 'x', 8); }},
      {"driveType unknown", [](LegacySparseHeader &h) { strcpy(h.driveType, "sata"); }},
      {"parent name unterminated",
       [](LegacySparseHeader &h) {
          h.flags = 0x1A;
          memset(h.parentFileName, 'p', LEGACY_PARENT_NAME_BYTES);
       }},
      {"name unterminated", [](LegacySparseHeader &h) { memset(h.name, 'n', 60); }},
      {"grain size 0", [](LegacySparseHeader &h) { h.grainSize = 0; }},
      {"grain size huge", [](LegacySparseHeader &h) { h.grainSize = 0x80000000u; }},
      {"root entries 0", [](LegacySparseHeader &h) { h.numRootEntries = 0; }},
      {"root entries unbounded", [](LegacySparseHeader &h) { h.numRootEntries = 70000; }},
      {"directory beyond the file", [](LegacySparseHeader &h) { h.rootOffset = 64; }},
      {"entries do not cover", [](LegacySparseHeader &h) { h.numRootEntries = 2; }},
      {"disk number past the count", [](LegacySparseHeader &h) { h.diskNum = 1; }},
      {"geometry beyond 32 bits",
       [](LegacySparseHeader &h) {
          h.flags = 0x13;   /* not BIG: the capacity is the product */
          h.cylinders = 0x10000;
          h.heads = 0x10000;
          h.sectors = 2;
       }},
   };
   EXPECT_EQ(DISKLIBERR_INVALIDDISK,   /* a member that starts past the disk's end */
             DISKLIB_ERROR_CODE(LegacySparse_ValidateHeader(&ok, fileBytes, 20000, &reason)));
   for (const Case &c : cases) {
      LegacySparseHeader h = ValidRoot();
      c.change(h);
      EXPECT_EQ(DISKLIBERR_INVALIDDISK,
                DISKLIB_ERROR_CODE(LegacySparse_ValidateHeader(&h, fileBytes, 0, &reason)))
         << c.what;
   }
}

TEST(LegacySparseHeader, DiskDescriptionBothWays)
{
   LegacySparseHeader h = ValidRoot();
   h.totalCylinders = 20;
   h.totalHeads = 10;
   h.totalSectors = 100;
   h.generation = 40;
   h.savedGeneration = 40;
   strcpy(h.driveType, "SCSI");
   ExtentLegacyInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_HeaderToLegacyInfo(&h, &info));
   EXPECT_EQ(DISKLIB_ADAPTER_BUSLOGIC, info->adapterType);
   EXPECT_EQ(40u, info->CID);
   EXPECT_EQ(1, info->numDisks);
   EXPECT_EQ(20000u, info->capacity);
   EXPECT_FALSE(info->hasParent);
   EXPECT_EQ(20, info->u.geometry.cylinders);

   /* A new CID on a consistent header moves both generations; lsilogic becomes scsi. */
   info->CID = 41;
   info->adapterType = DISKLIB_ADAPTER_LSILOGIC;
   info->u.geometry.cylinders = 19;
   {
      fakedisk::LogCapture log;
      ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_ApplyLegacyInfo(&h, info));
      EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: Using an lsilogic adapter with a legacy disk."));
   }
   EXPECT_EQ(41u, h.generation);
   EXPECT_EQ(41u, h.savedGeneration);
   EXPECT_STREQ("scsi", h.driveType);
   EXPECT_EQ(19u, h.totalCylinders);

   /* An inconsistent header keeps its savedGeneration. */
   h.savedGeneration = 99;
   info->CID = 42;
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_ApplyLegacyInfo(&h, info));
   EXPECT_EQ(42u, h.generation);
   EXPECT_EQ(99u, h.savedGeneration);

   /* Records that do not fit the header change nothing. */
   LegacySparseHeader before = h;
   info->adapterType = 9;
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(LegacySparse_ApplyLegacyInfo(&h, info)));
   info->adapterType = DISKLIB_ADAPTER_IDE;
   info->numDisks = 2;
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(LegacySparse_ApplyLegacyInfo(&h, info)));
   EXPECT_EQ(0, memcmp(&before, &h, sizeof h));
   DiskLib_FreeLegacyInfo(info);

   strcpy(h.driveType, "usb");
   EXPECT_EQ(DISKLIBERR_INVALIDDISK,
             DISKLIB_ERROR_CODE(LegacySparse_HeaderToLegacyInfo(&h, &info)));
   EXPECT_EQ(nullptr, info);
}

/* Writes spread over partial grains, a table boundary and the last sector, then reads. */
void
WriteAndReadBack(const std::string &path, uint64 capacity, std::vector<uint8> *expected)
{
   DiskLibHandle h = nullptr;
   DiskLibError err = DiskLib_Open(path.c_str(), 0, NULL, &h);
   ASSERT_EQ(DISKLIBERR_SUCCESS, err) << DiskLib_Err2String(err);
   expected->assign(capacity * 512, 0);
   struct Write {
      uint64 start, count;
      uint8 seed;
   } writes[] = {{5, 3, 1}, {8185, 20, 2}, {16000, 64, 3}, {capacity - 1, 1, 4}, {6, 1, 5}};
   for (const Write &w : writes) {
      std::vector<uint8> data(w.count * 512);
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (uint8)(w.seed * 31 + i / 512 + 1);
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, w.start, w.count, data.data(), NULL, NULL));
      std::copy(data.begin(), data.end(), expected->begin() + w.start * 512);
   }
   std::vector<uint8> got(capacity * 512, 0xEE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, capacity, got.data(), NULL, NULL));
   EXPECT_TRUE(*expected == got);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

std::vector<uint8>
ReadDisk(const std::string &path, uint64 capacity)
{
   DiskLibHandle h = nullptr;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   std::vector<uint8> got(capacity * 512, 0xEE);
   if (h != nullptr) {
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, capacity, got.data(), NULL, NULL));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }
   return got;
}

TEST_F(LegacySparseTest, DataWrittenThroughTheLibraryReadsBack)
{
   for (Bool onDemand : {FALSE, TRUE}) {
      Member m(Path(onDemand ? "lazy.dsk" : "laid.dsk"), 20000, 16, 20000, onDemand);
      ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
      std::vector<uint8> expected;
      WriteAndReadBack(m.path, 20000, &expected);
      /* Reopened (and checked at open): the same data, the end recorded in freeSector. */
      EXPECT_TRUE(expected == ReadDisk(m.path, 20000)) << (onDemand ? "on demand" : "laid");
      std::vector<uint8> f = Slurp(m.path);
      EXPECT_EQ(f.size() / 512, LE32(f, 0x01C));
      /* Eight grains of 16 sectors appended (and, on demand, the three tables with them). */
      EXPECT_EQ((5 + 3 * 4 + 8 * 16) * 512u, f.size());
   }
}

TEST_F(LegacySparseTest, DescriptorOfALegacyDiskComesFromItsHeader)
{
   Member m(Path("one.dsk"), 20000, 16, 20000, FALSE);
   m.magic.driveType = "scsi";
   m.magic.u.root.totalCylinders = 20;
   m.magic.u.root.totalHeads = 10;
   m.magic.u.root.totalSectors = 100;
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
   Descriptor *d = Descriptor_New(m.path.c_str());
   DiskLibObject *first = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorOpenLegacyCOW(d, 0, &first));
   EXPECT_EQ(DISKLIB_CREATETYPE_LEGACY_SPARSE, d->createType);
   EXPECT_EQ(77u, d->CID);
   EXPECT_EQ(DISKLIB_CID_NOPARENT, d->parentCID);
   ASSERT_EQ(1, d->extentCount);
   EXPECT_EQ(20000u, d->extents[0].sectors);
   for (auto kv : {std::make_pair("adapterType", "buslogic"),
                   std::make_pair("virtualHWVersion", "4"), std::make_pair("toolsVersion", "7"),
                   std::make_pair("geometry.cylinders", "20"),
                   std::make_pair("geometry.heads", "10"),
                   std::make_pair("geometry.sectors", "100")}) {
      char *value = DDB_Get(d->ddb, kv.first);
      EXPECT_STREQ(kv.second, value) << kv.first;
      free(value);
   }

   /* Writing the description back lands in the header. */
   d->CID = 1234;
   DDB_Set(d->ddb, "toolsVersion", "%s", "8");
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorWriteLegacyInfo(d, first));
   EXPECT_EQ(DISKLIBERR_SUCCESS, ((const ExtentOps *)first->ops)->Close(first));
   Descriptor_Free(d);
   std::vector<uint8> f = Slurp(m.path);
   EXPECT_EQ(1234u, LE32(f, 0x424));
   EXPECT_EQ(8u, LE32(f, 0x694));
}

TEST_F(LegacySparseTest, SplitDiskOpensEveryMemberAndSpansThem)
{
   /* Three members of at most 1000 sectors make 2500. */
   std::string base = Path("split.dsk");
   std::vector<uint64> lengths = {1000, 1000, 500};
   for (int i = 0; i < 3; i++) {
      char *name = DiskLibLegacyExtentName(base.c_str(), i);
      Member m(name, lengths[i], 16, 2500, FALSE, i, 3, 1000);
      free(name);
      ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param)) << i;
   }
   Descriptor *d = Descriptor_New(base.c_str());
   DiskLibObject *first = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorOpenLegacyCOW(d, 0, &first));
   ASSERT_EQ(3, d->extentCount);
   EXPECT_EQ(" \"" + base + "\" ", d->extents[0].fileInfo);
   EXPECT_EQ(" \"" + Path("split-02.dsk") + "\" ", d->extents[1].fileInfo);
   EXPECT_EQ(" \"" + Path("split-03.dsk") + "\" ", d->extents[2].fileInfo);
   uint64 starts[] = {0, 1000, 2000};
   int n = 0;
   for (DiskLinkExtentNode *node = ExtentNode(first); node != nullptr; node = node->next, n++) {
      EXPECT_EQ(starts[n], node->start);
      EXPECT_EQ(lengths[n], node->length);
      EXPECT_EQ(EXTENT_SPARSE, d->extents[n].type);
   }
   EXPECT_EQ(3, n);
   DiskLinkCloseExtents(ExtentNode(first));
   Descriptor_Free(d);

   /* A write across the members' boundaries reads back through the library. */
   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(base.c_str(), 0, NULL, &h));
   std::vector<uint8> data(1200 * 512);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8)(i / 512 + 3);
   }
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, 900, 1200, data.data(), NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   std::vector<uint8> disk = ReadDisk(base, 2500);
   EXPECT_TRUE(std::equal(data.begin(), data.end(), disk.begin() + 900 * 512));
   EXPECT_TRUE(std::all_of(disk.begin(), disk.begin() + 900 * 512, [](uint8 b) { return b == 0; }));

   /* A second member opened as the disk is refused. */
   d = Descriptor_New(Path("split-02.dsk").c_str());
   first = nullptr;
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_CODE(DescriptorOpenLegacyCOW(d, 0, &first)));
   EXPECT_EQ(nullptr, first);
   Descriptor_Free(d);
}

TEST_F(LegacySparseTest, MembersThatDoNotMakeTheDiskAreRefused)
{
   /* Two members announced, but 1000-sector members cannot make 2500 sectors in two. */
   std::string base = Path("short.dsk");
   Member m(base, 1000, 16, 2500, FALSE, 0, 2, 1000);
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
   Descriptor *d = Descriptor_New(base.c_str());
   DiskLibObject *first = nullptr;
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_CODE(DescriptorOpenLegacyCOW(d, 0, &first)));
   EXPECT_EQ(nullptr, first);
   Descriptor_Free(d);
}

TEST_F(LegacySparseTest, OpenRecordsTheCheckersVerdictInTheHeader)
{
   Member m(Path("v.dsk"), 20000, 16, 20000, FALSE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
   std::vector<uint8> expected;
   WriteAndReadBack(m.path, 20000, &expected);
   std::vector<uint8> clean = Slurp(m.path);

   /* Eight spare sectors after the last grain: NEEDSREPAIR, marked inconsistent. */
   std::vector<uint8> spare = clean;
   spare.resize(spare.size() + 8 * 512, 0);
   Spit(m.path, spare);
   DiskLibHandle h = nullptr;
   EXPECT_EQ(DISKLIBERR_NEEDSREPAIR, DISKLIB_ERROR_CODE(DiskLib_Open(m.path.c_str(), 0, NULL, &h)));
   std::vector<uint8> f = Slurp(m.path);
   EXPECT_EQ(LEGACY_FLAG_INCONSISTENT, LE32(f, 0x008) & LEGACY_FLAG_INCONSISTENT);
   EXPECT_EQ(LE32(f, 0x424) + 1, LE32(f, 0x664));

   /* Cut back: the open succeeds and clears the mark. */
   f.resize(clean.size());
   Spit(m.path, f);
   EXPECT_TRUE(expected == ReadDisk(m.path, 20000));
   f = Slurp(m.path);
   EXPECT_EQ(0u, LE32(f, 0x008) & LEGACY_FLAG_INCONSISTENT);
   EXPECT_EQ(LE32(f, 0x424), LE32(f, 0x664));
}

TEST_F(LegacySparseTest, DiskMadeByTheLibraryOpensWithItsHeaderGeometry)
{
   std::string path = Path("made.dsk");
   DiskLibCreateParam p = {};
   p.adapterType = DISKLIB_ADAPTER_IDE;
   p.createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
   p.descriptorFile = path.c_str();
   p.u.legacySparse.capacity = 100000;
   DiskLibError err = DiskLib_Create(&p, NULL, NULL);
   ASSERT_EQ(DISKLIBERR_SUCCESS, err) << DiskLib_Err2String(err);
   const uint64 capacity = p.u.legacySparse.capacity;   /* rounded to whole cylinders */
   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(capacity, info->capacity);
   EXPECT_EQ(DISKLIB_CREATETYPE_LEGACY_SPARSE, info->createType);
   DiskLib_FreeInfo(info);
   std::vector<uint8> data(512, 0x5C), back(512);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, capacity - 1, 1, data.data(), NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, capacity - 1, 1, back.data(), NULL, NULL));
   EXPECT_EQ(data, back);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(LegacySparseTest, HostileHeaderFailsTheOpenWithoutAStop)
{
   Member m(Path("h.dsk"), 20000, 16, 20000, FALSE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
   std::vector<uint8> f = Slurp(m.path);
   PutLE32(f, 0x018, 0xFFFFFFFF);   /* numRootEntries */
   Spit(m.path, f);
   DiskLibHandle h = nullptr;
   EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Open(m.path.c_str(), 0, NULL, &h)));
   EXPECT_EQ(nullptr, h);
}

/* A file named as a sparse extent that holds neither header form, however short, is no
 * disk: INVALIDDISK with the open's failure line, never the I/O manager's end of file. */
TEST_F(LegacySparseTest, AnExtentWithNeitherHeaderIsNoDisk)
{
   for (size_t size : {0, 100, 511, 512, 1000, 2047, 4096}) {
      SCOPED_TRACE(size);
      const std::string extent = Path("e.dsk");
      Spit(extent, std::vector<uint8>(size, 'x'));
      std::ofstream(Path("e.vmdk"))
         << "# Disk DescriptorFile\nversion=1\nCID=00000010\nparentCID=ffffffff\n"
            "createType=\"twoGbMaxExtentSparse\"\n\nRW 2048 SPARSE \"e.dsk\"\n\n"
            "ddb.adapterType = \"ide\"\n";
      for (DiskLibOpenFlags flags : {0u, (DiskLibOpenFlags)DISKLIB_FLAG_READ_ONLY}) {
         ombrel_test::LogCapture log;
         DiskLibHandle h = nullptr;
         EXPECT_EQ(DISKLIBERR_INVALIDDISK,
                   DISKLIB_ERROR_CODE(DiskLib_Open(Path("e.vmdk").c_str(), flags, NULL, &h)));
         EXPECT_EQ(nullptr, h);
         const std::string line = "DISKLIB-SPARSE: \"" + extent +
                                  "\" : failed to open (16): Failed to load header.";
         EXPECT_TRUE(log.Contains(line)) << line;
         EXPECT_FALSE(log.Contains("beyond the end"));
      }
      EXPECT_EQ(size, Slurp(extent).size()) << "the file is left as it was";
   }
}

/* A back end that refuses every open, remembering the access asked for. */
FileIOAccess refusedAccess = 0;
AIOMgrOps refusingOps;

AIOMgrError
RefuseOpen(struct AIOMgrManager *, struct AIOMgrHandle *, const char *, FileIOAccess access,
           FileIOOpenAction)
{
   refusedAccess = access;
   return AIOMGR_ERROR_FILEIO | ((uint32)FILEIO_ERROR << 4);
}

/* The "Simple" back end, remembering the access asked for (registered last, it is the one a
 * name finds). */
FileIOAccess simpleAccess = 0;
AIOMgrOps recordingSimpleOps;

AIOMgrError
RecordSimpleOpen(struct AIOMgrManager *mgr, struct AIOMgrHandle *h, const char *path,
                 FileIOAccess access, FileIOOpenAction action)
{
   simpleAccess = access;
   return AIOMgrSimpleOps.open(mgr, h, path, access, action);
}

/* When the unbuffered back end cannot open a member, the open says so and opens it through
 * "Simple"; both ask for read access and exclusion from backups besides the open's own. */
TEST_F(LegacySparseTest, AnUnbufferedOpenThatFailsIsTriedOnceMoreWithSimple)
{
   Member m(Path("r.dsk"), 20000, 16, 20000, FALSE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
   std::vector<uint8> expected;
   WriteAndReadBack(m.path, 20000, &expected);

   refusingOps = AIOMgrSimpleOps;
   refusingOps.name = "RefusingOpen";
   refusingOps.open = RefuseOpen;
   ASSERT_TRUE(AIOMgr_Register(&refusingOps));
   recordingSimpleOps = AIOMgrSimpleOps;
   recordingSimpleOps.open = RecordSimpleOpen;
   ASSERT_TRUE(AIOMgr_Register(&recordingSimpleOps));
   DiskLibOptions *options = DiskLibGetOptions();
   const char *unbuffered = options->unbufferedAIOMgr;
   options->unbufferedAIOMgr = "RefusingOpen";
   for (DiskLibOpenFlags flags : {0u, (DiskLibOpenFlags)DISKLIB_FLAG_READ_ONLY}) {
      SCOPED_TRACE(flags);
      refusedAccess = 0;
      simpleAccess = 0;
      ombrel_test::LogCapture log;
      EXPECT_TRUE(expected == ReadDisk(m.path, 20000));
      EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: Opening unbuffered failed; trying Simple."));
      const FileIOAccess asked = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_EXCLUDE_FROM_BACKUP;
      EXPECT_EQ(asked, refusedAccess & asked);
      EXPECT_EQ(asked, simpleAccess & asked) << "the retry through Simple";
      EXPECT_EQ(refusedAccess, simpleAccess) << "the retry asks for what the first open did";
   }
   options->unbufferedAIOMgr = unbuffered;
   AIOMgr_SetBackendEnabled(FALSE, &recordingSimpleOps);
}

/*
 * A read-write open needs a file system that can hold the member grown to every grain and
 * table; a read-only open only the file as it is, and an information-only open nothing.
 * A FAT volume holds no file of 4 GiB: a member of 9,000,000 sectors with tables made on
 * demand (5 KiB now) opens read-only there, but not read-write.
 */
TEST_F(LegacySparseTest, AReadWriteOpenNeedsRoomForTheWholeMember)
{
   Member m(Path("big.dsk"), 9000000, 16, 9000000, TRUE, 0, 1, 9000000);
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
   const std::vector<uint8> before = Slurp(m.path);
   const struct {
      DiskLibOpenFlags flags;
      bool fat;
      bool opens;
   } cases[] = {
      {0, true, false},
      {DISKLIB_FLAG_READ_ONLY, true, true},
      {DISKLIB_FLAG_DESCRIBE_ONLY, true, true},
      {0, false, true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "flags " << c.flags << (c.fat ? " on FAT" : ""));
      ombrel_test::LogCapture log;
      ombrel_test::SetReportedFileSystemType(c.fat ? 0x4d44 : 0); /* msdos */
      DiskLibHandle h = nullptr;
      DiskLibError err = DiskLib_Open(m.path.c_str(), c.flags, NULL, &h);
      ombrel_test::SetReportedFileSystemType(0);
      if (c.opens) {
         ASSERT_EQ(DISKLIBERR_SUCCESS, err) << DiskLib_Err2String(err);
         std::vector<uint8> sector(512, 0xEE);
         if (!(c.flags & DISKLIB_FLAG_DESCRIBE_ONLY)) {
            EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 8999999, 1, sector.data(), NULL, NULL));
            EXPECT_EQ(std::vector<uint8>(512, 0), sector);
         }
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
         continue;
      }
      EXPECT_EQ(DISKLIBERR_FILEIO, DISKLIB_ERROR_CODE(err));
      EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_WRITE_ERROR_FBIG), err);
      EXPECT_EQ(nullptr, h);
      EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: \"" + m.path + "\" : failed to open (" +
                               std::to_string((int)err) +
                               "): Underlying file system does not support files that large."));
      EXPECT_TRUE(before == Slurp(m.path)) << "a refused open leaves the member as it was";
   }
}

} // namespace

namespace {

using sparsetest::Trace;
using sparsetest::Transfer;

/* A member of 20000 sectors in grains of 16 opened through the extent's table, every
 * transfer to its file traced; the bytes written are kept as the raw reference. */
class LegacyRunTest : public testing::Test {
protected:
   void Open(Bool onDemand, uint64 grain = 16)
   {
      member = std::make_unique<Member>(dir.File("m.dsk"), kCapacity, grain, kCapacity, onDemand);
      ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&member->param));
      extent = std::make_unique<sparsetest::Extent>(member->path, 0);
      ASSERT_EQ(DISKLIBERR_SUCCESS, extent->OpenError());
      reference.assign(kCapacity * 512, 0);
      Trace().clear();
   }
   void Write(uint64 start, uint64 count)
   {
      std::vector<uint8> data(count * 512);
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (uint8)(start + i / 512 + i % 7 + 1);
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, extent->Write(start, count, data.data()));
      std::copy(data.begin(), data.end(), reference.begin() + (long)(start * 512));
   }
   /* Reads [start, start + count) and compares it with the reference. */
   void Read(uint64 start, uint64 count)
   {
      std::vector<uint8> got(count * 512, 0xEE);
      ASSERT_EQ(DISKLIBERR_SUCCESS, extent->Read(start, count, got.data()));
      EXPECT_TRUE(std::equal(got.begin(), got.end(), reference.begin() + (long)(start * 512)))
         << "sectors " << start << "+" << count;
   }
   std::vector<Transfer> TakeTrace()
   {
      std::vector<Transfer> t = Trace();
      Trace().clear();
      return t;
   }

   static constexpr uint64 kCapacity = 20000;
   sparsetest::TempDir dir;
   sparsetest::Library library;
   std::unique_ptr<Member> member;
   std::unique_ptr<sparsetest::Extent> extent;
   std::vector<uint8> reference;
};

/* The laid-out member's file is 17 sectors: header 4, directory 1, three tables at 5, 9, 13. */
TEST_F(LegacyRunTest, ContiguousGrainsMoveAsOneTransferOfAtMostTenGrains)
{
   Open(FALSE);
   /* Five absent grains (2..6) written partly at both ends: once the table is read, one
    * append, then the table. */
   Write(40, 70);
   EXPECT_EQ(TakeTrace(), (std::vector<Transfer>{{false, 5, 4}, {true, 17, 80}, {true, 5, 4}}));
   EXPECT_EQ(extent->parentReads, (std::vector<Transfer>{{false, 32, 8}, {false, 110, 2}}));
   Write(160, 16);   /* grain 10 at 97 */
   Write(112, 16);   /* grain 7 at 113: not after grain 6 in the file */
   TakeTrace();

   extent->runTypes.clear();
   Read(32, 96);
   EXPECT_EQ(TakeTrace(), (std::vector<Transfer>{{false, 17, 80}, {false, 113, 16}}));
   EXPECT_EQ(extent->runTypes, (std::vector<int>{DISKRUN_PRESENT, DISKRUN_PRESENT}));
   EXPECT_EQ(1, extent->lastToken.split);
   /* Within a run, a piece that starts and ends inside grains. */
   Read(37, 50);
   EXPECT_EQ(TakeTrace(), (std::vector<Transfer>{{false, 22, 50}}));

   /* Twelve grains in a row: runs of ten and two, whether written or read. */
   Write(1024, 192);
   EXPECT_EQ(TakeTrace(), (std::vector<Transfer>{
                             {true, 129, 160}, {true, 5, 4}, {true, 289, 32}, {true, 5, 4}}));
   Read(1024, 192);
   EXPECT_EQ(TakeTrace(), (std::vector<Transfer>{{false, 129, 160}, {false, 289, 32}}));
   /* Over stored grains a write moves the same way. */
   Write(1030, 170);
   EXPECT_EQ(TakeTrace(), (std::vector<Transfer>{{true, 135, 154}, {true, 289, 16}}));

   /* A run never crosses a table: grains 511 and 512 of the disk are in tables 0 and 1. */
   Write(511 * 16, 32);
   EXPECT_EQ(TakeTrace(), (std::vector<Transfer>{{true, 321, 16},
                                                 {true, 5, 4},
                                                 {false, 9, 4},
                                                 {true, 337, 16},
                                                 {true, 9, 4}}));

   Read(0, kCapacity);
   ASSERT_EQ(DISKLIBERR_SUCCESS, extent->Close());
   extent = std::make_unique<sparsetest::Extent>(member->path, 0);
   ASSERT_EQ(DISKLIBERR_SUCCESS, extent->OpenError());
   Read(0, kCapacity);
}

/* Tables made on first write: the table is appended and the directory written before the
 * grains that the table then points at. */
TEST_F(LegacyRunTest, AGrainTableMadeOnFirstWriteComesBeforeItsGrains)
{
   Open(TRUE);
   Write(8192 + 20, 40);   /* grains 1..3 of table 1; the file is 5 sectors long */
   EXPECT_EQ(TakeTrace(), (std::vector<Transfer>{
                             {true, 5, 4}, {true, 4, 1}, {true, 9, 48}, {true, 5, 4}}));
   Read(8192, 64);
   EXPECT_EQ(TakeTrace(), (std::vector<Transfer>{{false, 9, 48}}));
   Read(0, kCapacity);
   ASSERT_EQ(DISKLIBERR_SUCCESS, extent->Close());
   std::vector<uint8> f = Slurp(member->path);
   EXPECT_EQ(5u, LE32(f, 4 * 512 + 4));   /* directory entry 1 */
   extent = std::make_unique<sparsetest::Extent>(member->path, 0);
   ASSERT_EQ(DISKLIBERR_SUCCESS, extent->OpenError());
   Read(0, kCapacity);
}

}  // namespace

namespace {

/* A write into table 1 of a member whose tables are made on first write: the table append
 * (write 1) or the directory write (write 2) fails. */
TEST_F(LegacyRunTest, AFailedTableOrDirectoryWriteIsLoggedAndLosesNothing)
{
   struct Case {
      int failing;
      const char *line;
   } cases[] = {
      {1, "DISKLIB-SPARSE: \"%s\" : failed to create GT #1."},
      {2, "DISKLIB-SPARSE: \"%s\" : failed to write GD to disk. 12 byte(s) processed. "},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.failing);
      Open(TRUE);
      char line[1024];
      snprintf(line, sizeof line, c.line, member->path.c_str());
      std::vector<uint8> data(16 * 512, 0x6B);
      {
         ombrel_test::LogCapture log;
         sparsetest::FailWriteNumber(c.failing);
         EXPECT_TRUE(DISKLIB_FAILED(extent->Write(8192, 16, data.data())));
         sparsetest::FailWriteNumber(0);
         EXPECT_TRUE(log.Contains(line)) << line;
      }
      EXPECT_EQ(0u, LE32(Slurp(member->path), 4 * 512 + 4));   /* directory entry 1 */
      /* The same write again makes the table, and the data stays after a reopen. */
      Write(8192, 16);
      Read(0, kCapacity);
      ASSERT_EQ(DISKLIBERR_SUCCESS, extent->Close());
      extent = std::make_unique<sparsetest::Extent>(member->path, 0);
      ASSERT_EQ(DISKLIBERR_SUCCESS, extent->OpenError());
      Read(0, kCapacity);
      extent.reset();
      ASSERT_EQ(0, unlink(member->path.c_str()));
   }
}

/* A member whose header cannot be made leaves no file and says why. */
TEST_F(LegacyRunTest, AHeaderThatCannotBeMadeIsLoggedAndLeavesNoFile)
{
   /* 65536 tables of 512 grains of 1 sector: one more directory entry than a header holds. */
   Member m(dir.File("big.dsk"), 65536u * 512, 1, 65536u * 512, TRUE);
   ombrel_test::LogCapture log;
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(LegacySparse_Create(&m.param)));
   EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: Failed to create legacy sparse header: 1"));
   EXPECT_NE(0, access(m.path.c_str(), F_OK));
}

}  // namespace

namespace {

/*
 * A write into an absent grain takes the rest of the grain from the chain: a small write
 * (under 32 sectors) that touches neither end of the grain, or one whose grain the disk's
 * end (as the chain reports it) cuts, with one read of the grain's chain data up to that
 * end; a longer one
 * with a read before and one after it; one that covers its grains none. The data of the
 * chain and of the writes read back, also after a reopen.
 */
TEST_F(LegacyRunTest, AWriteIntoAnAbsentGrainReadsTheChainOnceWhenItIsSmall)
{
   struct Case {
      uint64 start, count;
      std::vector<Transfer> reads;
      uint64 parentSectors = 0;   /* the disk's capacity by the chain; 0: the member's */
      uint32 smallWrite = 32;     /* the small-write option, in sectors */
   } cases[] = {
      {4, 8, {{false, 0, 128}}},
      {4, 31, {{false, 0, 128}}},
      {4, 32, {{false, 0, 4}, {false, 36, 92}}},
      {4, 64, {{false, 0, 4}, {false, 68, 60}}},
      {0, 8, {{false, 8, 120}}},
      {120, 8, {{false, 0, 120}}},
      {0, 128, {}},
      {0, 256, {}},
      /* The member ends at 20000, 32 sectors into the grain at 19968. */
      {19970, 8, {{false, 19968, 32}}},
      {19968, 16, {{false, 19968, 32}}},
      /* Whole up to the member's end, which cuts the grain: still the one read. */
      {19968, 32, {{false, 19968, 32}}},
      /* A parent of 100 sectors ends inside the first grain: one read up to its end, zeros
       * behind it, whatever the write's size or place. */
      {10, 8, {{false, 0, 100}}, 100},
      {0, 64, {{false, 0, 100}}, 100},
      {4, 120, {{false, 0, 100}}, 100},
      {200, 8, {}, 100},
      /* The small-write limit is the option's. */
      {4, 32, {{false, 0, 128}}, 0, 64},
      {4, 8, {{false, 0, 4}, {false, 12, 116}}, 0, 8},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.count << " at " << c.start << ", parent "
                                      << c.parentSectors);
      Open(FALSE, 128);
      const uint64 parentSectors = c.parentSectors != 0 ? c.parentSectors : kCapacity;
      extent->parentCapacity = c.parentSectors;
      extent->parent.resize(parentSectors * 512);
      for (uint64 sector = 0; sector < parentSectors; sector++) {
         memset(&extent->parent[sector * 512], 0x80 + (int)(sector % 97), 512);
      }
      reference = extent->parent;
      reference.resize(kCapacity * 512, 0);
      extent->parentReads.clear();
      DiskLibOptions *options = DiskLibGetOptions();
      const uint32 smallWrite = options->smallWriteSectors;
      options->smallWriteSectors = c.smallWrite;
      Write(c.start, c.count);
      options->smallWriteSectors = smallWrite;
      EXPECT_EQ(c.reads, extent->parentReads);
      /* One append of the whole grains, then the table. */
      std::vector<Transfer> t = TakeTrace();
      ASSERT_FALSE(t.empty());
      EXPECT_TRUE(t.back().write && t.back().sector < 4 + 1 + 157 * 4) << t.back();
      uint64 grains = (c.start + c.count + 127) / 128 - c.start / 128;
      EXPECT_EQ(1, std::count_if(t.begin(), t.end(), [&](const Transfer &x) {
                   return x.write && x.sectors == grains * 128;
                }));
      Read(c.start / 128 * 128, MIN(grains * 128, kCapacity - c.start / 128 * 128));
      ASSERT_EQ(DISKLIBERR_SUCCESS, extent->Close());
      /* Reopened without a parent: what the grain holds now is the written data. */
      extent = std::make_unique<sparsetest::Extent>(member->path, DISKLIB_FLAG_READ_ONLY);
      ASSERT_EQ(DISKLIBERR_SUCCESS, extent->OpenError());
      Read(c.start / 128 * 128, MIN(grains * 128, kCapacity - c.start / 128 * 128));
      extent.reset();
      ASSERT_EQ(0, unlink(member->path.c_str()));
   }
}

/*
 * An open whose grain directory cannot be read fails as the metadata's setup: the setup's
 * line, then the open's failure line with its reason.
 */
TEST_F(LegacyRunTest, AnUnreadableDirectoryFailsTheMetadataSetup)
{
   Open(FALSE);
   extent.reset();
   for (DiskLibOpenFlags flags : {0u, (DiskLibOpenFlags)DISKLIB_FLAG_READ_ONLY}) {
      SCOPED_TRACE(flags);
      ombrel_test::LogCapture log;
      sparsetest::FailReadsAt(4);   /* the directory */
      sparsetest::Extent x(member->path, flags);
      sparsetest::FailReadsAt(-1);
      EXPECT_TRUE(DISKLIB_FAILED(x.OpenError()));
      const std::string prefix = "DISKLIB-SPARSE: \"" + member->path + "\" : ";
      EXPECT_TRUE(log.Contains(prefix + "Grain MD init failed : Failed to initialize GD cache."));
      EXPECT_TRUE(log.Contains(prefix + "failed to open (" + std::to_string((int)x.OpenError()) +
                               "): Failed to init meta data cache."));
   }
}

/*
 * A read-write open that must rewrite the consistency record of the header (a clean member
 * marked inconsistent) and cannot warns, and the open fails: the mark stays as it was.
 */
TEST_F(LegacyRunTest, AFailedConsistencyRewriteWarnsAndFailsTheOpen)
{
   Open(FALSE);
   extent.reset();
   std::vector<uint8> f = Slurp(member->path);
   PutLE32(f, 0x008, LE32(f, 0x008) | LEGACY_FLAG_INCONSISTENT);
   Spit(member->path, f);
   {
      ombrel_test::LogCapture log;
      sparsetest::FailWriteNumber(1);
      sparsetest::Extent x(member->path, 0);
      sparsetest::FailWriteNumber(0);
      EXPECT_TRUE(DISKLIB_FAILED(x.OpenError()));
      EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: Failed to write header to update consistency info"));
      EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: \"" + member->path + "\" : failed to open (" +
                               std::to_string((int)x.OpenError()) + "): "));
   }
   EXPECT_TRUE(f == Slurp(member->path));
   /* Once the header can be written, the open clears the mark. */
   {
      sparsetest::Extent x(member->path, 0);
      ASSERT_EQ(DISKLIBERR_SUCCESS, x.OpenError());
   }
   EXPECT_EQ(0u, LE32(Slurp(member->path), 0x008) & LEGACY_FLAG_INCONSISTENT);
}

/* An information-only open reports no grains; the others the header's grain size. */
TEST_F(LegacyRunTest, AnInformationOnlyOpenReportsGrainSizeZero)
{
   Open(FALSE);
   extent.reset();
   for (DiskLibOpenFlags flags : {(DiskLibOpenFlags)DISKLIB_FLAG_DESCRIBE_ONLY,
                                  (DiskLibOpenFlags)DISKLIB_FLAG_READ_ONLY, 0u}) {
      SCOPED_TRACE(flags);
      sparsetest::Extent x(member->path, flags);
      ASSERT_EQ(DISKLIBERR_SUCCESS, x.OpenError());
      ExtentInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtentOps.GetInfo(x.Object(), &info));
      EXPECT_EQ(flags == DISKLIB_FLAG_DESCRIBE_ONLY ? 0u : 16u, info->grainSize);
      EXPECT_EQ(kCapacity, info->capacity);
      EXPECT_EQ(0u, info->compression);
      free(info->fileName);
      free(info);
   }
}

/* A read-write close whose header write fails says so and answers the failure; the
 * member's data stay readable. */
TEST_F(LegacyRunTest, AFailedHeaderWriteAtCloseIsLoggedAndAnswered)
{
   Open(FALSE);
   Write(100, 20);
   TakeTrace();
   ombrel_test::LogCapture log;
   sparsetest::FailWriteNumber(1);
   DiskLibError err = extent->Close();
   sparsetest::FailWriteNumber(0);
   EXPECT_TRUE(DISKLIB_FAILED(err));
   EXPECT_EQ((std::vector<Transfer>{{true, 0, 4}}), TakeTrace());
   char line[256];
   snprintf(line, sizeof line, "DISKLIB-SPARSE: Failed to write out header: %s (%d).",
            DiskLib_Err2String(err), (int)err);
   EXPECT_TRUE(log.Contains(line)) << line;
   extent = std::make_unique<sparsetest::Extent>(member->path, DISKLIB_FLAG_READ_ONLY);
   ASSERT_EQ(DISKLIBERR_SUCCESS, extent->OpenError());
   Read(0, kCapacity);
}

}  // namespace

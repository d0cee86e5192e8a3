/*
 * Maintenance of legacy sparse ("COWD") disks through the public calls: defragment and the
 * shrinks by copy keep every byte (against a raw reference, reopened with and without the
 * flags used) and never grow a file; allocated sectors, the allocation map and the space a
 * copy needs follow the grains; fragmentation counts the grains whose successor lies
 * elsewhere; the refusals (a legacy child's shrink, in place, a bad mode) and a copy that
 * cannot start; and the sparse utilities on a member's one directory.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bitvector.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskFolderTest.h"
#include "disklib/create.h"
#include "disklib/descriptor.h"
#include "disklib/legacySparse.h"
#include "disklib/sparse.h"
#include "disklib/sparseUtil.h"
#include "legacyMember.h"
#include "refusedOpens.h"
#include "support/disk/fakeDisk.h"

namespace {

using disklibtest::DiskFolderTest;
using legacytest::LE32;
using legacytest::Member;
using legacytest::Slurp;

const uint64 kCapacity = 20000;   /* three tables of 512 grains of 16 sectors */
const uint64 kGrain = 16;

/* seed 0 writes zeros. */
struct Write {
   uint64 start, count;
   uint8 seed;
};

/*
 * Out of grain order: a partial grain of table 1 first, a run across grains, the last
 * sector in table 2, grain 1 late, and grain 2 filled and then overwritten with zeros (zeros
 * alone would allocate nothing on a base disk). The file then holds grains
 * 512, 0, 3, 4, 5, 2, 1000..1003, 1249, 1 at sectors 17, 33, ... (16 apart): in table 0,
 * grains 0, 1 and 2 are each followed by one that lies elsewhere.
 */
const std::vector<Write> kScattered = {{8197, 3, 1},  {0, 16, 2},           {48, 40, 3},
                                       {32, 16, 7},   {16000, 64, 4},       {kCapacity - 1, 1, 5},
                                       {16, 16, 6},   {32, 16, 0}};
const std::set<uint64> kGrains = {0, 1, 2, 3, 4, 5, 512, 1000, 1001, 1002, 1003, 1249};
/* Header, directory and the three tables, then the twelve grains. */
const uint64 kScatteredSectors = 4 + 1 + 3 * 4 + 12 * kGrain;

std::vector<uint8>
Pattern(const Write &w)
{
   std::vector<uint8> data(w.count * 512, 0);
   for (size_t i = 0; w.seed != 0 && i < data.size(); i++) {
      data[i] = (uint8)(w.seed * 31 + i / 512 + 1);
   }
   return data;
}

std::set<uint64>
SetBits(const BitVector *bits)
{
   std::set<uint64> set;
   for (uint32 i = 0; i < bits->numBits; i++) {
      if (BitVector_Test(bits, i)) {
         set.insert(i);
      }
   }
   return set;
}

class LegacyMaintTest : public DiskFolderTest {
protected:
   /* Writes through the library into the disk at path; the raw image it now holds. */
   std::vector<uint8> Fill(const std::string &path, const std::vector<Write> &writes,
                           std::vector<uint8> raw, DiskLibOpenFlags flags = 0)
   {
      DiskLibHandle h = NULL;
      DiskLibError err = DiskLib_Open(path.c_str(), flags, NULL, &h);
      EXPECT_EQ(DISKLIBERR_SUCCESS, err) << DiskLib_Err2String(err);
      for (const Write &w : writes) {
         std::vector<uint8> data = Pattern(w);
         EXPECT_EQ(DISKLIBERR_SUCCESS,
                   DiskLib_Write(h, w.start, w.count, data.data(), NULL, NULL));
         std::copy(data.begin(), data.end(), raw.begin() + w.start * 512);
      }
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      return raw;
   }

   /* A one-member base disk of kCapacity sectors with kScattered written. */
   std::vector<uint8> MakeScattered(const std::string &path, Bool onDemand)
   {
      Member m(path, kCapacity, kGrain, kCapacity, onDemand);
      EXPECT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
      return Fill(path, kScattered, std::vector<uint8>(kCapacity * 512, 0));
   }

   static std::vector<uint8> ReadAll(DiskLibHandle h, uint64 capacity)
   {
      std::vector<uint8> got(capacity * 512, 0xEE);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, capacity, got.data(), NULL, NULL));
      return got;
   }

   /* Reopened as the maintenance opened it and read-only: every byte is the reference's. */
   void ExpectContent(const std::string &path, const std::vector<uint8> &raw,
                      DiskLibOpenFlags used = 0)
   {
      for (DiskLibOpenFlags flags : {used, used | DISKLIB_FLAG_READ_ONLY}) {
         SCOPED_TRACE(flags);
         DiskLibHandle h = NULL;
         DiskLibError err = DiskLib_Open(path.c_str(), flags, NULL, &h);
         ASSERT_EQ(DISKLIBERR_SUCCESS, err) << DiskLib_Err2String(err);
         EXPECT_TRUE(raw == ReadAll(h, raw.size() / 512));
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      }
   }

   static uint32 Fragmentation(DiskLibHandle h)
   {
      uint32 percent = 999;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetFragmentation(h, &percent));
      return percent;
   }

   /* mode -1 defragments. */
   static DiskLibError Maintain(DiskLibHandle h, int mode)
   {
      return mode < 0 ? DiskLib_Defragment(h, NULL, NULL)
                      : DiskLib_Shrink(h, NULL, NULL, NULL, NULL, mode);
   }
};

TEST_F(LegacyMaintTest, CopiesKeepEveryByteAndNeverGrowTheFile)
{
   struct Case {
      const char *name;
      int mode;
      uint64 sectors;   /* of the file afterwards */
   } cases[] = {
      {"defragment", -1, kScatteredSectors},
      /* The grain of zeros goes: a base disk reads an absent grain as zeros. */
      {"shrink by copy", 0, kScatteredSectors - kGrain},
      {"shrink mode 2", 2, kScatteredSectors - kGrain},
   };
   for (Bool onDemand : {FALSE, TRUE}) {
      for (const Case &c : cases) {
         SCOPED_TRACE(std::string(c.name) + (onDemand ? ", tables on demand" : ", tables laid"));
         std::string path = Path("d.dsk");
         std::vector<uint8> raw = MakeScattered(path, onDemand);
         std::vector<uint8> before = Slurp(path);
         ASSERT_EQ(kScatteredSectors * 512, before.size());

         DiskLibHandle h = NULL;
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
         EXPECT_EQ(25u, Fragmentation(h));
         EXPECT_EQ(DISKLIBERR_SUCCESS, Maintain(h, c.mode));
         /* The open handle goes on with the new file. */
         EXPECT_EQ(0u, Fragmentation(h));
         EXPECT_TRUE(raw == ReadAll(h, kCapacity));
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

         std::vector<uint8> after = Slurp(path);
         EXPECT_EQ(c.sectors * 512, after.size());
         EXPECT_LE(after.size(), before.size());
         EXPECT_EQ(std::vector<std::string>{"d.dsk"}, Files());   /* no copy left over */
         /* The disk description is the old one, freeSector the new end. */
         for (size_t field : {0x008, 0x00C, 0x010, 0x014, 0x018, 0x020, 0x024, 0x028, 0x424,
                              0x664, 0x668, 0x670, 0x674, 0x678, 0x67C, 0x680, 0x684, 0x68C,
                              0x690, 0x694}) {
            EXPECT_EQ(LE32(before, field), LE32(after, field)) << std::hex << field;
         }
         EXPECT_EQ(after.size() / 512, LE32(after, 0x01C));
         ExpectContent(path, raw);

         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
         EXPECT_EQ(0u, Fragmentation(h));
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
         ASSERT_EQ(0, unlink(path.c_str()));
      }
   }
}

/* The copy replaced the member but cannot be opened: the handle's reads and writes fail,
 * the replaced file (held open here) stays as it was, and the copy reads as the disk. */
TEST_F(LegacyMaintTest, ACopyThatCannotBeReopenedLeavesTheMemberWithoutAFile)
{
   std::string path = Path("d.dsk");
   std::vector<uint8> raw = MakeScattered(path, FALSE);
   disklibtest::RefusedOpens opens;
   DiskLibHandle h = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   int replaced = open(path.c_str(), O_RDONLY);
   ASSERT_GE(replaced, 0);
   std::vector<uint8> before = Slurp(path);

   opens.Refuse(path);
   EXPECT_TRUE(DISKLIB_FAILED(Maintain(h, -1)));
   opens.Allow();
   EXPECT_EQ(1, opens.Refused());
   std::vector<uint8> data(64 * 512, 0x77);
   EXPECT_EQ(DISKLIBERR_NOIO, DISKLIB_ERROR_CODE(DiskLib_Write(h, 0, 64, data.data(), NULL, NULL)));
   EXPECT_EQ(DISKLIBERR_NOIO,
             DISKLIB_ERROR_CODE(DiskLib_Write(h, 12000, 16, data.data(), NULL, NULL)));
   EXPECT_EQ(DISKLIBERR_NOIO, DISKLIB_ERROR_CODE(DiskLib_Read(h, 0, 16, data.data(), NULL, NULL)));
   (void)DiskLib_Close(h);

   struct stat st;
   ASSERT_EQ(0, fstat(replaced, &st));
   EXPECT_EQ(0u, st.st_nlink);
   std::vector<uint8> after(before.size() + 512);
   EXPECT_EQ((ssize_t)before.size(), pread(replaced, after.data(), after.size(), 0));
   after.resize(before.size());
   EXPECT_TRUE(after == before) << "the replaced file changed";
   close(replaced);
   EXPECT_EQ(std::vector<std::string>{"d.dsk"}, Files());
   ExpectContent(path, raw);
}

TEST_F(LegacyMaintTest, EveryMemberOfASplitDiskIsCopiedInItsPlace)
{
   /* Three members of at most 1000 sectors make 2500; grains out of order in each. */
   std::string base = Path("split.dsk");
   std::vector<uint64> lengths = {1000, 1000, 500};
   std::vector<std::string> names;
   for (int i = 0; i < 3; i++) {
      char *name = DiskLibLegacyExtentName(base.c_str(), i);
      names.push_back(name);
      Member m(name, lengths[i], kGrain, 2500, FALSE, i, 3, 1000);
      free(name);
      ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param)) << i;
   }
   std::vector<uint8> raw = Fill(base,
                                 {{1990, 30, 1}, {900, 150, 2}, {16, 16, 6}, {32, 16, 7},
                                  {0, 5, 3}, {2499, 1, 4}, {32, 16, 0}, {2003, 2, 5}},
                                 std::vector<uint8>(2500 * 512, 0));
   std::vector<size_t> before;
   for (const std::string &name : names) {
      before.push_back(Slurp(name).size());
   }
   for (int mode : {-1, 0}) {
      SCOPED_TRACE(mode);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(base.c_str(), 0, NULL, &h));
      EXPECT_EQ(mode < 0, Fragmentation(h) > 0);   /* the shrink follows the defragment */
      EXPECT_EQ(DISKLIBERR_SUCCESS, Maintain(h, mode));
      EXPECT_EQ(0u, Fragmentation(h));
      EXPECT_TRUE(raw == ReadAll(h, 2500));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      for (size_t i = 0; i < names.size(); i++) {
         EXPECT_LE(Slurp(names[i]).size(), before[i]) << names[i];
      }
      ExpectContent(base, raw);
   }
   /* The grain of zeros (in the first member) went with the shrink. */
   EXPECT_EQ(before[0] - kGrain * 512, Slurp(names[0]).size());
   EXPECT_EQ(3u, Files().size());
}

TEST_F(LegacyMaintTest, AllocatedSectorsAndTheAllocationMapFollowTheGrains)
{
   for (Bool onDemand : {FALSE, TRUE}) {
      SCOPED_TRACE(onDemand ? "tables on demand" : "tables laid");
      std::string path = Path(onDemand ? "lazy.dsk" : "laid.dsk");
      MakeScattered(path, onDemand);

      /* The extent itself: the grains' sectors, one bit per grain (or two of 8 sectors). */
      Descriptor *d = Descriptor_New(path.c_str());
      DiskLibObject *first = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorOpenLegacyCOW(d, 0, &first));
      const ExtentOps *ops = (const ExtentOps *)first->ops;
      uint64 sectors = 0;
      EXPECT_TRUE(ops->GetAllocatedSectors(0, first, &sectors));
      EXPECT_EQ(kGrains.size() * kGrain, sectors);
      struct Unit {
         uint64 sectorsPerBit;
         uint64 bitsPerGrain;
      } units[] = {{0, 1}, {kGrain, 1}, {kGrain / 2, 2}};
      for (const Unit &u : units) {
         uint64 bitsPerGrain = u.bitsPerGrain;
         BitVector *bits = BitVector_Alloc((uint32)(kCapacity / kGrain * bitsPerGrain));
         uint64 overhead = 0;
         EXPECT_EQ(DISKLIBERR_SUCCESS,
                   ops->GetAllocationMap(first, u.sectorsPerBit, bits, &overhead));
         std::set<uint64> want;
         for (uint64 g : kGrains) {
            for (uint64 k = 0; k < bitsPerGrain; k++) {
               want.insert(g * bitsPerGrain + k);
            }
         }
         EXPECT_EQ(want, SetBits(bits)) << u.sectorsPerBit;
         EXPECT_EQ(5u, overhead);   /* header and directory, tables not counted */
         BitVector_Free(bits);
      }
      EXPECT_EQ(DISKLIBERR_SUCCESS, ops->Close(first));
      Descriptor_Free(d);

      /* The public calls. */
      DiskLibHandle h = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
      uint64 sectorsPerBit = 0;
      BitVector *bits = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetAllocationMap(h, 0, 1, &sectorsPerBit, &bits));
      EXPECT_EQ(kGrain, sectorsPerBit);
      EXPECT_EQ(kGrains, std::set<uint64>(SetBits(bits)));
      BitVector_Free(bits);
      uint64 bytes = 0;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_SpaceNeededForCopy(h, NULL, &bytes));
      EXPECT_EQ((kGrains.size() * kGrain + 5 + DiskLibGetOptions()->createSpaceReserve) * 512,
                bytes);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }
}

/* Legacy grains need not be powers of two: a member of 12-sector grains is mapped and
 * sized in units of 12 sectors, and a defragment keeps it whole. */
TEST_F(LegacyMaintTest, AGrainOfAnySizeIsItsOwnUnit)
{
   std::string path = Path("odd.dsk");
   Member m(path, kCapacity, 12, kCapacity, FALSE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
   /* Grains 500..502, then 1, then 0. */
   std::vector<uint8> raw = Fill(path, {{6000, 30, 2}, {12, 4, 3}, {0, 12, 1}},
                                 std::vector<uint8>(kCapacity * 512, 0));
   DiskLibHandle h = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   uint64 sectorsPerBit = 0;
   BitVector *bits = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetAllocationMap(h, 0, 1, &sectorsPerBit, &bits));
   EXPECT_EQ(12u, sectorsPerBit);
   EXPECT_EQ((std::set<uint64>{0, 1, 500, 501, 502}), SetBits(bits));
   BitVector_Free(bits);
   uint64 bytes = 0;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_SpaceNeededForCopy(h, NULL, &bytes));
   /* Five grains, the header and a directory of four entries. */
   EXPECT_EQ((5 * 12 + 5 + DiskLibGetOptions()->createSpaceReserve) * 512, bytes);
   EXPECT_EQ(20u, Fragmentation(h));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Defragment(h, NULL, NULL));
   EXPECT_EQ(0u, Fragmentation(h));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   ExpectContent(path, raw);
}

TEST_F(LegacyMaintTest, FragmentationCountsGrainsFollowedByOneElsewhere)
{
   struct Case {
      const char *name;
      std::vector<Write> writes;
      const char *line;
      uint32 percent;
   } cases[] = {
      {"empty", {}, "FRAGMENTATION=0% ngt=3 ngf=0 nga=0", 0},
      /* Holes between grains in file order are no fragmentation. */
      {"holes in order", {{0, 16, 1}, {48, 16, 2}, {8192, 32, 3}, {8240, 16, 4}},
       "FRAGMENTATION=0% ngt=3 ngf=0 nga=5", 0},
      {"scattered", kScattered, "FRAGMENTATION=25% ngt=3 ngf=3 nga=12", 25},
      /* Grains 1 and 0 of a table written backwards: grain 0's successor lies before it. */
      {"backwards", {{16, 16, 1}, {0, 16, 2}}, "FRAGMENTATION=50% ngt=3 ngf=1 nga=2", 50},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = Path("f.dsk");
      Member m(path, kCapacity, kGrain, kCapacity, TRUE);
      ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
      Fill(path, c.writes, std::vector<uint8>(kCapacity * 512, 0));
      DiskLibHandle h = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
      fakedisk::LogCapture log;
      EXPECT_EQ(c.percent, Fragmentation(h));
      EXPECT_TRUE(log.Contains(std::string("DISKLIB-SPARSE: ") + c.line));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      ASSERT_EQ(0, unlink(path.c_str()));
   }
}

TEST_F(LegacyMaintTest, ChildIsNotShrunkButDefragmentsOverItsParent)
{
   std::string parent = Path("p.dsk");
   std::vector<uint8> raw = MakeScattered(parent, FALSE);
   std::string child = Path("c.dsk");
   /* The parent's content ID (its generation) moved with its first write. */
   uint32 parentCID = LE32(Slurp(parent), 0x424);
   Member m(child, kCapacity, kGrain, kCapacity, TRUE);
   m.MakeChild("p.dsk", (int)parentCID);
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
   /* Partial grains take the rest from the parent; grain 1249 comes first, grain 1 last. */
   raw = Fill(child, {{19990, 4, 7}, {8, 4, 8}, {8200, 30, 9}, {40, 2, 0}, {20, 4, 10}}, raw,
              DISKLIB_FLAG_OPEN_PARENTS);
   std::vector<uint8> childBefore = Slurp(child);
   std::vector<uint8> parentBefore = Slurp(parent);

   DiskLibHandle h = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(child.c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h));
   for (int mode : {0, 1, 2}) {
      EXPECT_EQ(DISKLIBERR_CANTSHRINK,
                DISKLIB_ERROR_CODE(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, mode)))
         << mode;
   }
   EXPECT_EQ(childBefore, Slurp(child));
   EXPECT_LT(0u, Fragmentation(h));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Defragment(h, NULL, NULL));
   EXPECT_TRUE(raw == ReadAll(h, kCapacity));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   std::vector<uint8> after = Slurp(child);
   EXPECT_EQ(childBefore.size(), after.size());
   EXPECT_EQ(0u, LE32(after, 0x008) & LEGACY_FLAG_ROOT);
   EXPECT_STREQ("p.dsk", (const char *)after.data() + 0x020);
   EXPECT_EQ(parentCID, LE32(after, 0x420));
   EXPECT_EQ(LE32(childBefore, 0x424), LE32(after, 0x424));
   EXPECT_EQ(parentBefore, Slurp(parent));
   ExpectContent(child, raw, DISKLIB_FLAG_OPEN_PARENTS);
}

TEST_F(LegacyMaintTest, InPlaceShrinkAndUnknownModesAreRefused)
{
   std::string path = Path("r.dsk");
   std::vector<uint8> raw = MakeScattered(path, FALSE);
   std::vector<uint8> before = Slurp(path);
   struct Case {
      int mode;
      const char *warning;
   } cases[] = {
      {1, "in-place shrink not supported for legacy disks"},
      {7, "invalid mode parameter."},
   };
   DiskLibHandle h = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   for (const Case &c : cases) {
      fakedisk::LogCapture log;
      EXPECT_EQ(DISKLIBERR_INVAL,
                DISKLIB_ERROR_CODE(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, c.mode)));
      EXPECT_TRUE(log.Contains("DISKLIB-SPARSE:Shrink: \"" + path + "\": " + c.warning))
         << c.mode;
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   EXPECT_EQ(before, Slurp(path));
   ExpectContent(path, raw);
}

TEST_F(LegacyMaintTest, MemberWithoutTheBigLayoutKeepsItsGeometry)
{
   /* An older root: geometry 250 x 16 x 5 in the header itself, no totals. */
   std::string path = Path("old.dsk");
   Member m(path, kCapacity, kGrain, 0, FALSE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
   std::vector<uint8> f = Slurp(path);
   LegacySparseHeader header;
   LegacySparse_DecodeHeader(f.data(), &header);
   header.flags = LEGACY_FLAG_ROOT | LEGACY_FLAG_CHECKCAPABLE | LEGACY_FLAG_VERSIONED;
   header.cylinders = 250;
   header.heads = 16;
   header.sectors = 5;
   header.singleCOWDiskSize = 0;
   header.numDisks = 0;
   LegacySparse_EncodeHeader(&header, f.data());
   {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write((const char *)f.data(), (std::streamsize)f.size());
   }
   std::vector<uint8> raw = Fill(path, kScattered, std::vector<uint8>(kCapacity * 512, 0));

   auto geometry = [](DiskLibHandle h) {
      std::string text;
      for (const char *key : {"geometry.cylinders", "geometry.heads", "geometry.sectors"}) {
         char *value = NULL;
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBGet(h, key, &value));
         text += std::string(value != NULL ? value : "?") + " ";
         free(value);
      }
      return text;
   };
   DiskLibHandle h = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   EXPECT_EQ("250 16 5 ", geometry(h));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Defragment(h, NULL, NULL));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h));
   EXPECT_EQ("250 16 5 ", geometry(h));
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(kCapacity, info->capacity);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   ExpectContent(path, raw);
}

}  // namespace

struct WalkCount {
   uint64 calls = 0;
   std::set<std::pair<uint32, uint32>> allocated;
};

void
CountEntry(SparseExtent *, uint32 i, uint32 j, const uint32 *table, void *data)
{
   WalkCount *c = static_cast<WalkCount *>(data);
   c->calls++;
   if (table[j] != 0) {
      c->allocated.insert({i, j});
   }
}

TEST_F(LegacyMaintTest, SparseUtilitiesTakeTheMembersOneDirectory)
{
   /* Tables on demand: table 1 is never allocated. */
   std::string path = Path("u.dsk");
   Member m(path, kCapacity, kGrain, kCapacity, TRUE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&m.param));
   Fill(path, {{19999, 1, 1}, {0, 16, 2}}, std::vector<uint8>(kCapacity * 512, 0));
   std::vector<uint8> f = Slurp(path);

   Descriptor *d = Descriptor_New(path.c_str());
   DiskLibObject *first = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorOpenLegacyCOW(d, 0, &first));
   SparseExtent *e = reinterpret_cast<SparseExtent *>(first);
   EXPECT_EQ(3u, SparseUtil_ExtentNumGDEntries(e));
   EXPECT_EQ(4u + 1, SparseUtil_ExtentOverhead(e, FALSE));
   EXPECT_EQ(4u + 1 + 3 * 4, SparseUtil_ExtentOverhead(e, TRUE));

   std::vector<uint32> gd(3, 0xEEEEEEEE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseUtil_RWGD(e, 0, FALSE, gd.data()));
   EXPECT_EQ((std::vector<uint32>{LE32(f, 2048), 0, LE32(f, 2056)}), gd);
   EXPECT_EQ(5u, gd[2]);   /* table 2 came first */
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseUtil_RWGD(e, 1, FALSE, gd.data()));
   EXPECT_EQ(f, Slurp(path));

   /* Every entry once, the unallocated table as zeros; the second walk from memory. */
   for (Bool load : {FALSE, TRUE, TRUE}) {
      WalkCount count;
      ASSERT_EQ(DISKLIBERR_SUCCESS, SparseUtil_ForEachGTE(e, load, CountEntry, &count));
      EXPECT_EQ(3u * 512, count.calls);
      EXPECT_EQ((std::set<std::pair<uint32, uint32>>{{0, 0}, {2, 225}}), count.allocated);
   }

   /* The header write records the end of the file. */
   LegacySparse_ExtentHeader(e)->freeSector = 0;
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseUtil_WriteHeader(e));
   EXPECT_EQ(f, Slurp(path));
   EXPECT_EQ(DISKLIBERR_SUCCESS, ((const ExtentOps *)first->ops)->Close(first));
   Descriptor_Free(d);
}

TEST_F(LegacyMaintTest, CopyThatCannotStartLeavesTheMemberAsItWas)
{
   std::string path = Path("k.dsk");
   std::vector<uint8> raw = MakeScattered(path, FALSE);
   std::vector<uint8> before = Slurp(path);
   /* Something that is no file holds the copy's name. */
   ASSERT_EQ(0, mkdir((path + ".dfgshkgrw-tmp").c_str(), 0700));
   DiskLibHandle h = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   for (int mode : {-1, 0}) {
      EXPECT_TRUE(DISKLIB_FAILED(Maintain(h, mode))) << mode;
      EXPECT_TRUE(raw == ReadAll(h, kCapacity));
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   EXPECT_EQ(before, Slurp(path));
   ExpectContent(path, raw);
}

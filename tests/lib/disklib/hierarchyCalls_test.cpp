/*
 * Hierarchy calls through the public interface: invalidating grains at another granularity
 * than the disk's, allocation maps and their granularity, the background step, combines
 * that also update a read-cache link, and the sparse extent's maintenance copy cancelled or
 * short of space.
 */
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bitvector.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskFolderTest.h"
#include "disklib/sparseUtil.h"
#include "sparseHarness.h"
#include "support/qemuTools.h"

namespace {

/* Folders (absolute, as the file layer asks) whose file system reports no free space. */
std::set<std::string> fullFolders;

int
FakeFree(const char *path, struct statfs *buf, int res)
{
   if (res == 0 && path != NULL && fullFolders.count(path) != 0) {
      buf->f_bavail = 0;
      buf->f_bfree = 0;
   }
   return res;
}

}  // namespace

extern "C" int
statfs(const char *path, struct statfs *buf)
{
   static auto real = reinterpret_cast<int (*)(const char *, struct statfs *)>(
      dlsym(RTLD_NEXT, "statfs"));
   return FakeFree(path, buf, real(path, buf));
}

extern "C" int
statfs64(const char *path, struct statfs64 *buf)
{
   static auto real = reinterpret_cast<int (*)(const char *, struct statfs64 *)>(
      dlsym(RTLD_NEXT, "statfs64"));
   return FakeFree(path, reinterpret_cast<struct statfs *>(buf), real(path, buf));
}

namespace {

using disklibtest::DiskFolderTest;

const uint64 kGrain = 128;

class HierarchyCallsTest : public DiskFolderTest {
protected:
   void TearDown() override
   {
      fullFolders.clear();
      DiskFolderTest::TearDown();
   }

   /* Fills grain g (128 sectors) of the disk at path, opened with its parents, with byte. */
   void FillGrain(const std::string &path, uint64 g, uint8 byte)
   {
      DiskLibHandle h = Open(path, DISKLIB_FLAG_OPEN_PARENTS);
      std::vector<uint8> data(kGrain * 512, byte);
      EXPECT_EQ(DiskLib_Write(h, g * kGrain, kGrain, data.data(), NULL, NULL),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }

   DiskLibHandle Open(const std::string &path, DiskLibOpenFlags flags)
   {
      DiskLibHandle h = NULL;
      EXPECT_EQ(DiskLib_Open(path.c_str(), flags, NULL, &h), DISKLIBERR_SUCCESS) << path;
      return h;
   }

   /* The byte every sector of each grain reads as (-1: mixed), opened with flags. */
   std::vector<int> Grains(const std::string &path, uint64 count,
                           DiskLibOpenFlags flags = DISKLIB_FLAG_OPEN_PARENTS)
   {
      std::vector<int> out;
      DiskLibHandle h = Open(path, flags | DISKLIB_FLAG_READ_ONLY);
      std::vector<uint8> data(kGrain * 512);
      for (uint64 g = 0; h != NULL && g < count; g++) {
         EXPECT_EQ(DiskLib_Read(h, g * kGrain, kGrain, data.data(), NULL, NULL),
                   DISKLIBERR_SUCCESS);
         out.push_back(std::vector<uint8>(data.size(), data[0]) == data ? data[0] : -1);
      }
      if (h != NULL) {
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      return out;
   }

   /* A raw image of grains with the given bytes, for qemu-img compare. */
   std::string Raw(const std::string &name, const std::vector<int> &grains)
   {
      std::string path = Path(name);
      std::ofstream out(path, std::ios::binary);
      for (int b : grains) {
         std::string grain(kGrain * 512, (char)b);
         out.write(grain.data(), (std::streamsize)grain.size());
      }
      return path;
   }

   static std::set<uint32> SetBits(const BitVector *v)
   {
      std::set<uint32> bits;
      for (uint32 i = 0; v != NULL && i < v->numBits; i++) {
         if (BitVector_Test(v, i)) {
            bits.insert(i);
         }
      }
      return bits;
   }
};

/*
 * Units of another size than the grain: a unit inside a grain drops the whole grain, a unit
 * over several grains drops them all, and the kept grains read as before (qemu-img agrees
 * after the file was compacted).
 */
TEST_F(HierarchyCallsTest, InvalidateGrainsConvertsTheCallersUnitsToGrains)
{
   struct Case {
      const char *name;
      uint64 sectorsPerBit;
      std::vector<uint32> bits;
      std::vector<int> after;   /* grains 0..7 */
   };
   const std::vector<int> before = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
   const Case cases[] = {
      {"the grain size", 128, {2, 5}, {0x10, 0x11, 0, 0x13, 0x14, 0, 0x16, 0x17}},
      {"half a grain", 64, {5, 10}, {0x10, 0x11, 0, 0x13, 0x14, 0, 0x16, 0x17}},
      {"two grains", 256, {1}, {0x10, 0x11, 0, 0, 0x14, 0x15, 0x16, 0x17}},
      {"the whole disk", 2048, {0}, {0, 0, 0, 0, 0, 0, 0, 0}},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
                                    "inv" + std::to_string(n++) + ".vmdk", 8 * kGrain);
      for (uint64 g = 0; g < 8; g++) {
         FillGrain(path, g, (uint8)before[g]);
      }
      DiskLibHandle h = Open(path, 0);
      BitVector *bits = BitVector_Alloc((uint32)((8 * kGrain + c.sectorsPerBit - 1) /
                                                 c.sectorsPerBit));
      for (uint32 b : c.bits) {
         BitVector_Set(bits, b);
      }
      EXPECT_EQ(DiskLib_InvalidateGrains(h, 0, 1, NULL, NULL, c.sectorsPerBit, bits),
                DISKLIBERR_SUCCESS);
      BitVector_Free(bits);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      EXPECT_EQ(Grains(path, 8), c.after);
      if (ombrel_test::HaveQemuTools()) {
         const std::string raw = Raw("inv" + std::to_string(n) + ".raw", c.after);
         const std::string compare = "qemu-img compare -q -f raw '" + raw + "' -F vmdk '" +
                                     path + "'";
         EXPECT_EQ(system(compare.c_str()), 0) << compare;
         const std::string check = "qemu-img check -q -f vmdk '" + path + "'";
         EXPECT_EQ(system(check.c_str()), 0) << check;
      }
   }
}

TEST_F(HierarchyCallsTest, InvalidateGrainsRefusesBadUnitsAndRanges)
{
   const std::string path = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "r.vmdk", 8 * kGrain);
   FillGrain(path, 3, 0x33);
   DiskLibHandle h = Open(path, 0);
   BitVector *bits = BitVector_Alloc(8);
   BitVector_Set(bits, 3);
   EXPECT_EQ(DiskLib_InvalidateGrains(h, 0, 1, NULL, NULL, 0, bits), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_InvalidateGrains(h, 0, 1, NULL, NULL, 96, bits), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_InvalidateGrains(h, 1, 1, NULL, NULL, 128, bits), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_InvalidateGrains(h, 0, 2, NULL, NULL, 128, bits), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_InvalidateGrains(NULL, 0, 1, NULL, NULL, 128, bits), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   BitVector_Free(bits);
   EXPECT_EQ(Grains(path, 8), (std::vector<int>{0, 0, 0, 0x33, 0, 0, 0, 0}));
}

/*
 * The map's granularity: a link with grains its own grain size, a single flat link 128
 * sectors a bit (and nothing set: a flat extent keeps no map), a range ending in a flat
 * link the grain of the links above it.
 */
TEST_F(HierarchyCallsTest, AllocationMapGranularityFollowsTheRange)
{
   const std::string base = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "flat.vmdk", 2048);
   const std::string child = Path("child.vmdk");
   {
      DiskLibHandle h = Open(base, DISKLIB_FLAG_OPEN_PARENTS);
      DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, child, 1);
      p.u.sparse.grainSize = 64;
      ASSERT_EQ(DiskLib_CreateChild(h, &p), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }
   {
      DiskLibHandle h = Open(child, DISKLIB_FLAG_OPEN_PARENTS);
      std::vector<uint8> data(10 * 512, 0x77);
      EXPECT_EQ(DiskLib_Write(h, 130, 10, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Write(h, 900, 10, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }
   struct Case {
      const char *name;
      const std::string *path;
      uint32 first, numLinks;
      uint64 sectorsPerBit;
      uint32 numBits;
      std::set<uint32> set;
   };
   const Case cases[] = {
      {"a single flat link", &base, 0, 1, 128, 16, {}},
      {"the flat link below a child", &child, 1, 1, 128, 16, {}},
      {"the child alone", &child, 0, 1, 64, 32, {2, 14}},
      {"child and flat base", &child, 0, 0, 64, 32, {2, 14}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DiskLibHandle h = Open(*c.path, DISKLIB_FLAG_OPEN_PARENTS | DISKLIB_FLAG_READ_ONLY);
      uint64 sectorsPerBit = 0;
      BitVector *bits = NULL;
      ASSERT_EQ(DiskLib_GetAllocationMap(h, c.first, c.numLinks, &sectorsPerBit, &bits),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(sectorsPerBit, c.sectorsPerBit);
      ASSERT_NE(bits, nullptr);
      EXPECT_GE(bits->numBits, c.numBits);   /* whole words of bits */
      EXPECT_EQ(SetBits(bits), c.set);
      BitVector_Free(bits);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }

   DiskLibHandle h = Open(child, DISKLIB_FLAG_OPEN_PARENTS | DISKLIB_FLAG_READ_ONLY);
   uint64 sectorsPerBit = 7;
   BitVector *stale = BitVector_Alloc(1);
   BitVector *bits = stale;
   EXPECT_EQ(DiskLib_GetAllocationMap(h, 2, 1, &sectorsPerBit, &bits), DISKLIBERR_INVAL);
   EXPECT_EQ(bits, nullptr);
   BitVector_Free(stale);
   EXPECT_EQ(DiskLib_GetAllocationMap(h, 1, 2, &sectorsPerBit, &bits), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_GetAllocationMap(NULL, 0, 1, &sectorsPerBit, &bits), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

/* The primary grain-table entry of grain g (table 0) as the file holds it. */
uint32
StoredEntry(const std::string &path, uint32 g)
{
   std::vector<uint8> f = sparsetest::ReadFile(path);
   return SparseLE32(&f[sparsetest::TableEntryOffset(f, g, false)]);
}

/*
 * Tables held back under the idle policy reach the file at the background step, for every
 * open disk; before the library starts the step does nothing.
 */
TEST_F(HierarchyCallsTest, BackgroundWorkFlushesTheTablesOfEveryOpenDisk)
{
   DiskLibOptions *options = DiskLibGetOptions();
   options->gtPolicyBulk[0] = 4;   /* the idle policy for both tables */
   options->gtPolicyBulk[1] = 4;
   const std::string a = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "a.vmdk", 8 * kGrain);
   const std::string b = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "b.vmdk", 8 * kGrain);
   DiskLibHandle ha = Open(a, 0);
   DiskLibHandle hb = Open(b, 0);
   std::vector<uint8> data(kGrain * 512, 0x5C);
   /* With a completion the write does not wait, so nothing polls the tables out. */
   auto done = [](void *result, DiskLibError err) { *static_cast<DiskLibError *>(result) = err; };
   for (DiskLibHandle h : {ha, hb}) {
      ASSERT_EQ(DiskLib_IOControl(h, 1), DISKLIBERR_SUCCESS);
      DiskLibError written = DISKLIBERR_ASYNC;
      EXPECT_EQ(DiskLib_Write(h, 2 * kGrain, kGrain, data.data(), done, &written),
                DISKLIBERR_ASYNC);
      ASSERT_EQ(written, DISKLIBERR_SUCCESS);
   }
   EXPECT_EQ(StoredEntry(a, 2), 0u) << "the table was not held back";
   EXPECT_EQ(StoredEntry(b, 2), 0u);
   DiskLib_BackgroundWork();
   EXPECT_NE(StoredEntry(a, 2), 0u);
   EXPECT_NE(StoredEntry(b, 2), 0u);
   EXPECT_EQ(StoredEntry(a, 2), StoredEntry(b, 2));
   EXPECT_EQ(DiskLib_Close(ha), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(hb), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Grains(a, 3), (std::vector<int>{0, 0, 0x5C}));
}

TEST(HierarchyCallsStopped, BackgroundWorkBeforeTheLibraryStartsDoesNothing)
{
   DiskLib_BackgroundWork();
}

/*
 * A chain B <- C <- Y whose read-cache link is C (attached below Y), combined from Y down
 * into B. Every combine leaves B with the chain's data and a chain that opens; updating the
 * read cache also writes Y's data into C, or only where C held data already.
 */
TEST_F(HierarchyCallsTest, CombinesIntoTheBaseWithAndWithoutTheReadCache)
{
   enum Kind { PLAIN, CACHE, CACHE_HELD_ONLY };
   struct Case {
      const char *name;
      Kind kind;
      std::vector<int> cacheAlone;   /* C opened without its parent, grains 0..2 */
   };
   const Case cases[] = {
      {"plain combine", PLAIN, {0, 0xC1, 0}},
      {"read cache updated", CACHE, {0xA0, 0xA1, 0}},
      {"read cache updated where it held data", CACHE_HELD_ONLY, {0, 0xA1, 0}},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string s = std::to_string(n++);
      const std::string b = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "b" + s + ".vmdk",
                                 8 * kGrain);
      FillGrain(b, 0, 0xB0);
      FillGrain(b, 1, 0xB1);
      FillGrain(b, 2, 0xB2);
      const std::string cache = Path("c" + s + ".vmdk");
      CreateChildOf(b, cache);
      FillGrain(cache, 1, 0xC1);
      const std::string y = Path("y" + s + ".vmdk");
      CreateChildOf(cache, y);
      FillGrain(y, 0, 0xA0);
      FillGrain(y, 1, 0xA1);

      DiskLibHandle h = NULL;
      if (c.kind == PLAIN) {
         h = Open(y, DISKLIB_FLAG_OPEN_PARENTS);
         EXPECT_EQ(DiskLibCombineLinks(h, 0, 3, NULL, NULL), DISKLIBERR_SUCCESS);
      } else {
         DiskLibHandle lower = Open(cache, DISKLIB_FLAG_OPEN_PARENTS |
                                              DISKLIB_FLAG_READ_CACHE_LINK);
         h = Open(y, 0);
         ASSERT_EQ(DiskLib_Attach(lower, h), DISKLIBERR_SUCCESS);
         EXPECT_EQ(DiskLibCombineUpdatingReadCache(h, 0, 3, NULL, NULL,
                                                   c.kind == CACHE_HELD_ONLY),
                   DISKLIBERR_SUCCESS);
      }
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      EXPECT_EQ(Grains(b, 3), (std::vector<int>{0xA0, 0xA1, 0xB2}));
      EXPECT_EQ(Grains(cache, 3, 0), c.cacheAlone);
      EXPECT_EQ(Grains(y, 3), (std::vector<int>{0xA0, 0xA1, 0xB2})) << "the chain opens";
   }
}

/* A progress that answers FALSE stops the copy with CANCELLED; the disk stays as it was. */
TEST_F(HierarchyCallsTest, ACancelledMaintenanceCopyLeavesTheDisk)
{
   const std::string path = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.vmdk", 8 * kGrain);
   FillGrain(path, 1, 0x21);
   FillGrain(path, 6, 0x26);
   const std::vector<std::string> files = Files();
   DiskLibHandle h = Open(path, 0);
   int calls = 0;
   auto stop = [](void *data, uint64, uint64) -> Bool {
      ++*static_cast<int *>(data);
      return FALSE;
   };
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Defragment(h, stop, &calls)), DISKLIBERR_CANCELLED);
   EXPECT_GE(calls, 1);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), files) << "the copy was left behind";
   EXPECT_EQ(Grains(path, 8), (std::vector<int>{0, 0x21, 0, 0, 0, 0, 0x26, 0}));
}

/*
 * Without room beside the extent the copy is built in the fallback folder and brought back;
 * without room there either, or without a fallback folder, NOSPACE changes nothing.
 */
TEST_F(HierarchyCallsTest, AMaintenanceCopyShortOfSpaceUsesTheFallbackFolder)
{
   struct Case {
      const char *name;
      bool fallbackFull;
      const char *fallback;   /* the option tempDirectory */
      DiskLibError result;
   };
   const Case cases[] = {
      {"room in the fallback folder", false, ".", DISKLIBERR_SUCCESS},
      {"no room there either", true, ".", DISKLIBERR_NOSPACE},
      {"no fallback folder", false, "", DISKLIBERR_NOSPACE},
   };
   const std::string other = Path("elsewhere");
   ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
   char cwd[PATH_MAX];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   ASSERT_EQ(chdir(other.c_str()), 0);
   struct Back {
      const char *to;
      ~Back() { EXPECT_EQ(chdir(to), 0); }
   } back{cwd};

   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
                                    "f" + std::to_string(n++) + ".vmdk", 8 * kGrain);
      FillGrain(path, 2, 0x32);
      FillGrain(path, 7, 0x37);
      const std::vector<uint8> before = sparsetest::ReadFile(path);
      fullFolders = {dir};
      if (c.fallbackFull) {
         fullFolders.insert(other);
      }
      DiskLibGetOptions()->tempDirectory = c.fallback;
      DiskLibHandle h = Open(path, 0);
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Defragment(h, NULL, NULL)), c.result);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      fullFolders.clear();

      EXPECT_EQ(Grains(path, 8), (std::vector<int>{0, 0, 0x32, 0, 0, 0, 0, 0x37}));
      if (c.result != DISKLIBERR_SUCCESS) {
         EXPECT_TRUE(sparsetest::ReadFile(path) == before) << "a refused copy changed the disk";
      }
      for (const std::string &f : Files()) {
         EXPECT_EQ(f.find(".dfgshkgrw-tmp"), std::string::npos) << f;
      }
      EXPECT_EQ(system(("test -z \"$(ls -A '" + other + "')\"").c_str()), 0)
         << "the fallback folder kept a file";
      if (ombrel_test::HaveQemuTools()) {
         const std::string check = "qemu-img check -q -f vmdk '" + path + "'";
         EXPECT_EQ(system(check.c_str()), 0) << check;
      }
   }
}

}  // namespace

/*
 * The Parallels disk converter: the four target forms, what lands in the target's disk
 * database, which tracks are written, progress and its cancellation, and the clean-up of
 * every failure after the target exists.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../foreignVmImport/engineTestSupport.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "disklib/create.h"
#include "disklib/diskLibInt.h"
#include "hddImageGen.h"
#include "parallelsHdd/parallelsHdd.h"
#include "parallelsHdd/parallelsHddConvert.h"
#include "support/qemuTools.h"

using enginetest::ListDir;
using enginetest::ReadFile;
using enginetest::TempDir;
using enginetest::WriteFile;
using namespace hddtest;

namespace {

struct HandleCloser {
   void operator()(ParallelsHddHandle *handle) const { ParallelsHdd_Close(handle); }
};
typedef std::unique_ptr<ParallelsHddHandle, HandleCloser> HandlePtr;

struct Report {
   int32 phase;
   uint32 percent;
   bool operator==(const Report &) const = default;
};

/* Records the reports; answers FALSE at report number stopAt. */
struct Progress {
   static Bool Func(void *data, const ParallelsHddConvertProgress *report)
   {
      Progress *self = static_cast<Progress *>(data);
      self->reports.push_back({report->phase, report->percent});
      return (int)self->reports.size() - 1 != self->stopAt;
   }
   std::vector<Report> reports;
   int stopAt = -1;
};

class ConvertTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      /* 128-sector tracks: one track is one grain of a sparse target. Tracks 1, 3 and 6 to
       * 15 are empty, and the total adds a partial track 16 past the geometry. (The disk
       * library makes no target of less than one cylinder of its geometry.) */
      layout.cylinders = 8;
      layout.heads = 2;
      layout.sectorsPerTrack = 128;
      layout.totalSectors = 8 * 2 * 128 + 40;
      layout.bitmapEntries = 17;
      layout.allocated = {0, 2, 4, 5, 16};
      source = dir / "source.hdd";
      WriteFile(source, ExpandingImage(layout));
      target = dir / "out/disk.vmdk";
      mkdir((dir / "out").c_str(), 0777);
   }

   void TearDown() override { DiskLib_Exit(); }

   HandlePtr OpenSource(const std::string &path)
   {
      ParallelsHddHandle *h = NULL;
      EXPECT_EQ(ParallelsHdd_Open(path.c_str(), &h), PARALLELSHDD_SUCCESS);
      return HandlePtr(h);
   }

   ParallelsHddError Convert(const ParallelsHddConvertParams &params, Progress *progress,
                             const std::string &from)
   {
      HandlePtr h = OpenSource(from);
      return ParallelsHddConvert(h.get(), target.c_str(), &params,
                                 progress != NULL ? Progress::Func : NULL, progress);
   }

   /* The target's contents and a disk-database value, read back through the library. */
   std::string ReadTarget(uint64 sectors)
   {
      DiskLibHandle disk = NULL;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(target.c_str(), DISKLIB_FLAG_READ_ONLY, NULL,
                                                &disk)), 0u);
      std::string bytes(sectors * 512, 'x');
      if (disk != NULL) {
         EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(disk, 0, sectors, &bytes[0], NULL, NULL)), 0u);
         (void)DiskLib_Close(disk);
      }
      return bytes;
   }

   std::string DBGet(const char *key)
   {
      DiskLibHandle disk = NULL;
      std::string value = "<none>";
      if (DISKLIB_FAILED(DiskLib_Open(target.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &disk))) {
         return "<no disk>";
      }
      char *text = NULL;
      if (!DISKLIB_FAILED(DiskLib_DBGet(disk, key, &text)) && text != NULL) {
         value = text;
      }
      free(text);
      (void)DiskLib_Close(disk);
      return value;
   }

   int CreateType()
   {
      DiskLibHandle disk = NULL;
      DiskLibInfo *info = NULL;
      int type = -1;
      if (!DISKLIB_FAILED(DiskLib_Open(target.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &disk))) {
         if (!DISKLIB_FAILED(DiskLib_GetInfo(disk, &info))) {
            type = info->createType;
         }
         DiskLib_FreeInfo(info);
         (void)DiskLib_Close(disk);
      }
      return type;
   }

   TempDir dir;
   ExpandingLayout layout;
   std::string source, target;
};

TEST_F(ConvertTest, EveryTargetFormHoldsTheSourceData)
{
   /* Both flat targets are reserved whole at creation, split or not; the sparse ones hold
    * blocks only for the tracks that were written. */
   struct Case {
      int32 targetType;
      int createType;
      bool filled;
   };
   const Case cases[] = {
      {PARALLELSHDD_TARGET_SPARSE, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, false},
      {PARALLELSHDD_TARGET_FLAT, DISKLIB_CREATETYPE_MONOLITHIC_FLAT, true},
      {PARALLELSHDD_TARGET_SPARSE_SPLIT, DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, false},
      {PARALLELSHDD_TARGET_FLAT_SPLIT, DISKLIB_CREATETYPE_TWOGBMAX_FLAT, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.targetType);
      ParallelsHddConvertParams params = {c.targetType, 0, 3, FALSE};
      ASSERT_EQ(Convert(params, NULL, source), PARALLELSHDD_SUCCESS);
      EXPECT_EQ(CreateType(), c.createType);
      uint64 blocks = 0;
      for (const std::string &name : ListDir(dir / "out")) {
         struct stat st;
         ASSERT_EQ(stat((dir / ("out/" + name)).c_str(), &st), 0);
         blocks += (uint64)st.st_blocks * 512;
      }
      EXPECT_EQ(blocks >= (uint64)layout.Total() * 512, c.filled) << blocks;
      EXPECT_EQ(DBGet("adapterType"), "ide");
      EXPECT_EQ(DBGet("virtualHWVersion"), "6");
      EXPECT_TRUE(ReadTarget(layout.Total()) == ExpandingContents(layout));
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Unlink(target.c_str(), NULL)), 0u);
      EXPECT_TRUE(ListDir(dir / "out").empty());
   }
}

uint64 freeBytes = 0;

uint64
FakeFreeSpace(const char *)
{
   return freeBytes;
}

/*
 * A split flat target in several extents: each is reserved whole, and the create's free-space
 * check asks room for all of them, not for their last sectors only.
 */
TEST_F(ConvertTest, SplitFlatTargetReservesEveryExtent)
{
   const uint64 total = layout.Total();
   DiskLibGetOptions()->flatSplitSize = 1024;
   DiskLibFreeSpaceFunc previous = DiskLibSetFreeSpaceFunc(FakeFreeSpace);
   struct Restore {
      DiskLibFreeSpaceFunc fn;
      ~Restore() { (void)DiskLibSetFreeSpaceFunc(fn); }
   } restore = {previous};
   ParallelsHddConvertParams params = {PARALLELSHDD_TARGET_FLAT_SPLIT, 0, 3, FALSE};

   /* The extents' last sectors and the reserve fit, the extents do not. */
   freeBytes = (8192 + 64 + total / 2) * 512;
   EXPECT_EQ(Convert(params, NULL, source), PARALLELSHDD_TARGET_NOT_CREATED);
   EXPECT_TRUE(ListDir(dir / "out").empty());

   freeBytes = (8192 + 64 + total) * 512;
   ASSERT_EQ(Convert(params, NULL, source), PARALLELSHDD_SUCCESS);
   int extents = 0;
   for (const std::string &name : ListDir(dir / "out")) {
      if (name == "disk.vmdk") {
         continue;
      }
      struct stat st;
      ASSERT_EQ(stat((dir / ("out/" + name)).c_str(), &st), 0);
      EXPECT_GE((uint64)st.st_blocks * 512, (uint64)st.st_size) << name;
      extents++;
   }
   EXPECT_EQ(extents, (int)((total + 1023) / 1024));
   EXPECT_TRUE(ReadTarget(total) == ExpandingContents(layout));
}

TEST_F(ConvertTest, SparseTargetHoldsOnlyTheAllocatedTracks)
{
   ParallelsHddConvertParams params = {PARALLELSHDD_TARGET_SPARSE, 0, 0, FALSE};
   ASSERT_EQ(Convert(params, NULL, source), PARALLELSHDD_SUCCESS);
   if (!HaveQemuImg()) {
      if (ombrel_test::UnderCi()) {
         FAIL() << "qemu-img is required under CI";
      }
      GTEST_SKIP() << "qemu-img is not installed";
   }
   ASSERT_EQ(RunCommand("qemu-img map --output=json '" + target + "' > '" + dir / "map.json" +
                        "'"), 0);
   /* Grains (= tracks) 0, 2, 4, 5 and the partial track 16, as data runs. */
   std::string map = ReadFile(dir / "map.json");
   auto data = [&map](uint64 start, uint64 length) {
      return map.find("\"start\": " + std::to_string(start * 65536) + ", \"length\": " +
                      std::to_string(length * 65536) + ", \"depth\": 0, \"present\": true, "
                      "\"zero\": false, \"data\": true") != std::string::npos;
   };
   EXPECT_TRUE(data(0, 1)) << map;
   EXPECT_TRUE(data(2, 1)) << map;
   EXPECT_TRUE(data(4, 2)) << map;
   EXPECT_NE(map.find("\"start\": 1048576, \"length\": 20480, \"depth\": 0, \"present\": true, "
                      "\"zero\": false, \"data\": true"), std::string::npos) << map;
   EXPECT_EQ(map.find("\"start\": 65536, \"length\": 65536, \"depth\": 0, \"present\": true, "
                      "\"zero\": false, \"data\": true"), std::string::npos) << map;
   EXPECT_EQ(RunCommand("qemu-img check -q '" + target + "'"), 0);
}

TEST_F(ConvertTest, RealLayoutsConvertToTheirContents)
{
   /* The layouts real products write, single files and folders: each converted disk equals
    * its generated contents, read back through the library and compared by qemu-img. The
    * first folder goes into every target form, the others into a sparse one. */
   bool qemu = HaveQemuImg();
   auto check = [&](const std::string &from, const std::string &contents, int32 targetType) {
      ParallelsHddConvertParams params = {targetType, 0, 3, FALSE};
      ASSERT_EQ(Convert(params, NULL, from), PARALLELSHDD_SUCCESS);
      EXPECT_TRUE(ReadTarget(contents.size() / 512) == contents);
      if (qemu) {
         WriteFile(dir / "contents.raw", contents);
         EXPECT_EQ(RunCommand("qemu-img compare -q -f raw '" + dir / "contents.raw" +
                              "' -F vmdk '" + target + "'"), 0);
         if (targetType == PARALLELSHDD_TARGET_SPARSE) {
            EXPECT_EQ(RunCommand("qemu-img check -q '" + target + "'"), 0);
         }
      }
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Unlink(target.c_str(), NULL)), 0u);
   };
   for (const NamedExpanding &real : RealFileLayouts()) {
      SCOPED_TRACE(real.name);
      if (real.layout.totalSectors < 16 * 63) {
         continue;   /* the disk library makes no target under one cylinder */
      }
      std::string path = dir / "real.hdd";
      WriteFile(path, ExpandingImage(real.layout));
      check(path, ExpandingContents(real.layout), PARALLELSHDD_TARGET_SPARSE);
      if (qemu) {
         ParallelsHddConvertParams params = {PARALLELSHDD_TARGET_SPARSE, 0, 3, FALSE};
         ASSERT_EQ(Convert(params, NULL, path), PARALLELSHDD_SUCCESS);
         EXPECT_EQ(RunCommand("qemu-img compare -q -f parallels '" + path + "' -F vmdk '" +
                              target + "'"), 0);
         ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Unlink(target.c_str(), NULL)), 0u);
      }
   }
   int n = 0;
   for (const NamedFolder &real : RealFolderLayouts()) {
      SCOPED_TRACE(real.name);
      std::string folder = dir / ("real" + std::to_string(n) + ".hdd");
      ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
      std::string contents = WriteFolderDisk(folder, real.disk);
      for (int32 type = 0; type <= (n == 0 ? 3 : 0); type++) {
         SCOPED_TRACE(type);
         check(folder, contents, type);
      }
      n++;
   }
   if (!qemu && ombrel_test::UnderCi()) {
      FAIL() << "qemu-img is required under CI";
   }
}

TEST_F(ConvertTest, PartlyAllocatedTracksAreWrittenWhole)
{
   /* 63-sector tracks over 128-sector clusters of which only cluster 1 holds data: the
    * tracks that reach into it are written whole (zeros for the rest), those that do not
    * are not written, and the progress counts the 128 allocated sectors. */
   FolderDisk disk;
   disk.diskSectors = 16 * 63 * 2;
   disk.sectors = 63;
   disk.layers = {{baseGuid, false, 128, 3, [](size_t, uint32 c) { return c == 1; }}};
   std::string folder = dir / "partial.hdd";
   ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
   std::string contents = WriteFolderDisk(folder, disk);
   Progress progress;
   ParallelsHddConvertParams params = {PARALLELSHDD_TARGET_SPARSE, 0, 0, FALSE};
   ASSERT_EQ(Convert(params, &progress, folder), PARALLELSHDD_SUCCESS);
   EXPECT_TRUE(ReadTarget(disk.diskSectors) == contents);
   uint64 sizeOnDisk = 0;
   for (const std::string &name : ListDir(folder)) {
      if (name != "DiskDescriptor.xml") {
         sizeOnDisk += ReadFile(folder + "/" + name).size() / 512;
      }
   }
   std::vector<uint32> copy;
   for (const Report &r : progress.reports) {
      if (r.phase == PARALLELSHDD_PHASE_COPY) {
         copy.push_back(r.percent);
      }
   }
   /* Track 2 (sectors 126-188) holds 61 allocated sectors, track 3 all 63, track 4
    * (252-314) 4. */
   std::vector<uint32> expected = {0};
   uint64 copied = 0;
   for (uint32 allocated : {189u - 128u, 63u, 256u - 252u}) {
      copied += allocated;
      uint32 percent = (uint32)(copied * 100 / sizeOnDisk);
      if (percent != expected.back()) {
         expected.push_back(percent);
      }
   }
   expected.push_back(100);
   EXPECT_EQ(copy, expected);
}

TEST_F(ConvertTest, TargetParameters)
{
   struct Case {
      int32 hwVersion;
      Bool setGeometry;
      const char *version;
   };
   const Case cases[] = {
      {1, FALSE, "3"},
      {2, TRUE, "4"},
      {3, FALSE, "6"},
      {9, TRUE, "6"},   /* out of range: the newest version */
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.hwVersion);
      ParallelsHddConvertParams params = {PARALLELSHDD_TARGET_SPARSE, 2, c.hwVersion,
                                          c.setGeometry};
      ASSERT_EQ(Convert(params, NULL, source), PARALLELSHDD_SUCCESS);
      EXPECT_EQ(DBGet("virtualHWVersion"), c.version);
      EXPECT_EQ(DBGet("adapterType"), "lsilogic");
      if (c.setGeometry) {
         EXPECT_EQ(DBGet("geometry.cylinders"), "8");
         EXPECT_EQ(DBGet("geometry.heads"), "2");
         EXPECT_EQ(DBGet("geometry.sectors"), "128");
      }
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Unlink(target.c_str(), NULL)), 0u);
   }
}

TEST_F(ConvertTest, PlainSourceCopiesItsPartialLastCylinder)
{
   const uint64 bytes = 2 * 516096 + 100 * 512;
   std::string plain = dir / "plain.hdd";
   WriteFile(plain, PlainImage(bytes, 5));
   ParallelsHddConvertParams params = {PARALLELSHDD_TARGET_FLAT, 0, 0, FALSE};
   ASSERT_EQ(Convert(params, NULL, plain), PARALLELSHDD_SUCCESS);
   EXPECT_TRUE(ReadTarget(bytes / 512) == PlainImage(bytes, 5));
}

TEST_F(ConvertTest, CopyProgressRisesWithTheWrittenTracks)
{
   /* 128 tracks of 8 sectors, 13 of them with data: the percent moves only when one of them
    * is written, by its sectors against the source's size on disk. */
   ExpandingLayout small;
   small.cylinders = 64;
   small.heads = 2;
   small.sectorsPerTrack = 8;
   for (uint32 t = 5; t < 128; t += 10) {
      small.allocated.insert(t);
   }
   std::string path = dir / "small.hdd";
   WriteFile(path, ExpandingImage(small));
   Progress progress;
   ParallelsHddConvertParams params = {PARALLELSHDD_TARGET_SPARSE, 0, 0, FALSE};
   ASSERT_EQ(Convert(params, &progress, path), PARALLELSHDD_SUCCESS);

   std::vector<uint32> copy;
   for (const Report &r : progress.reports) {
      if (r.phase == PARALLELSHDD_PHASE_CREATE) {
         EXPECT_TRUE(copy.empty());
         EXPECT_LE(r.percent, 100u);
      } else {
         EXPECT_EQ(r.phase, PARALLELSHDD_PHASE_COPY);
         copy.push_back(r.percent);
      }
   }
   uint64 sizeOnDisk = ExpandingImage(small).size() / 512;
   std::vector<uint32> expected = {0};
   for (uint64 written = 1; written <= small.allocated.size(); written++) {
      expected.push_back((uint32)(written * 8 * 100 / sizeOnDisk));
   }
   expected.push_back(100);
   EXPECT_EQ(copy, expected);
}

TEST_F(ConvertTest, CancelAtAnyReportRemovesTheTarget)
{
   Progress all;
   ParallelsHddConvertParams params = {PARALLELSHDD_TARGET_FLAT, 0, 3, FALSE};
   ASSERT_EQ(Convert(params, &all, source), PARALLELSHDD_SUCCESS);
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Unlink(target.c_str(), NULL)), 0u);
   /* The zero-filling create reports too, so the first stops are inside DiskLib_Create. */
   ASSERT_GE(all.reports.size(), 3u);
   EXPECT_EQ(all.reports.front().phase, PARALLELSHDD_PHASE_CREATE);

   for (size_t i = 0; i < all.reports.size(); i++) {
      SCOPED_TRACE(i);
      Progress stop;
      stop.stopAt = (int)i;
      EXPECT_EQ(Convert(params, &stop, source), PARALLELSHDD_CANCELLED);
      EXPECT_EQ(stop.reports.size(), i + 1);
      EXPECT_TRUE(ListDir(dir / "out").empty());
   }
}

TEST_F(ConvertTest, FailuresLeaveNoTarget)
{
   ParallelsHddConvertParams good = {PARALLELSHDD_TARGET_SPARSE, 0, 3, FALSE};
   HandlePtr h = OpenSource(source);
   struct Case {
      const char *name;
      ParallelsHddHandle *handle;
      const char *path;
      ParallelsHddConvertParams params;
      bool noParams;
      ParallelsHddError err;
   };
   const Case cases[] = {
      {"no handle", NULL, target.c_str(), good, false, PARALLELSHDD_BAD_REQUEST},
      {"no path", h.get(), NULL, good, false, PARALLELSHDD_BAD_REQUEST},
      {"no request", h.get(), target.c_str(), good, true, PARALLELSHDD_BAD_REQUEST},
      {"target type 4", h.get(), target.c_str(), {4, 0, 3, FALSE}, false,
       PARALLELSHDD_BAD_REQUEST},
      {"adapter type 3", h.get(), target.c_str(), {0, 3, 3, FALSE}, false,
       PARALLELSHDD_BAD_REQUEST},
      {"folder missing", h.get(), "/nonexistent/dir/disk.vmdk", good, false,
       PARALLELSHDD_TARGET_NOT_CREATED},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(ParallelsHddConvert(c.handle, c.path, c.noParams ? NULL : &c.params, NULL, NULL),
                c.err);
      EXPECT_TRUE(ListDir(dir / "out").empty());
   }

   /* A capacity of 2^32 sectors does not fit the create request: refused, not cut. */
   uint64 capacity = h->capacity;
   h->capacity = 0x100000000ull * 512;
   EXPECT_EQ(ParallelsHddConvert(h.get(), target.c_str(), &good, NULL, NULL),
             PARALLELSHDD_TARGET_NOT_CREATED);
   h->capacity = capacity;

   /* A target that exists already is not replaced. */
   WriteFile(target, "mine");
   EXPECT_EQ(ParallelsHddConvert(h.get(), target.c_str(), &good, NULL, NULL),
             PARALLELSHDD_TARGET_NOT_CREATED);
   EXPECT_EQ(ReadFile(target), "mine");
   unlink(target.c_str());

   /* A source that breaks in the middle of the copy: its error, and the target is gone. */
   layout.entryOverrides = {{4, 100000}};
   WriteFile(dir / "broken.hdd", ExpandingImage(layout));
   EXPECT_EQ(Convert(good, NULL, dir / "broken.hdd"), PARALLELSHDD_SOURCE_CORRUPT);
   EXPECT_TRUE(ListDir(dir / "out").empty());
}

}  // namespace

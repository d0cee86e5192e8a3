/*
 * The Parallels source disk and the conversion driver: result mapping, the two-phase
 * progress adapter, progress weighted by size on disk, and conversions with every option.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../parallelsHdd/hddImageGen.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "engineTestSupport.h"
#include "foreignVmImport/foreignConfigFile.h"
#include "foreignVmImport/parallelsDisk.h"
#include "foreignVmImport/parallelsPvs.h"
#include "log.h"

using namespace enginetest;
using namespace hddtest;

namespace {

// The log handler receives no context pointer, so the captured lines have to live in a global.
// SetUp empties it for each test, and tests mostly look at the last entry.
std::vector<std::string> warnings;

// Formats the message at once, because a va_list is valid only during the call. Text beyond 4,095
// characters is cut.
void
RecordWarning(const char *fmt, va_list args)
{
   char text[4096];
   vsnprintf(text, sizeof text, fmt, args);
   warnings.push_back(text);
}

// Swallows ordinary log lines, so that only warnings are recorded.
void
Quiet(const char *, va_list)
{
}

class ParallelsDiskTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      warnings.clear();
      Log_RegisterHandlers(Quiet, RecordWarning);
   }
   // Takes the handlers out again, so that tests without this fixture do not go on filling the
   // global list, and then shuts the disk library down to balance DiskLib_Init.
   void TearDown() override
   {
      Log_RegisterHandlers(NULL, NULL);
      DiskLib_Exit();
   }

   /* An expanding disk with mb MB of 4 KB tracks, all allocated; at least 2048 sectors. */
   std::string MakeDisk(const std::string &name, double mb)
   {
      ExpandingLayout layout;
      // A track of 8 sectors is 4 KB, hence 256 tracks per megabyte. 2.5 MB gives 640 tracks and
      // 40 cylinders of 16 tracks each.
      uint32 tracks = (uint32)(mb * 256);
      layout.heads = 16;
      layout.sectorsPerTrack = 8;
      // The cylinder count is rounded up and held to at least 16. A 0.5 MB disk has 128 tracks,
      // which would fill 8 cylinders, but it gets 16, so its capacity is 2,048 sectors while only
      // half of its tracks are allocated.
      layout.cylinders = std::max<uint32>(16, (tracks + 15) / 16);
      for (uint32 t = 0; t < tracks; t++) {
         layout.allocated.insert(t);
      }
      std::string path = dir / name;
      WriteFile(path, ExpandingImage(layout));
      return path;
   }

   /* A plain disk of bytes bytes. */
   std::string Plain(size_t bytes)
   {
      // The name is the same for each call, so a new plain disk replaces the previous one in this
      // folder.
      const std::string path = dir / "plain.hdd";
      WriteFile(path, PlainImage(bytes, 1));
      return path;
   }

   TempDir dir;
};

TEST(ParallelsDiskStatus, ConverterResultsMapToImportStatus)
{
   // The last two rows cast bare numbers to the result type: a code without a mapping of its own
   // must fall back to 2.
   const struct {
      ParallelsHddError result;
      ImportStatus status;
   } cases[] = {
      {PARALLELSHDD_SUCCESS, 0},
      {PARALLELSHDD_CANCELLED, 3},
      {PARALLELSHDD_BAD_REQUEST, 2},
      {PARALLELSHDD_SOURCE_OPEN_FAILED, 9},
      {PARALLELSHDD_SOURCE_READ_ERROR, 9},
      {PARALLELSHDD_SOURCE_CORRUPT, 8},
      {PARALLELSHDD_NO_MEMORY, 2},
      {PARALLELSHDD_TARGET_NOT_CREATED, 6},
      {PARALLELSHDD_TARGET_NOT_REOPENED, 2},
      {PARALLELSHDD_TARGET_NOT_WRITTEN, 6},
      {PARALLELSHDD_UNKNOWN_DISK_KIND, 8},
      {PARALLELSHDD_DESCRIPTOR_FAILED, 2},
      {(ParallelsHddError)2, 2},
      {(ParallelsHddError)42, 2},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(ParallelsDisk_StatusFromResult(c.result), c.status) << c.result;
   }
}

// Global because RecordPercent's data pointer is already used to choose the answer. Tests must
// clear it before a run whose percentages they check.
std::vector<int> adapterSeen;

// The data pointer serves as a switch: NULL lets the conversion go on, any other pointer refuses.
// The percentage is stored first, so a refused report is recorded as well.
Bool
RecordPercent(int percent, void *data)
{
   adapterSeen.push_back(percent);
   return data == NULL;
}

TEST(ParallelsDiskProgress, AdapterHalvesOnlyForTwoPhases)
{
   // With two phases each covers half: 51 in phase 1 gives 51 / 2 = 25, and 33 in phase 2 gives 50
   // + 16 = 66. With one phase the phase number is ignored, so 40 stays 40 even when the report
   // says phase 2.
   const struct {
      Bool twoPhase;
      int32 phase;
      uint32 percent;
      int expected;
   } cases[] = {
      {TRUE, 1, 0, 0},   {TRUE, 1, 51, 25},  {TRUE, 1, 100, 50},
      {TRUE, 2, 0, 50},  {TRUE, 2, 33, 66},  {TRUE, 2, 100, 100},
      {FALSE, 1, 40, 40}, {FALSE, 2, 40, 40}, {FALSE, 2, 100, 100},
   };
   for (const auto &c : cases) {
      adapterSeen.clear();
      ParallelsDiskProgressAdapter adapter = {RecordPercent, NULL, c.twoPhase};
      ParallelsHddConvertProgress report = {c.phase, c.percent};
      EXPECT_TRUE(ParallelsDisk_ProgressAdapter(&adapter, &report));
      EXPECT_EQ(adapterSeen, std::vector<int>{c.expected});
   }
   // Only the address matters, not the value: a non-NULL pointer makes RecordPercent refuse, and
   // the adapter must hand that answer back.
   int stop = 1;
   ParallelsDiskProgressAdapter refusing = {RecordPercent, &stop, FALSE};
   ParallelsHddConvertProgress report = {2, 10};
   EXPECT_FALSE(ParallelsDisk_ProgressAdapter(&refusing, &report));
}

TEST(ConversionProgress, WeighsDisksBySizeOnDiskAndDropsRepeats)
{
   Recorder recorder;
   DiskConversionProgress progress = {};
   progress.diskPath = "a.hdd";
   progress.totalMB = 400;
   // Starting below zero keeps the very first report, with w = 0, from being dropped as a repeat.
   progress.lastPercent = -1;
   progress.callback = Recorder::Callback;
   progress.cbData = &recorder;
   progress.diskCount = 2;

   // This disk holds 300 of 400 MB, so its 100 percent is w = 75 of the whole, reported as 5 + 75
   // * 9 / 10 = 72. Several disk percentages share one w, which is why 101 calls leave only 76
   // reports.
   progress.diskMB = 300;
   for (int p = 0; p <= 100; p++) {
      EXPECT_TRUE(ConversionProgressCallback(p, &progress));
   }
   ASSERT_FALSE(recorder.reports.empty());
   EXPECT_EQ(recorder.reports.front().percent, 5u);
   EXPECT_EQ(recorder.reports.back().percent, 72u);   /* w = 75 */
   size_t firstDisk = recorder.reports.size();
   EXPECT_EQ(firstDisk, 76u);                         /* w = 0 ... 75, each once */

   // Between two disks the caller has to add the finished disk's share and set the size of the
   // next one; otherwise the second disk would start again at w = 0.
   progress.donePercent += 75;
   progress.diskMB = 100;
   EXPECT_TRUE(ConversionProgressCallback(0, &progress));   /* w = 75 again: dropped */
   EXPECT_EQ(recorder.reports.size(), firstDisk);
   for (int p = 0; p <= 100; p++) {
      EXPECT_TRUE(ConversionProgressCallback(p, &progress));
   }
   EXPECT_EQ(recorder.reports.back().percent, 95u);
   // The second disk adds w = 76 to 100, one report each, and the last of them gives 5 + 90 = 95.
   EXPECT_EQ(recorder.reports.size(), firstDisk + 25);

   // Half of the second disk lies between w = 75 and the last reported 100, so it is no repeat:
   // the callback is asked and its refusal comes back.
   recorder.noStep = 5;
   EXPECT_FALSE(ConversionProgressCallback(50, &progress));

   /* No footprint at all (every disk under 1 MB): equal shares, no division by zero. */
   Recorder equal;
   // With a total of zero the share comes from the disk count: 100 percent of one of two disks is
   // w = 50, shown as 5 + 45 = 50. With 50 already done the second disk reaches w = 100, shown as
   // 95.
   DiskConversionProgress none = {};
   none.lastPercent = -1;
   none.callback = Recorder::Callback;
   none.cbData = &equal;
   none.diskCount = 2;
   EXPECT_TRUE(ConversionProgressCallback(100, &none));
   none.donePercent = 50;
   EXPECT_TRUE(ConversionProgressCallback(100, &none));
   ASSERT_EQ(equal.reports.size(), 2u);
   EXPECT_EQ(equal.reports[0].percent, 5u + 50 * 9 / 10);
   EXPECT_EQ(equal.reports[1].percent, 95u);
}

/* A long stretch without visible progress still reaches the callback, so it can cancel. */
TEST(ConversionProgress, SamePercentIsReportedAgainAfterAPause)
{
   Recorder recorder;
   DiskConversionProgress progress = {};
   progress.diskPath = "a.hdd";
   progress.totalMB = 100;
   progress.diskMB = 100;
   progress.lastPercent = -1;
   progress.callback = Recorder::Callback;
   progress.cbData = &recorder;
   progress.diskCount = 1;

   EXPECT_TRUE(ConversionProgressCallback(10, &progress));
   // Repeated straight away, the same percentage is dropped but still answered with TRUE.
   EXPECT_TRUE(ConversionProgressCallback(10, &progress));
   EXPECT_EQ(recorder.reports.size(), 1u);
   // The sleep has to be longer than the time for which repeats are held back; shortening it could
   // make the last call count as a dropped repeat.
   std::this_thread::sleep_for(std::chrono::milliseconds(120));
   // Refusing only from here on shows that the callback was really asked again: a dropped repeat
   // would have returned TRUE.
   recorder.noStep = 5;
   EXPECT_FALSE(ConversionProgressCallback(10, &progress));
   ASSERT_EQ(recorder.reports.size(), 2u);
   EXPECT_EQ(recorder.reports[1].percent, recorder.reports[0].percent);
}

TEST_F(ParallelsDiskTest, DriverConvertsEveryDiskWithWeightedProgress)
{
   /* 2.5 MB and 1.5 MB on disk count as 2 and 1. */
   FakeReader reader;
   reader.disks = {{0, 0, true, false, MakeDisk("big.hdd", 2.5), {}},
                   {0, 1, true, false, MakeDisk("small.hdd", 1.5), {}}};
   mkdir((dir / "dest").c_str(), 0777);
   Recorder recorder;
   std::vector<std::string> paths;
   // Only step 5 carries a disk path in auxData, so the pointer is read for that step alone.
   recorder.answer = [&paths](const ImportProgress &p) {
      if (p.currentStep == 5) {
         paths.push_back(*static_cast<const char *const *>(p.auxData));
      }
      return TRUE;
   };
   ImportOptions options = {FALSE, FALSE, FALSE};
   ForeignVmImport_ConvertDisks(reader, options, dir / "dest", Recorder::Callback, &recorder);

   EXPECT_EQ(ListDir(dir / "dest"), (std::vector<std::string>{"big.vmdk", "small.vmdk"}));
   ASSERT_GE(recorder.reports.size(), 3u);
   EXPECT_EQ(recorder.reports[0].step, 4);
   EXPECT_EQ(recorder.reports[0].percent, 5u);
   uint32 last = 0;
   size_t boundary = 0;
   // Report 0 is the step 4 start, which has no path, so report i belongs to paths[i - 1].
   for (size_t i = 1; i < recorder.reports.size(); i++) {
      EXPECT_EQ(recorder.reports[i].step, 5);
      EXPECT_GE(recorder.reports[i].percent, last);
      last = recorder.reports[i].percent;
      if (paths[i - 1] == reader.disks[0].path) {
         // Ends up as the index of the first disk's last report, which must stand exactly at the
         // end of that disk's share.
         boundary = i;
         EXPECT_LE(last, 5u + 67 * 9 / 10);
      } else {
         EXPECT_EQ(paths[i - 1], reader.disks[1].path);
      }
   }
   // The first disk counts 2 of 3 MB, which rounds to 67 of 100, so it ends at 5 + 67 * 9 / 10 =
   // 65. The second disk takes the rest up to 95.
   EXPECT_EQ(recorder.reports[boundary].percent, 5u + 67 * 9 / 10);
   EXPECT_EQ(recorder.reports[1].percent, 5u);
   EXPECT_EQ(last, 95u);
}

TEST_F(ParallelsDiskTest, OptionsChooseTheTargetForm)
{
   std::string source = MakeDisk("disk.hdd", 0.5);
   // The two options are independent: preallocation chooses flat over sparse, and splitting
   // chooses pieces of at most 2 GB over a single extent.
   const struct {
      Bool preallocate, split;
      int createType;
   } cases[] = {
      {FALSE, FALSE, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE},
      {TRUE, FALSE, DISKLIB_CREATETYPE_MONOLITHIC_FLAT},
      {FALSE, TRUE, DISKLIB_CREATETYPE_TWOGBMAX_SPARSE},
      {TRUE, TRUE, DISKLIB_CREATETYPE_TWOGBMAX_FLAT},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.createType);
      std::string target = dir / "out.vmdk";
      ImportOptions options = {c.preallocate, c.split, FALSE};
      ParallelsDisk disk(source);
      // The list is shared by all cases; percentages left from the case before would break the
      // check for ascending order.
      adapterSeen.clear();
      disk.ConvertToVmdk(target.c_str(), options, RecordPercent, NULL);
      EXPECT_EQ(adapterSeen.back(), 100);
      /* A preallocated target's creation, split or not, is the first half: never backwards. */
      EXPECT_TRUE(std::is_sorted(adapterSeen.begin(), adapterSeen.end()))
         << ::testing::PrintToString(adapterSeen);

      DiskLibHandle handle = NULL;
      ASSERT_FALSE(DISKLIB_FAILED(DiskLib_Open(target.c_str(), DISKLIB_FLAG_READ_ONLY, NULL,
                                               &handle)));
      DiskLibInfo *info = NULL;
      ASSERT_FALSE(DISKLIB_FAILED(DiskLib_GetInfo(handle, &info)));
      EXPECT_EQ(info->createType, c.createType);
      // Capacity is counted in sectors here: 16 cylinders of 16 heads and 8 sectors are 2,048.
      // GetDiskSizes gives bytes instead.
      EXPECT_EQ(info->capacity, 16u * 16 * 8);
      DiskLib_FreeInfo(info);
      // These two database entries must be the same for each of the four target forms. The value
      // comes back as a heap string that the caller frees.
      for (const auto &kv : {std::pair<const char *, const char *>{"virtualHWVersion", "6"},
                             {"adapterType", "ide"}}) {
         char *value = NULL;
         ASSERT_FALSE(DISKLIB_FAILED(DiskLib_DBGet(handle, kv.first, &value)));
         EXPECT_STREQ(value, kv.second);
         free(value);
      }
      (void)DiskLib_Close(handle);
      // The next case creates its target under the same name, so this one has to be closed and
      // removed first.
      ASSERT_FALSE(DISKLIB_FAILED(DiskLib_Unlink(target.c_str(), NULL)));
   }
}

TEST_F(ParallelsDiskTest, FailuresThrowTheirStatus)
{
   std::string good = MakeDisk("disk.hdd", 0.5);
   ImportOptions options = {FALSE, TRUE, FALSE};
   // Gives 0 when nothing is thrown, where the shared StatusOf gives -1.
   auto statusOf = [](const std::function<void()> &run) {
      try {
         run();
      } catch (const ImportException &e) {
         return e.status;
      }
      return (ImportStatus)0;
   };

   // Constructing the object does not touch the missing file in a way that fails; the error
   // appears when the sizes are read or the conversion starts, each with its own warning.
   ParallelsDisk missing(dir / "missing.hdd");
   EXPECT_EQ(statusOf([&] { missing.GetDiskSizes(NULL, NULL); }), 9);
   EXPECT_EQ(warnings.back(), "Unable to get size for " + (dir / "missing.hdd") + "\n");
   EXPECT_EQ(statusOf([&] {
                missing.ConvertToVmdk((dir / "m.vmdk").c_str(), options, RecordPercent, NULL);
             }), 9);
   EXPECT_EQ(warnings.back(), "Unable to open " + (dir / "missing.hdd") + " for conversion\n");

   /* Cancelled at its first report: 3, and the target is gone. */
   int stop = 1;
   ParallelsDisk disk(good);
   EXPECT_EQ(statusOf([&] {
                disk.ConvertToVmdk((dir / "c.vmdk").c_str(), options, RecordPercent, &stop);
             }), 3);
   EXPECT_EQ(warnings.back(), "ParallelsDisk::ConvertToVmdk: conversion process returned 1\n");
   // Only the source is left in the folder, so the cancelled conversion removed what it had begun
   // to write.
   EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"disk.hdd"});

   /* A target that cannot be created: 6. */
   EXPECT_EQ(statusOf([&] {
                disk.ConvertToVmdk("/nonexistent/x.vmdk", options, RecordPercent, NULL);
             }), 6);

   uint64 capacity = 0, size = 0;
   // The same object still answers after a cancelled and a failed conversion. Capacity follows the
   // geometry and is 1,048,576 bytes, while the size on disk is the length of the image file.
   disk.GetDiskSizes(&capacity, &size);
   EXPECT_EQ(capacity, 16u * 16 * 8 * 512);
   EXPECT_EQ(size, ReadFile(good).size());
}

}  // namespace

/*
 * A disk smaller than one cylinder (1,008 sectors) has no target: the disk library would
 * refuse to create it. Whatever its kind, it is refused as damaged when its size is first
 * asked for, and at the conversion too, before a target is made, with a detail that gives
 * its size and the smallest.
 */
TEST_F(ParallelsDiskTest, DisksSmallerThanOneCylinderAreRefusedAsDamaged)
{
   ExpandingLayout header = TinyExpandingLayout(256, {0, 1});
   DescriptorLayout descriptor;
   // The geometry below multiplies to 1 * 16 * 32 = 512 sectors, but the expected capacity is
   // 1,000 sectors: the disk size given here counts, not the geometry.
   descriptor.diskSize = "1000";
   descriptor.cylinders = "1";
   descriptor.heads = "16";
   descriptor.sectors = "32";
   descriptor.shots = {{baseGuid, noParentGuid}};
   descriptor.storages = {{"0", "1000", "2048", {{baseGuid, "plain.hds"}}}};
   // Each disk is described by a function and built only when its turn comes. The plain ones share
   // a file name, so building them all in advance would leave only the last.
   const struct {
      const char *what;
      std::function<std::string()> make;   /* the disk's path */
      uint64 capacity;                     /* bytes */
   } cases[] = {
      {"empty file", [&] { return Plain(0); }, 0},
      {"shorter than a sector", [&] { return Plain(300); }, 300},
      {"one sector", [&] { return Plain(512); }, 512},
      {"plain of 1,000 sectors", [&] { return Plain(1000 * 512); }, 1000 * 512},
      {"a byte short of a cylinder", [&] { return Plain(1008 * 512 - 1); }, 1008 * 512 - 1},
      {"plain of one cylinder", [&] { return Plain(1008 * 512); }, 1008 * 512},
      {"header saying 256 sectors",
       [&] {
          WriteFile(dir / "small.hdd", ExpandingImage(header));
          return dir / "small.hdd";
       },
       256 * 512},
      {"folder of 1,000 sectors",
       [&] {
          const std::string folder = dir / "folder.hdd";
          mkdir(folder.c_str(), 0777);
          WriteFile(folder + "/plain.hds", PlainImage(1000 * 512, 3));
          WriteFile(folder + "/DiskDescriptor.xml", DescriptorXml(descriptor));
          return folder;
       },
       1000 * 512},
   };
   ImportOptions options = {FALSE, TRUE, FALSE};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string path = c.make();
      ParallelsDisk disk(path);
      uint64 capacity = 0;
      // The failure detail outlives a call, so it is emptied before each case. The one that
      // succeeds can then show that nothing was noted.
      ForeignDisk_NoteFailure("");
      const ImportStatus sizes = StatusOf([&] { disk.GetDiskSizes(&capacity, NULL); });
      // The limit itself is allowed: 1,008 sectors, or 516,096 bytes, pass, and one byte less is
      // refused.
      if (c.capacity >= 1008 * 512) {
         EXPECT_EQ(-1, sizes);   /* returned */
         EXPECT_EQ(c.capacity, capacity);
         EXPECT_EQ("", ForeignVmImport_FailureDetail());
         continue;
      }
      ASSERT_EQ(IMPORT_STATUS_SOURCE_DISK_CORRUPT, sizes);
      // The message counts whole sectors and has a singular: 300 bytes are "0 sectors", 512 bytes
      // are "1 sector", and 516,095 bytes are "1007 sectors".
      const std::string sectors = std::to_string(c.capacity / 512) +
                                  (c.capacity / 512 == 1 ? " sector" : " sectors");
      EXPECT_EQ("ParallelsDisk::GetDiskSizes: " + path + " holds only " + sectors +
                   " (" + std::to_string(c.capacity) +
                   " bytes), fewer than the 1008 sectors of the smallest target disk\n",
                warnings.back());
      EXPECT_EQ("the disk holds only " + sectors + " (" + std::to_string(c.capacity) +
                   " bytes); the smallest disk a VMDK can hold is one cylinder, 1008 sectors "
                   "(516096 bytes)",
                ForeignVmImport_FailureDetail());
      // The conversion has to refuse by itself, since a caller may start it without having asked
      // for the sizes.
      EXPECT_EQ(IMPORT_STATUS_SOURCE_DISK_CORRUPT, StatusOf([&] {
                   disk.ConvertToVmdk((dir / "t.vmdk").c_str(), options, RecordPercent, NULL);
                }));
      EXPECT_FALSE(Exists(dir / "t.vmdk"));
   }
}

/*
 * A folder refused at its open says why: a storage that leads out of the folder is a damaged
 * (or hostile) source, 8; an encrypted disk does not open, 9. The size query and the
 * conversion refuse it alike, and no target is made.
 */
TEST_F(ParallelsDiskTest, RefusedFoldersSayWhy)
{
   // A second temporary folder, separate from the fixture's, so that files in it really lie
   // outside the disk's folder.
   TempDir outside;
   // As long as the 2,048 sectors the descriptor asks for, so a wrong length cannot be the reason
   // for the refusal.
   WriteFile(outside / "secret.bin", std::string(2048 * 512, 's'));
   const std::string folder = dir / "folder.hdd";
   mkdir(folder.c_str(), 0777);
   WriteFile(folder + "/plain.hds", PlainImage(2048 * 512, 3));
   DescriptorLayout base;
   base.diskSize = "2048";
   // The geometry matches the disk size, 4 * 16 * 32 = 2,048 sectors, and exceeds the 1,008 sector
   // minimum. Each variant below changes only what its case is about.
   base.cylinders = "4";
   base.heads = "16";
   base.sectors = "32";
   base.shots = {{baseGuid, noParentGuid}};
   base.storages = {{"0", "2048", "2048", {{baseGuid, "plain.hds", "Plain"}}}};
   DescriptorLayout leadingOut = base;
   leadingOut.storages[0].images[0].file = outside / "secret.bin";
   DescriptorLayout encrypted = base;
   encrypted.withEncryption = true;
   encrypted.encryptionEngine = "{3f1a8c52-6d0e-4b7a-9e21-5c4d8b0a7f13}";
   const struct {
      const char *what;
      DescriptorLayout layout;
      ImportStatus status;
      std::string detail;
   } cases[] = {
      {"storage outside", leadingOut, IMPORT_STATUS_SOURCE_DISK_CORRUPT,
       "its storage \"" + (outside / "secret.bin") +
          "\" is a full path outside the disk's folder; a storage must be a file inside the "
          "disk's folder"},
      {"encrypted", encrypted, IMPORT_STATUS_SOURCE_DISK_UNOPENABLE,
       "the disk is encrypted (its DiskDescriptor.xml names the encryption engine "
       "{3f1a8c52-6d0e-4b7a-9e21-5c4d8b0a7f13}), and encrypted Parallels disks are not read"},
   };
   ImportOptions options = {FALSE, TRUE, FALSE};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      WriteFile(folder + "/DiskDescriptor.xml", DescriptorXml(c.layout));
      ParallelsDisk disk(folder);
      ForeignDisk_NoteFailure("");
      ASSERT_EQ(c.status, StatusOf([&] { disk.GetDiskSizes(NULL, NULL); }));
      EXPECT_EQ("Unable to get size for " + folder + "\n", warnings.back());
      EXPECT_EQ(c.detail, ForeignVmImport_FailureDetail());
      // Emptied again so that the text checked next must come from the conversion and not from the
      // size query before it.
      ForeignDisk_NoteFailure("");
      EXPECT_EQ(c.status, StatusOf([&] {
                   disk.ConvertToVmdk((dir / "t.vmdk").c_str(), options, RecordPercent, NULL);
                }));
      EXPECT_EQ(c.detail, ForeignVmImport_FailureDetail());
      EXPECT_FALSE(Exists(dir / "t.vmdk"));
   }
   /* The same folder without the fault converts. */
   WriteFile(folder + "/DiskDescriptor.xml", DescriptorXml(base));
   // Serves as the control: the unchanged layout converts, so the refusals above come from the
   // changed storage path and the encryption entry.
   ParallelsDisk disk(folder);
   disk.ConvertToVmdk((dir / "t.vmdk").c_str(), options, RecordPercent, NULL);
   EXPECT_TRUE(Exists(dir / "t.vmdk"));
}

/*
 * A disk of a .pvs is checked inside the machine's folder by its name, then opened again by
 * that name: one swapped for a link leading out in between (here, when the conversion
 * starts, after the sizes were read) must not import a host file as the guest's disk. The
 * file (or folder) opened must be the one found at the check; else 8, saying why, and no
 * target is made. Without a swap the disk converts.
 */
TEST_F(ParallelsDiskTest, DiskSwappedForALinkLeadingOutIsRefusedAtItsOpen)
{
   TempDir outside;
   // A valid plain image of the same size as the machine's disk. It would convert if it were
   // opened, so neither format nor length can cause the refusal.
   WriteFile(outside / "host.bin", PlainImage(2048 * 512, 9));
   const std::string hostFolder = outside / "host.hdd";
   mkdir(hostFolder.c_str(), 0777);
   WriteFile(hostFolder + "/plain.hds", PlainImage(2048 * 512, 9));
   WriteFile(hostFolder + "/DiskDescriptor.xml",
             DescriptorXml(OneStorageLayout(2048, "plain.hds")));

   const struct {
      const char *what;
      bool folder;          /* the machine's disk is a descriptor folder */
      std::string swapTo;   /* "" leaves the disk alone */
   } cases[] = {
      {"file swapped for a link to a host file", false, outside / "host.bin"},
      {"folder swapped for a link to a folder outside", true, hostFolder},
      {"file left alone", false, ""},
      {"folder left alone", true, ""},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // Each case gets a machine folder of its own, because a swap leaves a link and a moved disk
      // behind.
      const std::string vm = dir / ("vm" + std::to_string(n++));
      mkdir(vm.c_str(), 0777);
      const std::string disk = vm + "/disk.hdd";
      if (c.folder) {
         mkdir(disk.c_str(), 0777);
         WriteFile(disk + "/plain.hds", PlainImage(2048 * 512, 3));
         WriteFile(disk + "/DiskDescriptor.xml",
                   DescriptorXml(OneStorageLayout(2048, "plain.hds")));
      } else {
         WriteFile(disk, PlainImage(2048 * 512, 3));
      }
      WriteFile(vm + "/xp.pvs", "[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\n"
                                "Disk 0:0 connected = 1\nDisk 0:0 media = 0\n"
                                "Disk 0:0 image = disk.hdd\n");
      // The reader has to be created while the real disk is still in place, since the swap must
      // come after its check.
      ParallelsPvs reader(vm + "/xp.pvs");
      const std::string dest = vm + "/dest";
      mkdir(dest.c_str(), 0777);
      Recorder recorder;
      recorder.answer = [&](const ImportProgress &p) {
         if (p.currentStep == 4 && !c.swapTo.empty()) {
            // The disk is moved aside first because symlink fails when the name already exists.
            // The .pvs is unchanged and still names disk.hdd, which now leads elsewhere.
            EXPECT_EQ(0, rename(disk.c_str(), (vm + "/moved.hdd").c_str()));
            EXPECT_EQ(0, symlink(c.swapTo.c_str(), disk.c_str()));
         }
         return TRUE;
      };
      // Empties the detail left by the case before, so that the text checked below comes from this
      // run.
      ForeignDisk_NoteFailure("");
      ImportOptions options = {FALSE, FALSE, FALSE};
      const ImportStatus status = StatusOf([&] {
         ForeignVmImport_ConvertDisks(reader, options, dest, Recorder::Callback, &recorder);
      });
      if (c.swapTo.empty()) {
         EXPECT_EQ(-1, (int)status);   /* no throw */
         // An untouched disk, whether file or folder, gives a single target named after it, which
         // shows that the check does not refuse ordinary machines.
         EXPECT_EQ(std::vector<std::string>{"disk.vmdk"}, ListDir(dest));
         continue;
      }
      EXPECT_EQ(IMPORT_STATUS_SOURCE_DISK_CORRUPT, status);
      EXPECT_EQ("the disk '" + disk + "' led out of the machine's folder when it was opened",
                ForeignVmImport_FailureDetail());
      // The failed path is the name inside the machine's folder, not the place the link leads to.
      EXPECT_EQ(disk, ForeignVmImport_FailedDiskPath());
      EXPECT_TRUE(ListDir(dest).empty());
   }
}

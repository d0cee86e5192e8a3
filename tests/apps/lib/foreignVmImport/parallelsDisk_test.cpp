/*
 * The Parallels source disk and the conversion driver: result mapping, the two-phase
 * progress adapter, progress weighted by size on disk, and conversions with every option.
 */
#include <sys/stat.h>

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
#include "foreignVmImport/parallelsDisk.h"
#include "log.h"

using namespace enginetest;
using namespace hddtest;

namespace {

std::vector<std::string> warnings;

void
RecordWarning(const char *fmt, va_list args)
{
   char text[4096];
   vsnprintf(text, sizeof text, fmt, args);
   warnings.push_back(text);
}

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
   void TearDown() override
   {
      Log_RegisterHandlers(NULL, NULL);
      DiskLib_Exit();
   }

   /* An expanding disk with mb MB of 4 KB tracks, all allocated; at least 2048 sectors. */
   std::string MakeDisk(const std::string &name, double mb)
   {
      ExpandingLayout layout;
      uint32 tracks = (uint32)(mb * 256);
      layout.heads = 16;
      layout.sectorsPerTrack = 8;
      layout.cylinders = std::max<uint32>(16, (tracks + 15) / 16);
      for (uint32 t = 0; t < tracks; t++) {
         layout.allocated.insert(t);
      }
      std::string path = dir / name;
      WriteFile(path, ExpandingImage(layout));
      return path;
   }

   TempDir dir;
};

TEST(ParallelsDiskStatus, ConverterResultsMapToImportStatus)
{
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

std::vector<int> adapterSeen;

Bool
RecordPercent(int percent, void *data)
{
   adapterSeen.push_back(percent);
   return data == NULL;
}

TEST(ParallelsDiskProgress, AdapterHalvesOnlyForTwoPhases)
{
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
   progress.lastPercent = -1;
   progress.callback = Recorder::Callback;
   progress.cbData = &recorder;
   progress.diskCount = 2;

   progress.diskMB = 300;
   for (int p = 0; p <= 100; p++) {
      EXPECT_TRUE(ConversionProgressCallback(p, &progress));
   }
   ASSERT_FALSE(recorder.reports.empty());
   EXPECT_EQ(recorder.reports.front().percent, 5u);
   EXPECT_EQ(recorder.reports.back().percent, 72u);   /* w = 75 */
   size_t firstDisk = recorder.reports.size();
   EXPECT_EQ(firstDisk, 76u);                         /* w = 0 ... 75, each once */

   progress.donePercent += 75;
   progress.diskMB = 100;
   EXPECT_TRUE(ConversionProgressCallback(0, &progress));   /* w = 75 again: dropped */
   EXPECT_EQ(recorder.reports.size(), firstDisk);
   for (int p = 0; p <= 100; p++) {
      EXPECT_TRUE(ConversionProgressCallback(p, &progress));
   }
   EXPECT_EQ(recorder.reports.back().percent, 95u);
   EXPECT_EQ(recorder.reports.size(), firstDisk + 25);

   recorder.noStep = 5;
   EXPECT_FALSE(ConversionProgressCallback(50, &progress));

   /* No footprint at all (every disk under 1 MB): equal shares, no division by zero. */
   Recorder equal;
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
   EXPECT_TRUE(ConversionProgressCallback(10, &progress));
   EXPECT_EQ(recorder.reports.size(), 1u);
   std::this_thread::sleep_for(std::chrono::milliseconds(120));
   recorder.noStep = 5;
   EXPECT_FALSE(ConversionProgressCallback(10, &progress));
   ASSERT_EQ(recorder.reports.size(), 2u);
   EXPECT_EQ(recorder.reports[1].percent, recorder.reports[0].percent);
}

TEST_F(ParallelsDiskTest, DriverConvertsEveryDiskWithWeightedProgress)
{
   /* 2.5 MB and 1.5 MB on disk count as 2 and 1. */
   FakeReader reader;
   reader.disks = {{0, 0, true, false, MakeDisk("big.hdd", 2.5)},
                   {0, 1, true, false, MakeDisk("small.hdd", 1.5)}};
   mkdir((dir / "dest").c_str(), 0777);
   Recorder recorder;
   std::vector<std::string> paths;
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
   for (size_t i = 1; i < recorder.reports.size(); i++) {
      EXPECT_EQ(recorder.reports[i].step, 5);
      EXPECT_GE(recorder.reports[i].percent, last);
      last = recorder.reports[i].percent;
      if (paths[i - 1] == reader.disks[0].path) {
         boundary = i;
         EXPECT_LE(last, 5u + 67 * 9 / 10);
      } else {
         EXPECT_EQ(paths[i - 1], reader.disks[1].path);
      }
   }
   EXPECT_EQ(recorder.reports[boundary].percent, 5u + 67 * 9 / 10);
   EXPECT_EQ(recorder.reports[1].percent, 5u);
   EXPECT_EQ(last, 95u);
}

TEST_F(ParallelsDiskTest, OptionsChooseTheTargetForm)
{
   std::string source = MakeDisk("disk.hdd", 0.5);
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
      EXPECT_EQ(info->capacity, 16u * 16 * 8);
      DiskLib_FreeInfo(info);
      for (const auto &kv : {std::pair<const char *, const char *>{"virtualHWVersion", "6"},
                             {"adapterType", "ide"}}) {
         char *value = NULL;
         ASSERT_FALSE(DISKLIB_FAILED(DiskLib_DBGet(handle, kv.first, &value)));
         EXPECT_STREQ(value, kv.second);
         free(value);
      }
      (void)DiskLib_Close(handle);
      ASSERT_FALSE(DISKLIB_FAILED(DiskLib_Unlink(target.c_str(), NULL)));
   }
}

TEST_F(ParallelsDiskTest, FailuresThrowTheirStatus)
{
   std::string good = MakeDisk("disk.hdd", 0.5);
   ImportOptions options = {FALSE, TRUE, FALSE};
   auto statusOf = [](const std::function<void()> &run) {
      try {
         run();
      } catch (const ImportException &e) {
         return e.status;
      }
      return (ImportStatus)0;
   };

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
   EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"disk.hdd"});

   /* A target that cannot be created: 6. */
   EXPECT_EQ(statusOf([&] {
                disk.ConvertToVmdk("/nonexistent/x.vmdk", options, RecordPercent, NULL);
             }), 6);

   uint64 capacity = 0, size = 0;
   disk.GetDiskSizes(&capacity, &size);
   EXPECT_EQ(capacity, 16u * 16 * 8 * 512);
   EXPECT_EQ(size, ReadFile(good).size());
}

}  // namespace

/* A file shorter than one sector is no disk: refused as damaged before a target is made. */
TEST_F(ParallelsDiskTest, FilesShorterThanASectorAreRefusedAsDamaged)
{
   for (size_t length : {0, 1, 300, 511, 512}) {
      SCOPED_TRACE(length);
      const std::string path = dir / "short.hdd";
      WriteFile(path, std::string(length, 'x'));
      ParallelsDisk disk(path);
      uint64 capacity = 0, size = 0;
      ImportStatus status = IMPORT_STATUS_SUCCESS;
      try {
         disk.GetDiskSizes(&capacity, &size);
      } catch (const ImportException &e) {
         status = e.status;
      }
      if (length < 512) {
         EXPECT_EQ(IMPORT_STATUS_SOURCE_DISK_CORRUPT, status);
         EXPECT_NE(std::string::npos, warnings.back().find(path + " holds no whole sector"))
            << warnings.back();
      } else {
         EXPECT_EQ(IMPORT_STATUS_SUCCESS, status);
         EXPECT_EQ(512u, capacity);
      }
   }
}

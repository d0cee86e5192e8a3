/*
 * Interrupted maintenance: a forked child runs grow (each growable type), defragment, both
 * shrinks and the data phase of a combine, and ends itself just before its n-th change to a
 * file (write, sync, truncate, rename, removal), for every n until the operation completes.
 * Each time the disk must open with its old or its new content, and our checker and qemu's
 * must find no damage.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskFolderTest.h"
#include "fileIO.h"
#include "file.h"
#include "support/qemuTools.h"
#include "sparseHarness.h"

namespace {

using disklibtest::DiskFolderTest;

const uint64 kCapacity = 4096;
const uint64 kGrown = 6144;

enum class Op { Grow, Defragment, ShrinkByCopy, ShrinkInPlace, Combine };

struct CrashCase {
   const char *name;
   DiskLibCreateType type;
   Op op;
   /* Entries change in place, table and then its redundant twin: a crash between the two
    * leaves a disk the open sends to repair, as for an interrupted ordinary write. */
   bool tableUpdatesInPlace = false;
};

/* The combine's data phase ends with the progress at its total: from there on, no crash. */
Bool
DataPhaseOnly(void *, uint64 done, uint64 total)
{
   if (done == total) {
      FileIO_SetCrashPoint(0);
   }
   return TRUE;
}

class CrashConsistencyTest : public DiskFolderTest,
                             public testing::WithParamInterface<CrashCase> {
protected:
   std::string disk;   /* the disk the operation works on (the top for a combine) */

   void Fill(DiskLibHandle h, uint64 sector, uint8 byte)
   {
      std::vector<uint8> data(128 * 512, byte);
      ASSERT_EQ(DiskLib_Write(h, sector, 128, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   }

   /* Grains written out of order, one of them back to zeros: work for every operation. */
   void Setup(const CrashCase &c)
   {
      (void)File_DeleteDirectoryTree(Path("w").c_str());
      ASSERT_TRUE(File_CreateDirectory(Path("w").c_str()));
      std::string base = Path("w/base.vmdk");
      DiskLibCreateParam p = Request(c.type, base, kCapacity);
      ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), DISKLIBERR_SUCCESS);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(base.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      Fill(h, 384, 0xB2);
      Fill(h, 0, 0xFF);
      Fill(h, 1024, 0xC3);
      Fill(h, 0, 0x00);
      Fill(h, 4096 - 128, 0xD4);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      disk = base;
      if (c.op == Op::Combine) {
         disk = Path("w/top.vmdk");
         CreateChildOf(base, disk);
         ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h),
                   DISKLIBERR_SUCCESS);
         Fill(h, 384, 0xE5);
         Fill(h, 2048, 0xF6);
         ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
   }

   /* What the child runs. */
   DiskLibError Run(const CrashCase &c)
   {
      if (c.op == Op::Grow) {
         return DiskLib_Grow(disk.c_str(), NULL, kGrown, NULL, NULL);
      }
      DiskLibHandle h = NULL;
      DiskLibError err = DiskLib_Open(disk.c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h);
      if (err != DISKLIBERR_SUCCESS) {
         return err;
      }
      switch (c.op) {
      case Op::Defragment:
         err = DiskLib_Defragment(h, NULL, NULL);
         break;
      case Op::ShrinkByCopy:
         err = DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 0);
         break;
      case Op::ShrinkInPlace:
         err = DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 1);
         break;
      default:
         err = DiskLibCombineSync(h, 0, 2, DataPhaseOnly, NULL);
         break;
      }
      DiskLibError closed = DiskLib_Close(h);
      return err != DISKLIBERR_SUCCESS ? err : closed;
   }

   /* The disk as it reads now; empty when it does not open. */
   std::vector<uint8> Content(const std::string &path)
   {
      DiskLibHandle h = NULL;
      if (DiskLib_Open(path.c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h) !=
          DISKLIBERR_SUCCESS) {
         return {};
      }
      uint64 capacity = 0;
      DiskLibInfo *info = NULL;
      if (DiskLib_GetInfo(h, &info) == DISKLIBERR_SUCCESS) {
         capacity = info->capacity;
         DiskLib_FreeInfo(info);
      }
      std::vector<uint8> data(capacity * 512);
      EXPECT_EQ(DiskLib_Read(h, 0, capacity, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      return data;
   }

   void Undamaged(const std::string &path)
   {
      DiskLibCheckResult *result = NULL;
      ASSERT_EQ(DiskLib_Check(path.c_str(), NULL, &result), DISKLIBERR_SUCCESS) << path;
      ASSERT_NE(result, nullptr);
      EXPECT_FALSE(result->summary.errorsFound) << path;
      EXPECT_EQ(DiskLib_FreeCheckResult(result), DISKLIBERR_SUCCESS);
      if (ombrel_test::HaveQemuTools()) {
         std::string out;
         EXPECT_EQ(sparsetest::Run("qemu-img check -f vmdk '" + path + "' 2>&1", &out), 0)
            << path << ": " << out;
      }
   }

   /* A disk whose open asks for repair gets it, if the check says a crash explains all. */
   void RepairIfAsked()
   {
      DiskLibHandle h = NULL;
      DiskLibError err = DiskLib_Open(disk.c_str(), 0, NULL, &h);
      if (err == DISKLIBERR_SUCCESS) {
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
         return;
      }
      ASSERT_EQ(DISKLIB_ERROR_CODE(err), DISKLIBERR_NEEDSREPAIR);
      DiskLibCheckResult *result = NULL;
      ASSERT_EQ(DiskLib_Check(disk.c_str(), NULL, &result), DISKLIBERR_SUCCESS);
      ASSERT_NE(result, nullptr);
      EXPECT_TRUE(result->summary.errorsFound);
      EXPECT_FALSE(result->summary.unrepairable);
      EXPECT_FALSE(result->summary.seriousError);
      EXPECT_EQ(DiskLib_Repair(disk.c_str(), NULL, result), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_FreeCheckResult(result), DISKLIBERR_SUCCESS);
   }

   /* Forks the operation with the crash point n: its exit status. */
   int Child(const CrashCase &c, uint64 n)
   {
      pid_t pid = fork();
      if (pid == 0) {
         alarm(30);   /* a child that hangs must not hang the test */
         FileIO_SetCrashPoint(n);
         DiskLibError err = Run(c);
         FileIO_SetCrashPoint(0);
         _exit(err == DISKLIBERR_SUCCESS ? 0 : 1);
      }
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
   }
};

TEST_P(CrashConsistencyTest, AnInterruptedOperationLeavesTheOldOrTheNewDisk)
{
   if (ombrel_test::UnderCi()) {
      OMBREL_REQUIRE_QEMU();
   }
   const CrashCase &c = GetParam();
   Setup(c);
   const std::vector<uint8> before = Content(disk);
   ASSERT_EQ(before.size(), kCapacity * 512);
   std::vector<uint8> after = before;
   if (c.op == Op::Grow) {
      after.resize(kGrown * 512, 0);
   }

   uint64 n = 1;
   for (; n < 1000; n++) {
      SCOPED_TRACE("crash before change " + std::to_string(n));
      Setup(c);
      int status = Child(c, n);
      if (status == 0) {
         break;   /* the operation completed before its n-th change */
      }
      ASSERT_EQ(status, FILEIO_CRASH_EXIT_STATUS);
      if (c.tableUpdatesInPlace) {
         RepairIfAsked();
      }
      std::vector<uint8> now = Content(disk);
      EXPECT_TRUE(now == before || now == after)
         << (now.empty() ? "the disk does not open" : "the disk reads neither way");
      Undamaged(disk);
      if (c.op == Op::Combine) {
         Undamaged(Path("w/base.vmdk"));
      }
      if (HasFailure()) {
         break;
      }
   }
   if (!HasFailure()) {
      EXPECT_GT(n, 1u);
      EXPECT_LT(n, 1000u);
      EXPECT_EQ(Content(disk), after) << "the completed operation";
      Undamaged(disk);
   }
}

INSTANTIATE_TEST_SUITE_P(
   Operations, CrashConsistencyTest,
   testing::Values(
      CrashCase{"GrowMonolithicSparse", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Op::Grow},
      CrashCase{"GrowMonolithicFlat", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, Op::Grow},
      CrashCase{"GrowSplitSparse", DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, Op::Grow},
      CrashCase{"GrowSplitFlat", DISKLIB_CREATETYPE_TWOGBMAX_FLAT, Op::Grow},
      CrashCase{"Defragment", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Op::Defragment},
      CrashCase{"ShrinkByCopy", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Op::ShrinkByCopy},
      CrashCase{"ShrinkInPlace", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Op::ShrinkInPlace,
                true},
      CrashCase{"CombineData", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Op::Combine}),
   [](const testing::TestParamInfo<CrashCase> &info) { return std::string(info.param.name); });

}  // namespace

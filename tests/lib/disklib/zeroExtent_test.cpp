/*
 * Exercises the zero extent through its operation table, and then the DoNothing defaults that a
 * format can put in its slots. Requests pass through Transfer, which describes one buffer as a
 * single-entry vector and hangs a completion on it; RecordDone writes the outcome into a Done
 * owned by the test. The DoNothing tests call the defaults directly, in one case with a copied
 * table whose GetInfo reports a size chosen through two globals. An extent from OpenZero is used
 * through its ops pointer, so a test that swaps that pointer has to put it back before closing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklib/zeroExtent.h"
#include "support/disk/fakeDisk.h"

namespace {

struct Done {
   int calls = 0;
   // Holds a placeholder until RecordDone overwrites it, so it means something only once calls is
   // above zero.
   DiskLibError result = 0xFF;
};

void
RecordDone(void *data, DiskLibError result)
{
   // This is the pointer Transfer stored in the completion; the Done behind it must outlive the
   // request.
   Done *done = (Done *)data;
   // Counting instead of setting a flag lets a request completed twice fail the checks for exactly
   // 1.
   done->calls++;
   done->result = result;
}

DiskLibObject *
OpenZero()
{
   // Stays NULL if Open fails, because the EXPECT below does not leave the function; a
   // value-returning helper cannot use ASSERT.
   DiskLibObject *extent = NULL;
   EXPECT_EQ(DISKLIBERR_SUCCESS,
             ZeroExtentOps.Open(0, EXTENT_ACCESS_RW, "", ".", sizeof(DiskLinkExtentNode), 0, 8,
                                NULL, &extent));
   return extent;
}

/* Moves one request of sectors through the extent's IO slot. */
DiskLibError
Transfer(DiskLibObject *extent, Bool read, std::vector<uint8> &buffer, Done *done)
{
   // The vector and its entry live on this stack frame, which suffices only because the extent
   // finishes the request inside the IO call.
   struct iovec entry = {buffer.data(), buffer.size()};
   IOVector run = {};
   run.read = read;
   run.startSector = 0;
   // Buffers must be a multiple of 512 bytes: 4096 gives 8 sectors, while a remainder would be
   // lost in the division.
   run.numSectors = buffer.size() / 512;
   run.numBytes = buffer.size();
   run.numEntries = 1;
   run.entries = &entry;
   // The first field counts the bytes still outstanding, here the whole request; the callback is
   // due when it reaches zero.
   DiskLibCompletion completion = {buffer.size(), DISKLIBERR_SUCCESS, RecordDone, done, 0, 0, 0};
   return ZeroExtentOps.IO(extent, NULL, &run, &completion);
}

TEST(ZeroExtent, ReadsZerosAndDropsWritesCompletingAtOnce)
{
   DiskLibObject *extent = OpenZero();
   ASSERT_NE(nullptr, extent);
   EXPECT_EQ(extent, ExtentNode(extent)->extent);

   // A non-zero fill proves that the zeros checked below were put there by the read.
   std::vector<uint8> buffer(8 * 512, 0xAA);
   Done done;
   // The call answers DISKLIBERR_ASYNC even though the callback has already run, so the real
   // result is found only in the completion.
   EXPECT_EQ(DISKLIBERR_ASYNC, Transfer(extent, TRUE, buffer, &done));
   EXPECT_EQ(1, done.calls);
   EXPECT_EQ(DISKLIBERR_SUCCESS, done.result);
   EXPECT_EQ(std::vector<uint8>(4096, 0), buffer);

   fakedisk::LogCapture log;
   // Two writes expect two log lines, so the warning must not be limited to the first write.
   for (int i = 0; i < 2; i++) {
      std::vector<uint8> data(512, 0x55);
      Done written;
      EXPECT_EQ(DISKLIBERR_ASYNC, Transfer(extent, FALSE, data, &written));
      EXPECT_EQ(1, written.calls);
      EXPECT_EQ(DISKLIBERR_SUCCESS, written.result);
   }
   EXPECT_EQ(2u, log.Count("DISKLIB-ZERO  : Writing to Zero extent!\n"));

   // The fill differs from the 0x55 written above: finding 0x55 would mean a write was kept, 0x11
   // that the read left the buffer alone.
   std::vector<uint8> again(512, 0x11);
   Done reread;
   EXPECT_EQ(DISKLIBERR_ASYNC, Transfer(extent, TRUE, again, &reread));
   EXPECT_EQ(std::vector<uint8>(512, 0), again);
   EXPECT_EQ(DISKLIBERR_SUCCESS, ZeroExtentOps.Close(extent));
}

TEST(ZeroExtent, ReportsNoFileAndItsDescriptorLine)
{
   DiskLibObject *extent = OpenZero();
   ExtentInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, ZeroExtentOps.GetInfo(extent, &info));
   EXPECT_EQ(nullptr, info->fileName);
   EXPECT_EQ((uint32)EXTENT_ZERO, info->type);
   EXPECT_EQ(0u, info->capacity);   /* the link fills in the length from the descriptor */
   free(info);

   char *line = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, ZeroExtentOps.MakeDescriptorLine(NULL, ".", &line));
   EXPECT_STREQ("ZERO\n", line);
   free(line);
   // The answer is an empty string on the heap, not NULL, and the caller frees it.
   char *fileInfo = ZeroExtentOps.GetDescriptorFileName(extent);
   EXPECT_STREQ("", fileInfo);
   free(fileInfo);
   EXPECT_FALSE(ZeroExtentOps.Poll(extent));
   EXPECT_STREQ("Zero", ZeroExtentOps.typeName);
   EXPECT_EQ(DISKLIBERR_SUCCESS, ZeroExtentOps.Close(extent));
}

/* A format that reports its size, for the defaults that complete a whole extent. */
uint64 reportedCapacity;
// Globals carry the answers because the GetInfo slot is a plain function pointer without a context
// argument.
DiskLibError reportedResult;

DiskLibError
SizedGetInfo(DiskLibObject *extent, ExtentInfo **info)
{
   (void)extent;
   // Fails before touching *info, so the caller gets no record to free.
   if (DISKLIB_FAILED(reportedResult)) {
      return reportedResult;
   }
   ExtentInfo *record = (ExtentInfo *)calloc(1, sizeof *record);
   record->capacity = reportedCapacity;
   record->fileName = strdup("sized");
   *info = record;
   return DISKLIBERR_SUCCESS;
}

TEST(DoNothing, DefragmentAndShrinkCompleteTheWholeExtentAtOnce)
{
   // A copy of the table, so that replacing GetInfo does not alter ZeroExtentOps for other tests.
   ExtentOps sized = ZeroExtentOps;
   sized.GetInfo = SizedGetInfo;
   DiskLibObject *extent = OpenZero();
   extent->ops = &sized;

   struct Case {
      uint64 capacity;
      DiskLibError infoResult;
      uint64 bytes;
   } cases[] = {
      {2048, DISKLIBERR_SUCCESS, 1048576},
      {2048, DISKLIBERR_INVALIDDISK, 0},
   };
   // The capacity is in sectors: 2048 * 512 = 1048576 bytes to complete. When GetInfo fails the
   // size is unknown, so 0 bytes are completed and the error is left in the completion.
   for (const Case &c : cases) {
      reportedCapacity = c.capacity;
      reportedResult = c.infoResult;
      for (int shrink = 0; shrink < 2; shrink++) {
         SCOPED_TRACE(shrink);
         Done done;
         /* One byte more than the extent holds: a correct default leaves exactly one. */
         DiskLibCompletion completion = {c.bytes + 1, DISKLIBERR_SUCCESS, RecordDone, &done,
                                         0, 0, 0};
         DiskLibError err = shrink ? DoNothing_Shrink(extent, &completion, NULL, FALSE, 1)
                                   : DoNothing_Defragment(extent, &completion, NULL);
         EXPECT_EQ(DISKLIBERR_ASYNC, err);
         EXPECT_EQ(1u, completion.bytesLeft);
         EXPECT_EQ(c.infoResult, completion.result);
         // One byte is still outstanding, so the callback must not have run.
         EXPECT_EQ(0, done.calls);
      }
   }
   // Restores the real table before Close, and before the local copy goes out of scope.
   extent->ops = &ZeroExtentOps;
   EXPECT_EQ(DISKLIBERR_SUCCESS, ZeroExtentOps.Close(extent));
}

TEST(DoNothing, PlainDefaultsAnswerTheirFixedResults)
{
   Bool enough = FALSE;
   DoNothing_CheckCreateSpace(NULL, NULL, &enough);
   EXPECT_TRUE(enough);
   // Starting from 7 shows that the defaults really store their zeros.
   uint32 fragmented = 7, allocated = 7;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DoNothing_GetFragmentation(NULL, &fragmented, &allocated));
   EXPECT_EQ(0u, fragmented);
   EXPECT_EQ(0u, allocated);
   uint64 sectors = 7;
   EXPECT_TRUE(DoNothing_GetAllocatedSectors(1, NULL, &sectors));
   EXPECT_EQ(0u, sectors);
   void *result = NULL;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DoNothing_Check(NULL, NULL, &result));
   EXPECT_EQ(nullptr, result);
   EXPECT_EQ(DISKLIBERR_INVAL, DoNothing_InvalidateGrains(NULL, 1, NULL, NULL));
   fakedisk::LogCapture log;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DoNothing_GetAllocationMap(NULL, 1, NULL, NULL));
   EXPECT_TRUE(log.Contains("NOT_TESTED lib/disklib/doNothing:"));
}

// Each statement runs in a child process, so its abort does not end the test program; the text is
// matched against the child's stderr.
TEST(DoNothingDeathTest, SlotsNoCallerMayReachAreFatal)
{
   char *line = NULL;
   ExtentLegacyInfo *info = NULL;
   EXPECT_DEATH(DoNothing_MakeDescriptorLine(NULL, ".", &line), "NOT_REACHED");
   EXPECT_DEATH(DoNothing_GetEmbeddedDescriptorOffset(NULL), "NOT_REACHED");
   EXPECT_DEATH(DoNothing_GetLegacyInfo(NULL, &info), "NOT_REACHED");
   EXPECT_DEATH(DoNothing_SetLegacyInfo(NULL, NULL), "NOT_REACHED");
   uint64 sectors;
   // Only the first argument differs from the call that succeeds above: 1 is accepted, 2 trips the
   // assertion.
   EXPECT_DEATH(DoNothing_GetAllocatedSectors(2, NULL, &sectors), "ASSERT");
}

} // namespace

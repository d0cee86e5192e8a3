/*
 * Drives the disk library's handle-based calls against fake disks that keep their sectors in
 * memory. A test adds a disk under a path, opens it by that path, issues calls through the handle,
 * and then compares the answers with what the fake recorded: requests, flags, control modes, opens
 * and closes. Fields of the fake such as deferCompletions, rwvAnswer and readOnly decide how later
 * calls turn out, so they are set before the call they are meant for. The fixture runs the library
 * for most tests; the lifecycle tests start and stop it themselves, because the start count is
 * what they check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aioMgr.h"
#include "guessGeometry.h"
#include "support/disk/fakeDisk.h"

namespace {

using fakedisk::Disk;

// Collects what a completion callback delivers. The starting result is a value no test expects, so
// a callback that did not run can't pass for one that did.
struct CompletionLog {
   int calls = 0;
   DiskLibError result = 0xFFFFFFFF;
};

// Completion callback; data is the pointer the caller gave along with the request. It counts
// instead of setting a flag, so a completion delivered twice fails the checks for exactly one
// call.
void
Record(void *data, DiskLibError result)
{
   CompletionLog *log = (CompletionLog *)data;
   log->calls++;
   log->result = result;
}

// Opens a disk that is expected to open. The check is non-fatal because gtest's fatal assertions
// can't be used in a function that returns a value; after a failure the caller gets whatever the
// open left in h, which starts as NULL.
DiskLibHandle
OpenOk(const char *path, DiskLibOpenFlags flags = 0)
{
   DiskLibHandle h = NULL;
   DiskLibError err = DiskLib_Open(path, flags, NULL, &h);
   EXPECT_EQ(DISKLIBERR_SUCCESS, err) << DiskLib_Err2String(err);
   return h;
}

// Makes test data in which neighbouring sectors differ. i * 7 repeats every 256 bytes, so without
// i / 512 the sectors would be identical; with it and seed 3, sector 0 begins with 3 and sector 1
// with 4. A transfer that is off by a sector therefore shows up in the comparison.
std::vector<uint8>
Pattern(size_t bytes, uint8 seed)
{
   std::vector<uint8> v(bytes);
   for (size_t i = 0; i < bytes; i++) {
      v[i] = (uint8)(seed + i * 7 + i / 512);
   }
   return v;
}

class DiskLibTest : public testing::Test {
protected:
   fakedisk::Library lib;
};

TEST(DiskLibLifecycle, CallsBeforeInitAnswerNoInit)
{
   fakedisk::LogCapture log;
   // A made-up pointer that must not be followed. The failed open has to leave it as it is, and
   // the calls after it must refuse it from the library's state alone.
   DiskLibHandle h = (DiskLibHandle)0x1;
   EXPECT_EQ(DISKLIBERR_NOINIT, DiskLib_Open("/d", 0, NULL, &h));
   EXPECT_EQ((DiskLibHandle)0x1, h);
   EXPECT_EQ(DISKLIBERR_NOINIT, DiskLib_Close(h));
   EXPECT_EQ(DISKLIBERR_NOINIT, DiskLib_IOControl(h, 0));
   DiskLibInfo *info = NULL;
   EXPECT_EQ(DISKLIBERR_NOINIT, DiskLib_GetInfo(h, &info));
   uint8 buf[512];
   CompletionLog c;
   // With a callback the answer is DISKLIBERR_ASYNC even for a call refused at once; the real
   // error goes to the callback, which has already run when the call returns.
   EXPECT_EQ(DISKLIBERR_ASYNC, DiskLib_Read(h, 0, 1, buf, Record, &c));
   EXPECT_EQ(1, c.calls);
   EXPECT_EQ(DISKLIBERR_NOINIT, c.result);
   // Unlike the calls above, the wait answers DISKLIBERR_INVAL here and not DISKLIBERR_NOINIT.
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Wait(h));
   EXPECT_TRUE(log.Lines().empty());

   DiskLib_Exit();
   ASSERT_EQ(1u, log.Lines().size());
   EXPECT_EQ("DiskLib_Exit called on uninitialized DiskLib\n", log.Lines()[0]);
}

TEST(DiskLibLifecycle, StartsAreCountedAndTheLastExitClosesOpenDisks)
{
   // There is no fixture here, so the fake chain is installed by hand. It goes in before the first
   // start and comes out after the last exit, because that exit still closes an open disk through
   // it.
   const DiskChainOpsTable *previous = DiskLibSetChainOps(&fakedisk::ChainOps);
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 64);
   ASSERT_TRUE(DiskLib_Init());
   ASSERT_TRUE(DiskLib_Init());
   DiskLibHandle h = OpenOk("/vm/a.vmdk");

   // The count drops from 2 to 1, so the library keeps running: the handle stays registered and
   // still takes calls.
   DiskLib_Exit();
   EXPECT_TRUE(DiskLibHandleIsValid(h));
   EXPECT_EQ(0, disk->closes);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_IOControl(h, 0));

   DiskLib_Exit();   /* closes the disk and releases its request pool */
   EXPECT_EQ(1, disk->closes);
   EXPECT_FALSE(DiskLibHandleIsValid(h));

   ASSERT_TRUE(DiskLib_Init());   /* a new start after a full stop works afresh */
   h = OpenOk("/vm/a.vmdk");
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   DiskLib_Exit();
   DiskLibSetChainOps(previous);
   fakedisk::Reset();
}

TEST_F(DiskLibTest, OpenAdjustsFlagsAndLogsItsOutcome)
{
   fakedisk::Add("/vm/a.vmdk", 64);
   fakedisk::LogCapture log;

   // The marker shows that a failed open doesn't write to the caller's handle.
   DiskLibHandle h = (DiskLibHandle)0x1;
   EXPECT_EQ(DISKLIBERR_FILENOTFOUND, DiskLib_Open("/vm/none.vmdk", 0, NULL, &h));
   EXPECT_EQ((DiskLibHandle)0x1, h);
   EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Failed to open '/vm/none.vmdk' with flags 0 "
                            "(The system cannot find the file specified).\n"));

   // stored holds the flags as the chain and GetInfo are expected to see them: a describe-only
   // open ends up as 0x11. The two rows that fail leave the loop body before stored is read.
   const struct { DiskLibOpenFlags flags; DiskLibError err; DiskLibOpenFlags stored; } cases[] = {
      {0, DISKLIBERR_SUCCESS, 0},
      {DISKLIB_FLAG_DESCRIBE_ONLY, DISKLIBERR_SUCCESS, 0x11},
      {DISKLIB_FLAG_READ_CACHE_LINK, DISKLIBERR_SUCCESS, 0x80},
      {DISKLIB_FLAG_READ_CACHE_LINK | DISKLIB_FLAG_READ_ONLY, DISKLIBERR_INVAL, 0},
      {DISKLIB_FLAG_READ_CACHE_LINK | DISKLIB_FLAG_DESCRIBE_ONLY, DISKLIBERR_INVAL, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.flags);
      log.Clear();
      // Cleared in each round, or the check for NULL after a refused open would see the handle of
      // an earlier round.
      h = NULL;
      ASSERT_EQ(c.err, DiskLib_Open("/vm/a.vmdk", c.flags, NULL, &h));
      if (DISKLIB_FAILED(c.err)) {
         EXPECT_EQ(NULL, h);
         EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Need write access to read cache link.\n"));
         continue;
      }
      EXPECT_EQ(c.stored, fakedisk::Find("/vm/a.vmdk")->lastOpenFlags);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
      EXPECT_EQ(c.stored, info->openFlags);
      DiskLib_FreeInfo(info);
      /* A describe-only open is silent on success. */
      EXPECT_EQ(!(c.flags & DISKLIB_FLAG_DESCRIBE_ONLY),
                log.Contains("DISKLIB-LIB   : Opened \"/vm/a.vmdk\""));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }
}

TEST_F(DiskLibTest, ChainOpenErrorsAreAnsweredUnchanged)
{
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 64);
   disk->openError = DISKLIBERR_NEEDKEY;
   DiskLibHandle h = NULL;
   EXPECT_EQ(DISKLIBERR_NEEDKEY, DiskLib_Open("/vm/a.vmdk", 0, NULL, &h));
   EXPECT_EQ(NULL, h);
   // The two calls below are refused for a NULL argument: first the path, then the place for the
   // handle.
   DiskLibHandle unused;
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Open(NULL, 0, NULL, &unused));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Open("/vm/a.vmdk", 0, NULL, NULL));
}

TEST_F(DiskLibTest, EveryHandleCallChecksTheRegistry)
{
   // The pointer is kept so that the close count can show that the refused second close did not
   // get through to the chain.
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 64);
   DiskLibHandle h = OpenOk("/vm/a.vmdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   EXPECT_EQ(1, disk->closes);

   /* h now points at freed memory: every call must refuse it without touching it. */
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Close(h));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Wait(h));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_IOControl(h, 0));
   DiskLibInfo *info = NULL;
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_GetInfo(h, &info));
   // info is still NULL because the GetInfo above failed; the handle is refused all the same.
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_SetInfo(h, info));
   char *value = NULL;
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_DBGet(h, "adapterType", &value));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_DBSet(h, "adapterType", "ide"));
   EXPECT_EQ(NULL, DiskLib_DBGetKeys(h));
   uint8 buf[512];
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Write(h, 0, 1, buf, NULL, NULL));
   CompletionLog c;
   EXPECT_EQ(DISKLIBERR_ASYNC, DiskLib_Read(h, 0, 1, buf, Record, &c));
   EXPECT_EQ(1, c.calls);
   EXPECT_EQ(DISKLIBERR_INVAL, c.result);
   EXPECT_EQ(1, disk->closes);
   // The address of a live object that was never a handle: readable memory is not enough, the
   // pointer has to be registered.
   EXPECT_EQ(NULL, DiskLib_DBGetKeys((DiskLibHandle)&c));
}

TEST_F(DiskLibTest, RegistryStaysWholeUnderConcurrentOpensAndCloses)
{
   // Each thread has its own disk and its own slot in failures, so the threads meet in the
   // library's shared state and not in the test's. The disks are added before the first thread
   // starts, so the fake's table doesn't grow while it is being searched.
   const int threads = 8, rounds = 200;
   for (int t = 0; t < threads; t++) {
      fakedisk::Add("/vm/t" + std::to_string(t), 8);
   }
   std::vector<std::thread> workers;
   std::vector<int> failures(threads, 0);
   for (int t = 0; t < threads; t++) {
      // t is captured by value because the loop goes on changing it while the threads run.
      workers.emplace_back([t, &failures]() {
         const std::string path = "/vm/t" + std::to_string(t);
         for (int r = 0; r < rounds; r++) {
            DiskLibHandle h = NULL;
            /* Describe-only opens log nothing: the log is single-threaded. */
            if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &h)) ||
                !DiskLibHandleIsValid(h) || DISKLIB_FAILED(DiskLib_Close(h)) ||
                DiskLibHandleIsValid(h)) {
               failures[t]++;
            }
         }
      });
   }
   for (auto &w : workers) {
      w.join();
   }
   // Read after the joins, so the counts are final. One close per round shows that no open was
   // left over and none was closed twice.
   for (int t = 0; t < threads; t++) {
      EXPECT_EQ(0, failures[t]) << t;
      EXPECT_EQ(rounds, fakedisk::Find("/vm/t" + std::to_string(t))->closes);
   }
}

TEST_F(DiskLibTest, OpenFlagsMapToFileAccess)
{
   // Read across the rows, 0x2 is there unless READ_ONLY is given, 0x4 comes with UNCACHED and
   // 0x20 with LOCK. The three flags of the last row add nothing.
   const struct { DiskLibOpenFlags flags; uint32 access; } cases[] = {
      {0, 0x2},
      {DISKLIB_FLAG_READ_ONLY, 0x0},
      {DISKLIB_FLAG_UNCACHED, 0x2 | 0x4},
      {DISKLIB_FLAG_LOCK, 0x2 | 0x20},
      {DISKLIB_FLAG_LOCK | DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_UNCACHED, 0x4 | 0x20},
      {DISKLIB_FLAG_DESCRIBE_ONLY | DISKLIB_FLAG_BUFFERED_IO | DISKLIB_FLAG_OPEN_PARENTS, 0x2},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.access, DiskLib_OpenFlagsToFileIO(c.flags)) << c.flags;
   }
   // The option overrides the flag: with lockFiles at 0 the same request loses its 0x20.
   DiskLibGetOptions()->lockFiles = 0;
   EXPECT_EQ(0x2u, DiskLib_OpenFlagsToFileIO(DISKLIB_FLAG_LOCK));
}

TEST_F(DiskLibTest, SynchronousAndCallbackReadsAndWritesMoveTheData)
{
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 64);
   DiskLibHandle h = OpenOk("/vm/a.vmdk");
   const std::vector<uint8> data = Pattern(4 * 512, 3);

   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, 10, 4, data.data(), NULL, NULL));
   // Sector 10 starts at byte 5120 of the fake's data, so this checks the place as well as the
   // content.
   EXPECT_EQ(0, memcmp(disk->data.data() + 10 * 512, data.data(), data.size()));

   std::vector<uint8> back(data.size());
   CompletionLog c;
   // The fake finishes within the call here, so the callback has run before DiskLib_Read returns.
   // What a callback uses must therefore be ready before the request is issued.
   EXPECT_EQ(DISKLIBERR_ASYNC, DiskLib_Read(h, 10, 4, back.data(), Record, &c));
   EXPECT_EQ(1, c.calls);
   EXPECT_EQ(DISKLIBERR_SUCCESS, c.result);
   EXPECT_EQ(data, back);

   /* A lower layer that finishes later: the callback runs exactly once, at the wait. */
   disk->deferCompletions = true;
   CompletionLog later;
   EXPECT_EQ(DISKLIBERR_ASYNC, DiskLib_Write(h, 0, 1, data.data(), Record, &later));
   EXPECT_EQ(0, later.calls);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Wait(h));
   EXPECT_EQ(1, later.calls);
   // Nothing is outstanding any more, so a second wait succeeds and does not repeat the callback.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Wait(h));
   EXPECT_EQ(1, later.calls);

   /* Without a callback the call itself waits for the late answer. */
   int pollsBefore = disk->polls;
   // Wiped first, since back still holds the right bytes from the earlier read and would hide a
   // read that moved nothing.
   std::fill(back.begin(), back.end(), 0);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 10, 4, back.data(), NULL, NULL));
   EXPECT_EQ(data, back);
   EXPECT_GT(disk->polls, pollsBefore);

   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   // Two writes and two reads: the counter takes in synchronous, callback and deferred requests
   // alike.
   EXPECT_EQ(4u, info->numIOs);
   EXPECT_EQ(0u, info->numSplitIOs);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(DiskLibTest, RefusalsReachTheCallerOnceThroughTheCompletion)
{
   /* Without a page cache, so that what the chain refuses is seen at the chain; the cache's
    * own range check is in the page cache's tests. The library restarts per test. */
   DiskLibGetOptions()->cacheSize = 0;
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 64);
   DiskLibHandle rw = OpenOk("/vm/a.vmdk");
   DiskLibHandle ro = OpenOk("/vm/a.vmdk", DISKLIB_FLAG_READ_ONLY);
   uint8 buf[2 * 512] = {};
   // reachesChain tells where a case is settled: empty requests and NULL buffers are answered
   // before the chain, while range and write access are judged by it. With 64 sectors, start 63
   // and length 2 end at 65 and are refused. The huge start plus 1 wraps to 0, so a check that
   // just compared that sum with the capacity would let it through.
   const struct {
      const char *what;
      DiskLibHandle h;
      bool write;
      uint64 start, n;
      void *buffer;
      DiskLibError want;
      bool reachesChain;
   } cases[] = {
      {"zero sectors", rw, false, 0, 0, buf, DISKLIBERR_SUCCESS, false},
      {"NULL buffer write", rw, true, 0, 1, NULL, DISKLIBERR_INVAL, false},
      {"NULL buffer read", rw, false, 0, 1, NULL, DISKLIBERR_INVAL, false},
      {"past the end", rw, false, 63, 2, buf, DISKLIBERR_OUTOFRANGE, true},
      {"start past the end", rw, true, 65, 1, buf, DISKLIBERR_OUTOFRANGE, true},
      {"huge start", rw, false, ~0ull, 1, buf, DISKLIBERR_OUTOFRANGE, true},
      {"read-only write", ro, true, 0, 1, buf, DISKLIBERR_RDONLY, true},
      {"read-only read", ro, false, 0, 1, buf, DISKLIBERR_SUCCESS, true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // Both ways of calling have to give the same result: as the answer without a callback, and
      // through exactly one callback otherwise.
      for (bool async : {false, true}) {
         size_t before = disk->requests.size();
         CompletionLog log;
         DiskLibError answer =
            c.write ? DiskLib_Write(c.h, c.start, c.n, c.buffer, async ? Record : NULL, &log)
                    : DiskLib_Read(c.h, c.start, c.n, c.buffer, async ? Record : NULL, &log);
         if (async) {
            EXPECT_EQ(DISKLIBERR_ASYNC, answer);
            EXPECT_EQ(1, log.calls);
            EXPECT_EQ(c.want, log.result);
         } else {
            EXPECT_EQ(c.want, answer);
            // The log is passed as data even without a callback and must stay untouched.
            EXPECT_EQ(0, log.calls);
         }
         // The fake lists the requests it receives, refused ones included, so a longer list means
         // that the chain was asked.
         EXPECT_EQ(c.reachesChain, disk->requests.size() > before);
      }
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(rw));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(ro));
}

TEST_F(DiskLibTest, FinalAnswersOfTheChainAreDeliveredAndLogged)
{
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 64);
   DiskLibHandle h = OpenOk("/vm/a.vmdk");
   fakedisk::LogCapture log;
   uint8 buf[512];

   // The chain now gives its final answer directly and will not complete the request later, so the
   // library itself has to run the callback.
   disk->rwvAnswer = DISKLIBERR_NOTSUPPORTED;
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED, DiskLib_Read(h, 0, 1, buf, NULL, NULL));
   CompletionLog c;
   EXPECT_EQ(DISKLIBERR_ASYNC, DiskLib_Read(h, 0, 1, buf, Record, &c));
   EXPECT_EQ(1, c.calls);
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED, c.result);
   // One line for each of the two reads, whichever way the result was delivered.
   EXPECT_EQ(2u, log.Count("DISKLIB-LIB   : RWv failed ioId: #"));

   /* Failures that arrive through the completion are logged the same way. */
   disk->rwvAnswer = DISKLIBERR_ASYNC;
   // The result is an error built from an AIO code; it has to come back as the same value, not
   // reduced to a general failure.
   disk->ioResult = DiskLib_MakeErrorFromAIO(AIOMGR_ERROR_EOF);
   log.Clear();
   EXPECT_EQ(disk->ioResult, DiskLib_Read(h, 0, 1, buf, NULL, NULL));
   EXPECT_EQ(1u, log.Count("RWv failed ioId: #"));
   disk->ioResult = DISKLIBERR_SUCCESS;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(DiskLibTest, VectorsAreCheckedAndTheNoBufferMarkerIsRefused)
{
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 64);
   DiskLibHandle h = OpenOk("/vm/a.vmdk");
   fakedisk::LogCapture log;
   // The lengths add up to 1024, two full sectors. 1000 bytes alone need two sectors as well,
   // (1000 + 511) / 512 = 2, so claiming one sector for them is refused.
   uint8 a[1000], b[24];
   struct iovec two[2] = {{a, sizeof a}, {b, sizeof b}};
   struct iovec nullBase[1] = {{NULL, 512}};
   // The entry has length 0 while its row claims 4096 bytes in 8 sectors, so it passes just
   // because the marker exempts it from the sums.
   struct iovec marker[1] = {{IOV_NO_BUFFER, 0}};
   const struct { const char *what; struct iovec *e; uint32 n; uint64 bytes, sectors; Bool ok; } cases[] = {
      {"1024 bytes in 2 sectors", two, 2, 1024, 2, TRUE},
      {"1000 bytes rounded up", two, 1, 1000, 2, TRUE},
      {"1000 bytes rounded down", two, 1, 1000, 1, FALSE},
      {"byte count differs", two, 2, 1000, 2, FALSE},
      {"no entries", two, 0, 0, 0, FALSE},
      {"NULL base", nullBase, 1, 512, 1, FALSE},
      {"marker skips the sums", marker, 1, 4096, 8, TRUE},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      IOVector v = {};
      v.read = TRUE;
      v.entries = c.e;
      v.numEntries = c.n;
      v.numBytes = c.bytes;
      v.numSectors = c.sectors;
      // Emptied for each case, so the message found below belongs to this vector and not to an
      // earlier one.
      log.Clear();
      EXPECT_EQ(c.ok, DiskLib_CheckIov(&v));
      EXPECT_EQ(!c.ok, log.Contains("DISKLIB-LIB   : iov not valid:\n"));
   }
   EXPECT_FALSE(DiskLib_CheckIov(NULL));

   /* The marker is the library's own: a caller's vector holding it never reaches the disk. */
   IOVector v = {};
   v.entries = marker;
   v.numEntries = 1;
   v.numSectors = 8;
   v.numBytes = 4096;
   size_t before = disk->requests.size();
   // DiskLib_CheckIov accepts this same vector in the table above, so the refusal has to come from
   // a separate check in DiskLib_RWv.
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_RWv(h, &v, NULL, NULL));
   CompletionLog c;
   EXPECT_EQ(DISKLIBERR_ASYNC, DiskLib_RWv(h, &v, Record, &c));
   EXPECT_EQ(DISKLIBERR_INVAL, c.result);
   EXPECT_EQ(before, disk->requests.size());
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(DiskLibTest, VectorsBeyondTheInlineEntriesAreCopiedWhole)
{
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 512);
   DiskLibHandle h = OpenOk("/vm/a.vmdk");
   // 128 and 129 are neighbours, so an off-by-one at that size shows; 300 goes well beyond it. The
   // largest write covers 150 sectors from sector 3 and stays inside the 512 of the disk.
   for (uint32 n : {128u, 129u, 300u}) {
      SCOPED_TRACE(n);
      /* n pieces of 256 bytes: half a sector each, so sectors straddle entries. */
      std::vector<uint8> src = Pattern(n * 256, (uint8)n);
      std::vector<struct iovec> entries(n);
      for (uint32 i = 0; i < n; i++) {
         entries[i] = {src.data() + i * 256, 256};
      }
      IOVector v = {};
      v.read = FALSE;
      v.startSector = 3;
      // Rounded up for odd counts: 129 pieces are 33024 bytes, which take 65 sectors with the last
      // one half filled.
      v.numSectors = (n * 256 + 511) / 512;
      v.numBytes = n * 256;
      v.numEntries = n;
      v.entries = entries.data();
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_RWv(h, &v, NULL, NULL));
      // The fake has to receive as many entries as were passed, neither cut off nor merged.
      ASSERT_EQ(n, disk->requests.back().size());
      EXPECT_EQ(0, memcmp(disk->data.data() + 3 * 512, src.data(), src.size()));

      /* An asynchronous caller may drop its vector at once. */
      std::vector<uint8> dst(src.size());
      // Allocated separately so that it can be freed while the request is pending. The buffers in
      // dst stay alive, as the library copies the entries and not the memory they point to.
      auto *readEntries = new std::vector<struct iovec>(n);
      for (uint32 i = 0; i < n; i++) {
         (*readEntries)[i] = {dst.data() + i * 256, 256};
      }
      v.read = TRUE;
      v.entries = readEntries->data();
      // The delay has to be on before the request; otherwise it would finish inside the call and
      // the delete below would prove nothing.
      disk->deferCompletions = true;
      CompletionLog c;
      ASSERT_EQ(DISKLIBERR_ASYNC, DiskLib_RWv(h, &v, Record, &c));
      delete readEntries;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Wait(h));
      disk->deferCompletions = false;
      EXPECT_EQ(1, c.calls);
      EXPECT_EQ(src, dst);
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(DiskLibTest, CounterLineEveryFiftyThousandRequests)
{
   fakedisk::Add("/vm/a.vmdk", 8);
   DiskLibHandle h = OpenOk("/vm/a.vmdk");
   // Created after the open, so the counts below cover the reads alone.
   fakedisk::LogCapture log;
   uint8 buf[512];
   for (int i = 0; i < 100000; i++) {
      // A fatal check, so that a broken read stops the test at once instead of reporting up to
      // 100000 failures.
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, i % 8, 1, buf, NULL, NULL));
      // i = 49998 is the 49999th request, one short of the first counter line.
      if (i == 49998) {
         EXPECT_EQ(0u, log.Count("numIOs"));
      }
   }
   EXPECT_EQ(2u, log.Count("DISKLIB-LIB   :numIOs = "));
   EXPECT_TRUE(log.Contains("DISKLIB-LIB   :numIOs = 50000 numMergedIOs = 0 numSplitIOs = 0\n"));
   EXPECT_TRUE(log.Contains("DISKLIB-LIB   :numIOs = 100000 numMergedIOs = 0 numSplitIOs = 0\n"));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(DiskLibTest, IOControlChecksItsMode)
{
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 8);
   DiskLibHandle h = OpenOk("/vm/a.vmdk");
   for (uint32 mode = 0; mode <= 3; mode++) {
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_IOControl(h, mode));
   }
   // Mode 4 is refused before the chain sees it, which is why the recorded list ends at 3.
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_IOControl(h, 4));
   EXPECT_EQ((std::vector<uint32>{0, 1, 2, 3}), disk->ioControlModes);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(DiskLibTest, TracingLogsRequestsAtItsLevels)
{
   fakedisk::Add("/vm/a.vmdk", 8);
   DiskLibHandle h = OpenOk("/vm/a.vmdk");
   uint8 buf[512] = {'A', 'B'};
   // Levels build on each other: the short line needs 1, the entries 2, the checksum 3, the
   // per-sector checksums 4 and the data dump 5. In the dump the bytes of A and B appear as 41 42
   // and the zeros after them as dots.
   const struct { uint32 level; const char *line; bool present; } cases[] = {
      {0, "TRACE: write s: 2", false},
      {1, "DISKLIB-LIB   : TRACE: write s: 2    n: 1 : 1\n", true},
      {1, "TRACE: [0]:", false},
      {2, "TRACE: [0]:", true},
      {3, "CHECKSUM: write s: 2", true},
      {4, "CHECKSUM:  sector: 2     :", true},
      {5, "DISKLIB-LIB   : 41 42 00 ", true},
      {5, "AB..............\n", true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.line);
      // The level is changed while the disk is open, so it has to be read at each request and not
      // just once at the open.
      DiskLibGetOptions()->traceLevel = c.level;
      fakedisk::LogCapture log;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, 2, 1, buf, NULL, NULL));
      EXPECT_EQ(c.present, log.Contains(c.line));
   }
   DiskLibGetOptions()->traceLevel = 0;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

/* ---- progress ---- */

struct ProgressLog {
   std::vector<std::pair<uint64, uint64>> reports;
   // Handed back to the library by the callback; false asks it to cancel.
   bool answer = true;
};

Bool
RecordProgress(void *data, uint64 done, uint64 total)
{
   ProgressLog *p = (ProgressLog *)data;
   p->reports.emplace_back(done, total);
   return p->answer;
}

TEST(DiskLibProgress, ReportsAtStepBoundariesAndTheEnd)
{
   ProgressLog p;
   DiskLibProgressRecord r;
   // The total is in sectors while updates are in bytes. The step is a thousandth of the total,
   // here 2000 / 1000 = 2 sectors, so 1024 bytes make one step.
   DiskLibProgressInit(&r, 2000, RecordProgress, &p);
   EXPECT_EQ(2u, r.step);
   DiskLibProgressUpdate(&r, 1024);   /* one whole step at once */
   EXPECT_EQ(1u, p.reports.size());
   // Three sectors done: one past the boundary at 2 and short of the one at 4, so nothing is
   // reported.
   DiskLibProgressUpdate(&r, 512);
   EXPECT_EQ(1u, p.reports.size());
   DiskLibProgressUpdate(&r, 512);    /* crosses the next boundary */
   EXPECT_EQ(2u, p.reports.size());
   EXPECT_EQ(std::make_pair(uint64(4), uint64(2000)), p.reports.back());
   // This brings the count from 4 to 1999, and the last sector completes 2000.
   DiskLibProgressUpdate(&r, 1995 * 512);
   DiskLibProgressUpdate(&r, 512);    /* done == total always reports */
   EXPECT_EQ(std::make_pair(uint64(2000), uint64(2000)), p.reports.back());

   // 3 / 1000 would give a step of 0, so it is raised to 1. In the same way a total of 0 is kept
   // as 1.
   DiskLibProgressInit(&r, 3, RecordProgress, &p);
   EXPECT_EQ(1u, r.step);
   DiskLibProgressInit(&r, 0, RecordProgress, &p);
   EXPECT_EQ(1u, r.total);
   // A NULL record is accepted, so code that moves data needs no test of its own when nobody wants
   // progress.
   DiskLibProgressUpdate(NULL, 512);
}

TEST(DiskLibProgress, AFalseAnswerCancelsAndStopsReporting)
{
   ProgressLog p;
   p.answer = false;
   DiskLibProgressRecord r;
   DiskLibProgressInit(&r, 1ull << 40, RecordProgress, &p);   /* beyond 2^32 sectors */
   // 2^40 / 1000 is 1099511627 sectors, rounded down.
   EXPECT_EQ((1ull << 40) / 1000, r.step);
   DiskLibProgressUpdate(&r, r.step * 512);
   EXPECT_TRUE(r.cancelled);
   // Another whole step, which would be reported if the record were not cancelled; the number of
   // reports stays at 1.
   DiskLibProgressUpdate(&r, r.step * 512);
   EXPECT_EQ(1u, p.reports.size());
}

/* A step that takes long (a huge or mostly empty disk) still gives the caller its say. */
TEST(DiskLibProgress, ReportsAgainAfterAPauseWithinAStep)
{
   ProgressLog p;
   DiskLibProgressRecord r;
   DiskLibProgressInit(&r, 1ull << 40, RecordProgress, &p);
   DiskLibProgressUpdate(&r, 512);
   EXPECT_EQ(0u, p.reports.size());
   // 120 ms has to outlast the pause after which the record reports on its own; shortening the
   // sleep could make the test fail.
   std::this_thread::sleep_for(std::chrono::milliseconds(120));
   p.answer = false;
   // Just 2 sectors are done, far below the step of about 10^9, so this report is due to the
   // elapsed time alone. Its false answer cancels like any other.
   DiskLibProgressUpdate(&r, 512);
   ASSERT_EQ(1u, p.reports.size());
   EXPECT_EQ(std::make_pair(uint64(2), uint64(1) << 40), p.reports.back());
   EXPECT_TRUE(r.cancelled);
}

TEST(DiskLibProgress, ClonePhasesShareOneRange)
{
   // The create phase fills the first half and sets its size: 50 of 100 becomes 50 of 200. The
   // copy phase may count in other units and is scaled to the second half: 30 of 60 gives 100 + 30
   // * 100 / 60 = 150.
   const struct { bool create; uint64 done, total, wantDone, wantTotal; } steps[] = {
      {true, 50, 100, 50, 200},
      {true, 100, 100, 100, 200},
      {false, 30, 60, 150, 200},
      {false, 60, 60, 200, 200},
   };
   ProgressLog p;
   DiskLibCloneProgressState s = {RecordProgress, &p, FALSE, FALSE, 0};
   for (const auto &st : steps) {
      s.inCreate = st.create;
      EXPECT_TRUE(DiskLibCloneProgress(&s, st.done, st.total));
      EXPECT_EQ(std::make_pair(st.wantDone, st.wantTotal), p.reports.back());
   }

   /* done x half passes 64 bits for disks of 2^40 sectors. */
   s = {RecordProgress, &p, TRUE, FALSE, 0};
   const uint64 big = 1ull << 40;
   DiskLibCloneProgress(&s, big, big);
   s.inCreate = FALSE;
   // The scaling multiplies 2^39 by 2^40, which is 2^79, before it divides by 2^40 again. The
   // result has to be exactly one and a half times big, so a truncated product is noticed.
   DiskLibCloneProgress(&s, big / 2, big);
   EXPECT_EQ(std::make_pair(big + big / 2, 2 * big), p.reports.back());

   // No create phase came first, so there is no half to add and the numbers pass through unscaled.
   DiskLibCloneProgressState copyOnly = {RecordProgress, &p, FALSE, FALSE, 0};
   DiskLibCloneProgress(&copyOnly, 7, 9);
   EXPECT_EQ(std::make_pair(uint64(7), uint64(9)), p.reports.back());
   p.answer = false;
   EXPECT_FALSE(DiskLibCloneProgress(&copyOnly, 8, 9));
   // Without a callback nobody can object, so the answer is to go on.
   DiskLibCloneProgressState none = {NULL, NULL, TRUE, FALSE, 0};
   EXPECT_TRUE(DiskLibCloneProgress(&none, 1, 2));
}

TEST_F(DiskLibTest, CopyChainCopiesSetsTheContentIDAndClosesTheDestination)
{
   Disk *src = fakedisk::Add("/vm/src.vmdk", 1000);
   Disk *dst = fakedisk::Add("/vm/dst.vmdk", 1000);
   // Put directly into the fake's storage before the open, so the copy reads it as the disk's
   // existing content.
   src->data = Pattern(1000 * 512, 9);
   DiskLibHandle hs = OpenOk("/vm/src.vmdk");
   DiskLibHandle hd = OpenOk("/vm/dst.vmdk");
   ProgressLog p;
   // The copy takes over the destination handle and closes it on success and on cancel alike. The
   // caller keeps hs and must not close hd again.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLibCopyChain(hs, hd, RecordProgress, &p, 0xC0FFEE));
   EXPECT_EQ(src->data, dst->data);
   EXPECT_EQ(0xC0FFEEu, dst->links[0].CID);
   EXPECT_EQ(1, dst->closes);
   EXPECT_FALSE(DiskLibHandleIsValid(hd));
   ASSERT_FALSE(p.reports.empty());
   EXPECT_EQ(std::make_pair(uint64(1000), uint64(1000)), p.reports.back());
   // The order matters: the destination is switched to mode 3 first and to mode 0 afterwards.
   EXPECT_EQ((std::vector<uint32>{3, 0}), dst->ioControlModes);

   /* A cancelled copy still closes the destination and keeps its old content ID. */
   hd = OpenOk("/vm/dst.vmdk");
   // The first progress report is answered with false. The copy then stops before it sets the
   // content ID, so 7 is not stored and an incomplete copy doesn't pass for a finished one.
   p.answer = false;
   EXPECT_EQ(DISKLIBERR_CANCELLED, DiskLibCopyChain(hs, hd, RecordProgress, &p, 7));
   EXPECT_EQ(0xC0FFEEu, dst->links[0].CID);
   EXPECT_EQ(2, dst->closes);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(hs));
}

/* ---- information ---- */

TEST_F(DiskLibTest, InfoTakesTopAndBaseFieldsFromTheirLinks)
{
   Disk *disk = fakedisk::Add("/vm/top.vmdk", 100);
   // Link 0 is the top and the last link is the base. Each parentCID matches the CID of the next
   // link, 0x20 and then 0x10, while the base's 0x99 names a parent outside this chain.
   disk->links[0].CID = 0x30;
   disk->links[0].parentCID = 0x20;
   disk->links[0].keyID = 5;
   fakedisk::Link mid, base;
   mid.path = "/vm/mid.vmdk";
   mid.CID = 0x20;
   mid.parentCID = 0x10;
   base.path = "/vm/base.vmdk";
   base.CID = 0x10;
   base.parentCID = 0x99;
   base.createType = DISKLIB_CREATETYPE_TWOGBMAX_FLAT;
   base.hint = "parent.vmdk";
   disk->links.push_back(mid);
   disk->links.push_back(base);
   DiskLibHandle h = OpenOk("/vm/top.vmdk");

   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(3, info->numLinks);
   EXPECT_STREQ("/vm/top.vmdk", info->descriptorFileNames[0]);
   EXPECT_STREQ("/vm/mid.vmdk", info->descriptorFileNames[1]);
   EXPECT_STREQ("/vm/base.vmdk", info->descriptorFileNames[2]);
   EXPECT_EQ(100u, info->capacity);
   EXPECT_EQ(0x30u, info->CID);
   EXPECT_EQ(5u, info->keyID);
   // The values differ between the links on purpose: create type, hint and parentCID come from the
   // base, CID and keyID from the top. 0x99 rather than 0x20 shows which link was used.
   EXPECT_EQ(DISKLIB_CREATETYPE_TWOGBMAX_FLAT, info->createType);
   EXPECT_STREQ("parent.vmdk", info->parentFileNameHint);
   EXPECT_EQ(0x99u, info->parentCID);
   EXPECT_EQ(100u * 512, info->allocatedBytes);
   // The top has CID 0x30 and parentCID 0x20. They differ, so it counts as changed.
   EXPECT_FALSE(info->topUnchanged);
   EXPECT_STREQ("uuid-of-/vm/top.vmdk", info->uuid);

   /* Written back: a NULL hint keeps the stored one. */
   free(info->parentFileNameHint);
   // Cleared after the free so that DiskLib_FreeInfo doesn't release the same string again, and so
   // that DiskLib_SetInfo finds no hint to store.
   info->parentFileNameHint = NULL;
   info->CID = 0x20;   /* the top now equals its parentCID: never written */
   info->parentCID = 0xFFFFFFFF;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_SetInfo(h, info));
   EXPECT_EQ("parent.vmdk", disk->links[2].hint);
   EXPECT_EQ(0xFFFFFFFFu, disk->links[2].parentCID);
   // Freed before the next call puts a new pointer into info, or the first structure would be
   // lost.
   DiskLib_FreeInfo(info);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_TRUE(info->topUnchanged);

   // The capacity can't be changed this way: a value that differs from the disk's fails an
   // assertion. That happens in the death test's child process, so info and h remain usable here.
   info->capacity++;
   EXPECT_DEATH((void)DiskLib_SetInfo(h, info), "ASSERT lib/disklib/diskLib");
   DiskLib_FreeInfo(info);
   DiskLib_FreeInfo(NULL);

   uint32 cid = 0;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetCID(h, &cid));
   EXPECT_EQ(0x20u, cid);
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_GetCID(h, NULL));
   EXPECT_EQ(0u, DiskLib_GetCompression(h));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_GetInfo(h, NULL));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(DiskLibTest, ContentIDComesFromTheTimeStampSeam)
{
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 8);
   DiskLibHandle h = OpenOk("/vm/a.vmdk");
   // Both halves of the stamp go into the content ID: 0x12345678 from the high one and 1 from the
   // low one give 0x12345679.
   DiskLibSetTimeStampSource([]() -> uint64 { return 0x1234567800000001ull; });
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_UpdateContentID(h));
   // Put back right after the update, since the source belongs to the library and not to this
   // handle.
   DiskLibSetTimeStampSource(NULL);
   EXPECT_EQ(0x12345679u, disk->links[0].CID);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(DiskLibTest, ReparentStoresABareNameOnlyWithinOneDirectory)
{
   Disk *child = fakedisk::Add("/vm/child.vmdk", 8);
   // Neither parent was added to the fake, so success shows that the new parent doesn't have to be
   // opened. A parent in the child's directory is stored by bare name, one elsewhere with its full
   // path.
   const struct { const char *parent; const char *hint; } cases[] = {
      {"/vm/newparent.vmdk", "newparent.vmdk"},
      {"/other/p.vmdk", "/other/p.vmdk"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Reparent("/vm/child.vmdk", c.parent, NULL));
      EXPECT_EQ(c.hint, child->links[0].hint);
      EXPECT_EQ(DISKLIB_FLAG_DESCRIBE_ONLY | DISKLIB_FLAG_BUFFERED_IO, child->lastOpenFlags);
   }
   // DiskLib_Reparent opens the child by itself, so equal counts show that it closes it again each
   // time.
   EXPECT_EQ(child->opens, child->closes);
   EXPECT_EQ(DISKLIBERR_FILENOTFOUND, DiskLib_Reparent("/vm/none.vmdk", "/vm/p", NULL));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Reparent(NULL, "/vm/p", NULL));
}

/* ---- disk database ---- */

TEST_F(DiskLibTest, DatabaseThroughAnOpenDisk)
{
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 8);
   DiskLibHandle h = OpenOk("/vm/a.vmdk");
   fakedisk::LogCapture log;
   // Set to a non-NULL marker because a missing key is no error: the call succeeds and has to
   // store NULL itself.
   char *value = (char *)0x1;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBGet(h, "adapterType", &value));
   EXPECT_EQ(NULL, value);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(h, "adapterType", "ide"));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBGet(h, "adapterType", &value));
   EXPECT_STREQ("ide", value);
   // The text belongs to the caller, who has to free it.
   free(value);

   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_DBGet(h, NULL, &value));
   EXPECT_TRUE(log.Contains("DISKLIB-LIB   : DB: incorrect query id = '(null)'.\n"));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_DBSet(h, "k", NULL));
   EXPECT_TRUE(log.Contains("DISKLIB-LIB   : DB: incorrect set operation 'k' = '(null)'.\n"));

   // An incomplete chain stops both reading and writing the database, whereas a read-only disk
   // refuses the write.
   disk->complete = false;
   EXPECT_EQ(DISKLIBERR_PARTIALCHAIN, DiskLib_DBGet(h, "adapterType", &value));
   EXPECT_EQ(DISKLIBERR_PARTIALCHAIN, DiskLib_DBSet(h, "adapterType", "ide"));
   disk->complete = true;
   disk->readOnly = true;
   EXPECT_EQ(DISKLIBERR_RDONLY, DiskLib_DBSet(h, "adapterType", "lsilogic"));
   disk->readOnly = false;

   // Text that merely looks affirmative doesn't count; of the two values tried, 1 is the one
   // accepted.
   DDB_Set(disk->ddb, "thinProvisioned", "yes");
   EXPECT_FALSE(DiskLibIsThinProvisioned(h));
   DDB_Set(disk->ddb, "thinProvisioned", "1");
   EXPECT_TRUE(DiskLibIsThinProvisioned(h));

   // Leading blanks are skipped and reading ends at the first non-digit, so 123abc gives 123. Text
   // without a digit fails.
   const struct { const char *value; Bool ok; uint32 want; } uints[] = {
      {"123abc", TRUE, 123}, {"  42", TRUE, 42}, {"abc", FALSE, 0}, {"", FALSE, 0},
   };
   for (const auto &u : uints) {
      DDB_Set(disk->ddb, "n", "%s", u.value);
      // 7 marks the output so that a failed read can be seen to leave it alone.
      uint32 got = 7;
      EXPECT_EQ(u.ok, DiskLibDBGetUint(h, "n", &got)) << u.value;
      EXPECT_EQ(u.ok ? u.want : 7, got) << u.value;
   }
   uint32 unused;
   EXPECT_FALSE(DiskLibDBGetUint(h, "missing", &unused));

   char **keys = DiskLib_DBGetKeys(h);
   ASSERT_NE(nullptr, keys);
   // The keys come newest first: n was added last and adapterType first. Setting thinProvisioned a
   // second time did not move it.
   EXPECT_STREQ("n", keys[0]);
   EXPECT_STREQ("thinProvisioned", keys[1]);
   EXPECT_STREQ("adapterType", keys[2]);
   EXPECT_EQ(NULL, keys[3]);
   // The caller owns the strings as well as the array, and the array ends at a NULL entry.
   for (char **k = keys; *k != NULL; k++) {
      free(*k);
   }
   free(keys);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(DiskLibTest, GeometryKeysAreTypedAndReadInOrder)
{
   Disk *disk = fakedisk::Add("/vm/a.vmdk", 8);
   DiskLibHandle h = OpenOk("/vm/a.vmdk");
   const DiskGeometry geo = {1044, 255, 63}, bios = {520, 128, 32};
   // FALSE selects the plain geometry keys and TRUE the BIOS ones. Storing different numbers under
   // each shows that neither overwrites the other.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_SetGeometry(h, &geo, FALSE));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_SetGeometry(h, &bios, TRUE));
   char *text = DDB_Get(disk->ddb, "geometry.biosHeads");
   EXPECT_STREQ("128", text);
   free(text);

   DiskGeometry got = {};
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetGeometry(h, &got, FALSE));
   EXPECT_TRUE(DiskGeo_Equal(&geo, &got));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetGeometry(h, &got, TRUE));
   EXPECT_TRUE(DiskGeo_Equal(&bios, &got));

   Disk *partial = fakedisk::Add("/vm/p.vmdk", 8);
   DDB_Set(partial->ddb, "geometry.cylinders", "512");
   DDB_Set(partial->ddb, "geometry.heads", "16");
   DiskLibHandle hp = OpenOk("/vm/p.vmdk");
   // Cylinders and heads are read before the missing third key ends the call. got still held 32
   // sectors from the BIOS geometry, so the 0 shows that the failed call replaced old values too.
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_GetGeometry(hp, &got, FALSE));
   EXPECT_EQ(512u, got.cylinders);
   EXPECT_EQ(16u, got.heads);
   EXPECT_EQ(0u, got.sectors);

   /* Stored texts that would wrap into another number read as unreadable. */
   const struct {
      const char *text;
      bool readable;
   } texts[] = {
      {"4294967295", true}, {" 63", true}, {"4294967296", false}, {"-1", false},
      {"99999999999999999999999", false}, {"x", false},
   };
   for (const auto &t : texts) {
      SCOPED_TRACE(t.text);
      // The largest 32-bit value, 4294967295, is accepted. One more would wrap to 0, and -1 would
      // turn into 4294967295, so both are refused instead of being read as a plausible number.
      DDB_Set(partial->ddb, "geometry.sectors", t.text);
      EXPECT_EQ(t.readable ? DISKLIBERR_SUCCESS : DISKLIBERR_INVAL,
                DiskLib_GetGeometry(hp, &got, FALSE));
   }

   partial->readOnly = true;
   EXPECT_EQ(DISKLIBERR_RDONLY, DiskLib_SetGeometry(hp, &geo, FALSE));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(hp));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

/* ---- Virtual PC geometry at open ---- */

TEST_F(DiskLibTest, VirtualPCDisksGetTheirGeometryAtOpen)
{
   // 1008 is 16 * 63, so the capacity divides exactly into the 100 cylinders, 16 heads and 63
   // sectors expected below.
   const uint64 capacity = 100 * 1008;
   Disk *disk = fakedisk::Add("/vm/a.vhd", capacity);
   disk->extentType = EXTENT_VPCSPARSE;
   DDB_Set(disk->ddb, "adapterType", "ide");

   fakedisk::LogCapture log;
   DiskLibHandle h = OpenOk("/vm/a.vhd");
   EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Cannot guess geometry of VPC disk -- not partitioned?\n"));
   DiskGeometry got = {};
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetGeometry(h, &got, FALSE));
   const DiskGeometry want = {100, 16, 63};
   EXPECT_TRUE(DiskGeo_Equal(&want, &got));

   /* A partition table gives the BIOS geometry. */
   uint8 *mbr = disk->data.data();
   const uint8 entry[16] = {0x80, 1, 1, 0, 0x07, 15, 0x3F, 99, 63, 0, 0, 0, 0x81, 0x89, 0x01, 0x00};
   memcpy(mbr + 446, entry, sizeof entry);
   mbr[510] = 0x55;
   mbr[511] = 0xAA;
   DiskGeometry guessed = {};
   // The expected geometry comes from the guessing routine itself, so this test checks that the
   // open uses the guess, not that the guess is right.
   ASSERT_EQ(0, GuessGeometry_FromMBR(mbr, capacity, &guessed));
   // The geometry is worked out during the open, so the disk has to be closed and opened again for
   // the partition table to count.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   h = OpenOk("/vm/a.vhd");
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetGeometry(h, &got, TRUE));
   EXPECT_TRUE(DiskGeo_Equal(&guessed, &got));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   /* A second open finds everything in place and changes nothing. */
   log.Clear();
   h = OpenOk("/vm/a.vhd");
   EXPECT_EQ(0u, log.Count("DISKLIB-DDB"));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   /* A store that fails undoes the open. */
   disk->readOnly = true;
   // Written straight into the database, past the library's read-only check. The wrong head count
   // gives the next open something to correct, and the read-only disk then refuses the store.
   DDB_Set(disk->ddb, "geometry.heads", "255");
   DiskLibHandle failed = NULL;
   EXPECT_EQ(DISKLIBERR_RDONLY, DiskLib_Open("/vm/a.vhd", 0, NULL, &failed));
   EXPECT_EQ(NULL, failed);
   // Equal counts show that the failed open closed the chain it had already opened, since the
   // caller gets no handle to do it with.
   EXPECT_EQ(disk->opens, disk->closes);
   EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Unable to correct VPC geometry: "));
}

TEST_F(DiskLibTest, LastFailedFileIsCutToItsBuffer)
{
   EXPECT_STREQ("", DiskLib_GetLastFailedFile());
   DiskLib_SetLastFailedFile("/vm/missing-s001.vmdk");
   EXPECT_STREQ("/vm/missing-s001.vmdk", DiskLib_GetLastFailedFile());
   const std::string longPath(3000, 'x');
   DiskLib_SetLastFailedFile(longPath.c_str());
   // The buffer takes 1023 characters and the terminator, so a longer path is cut off without an
   // error.
   EXPECT_EQ(longPath.substr(0, 1023), DiskLib_GetLastFailedFile());
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Noop());
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED, DiskLib_AddGenerationFile("/vm/a.vmdk", 0, NULL));
}

} // namespace

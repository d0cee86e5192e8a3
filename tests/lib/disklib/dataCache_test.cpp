/*
 * The page cache of a data handle, driven through the real chain and link over the memory
 * extent of the fake disk: what reaches the extent is read from its transfer log, and
 * completions are held and released one by one where the order matters.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "diskFolderTest.h"
#include "disklib/dataCache.h"
#include "support/disk/fakeDisk.h"

namespace {

using fakedisk::Transfer;

// One request's outcome. calls stays 0 while the request is pending and must end at exactly 1, so
// a completion that is lost or delivered twice shows up. result starts as DISKLIBERR_ASYNC, which
// tells a record that was not filled in from a success.
struct Done {
   int calls = 0;
   DiskLibError result = DISKLIBERR_ASYNC;
};

// The completion callback handed to DiskLib_Read and DiskLib_Write. data is the Done of that one
// request, so the record has to outlive the request.
void
Record(void *data, DiskLibError result)
{
   Done *d = static_cast<Done *>(data);
   d->calls++;
   d->result = result;
}

class DataCacheTest : public disklibtest::DiskFolderTest {
protected:
   void SetUp() override
   {
      DiskFolderTest::SetUp();
      DiskLinkSetExtentOps(EXTENT_SPARSE, &fakedisk::MemoryExtentOps);
   }

   // The handle is closed while its fake disk still exists, because CloseDisk looks at the disk
   // and may have to finish held transfers; Reset comes after that. A test that has already closed
   // its handle leaves NULL here and skips the close.
   void TearDown() override
   {
      if (handle != NULL) {
         CloseDisk();
      }
      fakedisk::Reset();
      DiskFolderTest::TearDown();
   }

   /* A disk of capacity sectors behind a descriptor with grains of grain sectors. */
   void OpenDisk(uint64 capacity, uint32 grain = 128, bool expectCache = true)
   {
      disk = fakedisk::Add(Path("mem.bin"), capacity);
      disk->grainSize = grain;
      // Byte i holds i plus 7 times its sector number, modulo 256. Sector 0 starts with 0, sector
      // 1 with 7, sector 2 with 14, so data served from a neighbouring sector does not compare
      // equal. The pattern repeats every 256 sectors: sectors 0 and 256 hold the same bytes.
      for (uint64 i = 0; i < disk->data.size(); i++) {
         disk->data[i] = (uint8)(i / 512 * 7 + i);
      }
      // The stream is a temporary that dies at the end of this statement, so the descriptor is
      // flushed and closed before DiskLib_Open reads it.
      std::ofstream(Path("mem.vmdk"))
         << "# Disk DescriptorFile\nversion=1\nCID=00000010\nparentCID=ffffffff\n"
            "createType=\"twoGbMaxExtentSparse\"\n\nRW "
         << capacity << " SPARSE \"mem.bin\"\n\nddb.adapterType = \"ide\"\n";
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(Path("mem.vmdk").c_str(), 0, NULL, &handle));
      ASSERT_EQ(expectCache, handle->dataCache != NULL);
   }

   void CloseDisk()
   {
      // A completion can start the next read-ahead run, so holding is switched off before the
      // release; otherwise such a run could be held in its turn while the handle is being closed.
      if (disk->held != nullptr) {
         disk->holdUntilReleased = false;
         fakedisk::ReleaseAll(disk);
      }
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(handle));
      handle = NULL;
   }

   DataCache *Cache() const { return handle->dataCache; }
   // n is a page number, not a sector: with pages of 8 sectors, sector 200 is in page 25. The
   // result is null when the page is not cached, which is how the tests see that a page was
   // dropped or not yet read ahead.
   DataCachePage *Page(uint64 n) const { return DataCache_FindPage(Cache(), n); }

   /* An asynchronous read or write; its record lives until the test ends. */
   Done *Start(bool read, uint64 start, uint64 n, uint8 *buf)
   {
      dones.emplace_back();
      Done *d = &dones.back();
      DiskLibError answer = read ? DiskLib_Read(handle, start, n, buf, Record, d)
                                 : DiskLib_Write(handle, start, n, buf, Record, d);
      // The answer is DISKLIBERR_ASYNC even when the request finishes inside the call, as it does
      // for a cached page or a range that is refused. The outcome arrives through Record, so
      // callers look at calls and result.
      EXPECT_EQ(DISKLIBERR_ASYNC, answer);
      return d;
   }

   // A null callback makes the read synchronous. Tests that hold transfers call Unhold before they
   // use it, since a held transfer is completed only by an explicit release.
   std::vector<uint8> ReadSync(uint64 start, uint64 n)
   {
      std::vector<uint8> buf(n * 512);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(handle, start, n, buf.data(), NULL, NULL));
      return buf;
   }

   // Copies the bytes straight from the fake disk's memory, past the cache. Since it is a copy, a
   // value taken before a write still shows the old contents afterwards.
   std::vector<uint8> DiskBytes(uint64 start, uint64 n) const
   {
      return std::vector<uint8>(disk->data.begin() + (long)(start * 512),
                                disk->data.begin() + (long)((start + n) * 512));
   }

   /* Releases the held transfer that starts at sector start; FALSE when none does. */
   bool ReleaseAt(uint64 start)
   {
      for (size_t i = 0; i < fakedisk::HeldCount(disk); i++) {
         if (fakedisk::HeldTransfer(disk, i).start == start) {
            // Releasing runs the completion, which may start or hold other transfers and so change
            // the list being walked. The function returns at once and does not use the index
            // again. When two held transfers start at the same sector, the one found first in the
            // list is released.
            fakedisk::Release(disk, i);
            return true;
         }
      }
      return false;
   }

   // Both start and length must match, so this also tells whether pages were joined into one run:
   // pages 3 and 4 sent together are 24 and 16, not 24 and 8.
   bool HeldAt(uint64 start, uint64 sectors) const
   {
      for (size_t i = 0; i < fakedisk::HeldCount(disk); i++) {
         Transfer t = fakedisk::HeldTransfer(disk, i);
         if (t.start == start && t.sectors == sectors) {
            return true;
         }
      }
      return false;
   }

   // From here on transfers stay in the held list until a test releases them, which lets it look
   // at pages that are busy or queued and choose the order of completions. Requests are then made
   // with Start.
   void Hold()
   {
      disk->deferCompletions = true;
      disk->holdUntilReleased = true;
   }

   /* Finishes what is held; synchronous calls work again. */
   void Unhold()
   {
      fakedisk::ReleaseAll(disk);
      disk->deferCompletions = false;
      disk->holdUntilReleased = false;
   }

   // Counts the read transfers that reached the disk, read-ahead included. An unchanged count
   // across a read proves that it was served from the cache.
   size_t Reads() const
   {
      size_t n = 0;
      for (const Transfer &t : disk->transfers) {
         n += t.read ? 1 : 0;
      }
      return n;
   }

   DiskLibOptions *Options() { return DiskLibGetOptions(); }

   fakedisk::Disk *disk = nullptr;
   DiskLibHandle handle = NULL;
   // A deque, because emplace_back leaves references to the existing elements valid. Requests in
   // flight hold pointers to their records, and a vector would move those when it grows.
   std::deque<Done> dones;
};

/* ---- pages and lists ---- */

TEST_F(DataCacheTest, ShortLastPageIsReadWithItsOwnLengthAndNeverRecycled)
{
   // With pages of 8 sectors, 21 sectors make pages 0 and 1 in full and page 2 with sectors 16 to
   // 20. Its buffer holds 5 * 512 bytes, too small for another page, so it must not reach the free
   // list, from which a full page could take it.
   OpenDisk(21);
   EXPECT_EQ(ReadSync(16, 5), DiskBytes(16, 5));
   ASSERT_EQ(1u, disk->transfers.size());
   EXPECT_EQ(16u, disk->transfers[0].start);
   EXPECT_EQ(5u, disk->transfers[0].sectors);
   DataCachePage *last = Page(2);
   ASSERT_NE(nullptr, last);
   EXPECT_EQ(DATACACHE_PAGE_C | DATACACHE_PAGE_H | DATACACHE_PAGE_V | DATACACHE_PAGE_F,
             last->flags);
   EXPECT_EQ(5u * 512, last->pageBytes);
   EXPECT_EQ(ReadSync(0, 8), DiskBytes(0, 8));

   EXPECT_TRUE(DataCache_OfferPage(handle, 2));
   EXPECT_EQ(0u, Cache()->freePages.count) << "the short page is freed, not kept";
   EXPECT_TRUE(DataCache_OfferPage(handle, 0));
   EXPECT_EQ(1u, Cache()->freePages.count);
}

TEST_F(DataCacheTest, DumpShowsPagesWithFlagsAndWaiters)
{
   OpenDisk(1024);
   ReadSync(0, 8);
   ReadSync(8, 8);   /* page 2 read ahead */
   // Page 25 (sector 200 / 8) has to be still in flight when the dump is written, otherwise
   // neither its busy flag nor the waiting request R:200:8 would be there to print.
   Hold();
   std::vector<uint8> buf(8 * 512);
   Done *d = Start(true, 200, 8, buf.data());
   fakedisk::LogCapture log;
   DataCacheDebug_Dump(handle, Page(25), "waiting");
   EXPECT_TRUE(log.Contains("DISKLIB-CACHE :Page cache list\n"));
   EXPECT_TRUE(log.Contains("DISKLIB-CACHE :Page read ahead list\n"));
   EXPECT_TRUE(log.Contains(": waiting: " + Path("mem.vmdk") + ": 25:CHB [ R:200:8 ]"));
   // The two pages may stand in either order in the list; the check covers their flags and not
   // their order.
   EXPECT_TRUE(log.Contains("0:CHV    1:CHV") || log.Contains("1:CHV    0:CHV"));
   EXPECT_TRUE(log.Contains("2:HVR"));
   Unhold();
   EXPECT_EQ(1, d->calls);
}

TEST_F(DataCacheTest, PageSizeFollowsTheSmallestGrainOrTheCacheStaysOff)
{
   const struct {
      uint32 grain;
      DiskLibError want;
      uint32 pageSize;
   } cases[] = {
      {4, DISKLIBERR_SUCCESS, 4},
      {128, DISKLIBERR_SUCCESS, 8},
      {2, DISKLIBERR_SUCCESS, 2},
      {1, DISKLIBERR_INVAL, 0},    /* pages of one sector */
      {12, DISKLIBERR_INVAL, 0},   /* a grain no page divides */
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.grain);
      // A cache size of 0 makes the open leave the handle without a cache, so that the test can
      // call DataCache_Init itself and see its error code. The size is raised again before the
      // parameters are taken from the options.
      Options()->cacheSize = 0;
      OpenDisk(256, c.grain, false);
      DataCacheParams params;
      Options()->cacheSize = 2048;
      DiskLibDataCacheParams(&params);
      EXPECT_EQ(c.want, DISKLIB_ERROR_CODE(DataCache_Init(handle, &params)));
      if (c.want == DISKLIBERR_SUCCESS) {
         EXPECT_EQ(c.pageSize, params.pageSize) << "the caller's record is lowered too";
         EXPECT_EQ(ReadSync(0, 1), DiskBytes(0, 1));
         // A read of one sector brings in its whole page, so the length of the transfer shows the
         // page size really in use: 2 sectors for a grain of 2, 8 for a grain of 128.
         EXPECT_EQ(c.pageSize, disk->transfers.back().sectors);
         for (uint64 p = 0; p < 8; p++) {
            ReadSync(p * c.pageSize, 1);
            // The alignment must hold for small pages too. A page of 2 sectors is 1024 bytes, so
            // buffers packed one after the other would miss the 4096-byte boundary from the second
            // page on.
            EXPECT_EQ(0u, (uintptr_t)Page(p)->entry.iov_base % 4096)
               << "page " << p << ": buffers suit uncached I/O";
         }
      } else {
         EXPECT_EQ(nullptr, Cache());
      }
      CloseDisk();
   }
}

// Parameters the cache refuses do not fail the open: the handle works without a cache and the log
// tells of it. All sizes are in sectors, so a cache of 4 cannot hold one page of 8.
TEST_F(DataCacheTest, SizesTheCacheCannotUseLeaveTheOpenWithoutOne)
{
   const struct {
      const char *what;
      uint32 pageSize, readAheadMin, readAheadMax;
      uint64 cacheSize;
   } cases[] = {
      {"page of 256", 256, 0, 512, 2048},   {"page of 12", 12, 0, 512, 2048},
      {"page of 1", 1, 0, 512, 2048},       {"page of 0", 0, 0, 512, 2048},
      {"cache below a page", 8, 0, 512, 4}, {"read-ahead below a page", 8, 0, 4, 2048},
      {"read-ahead above the cache", 8, 0, 4096, 2048},
      {"minimum below a page", 8, 4, 512, 2048},
      {"minimum above the maximum", 8, 1024, 512, 2048},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // All four options are set for each case, so none carries over from the case before.
      Options()->pageSize = c.pageSize;
      Options()->readAheadMin = c.readAheadMin;
      Options()->readAheadMax = c.readAheadMax;
      Options()->cacheSize = c.cacheSize;
      fakedisk::LogCapture log;
      OpenDisk(64, 128, false);
      EXPECT_TRUE(log.Contains("NOT_TESTED"));
      std::vector<uint8> data(512, 'd');
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(handle, 3, 1, data.data(), NULL, NULL));
      EXPECT_EQ(ReadSync(3, 1), data);
      CloseDisk();
   }
}

TEST_F(DataCacheTest, TrimKeeps64FreedPagesAndReusesTheLastFreedFirst)
{
   // Without read-ahead the pages read on demand are the only ones, which makes the counts exact:
   // 2048 sectors / 8 = 256 pages fill the cache list.
   Options()->readAheadMax = 0;
   OpenDisk(4096);
   ReadSync(0, 2048);   /* 256 pages: the cache list is full */
   EXPECT_EQ(256u, Cache()->cList.count);
   void *lastKept = Page(63)->entry.iov_base;   /* pages 0..63 are kept, 64..69 released */
   // One request for 70 pages pushes out the 70 oldest, pages 0 to 69. The first 64 of them fill
   // the free list and the other 6 are released, so page 63 is the last one put on it.
   ReadSync(2048, 70 * 8);
   EXPECT_EQ(256u, Cache()->cList.count);
   EXPECT_EQ(64u, Cache()->freePages.count) << "6 of the 70 freed pages were released";
   EXPECT_EQ(nullptr, Page(69));
   EXPECT_NE(nullptr, Page(70));
   // Sector 3500 lies in page 437, which is new and takes its buffer from the free list. Getting
   // the buffer that page 63 had shows that the list hands out the last freed page first.
   ReadSync(3500, 1);
   EXPECT_EQ(lastKept, Page(3500 / 8)->entry.iov_base);
}

TEST_F(DataCacheTest, PagesInUseAreNotFreed)
{
   OpenDisk(1024);
   Hold();
   std::vector<uint8> buf(8 * 512);
   Done *first = Start(true, 0, 8, buf.data());
   EXPECT_TRUE(ReleaseAt(0));
   EXPECT_EQ(1, first->calls);
   Done *second = Start(true, 8, 8, buf.data());   /* sequential: page 2 is queued */
   // The flags are noted before the offers, because a refused offer must leave the page exactly as
   // it was: page 1 is still being read for a request and page 2 still waits in the read-ahead
   // queue.
   const uint32 busyFlags = Page(1)->flags;
   const uint32 queuedFlags = Page(2)->flags;
   EXPECT_TRUE(queuedFlags & DATACACHE_PAGE_QUEUED);
   EXPECT_FALSE(DataCache_OfferPage(handle, 1));
   EXPECT_FALSE(DataCache_OfferPage(handle, 2));
   EXPECT_EQ(busyFlags, Page(1)->flags);
   EXPECT_EQ(queuedFlags, Page(2)->flags);
   fakedisk::ReleaseAll(disk);
   EXPECT_EQ(1, second->calls);
   EXPECT_EQ(buf, DiskBytes(8, 8));
}

/* ---- read-ahead ---- */

TEST_F(DataCacheTest, OnePageStreamDoublesTheWindowUpTo64Pages)
{
   OpenDisk(8192);
   // The window in pages after reading page 0, 1, 2 and so on. The first read has no predecessor
   // and gives 0, the second gives 1, and then it doubles up to 64. After page 3 the window is 4,
   // so page 7 must be cached.
   const uint32 windows[] = {0, 1, 2, 4, 8, 16, 32, 64, 64, 64};
   uint64 page = 0;
   for (uint32 want : windows) {
      SCOPED_TRACE(page);
      EXPECT_EQ(ReadSync(page * 8, 8), DiskBytes(page * 8, 8));
      EXPECT_EQ(want, Cache()->ra.window);
      if (want != 0) {
         EXPECT_NE(nullptr, Page(page + want)) << "read ahead to the window's end";
      }
      EXPECT_EQ(nullptr, Page(page + MAX(want, 1u) + 64));
      page++;
   }
   /* Every read-ahead run stays within a grain (16 pages) and runLen pages. */
   for (const Transfer &t : disk->transfers) {
      // The numbers of the first and last page the transfer touches. A grain of 128 sectors is 16
      // pages, so both must give the same quotient by 16: a run over pages 30 to 33 would give 1
      // and 2 and fail.
      uint64 first = t.start / 8;
      uint64 last = (t.start + t.sectors - 1) / 8;
      EXPECT_LE(last - first + 1, 16u);
      EXPECT_EQ(first / 16, last / 16) << "run " << t.start << "+" << t.sectors;
   }
}

TEST_F(DataCacheTest, ReadThatNeedsNoPageIssuesTheQueueWhenNoRunIsInFlight)
{
   /* Completions are inline, so no run is ever in flight at the next read: every read of
    * the full window sends its one new page at once, however far ahead it lies. */
   OpenDisk(8192);
   for (uint64 p = 0; p < 100; p++) {
      SCOPED_TRACE(p);
      size_t before = disk->transfers.size();
      ASSERT_EQ(ReadSync(p * 8, 8), DiskBytes(p * 8, 8));
      EXPECT_EQ(0u, Cache()->queue.count);
      // The window reaches its full 64 pages at page 7. From page 8 on each read moves the
      // window's end by one page, so exactly one transfer is expected: reading page 8 sends page
      // 72, at sector 576.
      if (p >= 8) {
         ASSERT_EQ(before + 1, disk->transfers.size());
         EXPECT_EQ((p + 64) * 8, disk->transfers.back().start);
         ASSERT_NE(nullptr, Page(p + 64));
         EXPECT_TRUE(Page(p + 64)->flags & DATACACHE_PAGE_V);
         /* The offer of the window put its pages at the head of the R list, highest first. */
         CircListItem *item = Cache()->rList.head;
         for (uint64 q = p + 64; q > p; q--, item = item->next) {
            ASSERT_EQ(q, CircList_Container(item, DataCachePage, listLinks)->pageNumber);
         }
      }
   }
}

// A stream must not treat a page as done because it was once read ahead. Page 30 is inside the
// window (9 + 64 = 73) when it is dropped in one of three ways, and the next read has to offer the
// whole window again, not just its new end.
TEST_F(DataCacheTest, PageDroppedFromTheWindowIsOfferedAgainByTheNextRead)
{
   const struct {
      const char *what;
      std::function<void(DiskLibHandle)> drop;
   } cases[] = {
      {"a write over it",
       [](DiskLibHandle h) {
          std::vector<uint8> data(8 * 512, 'w');
          EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, 30 * 8, 8, data.data(), NULL, NULL));
       }},
      {"offered to be freed", [](DiskLibHandle h) { EXPECT_TRUE(DataCache_OfferPage(h, 30)); }},
      {"its range dropped", [](DiskLibHandle h) { DataCache_DropRange(h, 30 * 8, 8); }},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      OpenDisk(8192);
      for (uint64 p = 0; p < 10; p++) {
         ReadSync(p * 8, 8);
      }
      ASSERT_NE(nullptr, Page(30));
      c.drop(handle);
      ASSERT_EQ(nullptr, Page(30));
      // Taken after the drop, since the first case writes to the disk and the later read has to
      // return the new bytes.
      std::vector<uint8> want = DiskBytes(30 * 8, 8);
      ReadSync(10 * 8, 8);
      EXPECT_NE(nullptr, Page(30));
      size_t before = disk->transfers.size();
      for (uint64 p = 11; p <= 30; p++) {
         ReadSync(p * 8, 8);
      }
      for (size_t i = before; i < disk->transfers.size(); i++) {
         // The page came back with the read of page 10. A transfer starting at sector 240 from
         // here on would mean that the stream had to fetch it on demand.
         EXPECT_NE(30u * 8, disk->transfers[i].start) << "read ahead, not on demand";
      }
      EXPECT_EQ(want, ReadSync(30 * 8, 8));
      CloseDisk();
   }
}

TEST_F(DataCacheTest, PagesOfAFailedReadAheadRunAreReadAheadAgain)
{
   OpenDisk(8192);
   const DiskLibError eio = DiskLib_MakeError(DISKLIBERR_FILEIO, 5);
   int failures = 0;
   // Fails the first read that starts at sector 384, which is page 48, and lets all others pass,
   // its own repeat included.
   disk->fault = [&](const Transfer &t) {
      if (t.read && t.start == 48 * 8 && failures == 0) {
         failures++;
         return eio;
      }
      // The lambda's return type is deduced, so both returns must have the same type; the cast
      // sees to that.
      return (DiskLibError)DISKLIBERR_SUCCESS;
   };
   for (uint64 p = 0; p < 8; p++) {
      ASSERT_EQ(ReadSync(p * 8, 8), DiskBytes(p * 8, 8));
   }
   /* The window reached page 71; the run of pages 48..55 failed. */
   ASSERT_EQ(1, failures);
   ASSERT_EQ(nullptr, Page(48));
   ASSERT_EQ(nullptr, Page(55));
   ASSERT_NE(nullptr, Page(56));

   // Reading page 8 offers the window again. The failed pages have left the cache, so they must be
   // found missing and sent again although the stream's limit had already passed them.
   ReadSync(8 * 8, 8);
   for (uint64 p = 48; p < 56; p++) {
      ASSERT_NE(nullptr, Page(p)) << p << " is read ahead again";
   }
   for (uint64 p = 9; p < 64; p++) {
      ASSERT_EQ(ReadSync(p * 8, 8), DiskBytes(p * 8, 8));
   }
   std::vector<std::string> reads;
   for (const Transfer &t : disk->transfers) {
      // Picks the transfers that overlap sectors 384 to 447, whatever sector they start at, so a
      // page fetched singly on demand would appear in the list as well.
      if (t.start < 56 * 8 && t.start + t.sectors > 48 * 8) {
         reads.push_back(std::to_string(t.start) + ":" + std::to_string(t.sectors));
      }
   }
   EXPECT_EQ((std::vector<std::string>{"384:64", "384:64"}), reads)
      << "the failed run and its repeat; the stream read none of them on demand";
}

TEST_F(DataCacheTest, RereadingChangesNoReadAheadState)
{
   OpenDisk(8192);
   for (uint64 p = 0; p < 5; p++) {
      ReadSync(p * 8, 8);
   }
   // A copy, because ra changes in place. Sectors 34 to 37 lie inside page 4, the page read last,
   // so this read neither advances the stream nor breaks it.
   DataCacheReadAhead before = Cache()->ra;
   size_t transfers = disk->transfers.size();
   uint64 queued = Cache()->queue.count;
   EXPECT_EQ(ReadSync(4 * 8 + 2, 4), DiskBytes(4 * 8 + 2, 4));
   DataCacheReadAhead after = Cache()->ra;
   EXPECT_EQ(before.window, after.window);
   EXPECT_EQ(before.nextPage, after.nextPage);
   EXPECT_EQ(before.limit, after.limit);
   EXPECT_EQ(before.curMax, after.curMax);
   EXPECT_EQ(transfers, disk->transfers.size());
   EXPECT_EQ(queued, Cache()->queue.count);
}

TEST_F(DataCacheTest, FarReadShrinksTheWindowAndDropsQueuedPagesFarFromIt)
{
   OpenDisk(8192);
   Hold();
   std::vector<uint8> buf(8 * 512);
   /* A stream whose read-ahead run stays in flight, so the queue fills. */
   for (uint64 p = 0; p < 5; p++) {
      Done *d = Start(true, p * 8, 8, buf.data());
      // The page a read needs may arrive in a read-ahead run that starts at another sector. When
      // no held transfer starts at the page itself, the first held one is released, until the read
      // is finished.
      while (d->calls == 0) {
         ASSERT_TRUE(ReleaseAt(p * 8) || ReleaseAt(fakedisk::HeldTransfer(disk, 0).start));
      }
   }
   // Without a filled queue and an open window the checks after the far read would pass without
   // proving anything.
   ASSERT_GT(Cache()->queue.count, 0u);
   ASSERT_GT(Cache()->ra.window, 0u);
   Done *far = Start(true, 500 * 8, 8, buf.data());
   EXPECT_EQ(0u, Cache()->ra.window);
   EXPECT_EQ(0u, Cache()->queue.count) << "queued pages below the far read are dropped";
   fakedisk::ReleaseAll(disk);
   EXPECT_EQ(1, far->calls);
   EXPECT_EQ(buf, DiskBytes(500 * 8, 8));
}

TEST_F(DataCacheTest, ReadsEndingOnTheLastPageCountAsRandomAndNothingPassesIt)
{
   // 643 sectors are 81 pages, and the last one, page 80, has 3 sectors. Starting at page 60, the
   // window has doubled to 16 by page 65 and would reach page 81, so the read-ahead has to be cut
   // at the end of the disk.
   OpenDisk(80 * 8 + 3);
   const uint64 pages = 81;
   for (uint64 p = 60; p < pages; p++) {
      ReadSync(p * 8, p + 1 == pages ? 3 : 8);
      for (uint64 q = pages; q < pages + 70; q++) {
         ASSERT_EQ(nullptr, Page(q));
      }
   }
   EXPECT_EQ(0u, Cache()->ra.window) << "the read of the last page was random";
   for (const Transfer &t : disk->transfers) {
      EXPECT_LE(t.start + t.sectors, 80u * 8 + 3);
   }
}

TEST_F(DataCacheTest, OneReadAheadRunInFlightSendsQueuedGroupsOneAfterTheOther)
{
   OpenDisk(8192);
   Hold();
   std::vector<uint8> buf(8 * 512);
   Done *d = Start(true, 0, 8, buf.data());
   ReleaseAt(0);
   d = Start(true, 8, 8, buf.data());
   ReleaseAt(8);                           /* page 2 goes out as read-ahead */
   d = Start(true, 16, 8, buf.data());     /* waits on page 2; pages 3, 4 queued */
   ReleaseAt(16);                          /* pages 3..4 go out */
   ASSERT_TRUE(HeldAt(24, 16));
   d = Start(true, 24, 8, buf.data());     /* pages 5..7 queued */
   // Page 6 is needed now, so it leaves the queue and goes out at once even though a read-ahead
   // run is in flight; the limit of one run applies to read-ahead alone. The window of 8 then
   // reaches page 14, and the gap at page 6 splits the queue into two groups.
   d = Start(true, 48, 8, buf.data());     /* takes page 6 off the queue: groups {5} {7..14} */
   ASSERT_TRUE(HeldAt(48, 8));
   EXPECT_EQ(1u, Cache()->raInFlight);
   ASSERT_TRUE(ReleaseAt(24));             /* the run in flight ends: one group goes */
   EXPECT_TRUE(HeldAt(40, 8));
   // Pages 7 to 14 start at sector 56 and must still be queued: the end of one run sends one
   // group, not all of them.
   for (size_t i = 0; i < fakedisk::HeldCount(disk); i++) {
      EXPECT_NE(56u, fakedisk::HeldTransfer(disk, i).start);
   }
   ASSERT_TRUE(ReleaseAt(40));
   EXPECT_TRUE(HeldAt(56, 64));
   fakedisk::ReleaseAll(disk);
   EXPECT_EQ(1, d->calls);
}

TEST_F(DataCacheTest, SmallReadsAfterLargeOnesLowerTheLargestWindow)
{
   // Reads of 64 sectors leave the limit at 64 pages. One sequential read of 8 sectors lowers
   // curMax to 16, while the capacity of the read-ahead list stays at 64. The read at sector 6000
   // breaks the stream and so puts the limit back.
   OpenDisk(8192);
   for (uint64 s = 0; s < 4 * 64; s += 64) {
      ReadSync(s, 64);
   }
   EXPECT_EQ(64u, Cache()->ra.curMax);
   ReadSync(256, 8);
   EXPECT_EQ(16u, Cache()->ra.curMax);
   EXPECT_EQ(64u, Cache()->rList.max);
   ReadSync(6000, 8);
   EXPECT_EQ(64u, Cache()->ra.curMax) << "a random read";
}

/* The transfers the disk saw from index before on, as "start:sectors". */
std::vector<std::string>
TransfersSince(const fakedisk::Disk *disk, size_t before)
{
   std::vector<std::string> out;
   for (size_t i = before; i < disk->transfers.size(); i++) {
      out.push_back(std::to_string(disk->transfers[i].start) + ":" +
                    std::to_string(disk->transfers[i].sectors));
   }
   return out;
}

/*
 * A completion stretches the read-ahead of a stream of large reads: when the read-ahead run
 * it ends leaves nothing queued or in flight, each read allows extensionsPerRead
 * extensions of one run (16 pages) past the window's end, read at once. Reads smaller than
 * a run (here 64 sectors) are never stretched. Every byte read is the disk's.
 */
TEST_F(DataCacheTest, ACompletionExtendsTheReadAheadOfLargeReads)
{
   const struct {
      uint32 extensions;
      uint64 sectors;   /* of each read */
      uint64 limit;     /* after the second read (pages) */
   } cases[] = {
      {0, 128, 47},
      {1, 128, 63},
      {2, 128, 79},
      {9, 128, 191},
      {9, 64, 16},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.extensions << " extensions, reads of " << c.sectors);
      Options()->extensionsPerRead = c.extensions;
      OpenDisk(8192);
      EXPECT_EQ(ReadSync(0, c.sectors), DiskBytes(0, c.sectors));
      size_t before = disk->transfers.size();
      EXPECT_EQ(ReadSync(c.sectors, c.sectors), DiskBytes(c.sectors, c.sectors));
      EXPECT_EQ(c.limit, Cache()->ra.limit);
      const uint64 windowEnd = 2 * c.sectors / 8 + Cache()->ra.window - 1;
      EXPECT_EQ(windowEnd + (c.sectors >= 128 ? 16 * c.extensions : 0), c.limit)
         << "one run per extension past the window";
      // Extensions are used up when they apply. For the reads of 64 sectors all nine are still
      // left, because such reads are not stretched.
      EXPECT_EQ(c.extensions > 0 && c.sectors >= 128 ? 0u : c.extensions,
                Cache()->ra.extensionsLeft);
      for (uint64 p = 2 * c.sectors / 8; p <= c.limit; p++) {
         ASSERT_NE(nullptr, Page(p)) << p;
         EXPECT_TRUE(Page(p)->flags & DATACACHE_PAGE_V) << p;
      }
      EXPECT_EQ(nullptr, Page(c.limit + 1));
      uint64 read = 0;
      for (const std::string &t : TransfersSince(disk, before)) {
         read += std::stoull(t.substr(t.find(':') + 1));
      }
      // Counts from the end of the first read to the limit. With limit 63 that is 64 * 8 - 128 =
      // 384 sectors: 128 asked for by the second read and 256 read ahead. A page read twice would
      // raise the sum.
      EXPECT_EQ((c.limit + 1) * 8 - c.sectors, read) << "each page read once";
      for (uint64 s = 2 * c.sectors; s < 8 * c.sectors; s += c.sectors) {
         EXPECT_EQ(ReadSync(s, c.sectors), DiskBytes(s, c.sectors));
      }
      CloseDisk();
      fakedisk::Reset();
   }
}

// A random read fetches the pages it lacks and nothing around them, however near the previous read
// was and even if other pages of its block are cached. The last case is the contrast: a third
// sequential read finds its own page cached and sends pages 3 and 4.
TEST_F(DataCacheTest, RandomReadsReadOnlyTheirMissingPages)
{
   struct Request {
      uint64 start, sectors;
   };
   const struct {
      const char *what;
      std::vector<Request> before;    /* read first */
      Request read;                   /* then this */
      std::vector<std::string> transfers;
      std::vector<uint64> cached;     /* the pages of its 16-page block cached afterwards */
   } cases[] = {
      {"the handle's first read", {}, {37 * 8, 8}, {"296:8"}, {37}},
      {"far from the previous read", {{0, 8}}, {1000 * 8, 8}, {"8000:8"}, {1000}},
      {"near the previous read", {{0, 8}}, {40 * 8, 8}, {"320:8"}, {40}},
      {"a page of its block is cached", {{1000 * 8, 8}, {3 * 8, 8}}, {1005 * 8, 8}, {"8040:8"},
       {1000, 1005}},
      {"pages 0 to 3 of which 1 and 2 are valid", {{8, 16}}, {0, 32}, {"0:8", "24:8"},
       {0, 1, 2, 3}},
      {"sequential: read ahead", {{0, 8}, {8, 8}}, {16, 8}, {"24:16"}, {0, 1, 2, 3, 4}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      OpenDisk(8192);
      for (const Request &r : c.before) {
         ReadSync(r.start, r.sectors);
      }
      size_t before = disk->transfers.size();
      EXPECT_EQ(ReadSync(c.read.start, c.read.sectors), DiskBytes(c.read.start, c.read.sectors));
      EXPECT_EQ(c.transfers, TransfersSince(disk, before));
      std::vector<uint64> cached;
      // Rounds the page down to a multiple of 16. Sector 8040 is page 1005, 1005 / 16 is 62, and
      // the block starts at page 992, so the earlier page 1000 is in it.
      const uint64 block = c.read.start / 8 / 16 * 16;
      for (uint64 p = block; p < block + 16; p++) {
         if (Page(p) != nullptr) {
            cached.push_back(p);
         }
      }
      EXPECT_EQ(c.cached, cached);
      CloseDisk();
   }
}

TEST_F(DataCacheTest, StreamReadsAheadAgainWhatAWriteDroppedAheadOfIt)
{
   OpenDisk(8192);
   for (uint64 p = 0; p < 10; p++) {
      ReadSync(p * 8, 8);
   }
   ASSERT_NE(nullptr, Page(30)) << "read ahead";
   std::vector<uint8> data(8 * 512, 'w');
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(handle, 30 * 8, 8, data.data(), NULL, NULL));
   EXPECT_EQ(nullptr, Page(30)) << "the idle read-ahead page is dropped";
   for (uint64 p = 10; p < 30; p++) {
      ReadSync(p * 8, 8);
   }
   EXPECT_NE(nullptr, Page(30)) << "read ahead again before the stream gets there";
   size_t before = disk->transfers.size();
   // The page must hold what was written, so the second read-ahead has to have taken place after
   // the write reached the disk.
   EXPECT_EQ(data, ReadSync(30 * 8, 8));
   for (size_t i = before; i < disk->transfers.size(); i++) {
      const Transfer &t = disk->transfers[i];
      EXPECT_FALSE(t.start <= 30 * 8 && t.start + t.sectors > 30 * 8)
         << "page 30 is served from the cache";
   }
}

TEST_F(DataCacheTest, WithoutReadAheadNoPageIsReadAhead)
{
   Options()->readAheadMax = 0;
   OpenDisk(4096);
   for (uint64 p = 0; p < 40; p++) {
      ReadSync(p * 8, 8);
      EXPECT_EQ(0u, Cache()->rList.count);
      EXPECT_EQ(0u, Cache()->queue.count);
   }
   // One transfer for each of the 40 pages: a sequential stream too is read on demand when
   // read-ahead is off.
   EXPECT_EQ(40u, disk->transfers.size());
}

/* ---- reads and writes ---- */

TEST_F(DataCacheTest, ReadsAreServedFromPagesAndWaitForBusyOnes)
{
   Options()->readAheadMax = 0;
   OpenDisk(256);
   std::vector<uint8> buf(8 * 512);
   Done *d = Start(true, 0, 8, buf.data());
   EXPECT_EQ(1, d->calls);
   EXPECT_EQ(1u, disk->transfers.size());
   d = Start(true, 0, 8, buf.data());
   EXPECT_EQ(1, d->calls) << "served inside the call";
   EXPECT_EQ(1u, disk->transfers.size());

   Hold();
   std::vector<uint8> two(8 * 512), other(8 * 512);
   Done *busy = Start(true, 16, 8, other.data());   /* page 2 in flight */
   // Sectors 12 to 19 cross from page 1 into page 2. Page 2 is already on its way for the other
   // request, so only page 1 is sent, as a whole from sector 8, and this read finishes once both
   // pages are valid.
   d = Start(true, 12, 8, two.data());              /* reads page 1, waits for page 2 */
   ASSERT_TRUE(ReleaseAt(8));
   EXPECT_EQ(0, d->calls);
   ASSERT_TRUE(ReleaseAt(16));
   EXPECT_EQ(1, d->calls);
   EXPECT_EQ(1, busy->calls);
   EXPECT_EQ(two, DiskBytes(12, 8));

   Unhold();
   std::vector<uint8> four(32 * 512);
   ReadSync(72, 16);   /* pages 9 and 10 */
   size_t before = disk->transfers.size();
   // Pages 9 and 10 are cached and split the missing pages, so page 8 and page 11 go out as two
   // transfers of 8 sectors, at 64 and 88.
   d = Start(true, 64, 32, four.data());   /* pages 8..11 */
   EXPECT_EQ(1, d->calls);
   ASSERT_EQ(before + 2, disk->transfers.size()) << "two runs of one page";
   EXPECT_EQ(64u, disk->transfers[before].start);
   EXPECT_EQ(88u, disk->transfers[before + 1].start);
   EXPECT_EQ(four, DiskBytes(64, 32));
}

TEST_F(DataCacheTest, RangeIsCheckedWithoutOverflow)
{
   OpenDisk(100);
   std::vector<uint8> buf(2 * 512);
   const struct {
      uint64 start, n;
      DiskLibError want;
   } cases[] = {
      {99, 2, DISKLIBERR_OUTOFRANGE},
      {98, 2, DISKLIBERR_SUCCESS},
      {~0ull, 1, DISKLIBERR_OUTOFRANGE},
      {~0ull - 1, 2, DISKLIBERR_OUTOFRANGE},
   };
   for (const auto &c : cases) {
      for (bool read : {true, false}) {
         Done *d = Start(read, c.start, c.n, buf.data());
         EXPECT_EQ(1, d->calls);
         EXPECT_EQ(c.want, DISKLIB_ERROR_CODE(d->result)) << c.start << (read ? " read" : " write");
      }
   }
}

TEST_F(DataCacheTest, WritesUpdateValidPagesAndDropIdleReadAheadPages)
{
   OpenDisk(1024);
   ReadSync(0, 8);
   ReadSync(8, 8);   /* page 2 is read ahead */
   ASSERT_NE(nullptr, Page(2));
   ASSERT_TRUE(Page(2)->flags & DATACACHE_PAGE_R);
   size_t reads = Reads();
   std::vector<uint8> data(8 * 512, 'w');
   Done *d = Start(false, 0, 8, data.data());
   EXPECT_EQ(1, d->calls);
   EXPECT_EQ(DISKLIBERR_SUCCESS, d->result);
   EXPECT_EQ(data, DiskBytes(0, 8)) << "write through";
   EXPECT_EQ(ReadSync(0, 8), data);
   EXPECT_EQ(reads, Reads()) << "the page was updated";

   std::vector<uint8> small(512, 'r');
   // Sector 17 lies in page 2, which was read ahead and which no request has used yet. Such a page
   // is given up and not updated; the next read fetches it, with the written sector in it, from
   // the disk.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(handle, 17, 1, small.data(), NULL, NULL));
   EXPECT_EQ(nullptr, Page(2)) << "the idle read-ahead page is gone";
   EXPECT_EQ(ReadSync(16, 8), DiskBytes(16, 8));
}

TEST_F(DataCacheTest, WriteOntoAPageWhoseReadIsInFlight)
{
   Options()->readAheadMax = 0;
   OpenDisk(256);
   Hold();
   for (bool whole : {false, true}) {
      SCOPED_TRACE(whole ? "whole page" : "part of a page");
      // Each round uses its own page, since the first round leaves its page cached and a read of
      // it would no longer be in flight.
      const uint64 page = whole ? 4 : 1;
      std::vector<uint8> old = DiskBytes(page * 8, 8);
      std::vector<uint8> before(8 * 512), after(8 * 512);
      Done *r1 = Start(true, page * 8, 8, before.data());
      void *pageBuffer = Page(page)->entry.iov_base;
      std::vector<uint8> data(whole ? 8 * 512 : 2 * 512, 'W');
      Done *w = Start(false, page * 8 + (whole ? 0 : 2), whole ? 8 : 2, data.data());
      Done *r2 = Start(true, page * 8, 8, after.data());   /* waits behind the write */
      // In the whole-page round the read and the write both start at this sector; the read was
      // issued first and is the one found and released.
      ASSERT_TRUE(ReleaseAt(page * 8));                   /* the read, issued first */
      EXPECT_EQ(1, r1->calls);
      EXPECT_EQ(old, before) << "the earlier read sees the data before the write";
      EXPECT_EQ(0, r2->calls) << "the later read waits for the write";
      // A write of the whole page leaves nothing of the read to keep, so the page changes to
      // another buffer. A partial write has to be merged into the data that was read, so the
      // buffer stays.
      EXPECT_EQ(whole, Page(page)->entry.iov_base != pageBuffer) << "buffer handed over";
      fakedisk::ReleaseAll(disk);
      EXPECT_EQ(1, w->calls);
      EXPECT_EQ(1, r2->calls);
      // The expected page is the old one with the written bytes laid over it: all 8 sectors, or 2
      // sectors from byte 1024 on.
      std::vector<uint8> want = old;
      memcpy(want.data() + (whole ? 0 : 2 * 512), data.data(), data.size());
      EXPECT_EQ(want, after);
      Unhold();
      size_t reads = Reads();
      EXPECT_EQ(want, ReadSync(page * 8, 8));
      EXPECT_EQ(reads, Reads());
      Hold();
   }
}

TEST_F(DataCacheTest, WriteMeetingAQueuedPageDropsIt)
{
   OpenDisk(1024);
   Hold();
   std::vector<uint8> buf(8 * 512);
   Start(true, 0, 8, buf.data());
   ReleaseAt(0);
   Start(true, 8, 8, buf.data());
   ReleaseAt(8);                              /* page 2 goes out as read-ahead and stays */
   Done *r = Start(true, 16, 8, buf.data());  /* pages 3 and 4 queue behind it */
   ASSERT_TRUE(Page(3)->flags & DATACACHE_PAGE_QUEUED);
   std::vector<uint8> data(8 * 512, 'q');
   // Page 3 covers sectors 24 to 31 and has no data yet. It leaves the queue as soon as the write
   // starts, while the write itself is still held, so there is no page left that could be filled
   // with data from before the write.
   Done *w = Start(false, 24, 8, data.data());
   EXPECT_EQ(nullptr, Page(3));
   Unhold();
   EXPECT_EQ(1, r->calls);
   EXPECT_EQ(1, w->calls);
   EXPECT_EQ(data, ReadSync(24, 8));
}

TEST_F(DataCacheTest, FailuresFinishEveryRequestOnceAndLeaveNothingStale)
{
   Options()->readAheadMax = 0;
   OpenDisk(256);
   const DiskLibError eio = DiskLib_MakeError(DISKLIBERR_FILEIO, 5);
   bool failReads = true;
   bool failWrites = false;
   // The flags are captured by reference, so each part of the test picks what fails by setting
   // them.
   disk->fault = [&](const Transfer &t) {
      return (t.read ? failReads : failWrites) ? eio : (DiskLibError)DISKLIBERR_SUCCESS;
   };
   std::vector<uint8> buf(16 * 512);

   /* A failed run: both requests waiting on it finish once; no page stays. */
   Hold();
   Done *a = Start(true, 0, 16, buf.data());    /* pages 0, 1: one run */
   // Sectors 4 to 11 touch both pages of the run. The request waits on two pages that fail
   // together and must still be completed once, not once per page.
   Done *b = Start(true, 4, 8, buf.data());     /* waits on both */
   fakedisk::ReleaseAll(disk);
   EXPECT_EQ(1, a->calls);
   EXPECT_EQ(1, b->calls);
   EXPECT_EQ(eio, a->result);
   EXPECT_EQ(eio, b->result);
   EXPECT_EQ(nullptr, Page(0));
   EXPECT_EQ(nullptr, Page(1));
   EXPECT_EQ(0u, Cache()->cList.count);

   /* With both lists empty a write goes straight to the chain. */
   failReads = false;
   std::vector<uint8> data(8 * 512, 'n');
   Unhold();
   size_t reads = Reads();
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(handle, 0, 8, data.data(), NULL, NULL));
   EXPECT_EQ(data, ReadSync(0, 8));
   EXPECT_EQ(reads + 1, Reads()) << "the failed read is issued again";

   Hold();

   /* A failed write of a valid page: the page goes, the disk's data is read again. */
   failWrites = true;
   // The contents before the write. The failed write leaves the disk as it was here, so this is
   // what a later read must return.
   std::vector<uint8> old = DiskBytes(0, 8);
   std::vector<uint8> lost(8 * 512, 'x');
   Done *w = Start(false, 0, 8, lost.data());
   std::vector<uint8> during(8 * 512);
   Done *r = Start(true, 0, 8, during.data());   /* valid page under the write: waits */
   fakedisk::ReleaseAll(disk);
   EXPECT_EQ(1, w->calls);
   EXPECT_EQ(eio, w->result);
   EXPECT_EQ(1, r->calls);
   EXPECT_TRUE(DISKLIB_FAILED(r->result)) << "it would have returned data the disk lacks";
   EXPECT_EQ(nullptr, Page(0));
   failWrites = false;
   Unhold();
   EXPECT_EQ(old, ReadSync(0, 8));
   Hold();

   /* A failed write onto a page whose read is running: the read keeps the disk's data. */
   failWrites = true;
   old = DiskBytes(64, 8);
   std::vector<uint8> first(8 * 512);
   Done *r1 = Start(true, 64, 8, first.data());
   w = Start(false, 64, 4, lost.data());
   // Read and write both start at sector 64, and the read was issued first. Afterwards the write
   // alone must remain, so its failure arrives when the page already holds the data of the read.
   ASSERT_TRUE(ReleaseAt(64) && fakedisk::HeldCount(disk) == 1);
   Unhold();
   EXPECT_EQ(DISKLIBERR_SUCCESS, r1->result);
   EXPECT_EQ(old, first);
   EXPECT_EQ(eio, w->result);
   failWrites = false;
   // The page must not keep the first 4 sectors of the failed write.
   EXPECT_EQ(old, ReadSync(64, 8));
}

TEST_F(DataCacheTest, FailedReadOfAPageThatIsNotKeptLeavesNothing)
{
   /* The short last page is freed, not recycled, together with the vector of its run. */
   OpenDisk(21);
   const DiskLibError eio = DiskLib_MakeError(DISKLIBERR_FILEIO, 5);
   disk->fault = [&](const Transfer &) { return eio; };
   std::vector<uint8> buf(5 * 512);
   Done *d = Start(true, 16, 5, buf.data());
   EXPECT_EQ(1, d->calls);
   EXPECT_EQ(eio, d->result);
   EXPECT_EQ(nullptr, Page(2));
   EXPECT_EQ(0u, Cache()->freePages.count);
   disk->fault = nullptr;
   EXPECT_EQ(DiskBytes(16, 5), ReadSync(16, 5));
}

/* ---- what the hierarchy calls use ---- */

TEST_F(DataCacheTest, DroppedRangesAreReadAgainAndACacheIsRemadeFromItsParameters)
{
   // A grain of 4 lowers the page size to 4, so sectors 0 to 63 are pages 0 to 15 and the range
   // dropped below, sectors 8 to 23, is pages 2 to 5.
   OpenDisk(512, 4);
   ReadSync(0, 64);
   std::fill(disk->data.begin(), disk->data.begin() + 64 * 512, 'z');   /* beneath the cache */
   DataCache_DropRange(handle, 8, 16);
   std::vector<uint8> now = ReadSync(0, 64);
   EXPECT_EQ(DiskBytes(8, 16), std::vector<uint8>(now.begin() + 8 * 512, now.begin() + 24 * 512));
   // Byte 0 of the pattern is 0, so anything but 'z' here means that page 0 was still served from
   // the cache after the disk changed beneath it.
   EXPECT_NE('z', now[0]) << "pages outside the range stay";
   // This count stands for everything from the start on, so the range may be far larger than the
   // disk.
   DataCache_DropRange(handle, 0, UINT64_MAX);
   EXPECT_EQ(DiskBytes(0, 64), ReadSync(0, 64));

   DataCacheParams params;
   Bool had = FALSE;
   // Hands back the parameters in use and whether there was a cache, then removes it. Restoring
   // with those parameters makes a new, empty cache of the same page size; restoring with NULL
   // leaves the handle without one, and reads still work.
   DiskLibReleaseHandleResources(handle, &params, &had);
   EXPECT_TRUE(had);
   EXPECT_EQ(nullptr, Cache());
   EXPECT_EQ(4u, params.pageSize) << "as the grain lowered it";
   DiskLibRestoreHandleResources(handle, &params);
   ASSERT_NE(nullptr, Cache());
   EXPECT_EQ(4u, Cache()->params.pageSize);
   EXPECT_EQ(DiskBytes(100, 9), ReadSync(100, 9));
   DiskLibReleaseHandleResources(handle, &params, &had);
   DiskLibRestoreHandleResources(handle, NULL);
   EXPECT_EQ(nullptr, Cache());
   EXPECT_EQ(DiskBytes(100, 9), ReadSync(100, 9));
}

TEST_F(DataCacheTest, LastExitReleasesTheCachesOfHandlesStillOpen)
{
   OpenDisk(1024);
   ReadSync(0, 256);
   std::vector<uint8> data(8 * 512, 'e');
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(handle, 8, 8, data.data(), NULL, NULL));
   ASSERT_GT(Cache()->cList.count + Cache()->rList.count, 0u);
   DiskLib_Exit();   /* the leak checker sees any page, waiter or request left */
   // The exit has released the handle, so TearDown must not close it again.
   handle = NULL;
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(data, DiskBytes(8, 8));
}

/* ---- a model of the whole ---- */

TEST_F(DataCacheTest, RandomRequestsMatchAByteArray)
{
   // The capacities 701 to 704 end in a short page of 5, 6 or 7 sectors and, for seed 4, in a full
   // one. Odd seeds have room for 256 pages of 8 sectors, even seeds for 32.
   for (uint32 seed : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(seed);
      std::mt19937 rng(seed);
      /* A small cache evicts all the time. */
      Options()->cacheSize = seed % 2 ? 2048 : 256;
      Options()->readAheadMax = seed % 2 ? 512 : 128;
      OpenDisk(700 + seed);
      disk->faultMovesData = true;   /* a failed write may have reached the disk */
      const DiskLibError eio = DiskLib_MakeError(DISKLIBERR_FILEIO, 5);
      disk->fault = [&](const Transfer &) {
         return rng() % 23 == 0 ? eio : (DiskLibError)DISKLIBERR_SUCCESS;
      };
      std::vector<uint8> model = disk->data;
      // A request in flight with its buffer and, for a read, the bytes it must return. These are
      // taken from the model when the read is issued, so it has to see all writes issued before it
      // and none issued later, whatever order the transfers are released in.
      struct Pending {
         Done *done = nullptr;
         std::vector<uint8> buf;
         std::vector<uint8> want;
         bool read;
      };
      std::deque<Pending> pending;
      const uint64 cap = disk->Capacity();
      for (int step = 0; step < 1500; step++) {
         bool hold = rng() % 3 == 0;
         disk->deferCompletions = hold;
         disk->holdUntilReleased = hold;
         bool sequential = rng() % 2 == 0;
         uint64 n = 1 + rng() % (rng() % 4 == 0 ? 120 : 16);
         static uint64 next = 0;
         uint64 start = sequential ? next : rng() % cap;
         // Moves a request that would pass the end back so that it ends on the last sector: with
         // 701 sectors, 16 sectors at 695 become 16 at 685. n is at most 120, so the subtraction
         // cannot go below zero.
         if (start + n > cap) {
            start = cap - n;
         }
         next = start + n;
         bool read = rng() % 3 != 0;
         Pending p;
         p.read = read;
         p.buf.resize(n * 512);
         if (read) {
            p.want.assign(model.begin() + (long)(start * 512), model.begin() + (long)(next * 512));
         } else {
            for (auto &byte : p.buf) {
               byte = (uint8)rng();
            }
            // The model changes when the write is issued and whatever its result, which is right
            // because a write that fails here still moves its data.
            memcpy(model.data() + start * 512, p.buf.data(), p.buf.size());
         }
         pending.push_back(std::move(p));
         // References into a deque stay valid while other elements are added at the back or
         // removed from the front, so the buffer stays in place until its request is popped.
         Pending &q = pending.back();
         q.done = Start(read, start, n, q.buf.data());
         while (fakedisk::HeldCount(disk) > 0 && rng() % 2 == 0) {
            fakedisk::Release(disk, rng() % fakedisk::HeldCount(disk));
         }
         // Checks from the oldest on and stops at the first unfinished request; a later one that
         // is already finished waits its turn. A failed read must complete once, but its buffer is
         // not compared.
         while (!pending.empty() && pending.front().done->calls > 0) {
            Pending &f = pending.front();
            EXPECT_EQ(1, f.done->calls);
            if (f.read && !DISKLIB_FAILED(f.done->result)) {
               ASSERT_EQ(f.want, f.buf) << "step " << step;
            }
            pending.pop_front();
         }
      }
      disk->holdUntilReleased = false;
      fakedisk::ReleaseAll(disk);
      for (Pending &f : pending) {
         EXPECT_EQ(1, f.done->calls);
         if (f.read && !DISKLIB_FAILED(f.done->result)) {
            EXPECT_EQ(f.want, f.buf);
         }
      }
      // The final read must not fail, so faults end first. The disk is compared before the read
      // through the cache, which tells a lost write from a stale page.
      disk->fault = nullptr;
      EXPECT_EQ(model, disk->data);
      EXPECT_EQ(model, ReadSync(0, cap));
      CloseDisk();
      fakedisk::Reset();
      // The records go last, after the pending requests have been checked and the handle is
      // closed, since completions write to them.
      dones.clear();
   }
}

}  // namespace

namespace {

TEST(DataCacheRefusal, ChainRefusingARunAtOnceFinishesItAsAFailure)
{
   fakedisk::Library lib;
   fakedisk::Disk *disk = fakedisk::Add("/vm/a.vmdk", 64);
   DiskLibHandle h = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open("/vm/a.vmdk", 0, NULL, &h));
   ASSERT_NE(nullptr, h->dataCache);
   const DiskLibError refusal = DiskLib_MakeError(DISKLIBERR_FILEIO, 9);
   // Here the chain answers the call itself with an error and does not accept the run. The reader
   // must see no difference from a later failure: the call still answers DISKLIBERR_ASYNC, the
   // callback runs once with the refusal, and the pages leave the cache.
   disk->rwvAnswer = refusal;
   fakedisk::LogCapture log;
   std::vector<uint8> buf(16 * 512);
   Done done;
   EXPECT_EQ(DISKLIBERR_ASYNC, DiskLib_Read(h, 0, 16, buf.data(), Record, &done));
   EXPECT_EQ(1, done.calls);
   EXPECT_EQ(refusal, done.result);
   EXPECT_TRUE(log.Contains("DISKLIB-CACHE :DoRWv: '/vm/a.vmdk' R(0:16) error"));
   EXPECT_EQ(nullptr, DataCache_FindPage(h->dataCache, 0));
   // Lets runs be accepted again; the same read now succeeds, so the refusal left no busy page
   // behind for it to wait on.
   disk->rwvAnswer = DISKLIBERR_ASYNC;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, 16, buf.data(), NULL, NULL));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

}  // namespace

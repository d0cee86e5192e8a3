/*
 * The page cache of an open disk (dataCache.h): pages, lists and waiters, the sequential
 * read-ahead with its sorted I/O queue, and the read and write paths.
 *
 * Invariants:
 * 1. Every page met by a lookup is hashed (H); B and V, B and queued, V and queued are never
 *    set together; exactly one of C and R is set. A page on the free page list has flags
 *    exactly F and no waiters; the short last page of the disk carries F and is never
 *    recycled.
 * 2. The C and R lists have their most recently used page at the head; trims evict from
 *    the other end and leave busy, queued and read-ahead-window pages alone.
 * 3. The I/O queue holds only R pages, in strictly ascending page order, none busy or valid
 *    and none with waiters. Pages leave it (taken over by a read, issued, or dropped) before
 *    anything is issued, because a run may complete inside the call that issues it.
 * 4. A request has at most one waiter per page. A read finishes when its vector's byte count
 *    (used as the count of bytes still to copy) reaches 0, or at its first failure; either
 *    way exactly once, inline or later. A write finishes from its own completion.
 * 5. A read never finishes with data of a write that has not finished: it waits on the page
 *    behind that write and fails with it.
 * 6. A write that meets a busy page leaves its data in a bounce buffer that the page's read
 *    puts over what it read; a write that meets a valid page updates it; an idle read-ahead
 *    page is dropped. A failed write drops every page it touched, so nothing older than the
 *    disk stays cached.
 * 7. Every step leaves lists, queue and waiters consistent before it issues I/O or finishes
 *    a completion, and nothing is touched after the last completion of a callback.
 */
#include "dataCache.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "chain.h"
#include "link.h"
#include "log.h"
#include "util.h"
#include "util_alloc.h"
#include "checks.h"

// Keeps pages of a disk's sectors in memory in front of the chain that does the real I/O.
// DataCache_Init must come first; DataCache_RW then copies cached data at once, makes busy pages
// for what a read misses, hangs a waiter on each and sends runs out through DoRWv. ReadDone and
// WriteDone fill, update or drop those pages and finish the requests that waited. Read-ahead pages
// sit in the I/O queue until a read, a write or a completion finds a free slot for them. No lock
// is taken, so calls and completions of one handle must not overlap in time.
#define LGPFX "DISKLIB-CACHE :"

namespace {

// Upper bound of both the free page list and the free waiter list; DataCache_Exit sets the two
// limits to 0, so that from then on what is freed goes for good.
const uint64 FREE_LIST_MAX = 64;
// In sectors. It also bounds a read-ahead run: with pages of 8 sectors, DataCache_Init allows 128
// >> 3 = 16 pages in a run unless the configured read-ahead minimum is larger.
const uint32 PAGE_SIZE_MAX = 128;
const uint32 SECTOR_SHIFT = 9;

/* ---- small helpers ---- */

DataCachePage *
PageOfList(CircListItem *item)
{
   return CircList_Container(item, DataCachePage, listLinks);
}

DataCachePage *
PageOfHash(CircListItem *item)
{
   return CircList_Container(item, DataCachePage, hashLinks);
}

// queueLinks holds a page either in the I/O queue or in a private ring of QueueAddList or
// DataCache_RW; it must leave one before it enters another.
DataCachePage *
PageOfQueue(CircListItem *item)
{
   return CircList_Container(item, DataCachePage, queueLinks);
}

DataCacheWaiter *
WaiterOf(CircListItem *item)
{
   return CircList_Container(item, DataCacheWaiter, links);
}

Bool
IsPowerOfTwo(uint64 n)
{
   // n - 1 flips the lowest set bit and all bits below it: 8 & 7 is 0, while 12 & 11 leaves 8.
   // Zero would pass that test and is ruled out first.
   return n != 0 && (n & (n - 1)) == 0;
}

// Rounds up for other values, 100 giving 7 just as 128 does; the page size passed in is a power of
// two, so there the result is exact.
uint32
Log2(uint64 n)
{
   uint32 s = 0;
   while ((1ull << s) < n) {
      s++;
   }
   return s;
}

Bool
ReadAheadOn(const DataCache *cache)
{
   return cache->params.readAheadMax != 0;
}

// WriteDone clears the request of a write that ended while its page was still being read, so a
// waiter without a request counts as a write.
Bool
IsReadWaiter(const DataCacheWaiter *w)
{
   return w->request != NULL && w->request->read;
}

Bool
LinksAlone(const CircListItem *links)
{
   return links->next == links && links->prev == links;
}

void
LinksInit(CircListItem *links)
{
   links->prev = links;
   links->next = links;
}

DataCachePageList *
ListOf(DataCache *cache, uint32 listFlag)
{
   ASSERT(listFlag == DATACACHE_PAGE_C || listFlag == DATACACHE_PAGE_R);
   return listFlag == DATACACHE_PAGE_C ? &cache->cList : &cache->rList;
}

// PageLookup runs this on each page it passes in a bucket, so a broken flag state is caught by
// lookups of other pages as well.
void
CheckPage(const DataCachePage *p)
{
   uint32 f = p->flags;
   ASSERT(f & DATACACHE_PAGE_H);
   ASSERT(!((f & DATACACHE_PAGE_B) && (f & DATACACHE_PAGE_V)));
   ASSERT(!((f & DATACACHE_PAGE_B) && (f & DATACACHE_PAGE_QUEUED)));
   ASSERT(!((f & DATACACHE_PAGE_V) && (f & DATACACHE_PAGE_QUEUED)));
   ASSERT(((f & DATACACHE_PAGE_C) != 0) != ((f & DATACACHE_PAGE_R) != 0));
}

uint64
FirstPage(const DataCache *cache, const IOVector *v)
{
   return v->startSector >> cache->pageShift;
}

// Needs numSectors of at least 1, or the subtraction goes wrong. With 16-sector pages, 8 sectors
// from sector 10 end at sector 17, so FirstPage gives 0 and this gives 17 >> 4 = 1.
uint64
LastPage(const DataCache *cache, const IOVector *v)
{
   return (v->startSector + v->numSectors - 1) >> cache->pageShift;
}

}  // namespace

/*
 * Page and bounce buffers come from slabs that the cache maps with their memory already
 * present and keeps until it goes: one buffer at a time, every buffer's first touch was a
 * page fault, which cost more than the read that filled it.
 */
struct DataCacheSlab {
   DataCacheSlab *next;
   void *memory;
   // The mapped length, which munmap needs again in SlabsRelease.
   size_t bytes;
};

namespace {

const size_t SLAB_BYTES = 256 * 1024;

size_t
BufferBytes(const DataCache *cache)
{
   return (size_t)cache->params.pageSize << SECTOR_SHIFT;
}

void
SlabAdd(DataCache *cache)
{
   /* Every buffer starts on a 4096-byte boundary, for uncached file I/O. */
   const size_t each = MAX(BufferBytes(cache), (size_t)4096);
   // Pages of 4096 bytes give 64 buffers a slab, pages of 64 KB give 4. A smaller page still takes
   // 4096 bytes for each buffer, and the MAX keeps at least one buffer in a slab.
   const size_t bytes = MAX(SLAB_BYTES / each, (size_t)1) * each;
   int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
   flags |= MAP_POPULATE;
#endif
   void *memory = mmap(NULL, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
   if (memory == MAP_FAILED) {
      ASSERT_MEM_ALLOC(NULL);
   }
   // each is a power of two of at least 4096, so an aligned start makes every buffer in the slab
   // aligned too.
   ASSERT(((uintptr_t)memory & 4095) == 0);
   DataCacheSlab *slab = (DataCacheSlab *)Util_SafeMalloc(sizeof *slab);
   *slab = DataCacheSlab{cache->slabs, memory, bytes};
   cache->slabs = slab;
   /* Pushed from the end, so buffers go out in address order. */
   for (size_t off = bytes; off != 0; off -= each) {
      // The first word of a free buffer holds the pointer to the next free one, so the free list
      // needs no memory of its own.
      void *buffer = (uint8 *)memory + off - each;
      *(void **)buffer = cache->freeBuffers;
      cache->freeBuffers = buffer;
   }
}

/* A page-aligned buffer of up to a page (zeros when new); BufferPut gives it back. */
void *
BufferGet(DataCache *cache, size_t bytes)
{
   ASSERT(bytes <= BufferBytes(cache));
   if (cache->freeBuffers == NULL) {
      SlabAdd(cache);
   }
   // Pops the head of the free list. The link in the buffer's first word is then cleared, without
   // which a new buffer would not read as zeros.
   void *buffer = cache->freeBuffers;
   cache->freeBuffers = *(void **)buffer;
   *(void **)buffer = NULL;
   return buffer;
}

/* Buffers go back dirty: whoever takes one overwrites what it uses, a page by its read. */
void
BufferPut(DataCache *cache, void *buffer)
{
   ASSERT(buffer != NULL && ((uintptr_t)buffer & 4095) == 0);
   *(void **)buffer = cache->freeBuffers;
   cache->freeBuffers = buffer;
}

// Unmaps whole slabs, whatever their buffers are used for, so the pages must be destroyed before:
// BufferPut writes its link into the buffer. The free list points into the slabs and is emptied
// with them.
void
SlabsRelease(DataCache *cache)
{
   while (cache->slabs != NULL) {
      DataCacheSlab *slab = cache->slabs;
      cache->slabs = slab->next;
      munmap(slab->memory, slab->bytes);
      free(slab);
   }
   cache->freeBuffers = NULL;
}

/* ---- pages, hash and lists ---- */

void
RequestCompleteIfDone(IOVector *v, DiskLibCompletion *completion, DiskLibError result)
{
   // A read with bytes still to copy stays open here, while a failure ends it whatever is left.
   // WriteDone sets numBytes to 0 on success, so writes pass through the same test.
   if (v->numBytes == 0 || DISKLIB_FAILED(result)) {
      DiskLink_CompleteIO(completion, completion->bytesLeft, result);
   }
}

void PageListRemove(DataCache *cache, DataCachePage *page);
CircListItem *WaitersFail(DataCache *cache, DataCachePage *page, DiskLibError error);
Bool QueueRemovePage(DataCache *cache, DataCachePage *page, uint32 flags);
void Verify(DataCache *cache, const char *tag, DataCachePage *first, DataCachePage *last);

DataCachePage *
PageNew(DataCache *cache, uint64 sectors)
{
   DataCachePage *page = (DataCachePage *)calloc(1, sizeof *page);
   ASSERT_MEM_ALLOC(page);
   // The short last page of a disk has a smaller pageBytes but still takes a whole buffer from the
   // slab.
   page->pageBytes = (uint32)(sectors << SECTOR_SHIFT);
   page->entry.iov_base = BufferGet(cache, page->pageBytes);
   page->entry.iov_len = page->pageBytes;
   // The page carries a one-entry vector over its own buffer. It is the I/O vector when the page
   // is read alone, and the source or target when data is copied between the page and a request.
   page->vector.read = TRUE;
   page->vector.numSectors = sectors;
   page->vector.numBytes = page->pageBytes;
   page->vector.numEntries = 1;
   page->vector.entries = &page->entry;
   // Links that point to themselves mean that the page is on no list; LinksAlone tests for this in
   // PageGet and PageFree.
   LinksInit(&page->listLinks);
   LinksInit(&page->hashLinks);
   LinksInit(&page->queueLinks);
   return page;
}

void
PageDestroy(DataCache *cache, DataCachePage *page)
{
   ASSERT(page->waitQueue == NULL);
   BufferPut(cache, page->entry.iov_base);
   free(page);
}

/* Any hashed page of that number, whatever its state. */
DataCachePage *
PageFindHashed(DataCache *cache, uint64 pageNumber, DataCachePage *after)
{
   CircListItem *head = cache->buckets[pageNumber % cache->numBuckets];
   // Passing the last find as after goes on with the rest of the bucket, so a caller can visit
   // every hashed page with the same number, as WaitersFail does.
   CircListItem *i = after != NULL ? CircList_Next(&after->hashLinks, head) : head;
   for (; i != NULL; i = CircList_Next(i, head)) {
      DataCachePage *p = PageOfHash(i);
      if (p->pageNumber == pageNumber) {
         return p;
      }
   }
   return NULL;
}

DataCachePage *
PageLookup(DataCache *cache, uint64 pageNumber)
{
   CircListItem *head = cache->buckets[pageNumber % cache->numBuckets];
   for (CircListItem *i = head; i != NULL; i = CircList_Next(i, head)) {
      DataCachePage *p = PageOfHash(i);
      CheckPage(p);
      // A page with none of the three flags is on its way out: PageDiscard clears B and V before
      // it fails the waiters. It is still hashed then, but no longer counts as cached.
      if (p->pageNumber == pageNumber &&
          (p->flags & (DATACACHE_PAGE_B | DATACACHE_PAGE_V | DATACACHE_PAGE_QUEUED))) {
         return p;
      }
   }
   return NULL;
}

void
PageListInsert(DataCache *cache, DataCachePage *page)
{
   DataCachePageList *list = ListOf(cache, page->flags & (DATACACHE_PAGE_C | DATACACHE_PAGE_R));
   CircList_Push(&page->listLinks, &list->head);
   list->count++;
}

void
PageListRemove(DataCache *cache, DataCachePage *page)
{
   // The list is found through the C or R flag, so the flag may be cleared only after the page is
   // off the list and the count is corrected.
   DataCachePageList *list = ListOf(cache, page->flags & (DATACACHE_PAGE_C | DATACACHE_PAGE_R));
   ASSERT(list->count > 0);
   CircList_Delete(&page->listLinks, &list->head);
   list->count--;
   page->flags &= ~(DATACACHE_PAGE_C | DATACACHE_PAGE_R);
}

// Moving a page to the list it is already on is meaningful too: it comes back at the head and is
// then the last one a trim reaches.
void
PageListMove(DataCache *cache, DataCachePage *page, uint32 listFlag)
{
   PageListRemove(cache, page);
   page->flags |= listFlag;
   PageListInsert(cache, page);
}

// Makes a hashed, busy page at the head of the chosen list, with no valid data yet. PageLookup
// must have missed first, and the caller has to get the page read or, as QueueAddList does, turn
// it into a queued one.
DataCachePage *
PageGet(DataCache *cache, uint64 pageNumber, uint32 listFlag)
{
   uint64 first = pageNumber << cache->pageShift;
   ASSERT(first < cache->capacity);
   DataCachePage *page;
   uint32 shortFlag = 0;
   // Only a full page may come from the free list. On a disk of 100 sectors with 16-sector pages,
   // page 6 starts at 96 with 4 sectors left, so it gets a page of its own size, and F keeps it
   // from being recycled.
   if (cache->capacity - first >= cache->params.pageSize) {
      if (cache->freePages.head != NULL) {
         page = PageOfList(cache->freePages.head);
         ASSERT(page->flags == DATACACHE_PAGE_F && page->vector.numSectors ==
                                                      cache->params.pageSize);
         CircList_Delete(&page->listLinks, &cache->freePages.head);
         cache->freePages.count--;
         // numBytes may have been used up by the page's earlier I/O and must cover the buffer
         // again.
         page->vector.numBytes = page->pageBytes;
      } else {
         page = PageNew(cache, cache->params.pageSize);
      }
   } else {
      page = PageNew(cache, cache->capacity - first);
      shortFlag = DATACACHE_PAGE_F;
   }
   page->pageNumber = pageNumber;
   page->vector.startSector = first;
   page->flags = shortFlag | listFlag | DATACACHE_PAGE_B;
   PageListInsert(cache, page);
   ASSERT(LinksAlone(&page->hashLinks));
   page->flags |= DATACACHE_PAGE_H;
   CircList_Push(&page->hashLinks, &cache->buckets[pageNumber % cache->numBuckets]);
   return page;
}

// Answers FALSE and changes nothing when the page is busy, queued or needed by a waiting read;
// otherwise the page is gone from hash and lists when it returns TRUE.
Bool
PageFree(DataCache *cache, DataCachePage *page)
{
   if (page->flags == DATACACHE_PAGE_F) {
      /* On the free page list: leaves it for good. */
      ASSERT(page->waitQueue == NULL);
      CircList_Delete(&page->listLinks, &cache->freePages.head);
      cache->freePages.count--;
      PageDestroy(cache, page);
      return TRUE;
   }
   if (page->flags & (DATACACHE_PAGE_B | DATACACHE_PAGE_QUEUED)) {
      return FALSE;
   }
   // Reads wait on a valid page when they overlap an unfinished write. Evicting the page would
   // fail them, so it stays until WriteDone has settled them.
   if ((page->flags & DATACACHE_PAGE_V) && (page->flags & DATACACHE_PAGE_C)) {
      for (CircListItem *i = page->waitQueue; i != NULL; i = CircList_Next(i, page->waitQueue)) {
         if (IsReadWaiter(WaiterOf(i))) {
            return FALSE;
         }
      }
   }
   ASSERT(LinksAlone(&page->queueLinks));
   // The offered range runs from offeredAfter, exclusive, to offeredTo, inclusive. DataCache_RW
   // skips that range on the assumption that its pages are still there, which ends when one of
   // them goes.
   if (page->pageNumber > cache->offeredAfter && page->pageNumber <= cache->offeredTo) {
      cache->offeredTo = 0;   /* the next read makes and queues it again */
   }
   if (page->waitQueue != NULL) {
      // Only write waiters can be left here, so nothing is answered. Their writes carry on at the
      // disk, and WriteDone finds no waiter on the page and passes on.
      page->flags &= ~DATACACHE_PAGE_V;
      CircListItem *failed = WaitersFail(cache, page, DiskLib_MakeError(DISKLIBERR_INVAL, 0));
      ASSERT(failed == NULL);
   }
   CircList_Delete(&page->hashLinks, &cache->buckets[page->pageNumber % cache->numBuckets]);
   page->flags &= ~DATACACHE_PAGE_H;
   // Needs the C or R flag to find the list and clears it, so flags is overwritten only
   // afterwards.
   PageListRemove(cache, page);
   if (!(page->flags & DATACACHE_PAGE_F) && cache->freePages.count < cache->freePages.max) {
      page->flags = DATACACHE_PAGE_F;
      CircList_Push(&page->listLinks, &cache->freePages.head);
      cache->freePages.count++;
   } else {
      PageDestroy(cache, page);
   }
   return TRUE;
}

/* Drops a page that can no longer be trusted; answers the read waiters it failed. */
CircListItem *
PageDiscard(DataCache *cache, DataCachePage *page, DiskLibError error)
{
   // The answer is a ring of waiters that the caller must hand to WaitersComplete, or those reads
   // would never finish. Callers that pass over idle pages assert that it is empty.
   ASSERT(DISKLIB_FAILED(error));
   CircListItem *failed = NULL;
   // A queued page has no waiters, so only leaving the queue is needed before PageFree accepts it.
   if (page->flags & DATACACHE_PAGE_QUEUED) {
      Bool removed = QueueRemovePage(cache, page, 0);
      ASSERT(removed);
   } else {
      // WaitersFail asserts that B is off, and PageFree refuses a busy page. With B, V and QUEUED
      // all clear, the PageFree below cannot refuse.
      page->flags &= ~(DATACACHE_PAGE_B | DATACACHE_PAGE_V);
      failed = WaitersFail(cache, page, error);
   }
   Bool freed = PageFree(cache, page);
   ASSERT(freed);
   return failed;
}

/* ---- waiters ---- */

DataCacheWaiter *
WaiterAdd(DataCache *cache, IOVector *request, DiskLibCompletion *completion,
          DataCachePage *page, uint64 requestBytes)
{
   DataCacheWaiter *w;
   if (cache->freeWaiters.head != NULL) {
      w = WaiterOf(cache->freeWaiters.head);
      CircList_Delete(&w->links, &cache->freeWaiters.head);
      cache->freeWaiters.count--;
   } else {
      w = (DataCacheWaiter *)Util_SafeMalloc(sizeof *w);
   }
   w->request = request;
   w->bounce = NULL;
   w->completion = completion;
   // The full size of the request is kept apart because a read's own numBytes counts down while
   // its pages arrive.
   w->requestBytes = requestBytes;
   w->bytesCopied = 0;
   // ASYNC stands for not finished yet; WriteOverlapPending and FindWriteWaiter recognise a write
   // still under way by it.
   w->status = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   LinksInit(&w->links);
   // Waiters are queued at the tail, in order of arrival. ReadDone depends on this order: it lays
   // each write over the page before it serves the reads that came after it.
   CircList_Queue(&w->links, &page->waitQueue);
   return w;
}

void
BounceFree(DataCache *cache, DataCacheWaiter *w)
{
   IOVector *b = w->bounce;
   // A bounce buffer that ReadDone has made into the page's buffer no longer belongs to the waiter
   // and must not come here.
   ASSERT(b->numEntries == 1 && b->entries[0].iov_base != NULL && b->entries[0].iov_len != 0);
   ASSERT(b != w->request);
   BufferPut(cache, b->entries[0].iov_base);
   IOV_Free(b);
   w->bounce = NULL;
}

// list is the ring that holds the waiter at the moment, either the page's wait queue or a done
// list; the wrong one would leave a stale head behind.
void
WaiterFree(DataCache *cache, DataCacheWaiter *w, CircListItem **list)
{
   if (w->bounce != NULL) {
      BounceFree(cache, w);
   }
   CircList_Delete(&w->links, list);
   if (cache->freeWaiters.count < cache->freeWaiters.max) {
      CircList_Push(&w->links, &cache->freeWaiters.head);
      cache->freeWaiters.count++;
   } else {
      free(w);
   }
}

/*
 * TRUE when an unfinished write that waits before 'before' on the page (every one when
 * before is NULL) covers bytes of the read's range [start, start + bytes).
 */
Bool
WriteOverlapPending(DataCachePage *page, const DataCacheWaiter *before, uint64 readStart,
                    uint64 readBytes)
{
   // Both ranges are in bytes and half open. A read of sectors 0 to 7 ends at 4096 and a write
   // from sector 8 starts there, so they do not overlap. The whole requests are compared, not just
   // their parts in this page.
   uint64 rLo = readStart << SECTOR_SHIFT;
   uint64 rHi = rLo + readBytes;
   for (CircListItem *i = page->waitQueue; i != NULL; i = CircList_Next(i, page->waitQueue)) {
      DataCacheWaiter *w = WaiterOf(i);
      if (w == before) {
         break;
      }
      // A write that has ended has either a null request or a status other than ASYNC, and no read
      // has to wait for it any more.
      if (w->request == NULL || w->request->read || !DISKLIB_IS_ASYNC(w->status)) {
         continue;
      }
      uint64 wLo = w->request->startSector << SECTOR_SHIFT;
      uint64 wHi = wLo + w->requestBytes;
      if (wLo < rHi && rLo < wHi) {
         return TRUE;
      }
   }
   return FALSE;
}

void
WaiterAccount(DataCache *cache, DataCachePage *page, DataCacheWaiter *w, CircListItem **done)
{
   ASSERT_BUG(33326, IsReadWaiter(w) && w->bytesCopied != 0 &&
                        w->request->numBytes >= w->bytesCopied);
   // A read of 8192 bytes over two 4096-byte pages drops to 4096 with the first page, whose waiter
   // is simply freed. The second brings it to 0, and that waiter moves to the done list, so the
   // request is finished by one waiter only.
   w->request->numBytes -= w->bytesCopied;
   if (w->request->numBytes > 0) {
      WaiterFree(cache, w, &page->waitQueue);
   } else {
      w->status = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
      CircList_Delete(&w->links, &page->waitQueue);
      CircList_Queue(&w->links, done);
   }
}

/* Fails the page's read waiters (moved to the answer) and frees its write waiters. */
CircListItem *
WaitersFail(DataCache *cache, DataCachePage *page, DiskLibError error)
{
   ASSERT(!(page->flags & DATACACHE_PAGE_B));
   CircListItem *failed = NULL;
   while (page->waitQueue != NULL) {
      DataCacheWaiter *w = WaiterOf(page->waitQueue);
      // The write itself is not failed here; its own completion reports its result, and WriteDone
      // copes with the missing waiter.
      if (!IsReadWaiter(w)) {
         WaiterFree(cache, w, &page->waitQueue);
         continue;
      }
      ASSERT(page->flags & DATACACHE_PAGE_C);
      w->status = error;
      CircList_Delete(&w->links, &page->waitQueue);
      CircList_Queue(&w->links, &failed);
      /* The request finishes once: its waiters on other pages go. */
      uint64 last = LastPage(cache, w->request);
      for (uint64 pn = FirstPage(cache, w->request); pn <= last; pn++) {
         if (pn == page->pageNumber) {
            continue;
         }
         for (DataCachePage *other = PageFindHashed(cache, pn, NULL); other != NULL;
              other = PageFindHashed(cache, pn, other)) {
            for (CircListItem *i = other->waitQueue; i != NULL;
                 i = CircList_Next(i, other->waitQueue)) {
               DataCacheWaiter *o = WaiterOf(i);
               // Both pointers must match. The break is needed after the free, because i lies
               // inside the waiter just given back; one page holds at most one waiter of the
               // request.
               if (o->request == w->request && o->completion == w->completion) {
                  WaiterFree(cache, o, &other->waitQueue);
                  break;
               }
            }
         }
      }
   }
   return failed;
}

/*
 * Finishes the requests of the done list. Each waiter is freed before its request's
 * completion runs, so a completion that closes the handle finds nothing of the cache in use.
 */
void
WaitersComplete(DataCache *cache, CircListItem **done, Bool split, Bool merged)
{
   // The list head is a local variable of the calling completion, so testing it again after a
   // request has been finished does not touch the cache.
   while (*done != NULL) {
      DataCacheWaiter *w = WaiterOf(*done);
      IOVector *request = w->request;
      DiskLibCompletion *completion = w->completion;
      DiskLibError status = w->status;
      if (split) {
         completion->split = TRUE;
      }
      if (merged) {
         completion->merged = TRUE;
      }
      WaiterFree(cache, w, done);
      RequestCompleteIfDone(request, completion, status);
   }
}

/* ---- issue ---- */

void ReadDone(void *data, DiskLibError result);
void WriteDone(void *data, DiskLibError result);

void
DoRWv(DataCache *cache, IOVector *v, DiskLibCompletion *caller, DiskLibCompletionFunc callback)
{
   // Each I/O gets a request of its own with its own completion; ReadDone and WriteDone give it
   // back to the pool as soon as they have copied its fields.
   DataCacheRequest *req = (DataCacheRequest *)PoolCtx_Alloc(&cache->requestPool);
   req->vector = v;
   req->cache = cache;
   req->caller = caller;
   req->completion = DiskLibCompletion{v->numBytes, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0),
                                       callback, req, FALSE, FALSE, FALSE};
   DiskLibObject *chain = cache->handle->chain;
   DiskLibAssertChain(chain);
   // Copied before the call because RWv may run the completion inside it, and by then ReadDone may
   // have freed v.
   Bool read = v->read;
   uint64 start = v->startSector;
   uint64 sectors = v->numSectors;
   uint64 bytes = v->numBytes;
   DiskLibError err = DISKLIB_CHAIN_OPS(chain)->RWv(chain, v, &req->completion, read);
   // Any answer but ASYNC means that the callback is still to be run, so it is run here with that
   // status. After an ASYNC answer, req and v may already be gone and are not touched.
   if (!DISKLIB_IS_ASYNC(err)) {
      Log(LGPFX "DoRWv: '%s' %s(%llu:%llu) error %d\n", cache->name != NULL ? cache->name : "",
          read ? "R" : "W", (unsigned long long)start, (unsigned long long)sectors, err);
      DiskLink_CompleteIO(&req->completion, bytes, err);
   }
}

/* Pages gathered for one issue, in order; runs are cut where a new run starts. */
struct IssueList {
   // Up to 32 pages fit without an allocation; a longer list moves to the heap.
   static const size_t INLINE = 32;
   DataCachePage *inlinePages[INLINE];
   Bool inlineStarts[INLINE];
   DataCachePage **pages = inlinePages;
   Bool *starts = inlineStarts;
   size_t count = 0;
   size_t capacity = INLINE;

   IssueList() = default;
   // Copying is ruled out because pages and starts may point into the object's own arrays, and
   // because the destructor frees the heap ones.
   IssueList(const IssueList &) = delete;
   IssueList &operator=(const IssueList &) = delete;
   ~IssueList()
   {
      if (pages != inlinePages) {
         free(pages);
         free(starts);
      }
   }
   void Add(DataCachePage *page, Bool startsRun)
   {
      if (count == capacity) {
         size_t n = capacity * 2;
         DataCachePage **p = (DataCachePage **)Util_SafeMalloc(n * sizeof *p);
         Bool *s = (Bool *)Util_SafeMalloc(n * sizeof *s);
         memcpy(p, pages, count * sizeof *p);
         memcpy(s, starts, count * sizeof *s);
         // The first move, from 32 to 64 places, leaves the inline arrays, which must not be
         // freed; later ones free the previous heap arrays.
         if (pages != inlinePages) {
            free(pages);
            free(starts);
         }
         pages = p;
         starts = s;
         capacity = n;
      }
      pages[count] = page;
      starts[count] = startsRun;
      count++;
   }
};

/* Marks every run, counts the read-ahead ones, then issues them in order. */
void
IssueRuns(DataCache *cache, IssueList *list)
{
   // All read-ahead runs are counted before the first is issued. A run that completes inside its
   // own DoRWv flushes the queue, which would otherwise take slots that the later runs of this
   // list are about to use.
   for (size_t i = 0; i < list->count; i++) {
      if (list->starts[i]) {
         DataCachePage *p = list->pages[i];
         p->flags |= DATACACHE_PAGE_RUN;
         if (p->flags & DATACACHE_PAGE_R) {
            cache->raInFlight++;
         }
      }
   }
   size_t i = 0;
   while (i < list->count) {
      size_t end = i + 1;
      while (end < list->count && !list->starts[end]) {
         end++;
      }
      DataCachePage *first = list->pages[i];
      // ReadDone lowers raInFlight when it finds RUN on the first page of a run. Runs made for a
      // read were not counted, so they lose the mark before they go out.
      if (!(first->flags & DATACACHE_PAGE_R)) {
         first->flags &= ~DATACACHE_PAGE_RUN;
      }
      IOVector *v;
      // A lone page is read through its own vector. ReadDone tells the cases apart by the page
      // count and frees only a vector that spans more than one page.
      if (end - i == 1) {
         v = &first->vector;
      } else {
         v = IOV_Allocate((uint32)(end - i));
         v->read = TRUE;
         v->startSector = first->vector.startSector;
         v->numSectors = 0;
         v->numEntries = 0;
         v->allocEntries = NULL;
         /* Pages whose buffers follow each other in a slab share an entry, so a run of
          * them is one plain transfer instead of a vector copied through a bounce buffer. */
         for (size_t k = i; k < end; k++) {
            const DataCachePage *p = list->pages[k];
            struct iovec *last = v->numEntries != 0 ? &v->entries[v->numEntries - 1] : NULL;
            // Two 4096-byte buffers at 0x10000 and 0x11000 become one entry of 8192 bytes. The
            // vector can therefore have fewer entries than pages, which ReadDone allows for when
            // it walks both.
            if (last != NULL && (uint8 *)last->iov_base + last->iov_len == p->entry.iov_base) {
               last->iov_len += p->entry.iov_len;
            } else {
               v->entries[v->numEntries++] = p->entry;
            }
            v->numSectors += p->vector.numSectors;
         }
         v->numBytes = v->numSectors << SECTOR_SHIFT;
      }
      // Noted before the issue, since the pages of this run may be freed inside DoRWv. The pages
      // of later runs are busy, so PageFree leaves them in place until their turn.
      cache->lastIssuedPage = list->pages[end - 1]->pageNumber;
      i = end;
      DoRWv(cache, v, NULL, ReadDone);
   }
}

/* ---- the I/O queue and read-ahead ---- */

void
ReadAheadReset(DataCache *cache, uint32 window)
{
   // Back to the configured limits. A window of 0 selects the minimum window, as DataCache_Init
   // does; ReadAheadDecide passes the present window to keep it.
   DataCacheReadAhead *ra = &cache->ra;
   ra->extensionsLeft = ra->extensionsPerRead;
   ra->nearDistance = ra->nearPages;
   ra->window = window != 0 ? window : ra->raMinPages;
   cache->rList.max = ra->rListMin;
   ra->curMax = ra->raMaxPages;
   ra->runLen = MIN(ra->runPages, ra->raMaxPages);
}

void
VerifyFail(const char *line)
{
   Log("%s", line);
   NOT_REACHED();
}

// Walks the whole queue and stops the program at the first broken rule. first and last are
// optional; when given, both must be in the queue and first must not come after last.
void
Verify(DataCache *cache, const char *tag, DataCachePage *first, DataCachePage *last)
{
   const char *name = cache->name != NULL ? cache->name : "";
   char line[512];
   // Taken as a signed number, so that a count which has fallen below zero is reported as such.
   long long cnt = (long long)cache->queue.count;
   CircListItem *head = cache->queue.head;
   if (cnt < 0) {
      snprintf(line, sizeof line, LGPFX " %s: Verify: %s: cnt %lld, list %p\n", tag, name, cnt,
               (void *)head);
      VerifyFail(line);
   }
   if (cnt == 0 && head != NULL) {
      snprintf(line, sizeof line, LGPFX " %s: Verify: %s: cnt zero but list non-null\n", tag,
               name);
      VerifyFail(line);
   }
   long long found = 0;
   Bool seenFirst = FALSE;
   Bool seenLast = FALSE;
   const DataCachePage *prev = NULL;
   for (CircListItem *i = head; i != NULL; i = CircList_Next(i, head)) {
      const DataCachePage *p = PageOfQueue(i);
      // A queued page must be neither busy nor valid, may have no waiters, and must have a higher
      // page number than the entry before it.
      if (!(p->flags & DATACACHE_PAGE_QUEUED) || (p->flags & DATACACHE_PAGE_B) ||
          (p->flags & DATACACHE_PAGE_V) || p->waitQueue != NULL ||
          (prev != NULL && p->pageNumber <= prev->pageNumber)) {
         snprintf(line, sizeof line,
                  LGPFX " %s: Verify: %s: cnt %lld, entry %lld: page %lld (prev %lld), "
                        "flags 0x%x, waitQueue %p.\n",
                  tag, name, cnt, found, (long long)p->pageNumber,
                  prev != NULL ? (long long)prev->pageNumber : -1LL, p->flags,
                  (void *)p->waitQueue);
         VerifyFail(line);
      }
      if (p == first) {
         seenFirst = TRUE;
      }
      // Reaching last before first has been seen means that the two are in the wrong order; the
      // message goes out in two parts.
      if (p == last) {
         if (first != NULL && !seenFirst) {
            snprintf(line, sizeof line, LGPFX " %s: Verify: %s: cnt %lld, last %lld:0x%x,", tag,
                     name, cnt, (long long)last->pageNumber, last->flags);
            Log("%s", line);
            snprintf(line, sizeof line, LGPFX " first %lld:0x%x.\n",
                     (long long)first->pageNumber, first->flags);
            VerifyFail(line);
         }
         seenLast = TRUE;
      }
      prev = p;
      found++;
   }
   if (found != cnt) {
      snprintf(line, sizeof line, LGPFX " %s: Verify: %s: cnt %lld, found %lld\n", tag, name,
               cnt, found);
      VerifyFail(line);
   }
   if (first != NULL && !seenFirst) {
      snprintf(line, sizeof line, LGPFX " %s: Verify: %s: %lld, first %lld:0x%x not queued\n",
               tag, name, cnt, (long long)first->pageNumber, first->flags);
      VerifyFail(line);
   }
   if (last != NULL && !seenLast) {
      snprintf(line, sizeof line, LGPFX " %s: Verify: %s: %lld, last %lld:0x%x not queued\n",
               tag, name, cnt, (long long)last->pageNumber, last->flags);
      VerifyFail(line);
   }
}

// flags is set as QUEUED is taken away: B when the page is about to be read, 0 when it is to be
// dropped. A page that is not queued is left alone and the answer is FALSE.
Bool
QueueRemovePage(DataCache *cache, DataCachePage *page, uint32 flags)
{
   if (!(page->flags & DATACACHE_PAGE_QUEUED)) {
      return FALSE;
   }
   ASSERT(!(page->flags & (DATACACHE_PAGE_B | DATACACHE_PAGE_V)));
   ASSERT(page->waitQueue == NULL && cache->queue.count > 0);
   CircList_Delete(&page->queueLinks, &cache->queue.head);
   page->flags = (page->flags & ~DATACACHE_PAGE_QUEUED) | flags;
   cache->queue.count--;
   return TRUE;
}

/* Drops queued pages below keepFrom and at or above keepBelow. */
void
QueueDiscard(DataCache *cache, uint64 keepFrom, uint64 keepBelow)
{
   if (cache->queue.head == NULL) {
      return;
   }
   DiskLibError inval = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   // The queue is sorted, so both cuts work inward from the ends and stop at the first page to
   // keep.
   if (keepFrom != 0) {
      while (cache->queue.head != NULL && PageOfQueue(cache->queue.head)->pageNumber < keepFrom) {
         CircListItem *failed = PageDiscard(cache, PageOfQueue(cache->queue.head), inval);
         ASSERT(failed == NULL);
      }
   }
   // With a keepFrom and keepBelow of 0, as DataCache_Exit passes, the first loop is skipped and
   // this one empties the queue. A keepBelow of numPages or more makes no upper cut.
   if (keepBelow < cache->numPages) {
      while (cache->queue.head != NULL &&
             PageOfQueue(CircList_Last(cache->queue.head))->pageNumber >= keepBelow) {
         CircListItem *failed = PageDiscard(cache, PageOfQueue(CircList_Last(cache->queue.head)),
                                            inval);
         ASSERT(failed == NULL);
      }
   }
   Verify(cache, "QueueDiscard exit", NULL, NULL);
}

/* Queues up to *count pages after page a on the read-ahead list; answers the first counted. */
DataCachePage *
QueueAddList(DataCache *cache, uint64 a, uint64 *count, uint64 *firstOut)
{
   // count goes in as the number of pages wanted and comes back as the number that are new or
   // still waiting in the queue. The caller must keep a + *count below numPages.
   ASSERT(*count != 0 && cache->ra.curMax != 0);
   CircListItem *ring = NULL;
   uint64 counted = 0;
   uint64 added = 0;
   DataCachePage *first = NULL;
   for (uint64 pn = a + 1; pn <= a + *count; pn++) {
      ASSERT(pn < cache->numPages);
      DataCachePage *page = PageLookup(cache, pn);
      // New pages are gathered on a private ring, still marked busy as PageGet made them, and
      // enter the queue together once the whole range has been looked up.
      if (page == NULL) {
         page = PageGet(cache, pn, DATACACHE_PAGE_R);
         CircList_Queue(&page->queueLinks, &ring);
         // A page on the R list comes to its head even when it is already read or being read, but
         // it is counted only if it still waits to be issued. Pages on the C list are left where
         // they are.
         added++;
      } else if (!(page->flags & DATACACHE_PAGE_C)) {
         PageListMove(cache, page, DATACACHE_PAGE_R);
         if (!(page->flags & DATACACHE_PAGE_QUEUED)) {
            continue;
         }
      } else {
         continue;
      }
      counted++;
      if (first == NULL) {
         first = page;
      }
   }
   *count = counted;
   uint64 highest = 0;
   while (ring != NULL) {
      DataCachePage *page = PageOfQueue(ring);
      ASSERT((page->flags & DATACACHE_PAGE_B) &&
             !(page->flags & (DATACACHE_PAGE_V | DATACACHE_PAGE_QUEUED)));
      CircList_Delete(&page->queueLinks, &ring);
      page->flags = (page->flags & ~DATACACHE_PAGE_B) | DATACACHE_PAGE_QUEUED;
      /* New pages almost always follow the queue's tail: search from there. */
      CircListItem *pos = CircList_Last(cache->queue.head);
      // Walks back past higher numbers. With 4, 5 and 9 queued, page 7 steps over 9 and goes in
      // after 5; if every number is higher, or the queue is empty, pos ends as null and the page
      // becomes the head.
      while (pos != NULL && PageOfQueue(pos)->pageNumber > page->pageNumber) {
         pos = CircList_Prev(pos, cache->queue.head);
      }
      ASSERT(pos == NULL || PageOfQueue(pos)->pageNumber != page->pageNumber);
      if (pos == NULL) {
         CircList_Push(&page->queueLinks, &cache->queue.head);
      } else {
         CircList_InsertAfter(&page->queueLinks, pos);
      }
      cache->queue.count++;
      highest = MAX(highest, page->pageNumber);
   }
   // limit marks the end of the read-ahead window, which PageListTrim spares, so it has to reach
   // the last page queued.
   if (added > 0 && highest > cache->ra.limit) {
      cache->ra.limit = highest;
   }
   Verify(cache, "QueueAddList exit", NULL, NULL);
   if (first != NULL && firstOut != NULL) {
      *firstOut = first->pageNumber;
   }
   return first;
}

/* Issues the pages of a ring from the read path, one run per stretch without gaps. */
void
QueueDelRing(DataCache *cache, CircListItem *ring)
{
   IssueList list;
   uint64 prev = 0;
   // The ring is emptied completely before IssueRuns, so no page is still linked when a completion
   // runs. It is in ascending order because DataCache_RW fills it page by page.
   while (ring != NULL) {
      DataCachePage *page = PageOfQueue(ring);
      ASSERT((page->flags & DATACACHE_PAGE_C) && (page->flags & DATACACHE_PAGE_B));
      ASSERT(!(page->flags & (DATACACHE_PAGE_V | DATACACHE_PAGE_RUN)));
      CircList_Delete(&page->queueLinks, &ring);
      // Pages 5, 6 and 9 give the runs 5 to 6 and 9. The test for an empty list is there for page
      // 1, which would otherwise seem to follow the initial prev of 0.
      list.Add(page, list.count == 0 || page->pageNumber != prev + 1);
      prev = page->pageNumber;
   }
   IssueRuns(cache, &list);
}

/* Issues read-ahead runs from the head of the I/O queue, as slots allow. */
void
QueueDelQueue(DataCache *cache)
{
   if (cache->queue.head == NULL) {
      return;
   }
   // Signed, since more runs may be in flight than the limit allows and the difference would wrap.
   int64 slots = (int64)cache->params.maxReadAheadIOs - (int64)cache->raInFlight;
   if (slots <= 0) {
      return;
   }
   uint32 runsLeft = cache->params.maxRuns;
   uint64 scanned = 0;
   uint64 runPagesSoFar = 0;
   DataCachePage *firstScanned = NULL;
   DataCachePage *lastScanned = NULL;
   CircListItem *head = cache->queue.head;
   // The first pass only counts how many pages from the head may go and leaves the queue as it is,
   // so Verify can still check the stretch.
   for (CircListItem *i = head; i != NULL && scanned < cache->queue.count;
        i = CircList_Next(i, head)) {
      DataCachePage *p = PageOfQueue(i);
      ASSERT((p->flags & DATACACHE_PAGE_R) && (p->flags & DATACACHE_PAGE_QUEUED));
      ASSERT(!(p->flags & (DATACACHE_PAGE_V | DATACACHE_PAGE_RUN)));
      if (lastScanned != NULL) {
         ASSERT(p->pageNumber > lastScanned->pageNumber);
         Bool follows = p->pageNumber == lastScanned->pageNumber + 1;
         // A run does not cross into the next grain: with 16 pages to a grain, page 32 starts a
         // new run even when it follows page 31.
         Bool grainEdge = cache->grainPages != 0 && p->pageNumber % cache->grainPages == 0;
         // With 3 I/Os allowed and 1 in flight there are 2 slots. The start of the second run
         // leaves 1, the start of the third reaches 0 and ends the scan, so two runs go out.
         if (!follows || runPagesSoFar >= cache->ra.runLen || grainEdge) {
            if (follows) {
               // maxRuns limits only the runs cut from neighbouring pages, since a gap does not
               // count against it; 0 means no such limit.
               if (cache->params.maxRuns != 0 && --runsLeft == 0) {
                  break;
               }
            }
            if (--slots == 0) {
               break;
            }
            runPagesSoFar = 0;
         }
      }
      if (firstScanned == NULL) {
         firstScanned = p;
      }
      lastScanned = p;
      runPagesSoFar++;
      scanned++;
   }
   Verify(cache, "QueueDelList", firstScanned, lastScanned);

   IssueList list;
   uint64 prev = 0;
   runPagesSoFar = 0;
   // The second pass takes the pages off and finds the run starts again, so its conditions must
   // stay the same as those of the scan, or more runs could go out than there are slots.
   for (uint64 k = 0; k < scanned; k++) {
      DataCachePage *p = PageOfQueue(cache->queue.head);
      Bool removed = QueueRemovePage(cache, p, DATACACHE_PAGE_B);
      ASSERT(removed);
      Bool starts = k == 0 || p->pageNumber != prev + 1 || runPagesSoFar >= cache->ra.runLen ||
                    (cache->grainPages != 0 && p->pageNumber % cache->grainPages == 0);
      if (starts) {
         runPagesSoFar = 0;
      }
      list.Add(p, starts);
      runPagesSoFar++;
      prev = p->pageNumber;
   }
   IssueRuns(cache, &list);
}

void
QueueFlush(DataCache *cache)
{
   if (cache->queue.count > 0) {
      QueueDelQueue(cache);
   }
}

/* How many pages to read ahead after a read of pages f..l (s sectors, b bytes). */
uint64
ReadAheadDecide(DataCache *cache, const IOVector *v, uint64 f, uint64 l)
{
   DataCacheReadAhead *ra = &cache->ra;
   const uint64 s = v->numSectors;
   const uint64 b = v->numBytes;
   // From here on n is the page after the read, rem the number of pages from there to the end of
   // the disk, and L the number of pages the read touches.
   uint64 n = l + 1;
   ASSERT(n <= cache->numPages && n > f && ra->curMax != 0);
   const uint64 rem = cache->numPages - n;
   const uint64 L = n - f;
   ra->extensionsLeft = ra->extensionsPerRead;

   uint64 start = v->startSector << SECTOR_SHIFT;
   uint64 prevStart = ra->lastStart << SECTOR_SHIFT;
   if (cache->readCount != 0) {
      uint64 lo = MAX(start, prevStart);
      uint64 hi = MIN(start + b, prevStart + ra->lastBytes);
      // A read that lies wholly inside the previous one asks for no read-ahead: after sectors 100
      // to 115, a read of 104 to 107 only updates the last-read fields and leaves window and
      // position alone.
      if (lo < hi && hi - lo == b) {
         ra->lastStart = v->startSector;
         ra->lastSectors = s;
         ra->lastBytes = b;
         return 0;
      }
   }

   // The limits follow the request size, but only when it changes and the smaller of the two sizes
   // counts as small.
   if (s != ra->lastSectors && MIN(s, ra->lastSectors) < ra->smallRequest) {
      ASSERT(s != 0);
      if (s < ra->smallRequest) {
         // Sixteen requests' worth of pages: reads of 4 sectors with 8-sector pages give 64 >> 3 =
         // 8. If raMaxPages is above that, curMax becomes 8, the window is cut to 8 at most and a
         // run to 4 pages at most.
         uint64 q = (16 * s) >> cache->pageShift;
         q = MIN(q, (uint64)ra->raMaxPages);
         q = MAX(q, (uint64)2);
         if (q == ra->curMax) {
            /* nothing changes */
         } else if (q == ra->raMaxPages) {
            static Bool logged = FALSE;
            if (!logged) {
               logged = TRUE;
               NOT_TESTED();
            }
            ReadAheadReset(cache, ra->window);
         } else {
            ra->curMax = (uint32)q;
            ra->window = MIN(ra->window, (uint32)q);
            ra->runLen = MIN(ra->runPages, (uint32)(q / 2));
            cache->rList.max = MIN(MAX(2 * q, ra->rListMin), ra->rListCeiling);
         }
      } else {
         // Large requests after small ones get the configured limits back and keep the present
         // window.
         ReadAheadReset(cache, ra->window);
      }
   }

   // A read counts as random when it is the first, when it touches the last page of the disk, or
   // when it starts outside nextPage to limit and further from nextPage than nearDistance.
   uint64 distance = f > ra->nextPage ? f - ra->nextPage : ra->nextPage - f;
   Bool random = cache->readCount == 0 || rem == 0 ||
                 ((f < ra->nextPage || f > ra->limit) && distance > ra->nearDistance);
   uint64 limit;
   if (random) {
      ra->curMax = ra->raMaxPages;
      if (ra->window > ra->raMinPages) {
         ra->window = ra->raMinPages;
         // The stream has moved, so queued pages before this read or raMaxPages and more after it
         // are dropped. This is done only when the window really shrinks.
         QueueDiscard(cache, f, n + ra->raMaxPages);
      }
      limit = n + ra->window;
      ra->nextPage = n;
   } else {
      // The next read may miss the expected page by the length of this one and still pass as
      // sequential.
      ra->nearDistance = (uint32)MIN(L, (uint64)UINT32_MAX);
      // At the minimum window, short reads widen it by a single page; the doubling below starts
      // with a longer read or once the window is above the minimum.
      if (ra->window == ra->raMinPages && L < ra->runLen) {
         ra->window++;
      } else if (ra->window < ra->curMax) {
         // The extra page gets a window of 0 off the ground, which doubling alone would leave at
         // 0. From a window of 8 with the minimum below that, a read of 20 pages and a curMax of
         // 64 double it twice, to 32.
         uint64 w = ra->window + (ra->window == ra->raMinPages ? 1 : 0);
         do {
            w = MIN(2 * w, (uint64)ra->curMax);
            // The R list must be able to hold the wider window, so its limit grows by a step with
            // each doubling, up to the ceiling.
            if (cache->rList.max < ra->rListCeiling) {
               cache->rList.max = MIN(cache->rList.max + ra->rListStep, ra->rListCeiling);
            }
         } while (w < MIN(L, (uint64)ra->curMax));
         ra->window = (uint32)w;
      }
      limit = MAX(n + ra->window - 1, ra->limit);
      if (cache->queue.head != NULL) {
         // Queued pages more than a run behind the read are given up: with f at 100 and runs of
         // 16, t is 85 and lower pages go. Signed, because f may be smaller than runLen.
         int64 t = (int64)f - (int64)ra->runLen + 1;
         if (t > 0 && PageOfQueue(cache->queue.head)->pageNumber < (uint64)t) {
            QueueDiscard(cache, (uint64)t, cache->numPages);
         }
         if (cache->queue.head != NULL) {
            // If pages behind the end of this read are still queued, nextPage falls back to just
            // after the first of them, so a read that returns there is not taken for a random one.
            n = MIN(n, PageOfQueue(cache->queue.head)->pageNumber + 1);
         }
      }
      ra->nextPage = n;
   }
   ra->limit = MIN(limit, cache->numPages);
   ra->lastStart = v->startSector;
   ra->lastSectors = s;
   ra->lastBytes = b;
   return MIN((uint64)ra->window, rem);
}

/* A completion may stretch the read-ahead of a stream of large reads, then the queue goes. */
void
ReadAheadExtend(DataCache *cache)
{
   DataCacheReadAhead *ra = &cache->ra;
   // Number of pages in the window from nextPage to limit; limit may lie below nextPage, so it is
   // signed and clamped to 0 in the test.
   int64 ahead = (int64)ra->limit - (int64)ra->nextPage + 1;
   // All of these must hold: extensions left, nothing queued or in flight, less than 16 times the
   // last read already ahead, room on the R list, and a last read of at least a full run.
   if (ra->extensionsLeft > 0 && cache->queue.head == NULL && cache->raInFlight == 0 &&
       ra->window != 0 && ((uint64)MAX(ahead, (int64)0) << cache->pageShift) < 16 * ra->lastSectors &&
       cache->rList.count < cache->rList.max &&
       ra->lastSectors >= ((uint64)ra->runPages << cache->pageShift)) {
      uint64 count = MIN(ra->lastSectors >> cache->pageShift, (uint64)ra->runPages);
      // Pages that exist after limit: with 1000 pages and a limit of 990 there are 9, numbers 991
      // to 999. limit can equal numPages, which gives 0.
      uint64 room = ra->limit + 1 < cache->numPages ? cache->numPages - 1 - ra->limit : 0;
      count = MIN(count, room);
      if (count > 0) {
         /* QueueAddList raises the limit to the highest page it queued. */
         QueueAddList(cache, ra->limit, &count, NULL);
         // Each read that goes through ReadAheadDecide refills this budget, so completions alone
         // can stretch the window only that many times.
         ra->extensionsLeft--;
         cache->offeredTo = 0;   /* its pages went to the head of the R list */
      }
   }
   // Runs even without an extension, because the completion may just have freed the slot that
   // queued pages are waiting for.
   QueueFlush(cache);
}

void
PageListTrim(DataCache *cache, DataCachePageList *list)
{
   Bool window = ReadAheadOn(cache);
   CircListItem *i = CircList_Last(list->head);
   while (list->count > list->max && i != NULL) {
      // Taken before PageFree, which may unlink or free the page that i lies in.
      CircListItem *prev = CircList_Prev(i, list->head);
      DataCachePage *page = PageOfList(i);
      // Pages inside the read-ahead window are passed over, and PageFree may refuse others, so a
      // list can stay above its maximum until a later trim.
      if (!(window && page->pageNumber >= cache->ra.nextPage &&
            page->pageNumber <= cache->ra.limit)) {
         (void)PageFree(cache, page);
      }
      i = prev;
   }
}

/* ---- completions ---- */

void
ReadDone(void *data, DiskLibError result)
{
   DataCacheRequest *req = (DataCacheRequest *)data;
   ASSERT(!DISKLIB_IS_ASYNC(result));
   DataCache *cache = req->cache;
   IOVector *v = req->vector;
   // Everything needed from the request is copied out before it goes back to the pool, including
   // the flags that the chain left in its completion.
   Bool split = req->completion.split;
   Bool merged = req->completion.merged;
   PoolCtx_Free(req);
   ASSERT(v->read && v->numEntries > 0);
   /* A one-page run is the page's own vector, gone with the page when a failure frees it. */
   const uint32 numEntries = v->numEntries;

   const uint64 first = FirstPage(cache, v);
   const uint64 count = LastPage(cache, v) - first + 1;
   ASSERT(count >= numEntries);
   DataCachePage *page0 = PageLookup(cache, first);
   ASSERT(page0 != NULL);
   // Lowered before ReadAheadExtend, so that the slot of this run can be used again straight away.
   if (page0->flags & DATACACHE_PAGE_RUN) {
      ASSERT(cache->raInFlight > 0);
      cache->raInFlight--;
      page0->flags &= ~DATACACHE_PAGE_RUN;
   }
   ASSERT(page0->entry.iov_base == v->entries[0].iov_base);
   // The pages of this run are still busy at this point, so new read-ahead cannot push them out,
   // and the next I/O is under way while the copies below are made.
   if (ReadAheadOn(cache)) {
      ReadAheadExtend(cache);
   }

   CircListItem *done = NULL;
   uint64 seen = 0;
   uint32 entry = 0;            /* where the page's buffer must lie in the vector */
   size_t offset = 0;
   for (uint64 k = 0; k < count; k++) {
      DataCachePage *page = PageLookup(cache, first + k);
      ASSERT(page != NULL && (page->flags & DATACACHE_PAGE_B));
      ASSERT(k == 0 || !(page->flags & DATACACHE_PAGE_RUN));
      // Neighbouring buffers may share an entry. For three 4096-byte pages in entries of 8192 and
      // 4096 bytes, offset goes from 0 to 4096, then fills the first entry and starts again at 0
      // in the second.
      ASSERT(entry < numEntries &&
             page->entry.iov_base == (uint8 *)v->entries[entry].iov_base + offset);
      offset += page->entry.iov_len;
      if (offset == v->entries[entry].iov_len) {
         entry++;
         offset = 0;
      }
      page->vector.numBytes = page->pageBytes;
      seen++;
      if (DISKLIB_FAILED(result)) {
         // Each page of the failed run is dropped. A read waiting on several of them is answered
         // once, since WaitersFail removes its waiters from the other pages.
         CircList_Splice(&done, PageDiscard(cache, page, result));
         continue;
      }
      Bool discarded = FALSE;
      CircListItem *i = page->waitQueue;
      while (i != NULL) {
         // Fetched before the waiter is handled, which may free it or move it to the done list.
         CircListItem *next = CircList_Next(i, page->waitQueue);
         DataCacheWaiter *w = WaiterOf(i);
         if (IsReadWaiter(w)) {
            uint64 remaining = w->request->numBytes;
            // The copy has to see the full length of the request, while numBytes holds the count
            // still to come. It is set to the full size for the copy and then put back.
            w->request->numBytes = w->requestBytes;
            w->bytesCopied = IOV_WriteIovToIov(&page->vector, w->request, SECTOR_SHIFT);
            w->request->numBytes = remaining;
            // A read that arrived after a still unfinished write already has the write's data but
            // must wait. bytesCopied stays in the waiter, and WriteDone accounts for it later.
            if (!WriteOverlapPending(page, w, w->request->startSector, w->requestBytes)) {
               WaiterAccount(cache, page, w, &done);
            }
         } else if (DISKLIB_FAILED(w->status) && !DISKLIB_IS_ASYNC(w->status)) {
            CircList_Splice(&done, PageDiscard(cache, page, w->status));
            discarded = TRUE;
            break;
         } else {
            IOVector *b = w->bounce;
            ASSERT(b != NULL && b->numEntries == 1 && b->numBytes <= page->pageBytes &&
                   b->numBytes == b->entries[0].iov_len);
            // With the buffer taken over, bounce is cleared so that freeing the waiter does not
            // put the page's own buffer on the free list.
            if (b->startSector == page->vector.startSector && b->numBytes == page->pageBytes) {
               /* The write covers the page: its buffer becomes the page. */
               BufferPut(cache, page->entry.iov_base);
               page->entry.iov_base = b->entries[0].iov_base;
               b->entries[0].iov_base = NULL;
               IOV_Free(b);
               w->bounce = NULL;
            } else {
               // A write over part of the page is laid on top of what the disk returned, which may
               // be older than the write.
               size_t copied = IOV_WriteIovToIov(b, &page->vector, SECTOR_SHIFT);
               ASSERT(copied == b->numBytes);
               BounceFree(cache, w);
            }
            // If the write has ended its waiter has done its work. Otherwise the waiter stays,
            // without a bounce buffer, so that later reads of the page still see an unfinished
            // write.
            if (!DISKLIB_IS_ASYNC(w->status)) {
               WaiterFree(cache, w, &page->waitQueue);
            }
         }
         i = next;
      }
      if (!discarded) {
         ASSERT(page->flags & DATACACHE_PAGE_B);
         page->flags = (page->flags & ~DATACACHE_PAGE_B) | DATACACHE_PAGE_V;
      }
   }
   ASSERT(seen == count && entry == numEntries);
   if (count > 1) {
      IOV_Free(v);
   }
   // Comes last because a completion may close the handle; the vector and the pages have been
   // dealt with by then.
   WaitersComplete(cache, &done, split, merged);
}

// Matches on the completion and on a status of ASYNC. A waiter whose write has ended had its
// completion cleared, so a new request that uses the same completion again does not find it.
DataCacheWaiter *
FindWriteWaiter(DataCachePage *page, const DiskLibCompletion *completion)
{
   for (CircListItem *i = page->waitQueue; i != NULL; i = CircList_Next(i, page->waitQueue)) {
      DataCacheWaiter *w = WaiterOf(i);
      if (w->completion == completion && DISKLIB_IS_ASYNC(w->status) && !IsReadWaiter(w)) {
         return w;
      }
   }
   return NULL;
}

void
WriteDone(void *data, DiskLibError result)
{
   DataCacheRequest *req = (DataCacheRequest *)data;
   ASSERT(!DISKLIB_IS_ASYNC(result));
   DataCache *cache = req->cache;
   IOVector *v = req->vector;
   DiskLibCompletion *caller = req->caller;
   ASSERT(caller != NULL && !v->read);
   Bool split = req->completion.split;
   Bool merged = req->completion.merged;
   PoolCtx_Free(req);
   Bool ok = !DISKLIB_FAILED(result);
   if (ok) {
      // Marks the write as having nothing left, which is what RequestCompleteIfDone looks for.
      v->numBytes = 0;
   }
   if (ReadAheadOn(cache)) {
      QueueFlush(cache);
   }

   CircListItem *done = NULL;
   const uint64 last = LastPage(cache, v);
   for (uint64 pn = FirstPage(cache, v); pn <= last; pn++) {
      DataCachePage *page = PageLookup(cache, pn);
      if (page == NULL || page->waitQueue == NULL) {
         continue;
      }
      DataCacheWaiter *w = FindWriteWaiter(page, caller);
      if (w == NULL) {
         continue;   /* the page was dropped and made again since */
      }
      if (page->flags & DATACACHE_PAGE_B) {
         /* The page's read puts the data over what it read, or drops it. */
         ASSERT(w->bounce != NULL);
         // The waiter outlives the write here. Its request and completion belong to the caller and
         // may be gone after the completion below, so only the result is kept for ReadDone.
         w->status = result;
         w->request = NULL;
         w->completion = NULL;
      } else if (ok) {
         // The write's waiter has to go first, or the reads behind it would still find an overlap.
         WaiterFree(cache, w, &page->waitQueue);
         CircListItem *i = page->waitQueue;
         while (i != NULL) {
            CircListItem *next = CircList_Next(i, page->waitQueue);
            DataCacheWaiter *r = WaiterOf(i);
            // A read that also lies behind another unfinished write on this page keeps waiting for
            // that one.
            if (IsReadWaiter(r) &&
                !WriteOverlapPending(page, r, r->request->startSector, r->requestBytes)) {
               WaiterAccount(cache, page, r, &done);
            }
            i = next;
         }
      } else {
         // The page already shows data that did not reach the disk, so it is dropped, and the
         // reads that were given that data fail with the write.
         CircList_Splice(&done, PageDiscard(cache, page, result));
      }
   }
   // Stands after the loop because the loop reads v, which its owner may free in the completion.
   // Reads held back by this write are finished after it.
   RequestCompleteIfDone(v, caller, result);
   WaitersComplete(cache, &done, split, merged);
}

} // namespace

/* ---------------------------------------------------------------------------------------
 * Public entry points
 */

DiskLibError
DataCache_Init(DiskLibHandle handle, DataCacheParams *params)
{
   ASSERT(handle != NULL && params != NULL && params->cacheSize != 0);
   DiskLibObject *chain = handle->chain;
   DiskLibAssertChain(chain);

   /* A page of one sector would give a page shift of 0: no cache rather than a crash. */
   uint32 ps = params->pageSize;
   // Sizes are in sectors. The cache must hold at least one page, and the read-ahead sizes, when
   // not 0, must be at least a page, with the minimum no larger than the maximum and the maximum
   // no larger than the cache.
   Bool bad = ps < 2 || ps > PAGE_SIZE_MAX || !IsPowerOfTwo(ps) || params->cacheSize < ps ||
              (params->readAheadMax != 0 &&
               (params->readAheadMax < ps || params->readAheadMax > params->cacheSize)) ||
              (params->readAheadMin != 0 &&
               (params->readAheadMin < ps || params->readAheadMin > params->readAheadMax));
   if (bad) {
      NOT_TESTED();
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }

   DiskChainInfo *info = NULL;
   DiskLibError err = DISKLIB_CHAIN_OPS(chain)->GetInfo(chain, &info);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Init: Failed to get info: %d\n", err);
      return err;
   }
   ASSERT(info->numLinks > 0);
   const DiskLinkInfo *top = info->linkInfo[0];
   uint64 capacity = top->capacity;
   ASSERT(capacity != 0);
   uint64 grain = 0;
   DiskLibCreateType type = top->createType;
   // Looks at the first extent of each link and keeps the smallest grain found, together with the
   // create type of that link.
   for (uint32 i = 0; i < info->numLinks; i++) {
      const DiskLinkInfo *l = info->linkInfo[i];
      if (l->numExtents > 0 && l->extents[0]->grainSize != 0 &&
          (grain == 0 || l->extents[0]->grainSize < grain)) {
         grain = l->extents[0]->grainSize;
         type = l->createType;
      }
   }
   // The name is copied because it is part of info, which is freed next.
   char *name = top->descriptorFileName != NULL ? Util_SafeStrdup(top->descriptorFileName) : NULL;
   DISKLIB_CHAIN_OPS(chain)->FreeInfo(info);

   if (DiskLibCreateTypeHasGrains(type)) {
      if (grain == 0) {
         // Used when no link reports a grain: 64 sectors for the legacy sparse type, 128 for other
         // types with grains.
         grain = type == DISKLIB_CREATETYPE_LEGACY_SPARSE ? 64 : 128;
      }
   } else {
      /* A grain in a disk type without grains comes from a file that lies about itself. */
      grain = 0;
   }
   /* A legacy header may hold any grain; pages must divide it, and a page needs 2 sectors. */
   if (grain != 0 && (!IsPowerOfTwo(grain) || grain < 2)) {
      Log(LGPFX "Init: '%s': grain of %llu sectors, no page cache\n", name != NULL ? name : "",
          (unsigned long long)grain);
      free(name);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // A page must not span grains: a grain of 16 sectors turns a page size of 128 into 16. The
   // change is made in the caller's params too, so the caller sees the size in use.
   if (grain != 0 && grain < params->pageSize) {
      params->pageSize = (uint32)grain;
   }
   if (params->maxReadAheadIOs == 0) {
      params->maxReadAheadIOs = 1;
   }

   DataCache *cache = (DataCache *)Util_SafeCalloc(1, sizeof *cache);
   PoolCtx_Init(&cache->requestPool, sizeof(DataCacheRequest));
   cache->name = name;
   cache->handle = handle;
   cache->capacity = capacity;
   cache->params = *params;
   cache->pageShift = Log2(params->pageSize);
   ASSERT(cache->pageShift != 0);
   cache->cList.max = params->cacheSize >> cache->pageShift;
   cache->freePages.max = FREE_LIST_MAX;
   cache->freeWaiters.max = FREE_LIST_MAX;
   // With a cache of 8192 sectors and 16-sector pages, cList.max is 512 and there are 1025
   // buckets, about two for each page of a full C list.
   cache->numBuckets = 2 * cache->cList.max + 1;
   cache->buckets = (CircListItem **)Util_SafeCalloc(cache->numBuckets, sizeof *cache->buckets);
   // Stays 0 for a disk without grains, which turns the grain test in QueueDelQueue off.
   cache->grainPages = grain >> cache->pageShift;

   if (params->readAheadMax != 0) {
      DataCacheReadAhead *ra = &cache->ra;
      uint32 shift = cache->pageShift;
      uint64 cachePages = cache->cList.max;
      // Sectors become pages here. With 16-sector pages, a cache of 8192, a minimum of 64 and a
      // maximum of 1024, raMinPages is 4, raMaxPages 64, rListMin 128, rListCeiling 512, runPages
      // 8 and smallRequest 64 sectors.
      ra->raMinPages = params->readAheadMin >> shift;
      ra->raMaxPages = MAX(params->readAheadMax >> shift, 1u);
      ra->rListMin = MAX(MAX(cachePages / 4, (uint64)1), 4 * (uint64)ra->raMinPages);
      ra->rListCeiling = MAX(4 * (uint64)ra->raMaxPages, cachePages);
      ra->rListStep = MAX(MAX(cachePages / 4, (uint64)1), (uint64)ra->raMinPages);
      ra->runPages = MAX(MIN(PAGE_SIZE_MAX >> shift, ra->raMaxPages), ra->raMinPages);
      ra->nearPages = params->nearSequential >> shift;
      ra->extensionsPerRead = params->extensionsPerRead;
      ra->smallRequest = params->readAheadMax / 16;
      // Must follow the assignments above, since the working values are taken from them.
      ReadAheadReset(cache, 0);
   }
   // Rounded up, so a short last page counts: 100 sectors in pages of 16 make 7 pages.
   cache->numPages = (capacity + params->pageSize - 1) / params->pageSize;
   // The handle gets its cache only when everything is set up; the error returns above leave it
   // unchanged.
   handle->dataCache = cache;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
DataCache_RW(DiskLibHandle handle, IOVector *v, DiskLibCompletion *completion)
{
   ASSERT(handle != NULL && v != NULL);
   DataCache *cache = handle->dataCache;
   ASSERT(cache != NULL && cache->handle == handle && v->numSectors != 0);
   // Once the cache handles a request, the result comes through the completion, even if that has
   // already run when ASYNC is returned.
   const DiskLibError async = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   /* Written so that a start near 2^64 cannot wrap past the check. */
   if (v->startSector >= cache->capacity || v->numSectors > cache->capacity - v->startSector) {
      RequestCompleteIfDone(v, completion, DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0));
      return async;
   }
   const uint64 f = FirstPage(cache, v);
   const uint64 l = LastPage(cache, v);

   if (!v->read) {
      DiskLibObject *chain = handle->chain;
      // With no pages there is nothing to update, so the write goes straight to the chain with the
      // caller's own completion.
      if (cache->cList.count == 0 && cache->rList.count == 0) {
         return DISKLIB_CHAIN_OPS(chain)->RWv(chain, v, completion, FALSE);
      }
      if (ReadAheadOn(cache)) {
         QueueFlush(cache);
      }
      Bool any = FALSE;
      for (uint64 pn = f; pn <= l; pn++) {
         DataCachePage *page = PageLookup(cache, pn);
         // Writes do not bring pages into the cache; they only deal with those already there.
         if (page == NULL) {
            continue;
         }
         if ((page->flags & DATACACHE_PAGE_R) && !(page->flags & DATACACHE_PAGE_B)) {
            /* An idle read-ahead page (read or still queued) is not worth updating. */
            CircListItem *failed = PageDiscard(cache, page, DiskLib_MakeError(DISKLIBERR_INVAL, 0));
            ASSERT(failed == NULL);
            continue;
         }
         ASSERT(!(page->flags & DATACACHE_PAGE_QUEUED));
         DataCacheWaiter *w = WaiterAdd(cache, v, completion, page, v->numBytes);
         IOVector *target;
         if (page->flags & DATACACHE_PAGE_B) {
            // The bounce buffer covers just the part of the write inside this page. For a page of
            // sectors 16 to 31 and a write of sectors 12 to 19, lo is 8192 and hi 10240, so 2048
            // bytes from sector 16 are kept.
            uint64 lo = MAX(v->startSector, page->vector.startSector) << SECTOR_SHIFT;
            uint64 hi = MIN((v->startSector << SECTOR_SHIFT) + v->numBytes,
                            (page->vector.startSector << SECTOR_SHIFT) + page->pageBytes);
            ASSERT(hi > lo);
            IOVector *b = IOV_Allocate(1);
            b->read = FALSE;
            b->startSector = lo >> SECTOR_SHIFT;
            b->numBytes = hi - lo;
            b->numSectors = (b->numBytes + 511) >> SECTOR_SHIFT;
            b->allocEntries = NULL;
            b->entries[0].iov_base = BufferGet(cache, (size_t)b->numBytes);
            b->entries[0].iov_len = (size_t)b->numBytes;
            w->bounce = b;
            target = b;
         } else {
            ASSERT(page->flags & DATACACHE_PAGE_V);
            // A valid page takes the new data before the disk has it; the waiter added above makes
            // later overlapping reads wait for the outcome.
            target = &page->vector;
         }
         size_t copied = IOV_WriteIovToIov(v, target, SECTOR_SHIFT);
         ASSERT(copied >= 1 && copied <= v->numBytes);
         any = TRUE;
      }
      // WriteDone is needed only if some page got a waiter. Otherwise the caller's completion can
      // go to the chain directly.
      if (any) {
         DoRWv(cache, v, completion, WriteDone);
         return async;
      }
      return DISKLIB_CHAIN_OPS(chain)->RWv(chain, v, completion, FALSE);
   }

   const uint64 saved = v->numBytes;
   // Comes before numBytes is turned into a countdown, because ReadAheadDecide reads the request's
   // length from it. It also tests readCount for 0 to know the first read, so the count goes up
   // afterwards.
   uint64 readAhead = ReadAheadOn(cache) ? ReadAheadDecide(cache, v, f, l) : 0;
   cache->readCount++;

   CircListItem *ring = NULL;
   uint64 remaining = saved;
   for (uint64 pn = f; pn <= l; pn++) {
      DataCachePage *page = PageLookup(cache, pn);
      if (page == NULL) {
         page = PageGet(cache, pn, DATACACHE_PAGE_C);
         CircList_Queue(&page->queueLinks, &ring);
         WaiterAdd(cache, v, completion, page, saved);
         continue;
      }
      Bool wasR = (page->flags & DATACACHE_PAGE_R) != 0;
      // A read-ahead page that is really read moves to the C list, and a page already there
      // returns to its head.
      PageListMove(cache, page, DATACACHE_PAGE_C);
      // The page was waiting for read-ahead. This read takes it over, so it leaves the queue as
      // busy and goes out with the pages that were missing.
      if (page->flags & DATACACHE_PAGE_QUEUED) {
         ASSERT(wasR);
         Bool removed = QueueRemovePage(cache, page, DATACACHE_PAGE_B);
         ASSERT(removed && (page->flags & DATACACHE_PAGE_B) &&
                !(page->flags & (DATACACHE_PAGE_QUEUED | DATACACHE_PAGE_RUN)));
         CircList_Queue(&page->queueLinks, &ring);
         WaiterAdd(cache, v, completion, page, saved);
      } else if (page->flags & DATACACHE_PAGE_B) {
         // The page is already being read, so the request just waits for that I/O instead of
         // starting another.
         WaiterAdd(cache, v, completion, page, saved);
      } else {
         ASSERT((page->flags & DATACACHE_PAGE_V) && !(page->flags & DATACACHE_PAGE_RUN));
         // Each copy needs the full length in v; the bytes still missing are counted in remaining
         // meanwhile.
         v->numBytes = saved;
         size_t copied = IOV_WriteIovToIov(&page->vector, v, SECTOR_SHIFT);
         ASSERT(copied >= 1 && copied <= remaining);
         if (WriteOverlapPending(page, NULL, v->startSector, saved)) {
            /* The data is the write's; the read may not finish before the write does. */
            static Bool logged = FALSE;
            if (!logged) {
               logged = TRUE;
               NOT_TESTED();
            }
            DataCacheWaiter *w = WaiterAdd(cache, v, completion, page, saved);
            // The bytes are in the caller's buffer already but are not taken off remaining.
            // WriteDone subtracts them when the write has ended.
            w->bytesCopied = copied;
            DataCacheDebug_DumpPage(cache, __LINE__, page, "Write active");
         } else {
            remaining -= copied;
         }
      }
   }
   // Stored before anything is issued, because a run may complete inside the issue and count down
   // from it. finished is taken now for the same reason: v may be gone afterwards.
   v->numBytes = remaining;
   Bool finished = remaining == 0;

   if (readAhead != 0) {
      /*
       * The whole window, every time; the part that the last read offered and that nothing
       * changed since is skipped: its pages are cached, its R pages already at the head of
       * the R list in the order the offer would put them.
       */
      const uint64 to = l + readAhead;
      // If the last offer ran from 9 to 20 and this read ends at 11 with a window of 12, the new
      // end is 23 and only pages 21 to 23 are looked up and queued.
      uint64 from = l;
      if (cache->offeredTo != 0 && l >= cache->offeredAfter && l <= cache->offeredTo &&
          cache->offeredTo <= to) {
         from = cache->offeredTo;
      }
      uint64 count = to - from;
      if (count != 0) {
         (void)QueueAddList(cache, from, &count, NULL);
      }
      cache->offeredAfter = l;
      cache->offeredTo = to;
   }
   if (ring != NULL) {
      // The pages this read waits for go out first; queued read-ahead follows from ReadDone.
      QueueDelRing(cache, ring);
   } else {
      // Without a read-ahead run in flight, no completion of one will flush the queue, so it is
      // started here.
      if (cache->raInFlight == 0) {
         QueueFlush(cache);
      }
      if (finished) {
         /* Nothing waits for this request, so nothing issued above could have finished it. */
         RequestCompleteIfDone(v, completion, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
      }
   }
   // Lists are cut back to their limits only at the end of a read. Pages still busy from this
   // request are refused by PageFree and stay.
   PageListTrim(cache, &cache->rList);
   PageListTrim(cache, &cache->cList);
   return async;
}

DiskLibHandle
DataCache_Exit(DiskLibHandle handle)
{
   ASSERT(handle != NULL);
   DataCache *cache = handle->dataCache;
   ASSERT(cache != NULL && cache->handle == handle);
   /* Reads still finishing may not stretch the read-ahead any more. */
   cache->ra.extensionsLeft = 0;
   // Empties the queue, so that completions during the poll have no read-ahead to issue.
   QueueDiscard(cache, 0, 0);
   // Lets outstanding I/O finish; the loop below asserts that each page is valid and no longer
   // busy.
   DISKLIB_CHAIN_OPS(handle->chain)->Poll(handle->chain);

   // With limits of 0, PageFree and WaiterFree release what they get instead of keeping it for
   // reuse.
   cache->freePages.max = 0;
   cache->freeWaiters.max = 0;
   DiskLibError inval = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   for (DataCachePageList *list : {&cache->rList, &cache->cList}) {
      uint32 own = list == &cache->rList ? DATACACHE_PAGE_R : DATACACHE_PAGE_C;
      while (list->head != NULL) {
         DataCachePage *page = PageOfList(list->head);
         ASSERT((page->flags & DATACACHE_PAGE_H) && (page->flags & DATACACHE_PAGE_V) &&
                (page->flags & own) && !(page->flags & ((DATACACHE_PAGE_C | DATACACHE_PAGE_R) & ~own)) &&
                !(page->flags & (DATACACHE_PAGE_B | DATACACHE_PAGE_QUEUED)));
         page->flags |= DATACACHE_PAGE_F;
         CircListItem *failed = PageDiscard(cache, page, inval);
         ASSERT(failed == NULL);
      }
   }
   while (cache->freePages.head != NULL) {
      DataCachePage *page = PageOfList(cache->freePages.head);
      ASSERT(page->flags == DATACACHE_PAGE_F);
      CircList_Delete(&page->listLinks, &cache->freePages.head);
      PageDestroy(cache, page);
   }
   while (cache->freeWaiters.head != NULL) {
      DataCacheWaiter *w = WaiterOf(cache->freeWaiters.head);
      CircList_Delete(&w->links, &cache->freeWaiters.head);
      free(w);
   }
   PoolCtx_Destroy(&cache->requestPool);
   // After the last PageDestroy, which still writes into the page's buffer when it gives it back.
   SlabsRelease(cache);
   free(cache->name);
   free(cache->buckets);
   free(cache);
   handle->dataCache = NULL;
   // The handle and its chain stay open; only the cache is gone.
   return handle;
}

// Gives the parameters in use, which DataCache_Init may have changed from those it was asked for.
// Without a cache the answer is FALSE and params is left as it was.
Bool
DataCache_GetParams(DiskLibHandle handle, DataCacheParams *params)
{
   ASSERT(handle != NULL && params != NULL);
   if (handle->dataCache == NULL) {
      return FALSE;
   }
   *params = handle->dataCache->params;
   return TRUE;
}

void
DataCache_DropRange(DiskLibHandle handle, uint64 start, uint64 numSectors)
{
   ASSERT(handle != NULL);
   DataCache *cache = handle->dataCache;
   if (cache == NULL || numSectors == 0 || start >= cache->capacity ||
       (cache->cList.count == 0 && cache->rList.count == 0)) {
      return;
   }
   // Compared by subtraction because start + numSectors could wrap. On a disk of 1000 sectors, 20
   // sectors from 990 end at 1000.
   uint64 end = numSectors > cache->capacity - start ? cache->capacity : start + numSectors;
   // Pages that the range covers only in part are dropped whole; their other sectors are simply
   // read again when needed.
   const uint64 first = start >> cache->pageShift;
   const uint64 last = (end - 1) >> cache->pageShift;
   /* Nothing may still be on its way into a page of the range. */
   DISKLIB_CHAIN_OPS(handle->chain)->Poll(handle->chain);
   DiskLibError inval = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   for (DataCachePageList *list : {&cache->rList, &cache->cList}) {
      CircListItem *i = list->head;
      while (i != NULL) {
         // Taken before the discard, which unlinks the page.
         CircListItem *next = CircList_Next(i, list->head);
         DataCachePage *page = PageOfList(i);
         if (page->pageNumber >= first && page->pageNumber <= last) {
            ASSERT(!(page->flags & DATACACHE_PAGE_B) && page->waitQueue == NULL);
            CircListItem *failed = PageDiscard(cache, page, inval);
            ASSERT(failed == NULL);
         }
         i = next;
      }
   }
}

Bool
DataCache_OfferPage(DiskLibHandle handle, uint64 pageNumber)
{
   ASSERT(handle != NULL && handle->dataCache != NULL);
   DataCache *cache = handle->dataCache;
   // Busy pages are found as well, and PageFree decides. FALSE therefore means either that no such
   // page is cached or that it is still in use.
   DataCachePage *page = PageFindHashed(cache, pageNumber, NULL);
   return page != NULL && PageFree(cache, page);
}

// The page still belongs to the cache and may be evicted by a later read, so the pointer should
// not be kept.
DataCachePage *
DataCache_FindPage(DataCache *cache, uint64 pageNumber)
{
   return PageLookup(cache, pageNumber);
}

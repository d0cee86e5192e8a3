/*
 * The page cache of an open disk: disk sectors kept in fixed-size pages between the request
 * layer and the handle's chain. Reads are served from valid pages, missing pages are read in
 * merged runs and a sequential stream is read ahead; writes always go to the chain (write
 * through) and only update or drop the cached copies. One thread per handle, no locks.
 *
 * Sizes are 512-byte sectors unless stated. The records below are the cache's own; they are
 * in this header for the debug dump and for tests that inspect a cache's state.
 */
#pragma once

#include "basicTypes.h"
#include "circList.h"
#include "diskLibInt.h"
#include "iovector.h"
#include "poolCtx.h"

/* How DiskLib_Open sizes a cache (from the option block). */
typedef struct DataCacheParams {
   uint64 cacheSize;           /* capacity of the page cache list; 0: no cache */
   uint32 pageSize;            /* sectors per page, 2..128, a power of two; lowered to the grain */
   uint32 readAheadMin;        /* smallest read-ahead window */
   uint32 readAheadMax;        /* largest read-ahead window; 0 switches read-ahead off */
   uint32 maxRuns;             /* runs one queue issue may cut at a length or grain; 0: any */
   uint32 maxReadAheadIOs;     /* read-ahead reads in flight at once; 0 is stored as 1 */
   uint32 nearSequential;      /* distance at which a read still counts as sequential */
   uint32 extensionsPerRead;   /* read-ahead extensions completions may add per read */
   uint32 spare;
} DataCacheParams;

/* Page flags. */
enum {
   DATACACHE_PAGE_C = 0x01,        /* on the page cache list */
   DATACACHE_PAGE_H = 0x02,        /* in the page hash */
   DATACACHE_PAGE_B = 0x04,        /* busy: its read is pending */
   DATACACHE_PAGE_V = 0x08,        /* valid: the buffer holds the disk's data */
   DATACACHE_PAGE_R = 0x10,        /* on the read-ahead list */
   DATACACHE_PAGE_F = 0x20,        /* release, do not recycle; exactly F on the free list */
   DATACACHE_PAGE_QUEUED = 0x40,   /* waiting on the I/O queue */
   DATACACHE_PAGE_RUN = 0x80,      /* first page of a run being issued (read-ahead: in flight) */
};

typedef struct DataCachePage {
   uint64 pageNumber;
   uint32 pageBytes;
   uint32 flags;
   IOVector vector;            /* the page as one read: its sectors, one entry */
   struct iovec entry;         /* the page buffer (4096-aligned) */
   CircListItem listLinks;     /* C list, R list or free page list */
   CircListItem hashLinks;
   CircListItem queueLinks;    /* I/O queue, or a ring about to be issued */
   CircListItem *waitQueue;    /* DataCacheWaiter records, oldest first */
} DataCachePage;

/* One request waiting on one page. */
typedef struct DataCacheWaiter {
   IOVector *request;          /* NULL once a write's result is stored on a busy page */
   IOVector *bounce;           /* a write's data for a page whose read is running */
   DiskLibCompletion *completion;
   uint64 requestBytes;        /* the request's byte count when the waiter was made */
   uint64 bytesCopied;
   DiskLibError status;        /* ASYNC while pending */
   CircListItem links;
} DataCacheWaiter;

/* One read run or cached write sent to the chain. */
typedef struct DataCacheRequest {
   IOVector *vector;
   struct DataCache *cache;
   DiskLibCompletion *caller;  /* NULL for read runs */
   DiskLibCompletion completion;
} DataCacheRequest;

typedef struct DataCachePageList {
   CircListItem *head;         /* most recently used first */
   uint64 max;
   uint64 count;
} DataCachePageList;

typedef struct DataCacheReadAhead {
   /* constants, from the parameters */
   uint32 raMinPages;
   uint32 raMaxPages;
   uint64 rListMin;
   uint64 rListCeiling;
   uint64 rListStep;
   uint32 runPages;
   uint32 nearPages;
   uint32 extensionsPerRead;
   uint64 smallRequest;        /* sectors */
   /* state */
   uint64 nextPage;
   uint64 limit;
   uint64 lastStart;
   uint64 lastSectors;
   uint64 lastBytes;
   uint32 window;
   uint32 curMax;
   uint32 nearDistance;
   uint32 runLen;
   uint32 extensionsLeft;
} DataCacheReadAhead;

typedef struct DataCache {
   char *name;                 /* the top link's descriptor file name, or NULL */
   DiskLibHandle handle;
   DataCachePageList cList;
   struct {
      CircListItem *head;      /* ascending page numbers */
      uint64 count;
   } queue;
   DataCachePageList freePages;
   DataCachePageList freeWaiters;
   CircListItem **buckets;
   uint64 numBuckets;
   uint32 pageShift;
   uint64 grainPages;          /* 0 for disks without grains */
   uint64 capacity;
   uint64 numPages;
   uint64 lastIssuedPage;
   /*
    * What the last read's offer of its read-ahead window left, when offeredTo is non-zero:
    * every page after offeredAfter up to offeredTo is cached, and the R list begins with the
    * R pages among them, highest first. Offering them again would change nothing.
    */
   uint64 offeredAfter;
   uint64 offeredTo;
   DataCacheReadAhead ra;
   DataCachePageList rList;
   DataCacheParams params;     /* as adjusted by Init */
   uint64 readCount;
   uint32 raInFlight;
   PoolCtx requestPool;
   struct DataCacheSlab *slabs;  /* the memory of every page and bounce buffer */
   void *freeBuffers;          /* buffers to reuse, linked through their first bytes */
} DataCache;

/*
 * Makes the handle's cache. params may be rewritten: pageSize lowered to the disk's grain,
 * maxReadAheadIOs 0 stored as 1. INVAL (logged) for sizes the cache cannot work with, the
 * chain's GetInfo error, else SUCCESS with handle->dataCache set.
 */
DiskLibError DataCache_Init(DiskLibHandle handle, DataCacheParams *params);
/*
 * A request of a handle with a cache. ASYNC when the cache took it: it finishes through
 * completion, possibly before this call returns. A write that no cached page covers answers
 * what the chain answers.
 */
DiskLibError DataCache_RW(DiskLibHandle handle, IOVector *iov, DiskLibCompletion *completion);
/* Waits out the chain's I/O, frees every page and the cache; handle->dataCache is NULL. */
DiskLibHandle DataCache_Exit(DiskLibHandle handle);
/* The parameters the handle's cache was made with; FALSE when it has none. */
Bool DataCache_GetParams(DiskLibHandle handle, DataCacheParams *params);
/*
 * Data changed beneath the handle outside its requests: waits out the chain's I/O and drops
 * every cached or queued page that holds one of numSectors sectors from start (clamped to
 * the disk). Nothing without a cache.
 */
void DataCache_DropRange(DiskLibHandle handle, uint64 start, uint64 numSectors);
/*
 * Offers the page to be freed as a trim would; FALSE when it is absent or in use (busy,
 * queued, or valid under a read that waits for a write). For maintenance and tests.
 */
Bool DataCache_OfferPage(DiskLibHandle handle, uint64 pageNumber);
/* The cached page of that number (busy, valid or queued), or NULL. */
DataCachePage *DataCache_FindPage(DataCache *cache, uint64 pageNumber);

/* Debug dump: the whole cache, throttled to round call counts; no caller in the library. */
void DataCacheDebug_Dump(DiskLibHandle handle, DataCachePage *page, const char *text);
/* One page with a header line "number: text: name: ". */
void DataCacheDebug_DumpPage(DataCache *cache, int number, const DataCachePage *page,
                             const char *text);

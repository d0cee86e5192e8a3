/*
 * The chain: the copy-on-write stack of one open disk. A chain object owns its links, top
 * (child) first and base last; every link has the same capacity and sector addresses.
 *
 * The chain is the switchboard of every read and write: a request goes to the top link,
 * each extent hands every run back through the link's ForwardRun to DiskChainDispatchRun,
 * which serves it from that link, from the parent link or as zeros, and fills the
 * read-cache link from reads that came from below it.
 *
 * The frame reaches the chain through DiskChainOps (diskLibInt.h). The copy and combine of
 * whole disks (DiskChainCopyTo, DiskChainCombine*) live in their own module and use the
 * records below.
 *
 * Used by one thread at a time; no locks. Broken invariants (wrong object kinds, missing
 * arguments, an internal call that must answer ASYNC and did not) are fatal (ASSERT).
 * Log lines start with "DISKLIB-CHAIN : ".
 */
#pragma once

#include "basicTypes.h"
#include "diskLibInt.h"

struct DiskChainCombineState;
struct DiskLibCheckSummary;

/*
 * A link's node in the chain's list: the two-word private area the chain asks each link
 * for, so nodes cost no allocation and die with their links.
 */
typedef struct DiskChainNode {
   DiskLibObject *link;          /* the back pointer of the private area */
   struct DiskChainNode *next;   /* the parent's node; NULL for the base */
} DiskChainNode;

/* The chain object: kind DISKLIB_OBJ_CHAIN, ops &DiskChainOps. */
typedef struct DiskChain {
   DiskLibObject head;
   DiskChainNode *top;
   uint64 capacity;               /* sectors, from the top link */
   Bool complete;                 /* the last link is a base disk */
   DiskChainNode *readCacheNode;  /* the read-cache link (open flag 0x80), or NULL */
   DiskChainNode *genNode;        /* lowest link with a generation file, or NULL */
   DiskChainNode *upperGenNode;   /* a second, higher one, or NULL */
   struct DiskChainCombineState *combine;  /* the combine in progress, or NULL */
   Bool polling;                  /* inside DiskChainPoll */
   Bool readsAsZeros;             /* just created: every sector reads as zeros until written */
   Bool *writeFailed;             /* when set, a copy into this chain sets it on a failed write */
} DiskChain;

/* The handler of an override: DispatchRun's arguments, its answer. */
typedef DiskLibError (*DiskChainRunHandler)(DiskLibObject *chain, DiskLibObject *link,
                                            DiskLibObject *extent, IOVector *run,
                                            DiskLibCompletion *completion, DiskRunType type,
                                            struct DiskChainOverride *override,
                                            Bool fillReadCache);

enum {
   DISKCHAIN_OVERRIDE_COMBINE = 0,
   DISKCHAIN_OVERRIDE_READCACHE = 1,
   DISKCHAIN_OVERRIDE_COPY = 2,
   DISKCHAIN_OVERRIDE_READCACHE_FILL = 3,   /* the chain's own read-cache fill */
};

/*
 * Sends every run of a request to handler instead of the ordinary routing; links pass it
 * down unchanged, and the routing passes it on to parent links.
 */
typedef struct DiskChainOverride {
   int kind;
   DiskChainRunHandler handler;
   union {
      struct {
         DiskChainNode *destination;     /* the link that receives the combined data */
         DiskLibProgressRecord *progress;
         Bool updateReadCache;
         Bool readCacheHeldOnly;
      } combine;
      struct {
         Bool skipAbsent;
      } readCache;
      struct {
         DiskLibObject *destinationChain;
         DiskLibObject *destinationTop;
         DiskLibProgressRecord *progress;
      } copy;
   } u;
} DiskChainOverride;

/* One combine in progress (the combine module drives it; Background takes its deferred
 * steps). */
typedef struct DiskChainCombineState {
   DiskChainNode *first;          /* the highest link of the combined range */
   uint64 position;               /* next sector to issue */
   DiskLibProgressRecord *progress;
   DiskLibCompletionFunc doneFn;
   void *doneData;
   void (*nextFn)(void *nextData);
   void *nextData;
   uint32 firstCID;
   DiskChainOverride override;
   uint64 chunkSectors;
   DiskLibCompletion chunkCompletion;
   int deferredSteps;             /* CombineNext calls postponed while the chain polled */
   Bool inChunk;
   Bool chunkCopied;
   /* A cancel came while a chunk was in flight: the chunk's completion ends the combine. */
   Bool cancelRequested;
} DiskChainCombineState;

/* One node per link, top first, of what DiskChainCheck answers. */
typedef struct DiskChainCheckResult {
   struct DiskChainCheckResult *next;
   void *linkResult;              /* NULL when the link found nothing */
} DiskChainCheckResult;

/* The chain of a chain object, after the head check (fatal on a mismatch). */
DiskChain *DiskChainFromObject(DiskLibObject *obj);

/*
 * The operations of DiskChainOps (see DiskChainOpsTable for each contract). On failure of
 * ChainOpen nothing stays open and *chain is untouched; errors are the link opens' codes,
 * OPENPARENT for a parent that cannot be opened (NEEDKEY and TOOMANYOPENFILES kept),
 * CID_MISMATCH for a child that does not fit its parent, INVALIDDISK for a disk naming
 * itself as its parent, INVCHILDGEN and INVGENATTACH for generation files.
 */
DiskLibError ChainOpen(const char *path, DiskLibOpenFlags flags, uint32 privSize,
                       struct UserRing *keyRing, DiskLibObject **chain);
DiskLibError DiskChainClose(DiskLibObject *chain);
/*
 * Gives the links first .. first + numLinks - 1 the write access of the top link: a link
 * opened read-only is reopened (its node changes). RDONLY when the top is read-only, INVAL
 * for a range past the base; a failed reopen is answered and leaves that link as it was.
 */
DiskLibError DiskChainReopenRangeWritable(DiskLibObject *chain, uint32 first, uint32 numLinks);
DiskLibError DiskChainRWv(DiskLibObject *chain, IOVector *iov, DiskLibCompletion *completion,
                          Bool fillReadCache);
/* Takes ownership of run (freed once passed on). */
DiskLibError DiskChainDispatchRun(DiskLibObject *chain, DiskLibObject *link,
                                  DiskLibObject *extent, IOVector *run,
                                  DiskLibCompletion *completion, DiskRunType type,
                                  DiskChainOverride *override, Bool fillReadCache);
/*
 * The ordinary routing of a run, override (or NULL) passed on to parent links; for
 * override handlers that route a run "as usual". Does not take ownership of run.
 */
DiskLibError DiskChainRouteRun(DiskLibObject *chain, DiskLibObject *link,
                               DiskLibObject *extent, IOVector *run,
                               DiskLibCompletion *completion, DiskRunType type,
                               DiskChainOverride *override, Bool fillReadCache);
DiskLibError DiskChainCreateCheck(const struct DiskLibCreateParam *param);
void DiskChainCreateSpace(const struct DiskLibCreateParam *param,
                          struct DiskLibSpaceNode **list, Bool *enough);
DiskLibError DiskChainCreate(const struct DiskLibCreateParam *param,
                             DiskLibProgressFunc progressFn, void *progressData);
DiskLibError DiskChainGrow(DiskLibObject *chain,
                           const struct DiskLibExtentCreateParam *newExtents,
                           int numNewExtents, DiskLibAdapterType adapterType, Bool inPlace,
                           DiskLibProgressFunc progressFn, void *progressData);
/* The parent chain's links go below the child's base; the parent object is freed. */
DiskLibError DiskChainAttach(DiskLibObject *parent, DiskLibObject *child);
DiskLibError DiskChainGetInfo(DiskLibObject *chain, DiskChainInfo **info);
DiskLibError DiskChainSetInfo(DiskLibObject *chain, DiskChainInfo *info);
void DiskChainFreeInfo(DiskChainInfo *info);
DiskLibError DiskChainDBGet(DiskLibObject *chain, const char *key, char **value,
                            Bool requireComplete);
DiskLibError DiskChainDBSet(DiskLibObject *chain, const char *key, const char *value);
char **DiskChainDBGetKeys(DiskLibObject *chain);
DiskLibError DiskChainGetFragmentation(DiskLibObject *chain, uint32 *percent);
DiskLibError DiskChainDefragment(DiskLibObject *chain, DiskLibProgressFunc progressFn,
                                 void *progressData, DiskLibCompletionFunc doneFn,
                                 void *doneData);
DiskLibError DiskChainShrink(DiskLibObject *chain, DiskLibProgressFunc progressFn,
                             void *progressData, DiskLibCompletionFunc doneFn, void *doneData,
                             int mode);
DiskLibError DiskChainRekey(DiskLibObject *chain, struct DataKeyList *keyList,
                            struct UserRing *userRing);
DiskLibError DiskChainReencryptDescriptor(DiskLibObject *chain, struct UserRing *keyRing);
/* *result must be NULL on entry; it receives a DiskChainCheckResult list when some link
 * found something. */
DiskLibError DiskChainCheck(DiskLibObject *chain, struct DiskLibCheckSummary *summary,
                            void **result);
DiskLibError DiskChainRepair(DiskLibObject *chain, void *result);
void DiskChainFreeCheckResult(void *result);
void DiskChainPoll(DiskLibObject *chain);
DiskLibError DiskChainIOControl(DiskLibObject *chain, uint32 mode);
void DiskChainBackground(DiskLibObject *chain);
/* The top link gets a new content ID (never DISKLIB_CID_NOPARENT). */
DiskLibError UpdateContentID(DiskLibObject *chain);
DiskLibError DiskChainInvalidateGrains(DiskLibObject *chain, uint32 first, uint32 numLinks,
                                       uint64 sectorsPerBit, DiskLibProgressFunc progressFn,
                                       void *progressData, struct BitVector *bits);
DiskLibError DiskChainGetAllocationMap(DiskLibObject *chain, uint32 first, uint32 numLinks,
                                       uint64 sectorsPerBit, struct BitVector *map,
                                       uint64 *count);
DiskLibError DiskChainGenSync(DiskLibObject *chainA, DiskLibObject *chainB, int ignored,
                              Bool sync);
DiskLibError DiskChainGenCounters(DiskLibObject *chain, struct DynArray *list);
void DiskChainGenDump(DiskLibObject *chain);
DiskLibError DiskChainGenDumpFile(DiskLibObject *chain);

/* Sectors the links occupy: kind 2 the capacity; kinds 0 and 3 the sum of the links that
 * answer (FALSE when none does). */
Bool ChainGetAllocatedSectors(int kind, DiskLibObject *chain, uint64 *sectors);

/* Logs a picture of the chain, base first. */
void DiskChainDump(DiskLibObject *chain);

/* The copy and the combine (their own module). */
DiskLibError DiskChainCopyTo(DiskLibObject *source, DiskLibObject *destination,
                             DiskLibProgressFunc progressFn, void *progressData,
                             DiskLibCompletionFunc doneFn, void *doneData);
DiskLibError DiskChainCombineStart(DiskLibObject *chain, uint32 first, uint32 numLinks,
                                   uint32 privSize, DiskLibProgressFunc progressFn,
                                   void *progressData, DiskLibCompletionFunc doneFn,
                                   void *doneData, void (*nextFn)(void *nextData),
                                   void *nextData, Bool async, Bool updateReadCache,
                                   Bool readCacheHeldOnly);
DiskLibError DiskChainCombineNext(DiskLibObject *chain);
DiskLibError DiskChainCombineCancel(DiskLibObject *chain);

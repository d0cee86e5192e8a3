/*
 * Inside the disk library: the object head shared by chains, links and extents, the open
 * handle, the completion and progress records, the chain's operations table and the
 * information records that travel between the frame, the chain and the links, and the
 * frame's internal calls and test seams.
 *
 * Objects: a chain, link or extent is one zero-filled block: the DiskLibObject head, the
 * object's own fields, then the private area its opener asked for. priv points at that area
 * and its first word holds the object's address. A chain's private area is the
 * DiskLibHandleStruct, so a handle lives and dies with its chain.
 *
 * Completion rule of every I/O path: an operation that answers ASYNC has called, or will
 * call, the completion it was given exactly once; any other answer means it has not and
 * never will. Comparisons with ASYNC look at the low byte only (DISKLIB_IS_ASYNC).
 */
#pragma once

#include "basicTypes.h"
#include "checks.h"
#include "diskLib.h"
#include "iovector.h"
#include "poolCtx.h"

struct DataCache;
struct DataCacheParams;
struct CryptoSector;
struct DiskChainOverride;
struct DiskLibCreateParam;
struct DiskLibExtentCreateParam;
struct DiskLibSpaceNode;
struct DiskLibCheckSummary;
struct DataKeyList;
struct BitVector;
struct DynArray;
struct ExtentInfo;

/* Object kinds. */
enum {
   DISKLIB_OBJ_CHAIN = 0,
   DISKLIB_OBJ_LINK = 1,
   DISKLIB_OBJ_EXTENT = 2,
};

/*
 * The head of every chain, link and extent. ops points at a constant operations table
 * whose first entry is its type name ("chain", "link", or an extent format's name).
 */
typedef struct DiskLibObject {
   int kind;
   int size;            /* bytes of the whole allocation */
   const void *ops;
   void *priv;          /* the opener's private area, at the end of the block */
} DiskLibObject;

/*
 * Completion record of one request or asynchronous job. Every finished piece subtracts its
 * bytes; a piece whose result has a non-zero low byte replaces result (the last failure
 * wins); when bytesLeft reaches 0 callback runs once with result, and the record is freed
 * afterwards when freeWhenDone is set. The extent formats know it as DiskLinkIO.
 */
typedef struct DiskLibCompletion {
   uint64 bytesLeft;
   DiskLibError result;
   DiskLibCompletionFunc callback;
   void *callbackData;
   uint8 freeWhenDone;
   uint8 split;
   uint8 merged;
} DiskLibCompletion;
typedef DiskLibCompletion DiskLinkIO;

/* How an extent classifies a run it hands back to the chain. */
typedef enum DiskRunType {
   DISKRUN_PRESENT = 0,   /* stored in this extent */
   DISKRUN_ABSENT = 1,    /* not held by this link: the parent's, or zeros without one */
   DISKRUN_ZERO = 2,      /* recorded here as zeros */
} DiskRunType;

/*
 * Progress of a long operation fed from completions (DiskLibProgressUpdate). total and step
 * are non-zero; step is total / 1000, or 1 when total is below 1000. A report is also made
 * once DISKLIB_PROGRESS_INTERVAL_US have passed since the last one, so a caller that
 * cancels through its answer is asked often enough even where a step takes long (a huge
 * disk, or one of mostly empty regions).
 */
#define DISKLIB_PROGRESS_INTERVAL_US 100000u

typedef struct DiskLibProgressRecord {
   uint64 total;
   uint64 done;
   uint64 step;
   uint64 lastReportUs;
   DiskLibProgressFunc progressFn;
   void *progressData;
   uint8 cancelled;
} DiskLibProgressRecord;

/* A clone shows its create phase and its copy phase as one range (DiskLibCloneProgress). */
typedef struct DiskLibCloneProgressState {
   DiskLibProgressFunc progressFn;
   void *progressData;
   uint8 inCreate;
   uint8 halfKnown;
   uint64 half;
} DiskLibCloneProgressState;

/* An open disk: the private area of its chain. */
struct DiskLibHandleStruct {
   DiskLibObject *chain;
   DiskLibOpenFlags openFlags;
   uint32 numIOs;
   uint32 numSplitIOs;
   uint32 numMergedIOs;
   struct DataCache *dataCache;
   PoolCtx requestPool;
   struct DiskLibHandleStruct *next;
};

/* One link as GetInfo reports it; heap, zero-filled, released by the link's FreeInfo. */
typedef struct DiskLinkInfo {
   char *descriptorFileName;
   char *genFilePath;             /* NULL without a generation file */
   uint64 capacity;               /* sectors, never 0 */
   uint64 fileSize;               /* bytes of the extents' files together */
   DiskLibCreateType createType;
   char *parentFileNameHint;      /* NULL when absent or empty */
   uint32 CID;
   uint32 parentCID;              /* 0xFFFFFFFF for a base disk */
   uint32 keyID;
   int numExtents;
   struct ExtentInfo **extents;   /* numExtents, in order */
   struct CryptoSector *sector;   /* an extra reference of the data-encryption context */
   void *device;
   Bool descriptorEncrypted;
   Bool dataEncrypted;
   char uuid[DISKLIB_UUID_TEXT_SIZE];
} DiskLinkInfo;

#define DISKLIB_CID_NOPARENT 0xFFFFFFFFu

/* What the chain's GetInfo returns: one link record per link, top link first. */
typedef struct DiskChainInfo {
   uint32 numLinks;
   Bool complete;                 /* the last link is a base disk */
   DiskLinkInfo **linkInfo;
} DiskChainInfo;

/*
 * The chain's operations table. All answer a DiskLibError unless stated; ASYNC means the
 * work was taken and its completion will run. Positions and counts are sectors.
 */
typedef struct DiskChainOpsTable {
   const char *typeName;   /* "chain" */
   /* privSize bytes of private area for the opener (a DiskLibHandleStruct for the frame).
    * On failure *chain is untouched and nothing stays open. */
   DiskLibError (*Open)(const char *path, DiskLibOpenFlags flags, uint32 privSize,
                        struct UserRing *keyRing, DiskLibObject **chain);
   /* Closes every link and frees the chain with its private area (and so the handle). */
   DiskLibError (*Close)(DiskLibObject *chain);
   DiskLibError (*RWv)(DiskLibObject *chain, IOVector *iov, DiskLibCompletion *completion,
                       Bool fillReadCache);
   DiskLibError (*DispatchRun)(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent,
                               IOVector *run, DiskLibCompletion *completion, DiskRunType type,
                               struct DiskChainOverride *override, Bool fillReadCache);
   DiskLibError (*CreateCheck)(const struct DiskLibCreateParam *param);
   void (*CreateSpace)(const struct DiskLibCreateParam *param, struct DiskLibSpaceNode **list,
                       Bool *enough);
   DiskLibError (*Create)(const struct DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
                          void *progressData);
   DiskLibError (*Grow)(DiskLibObject *chain, const struct DiskLibExtentCreateParam *newExtents,
                        int numNewExtents, DiskLibAdapterType adapterType, Bool inPlace,
                        DiskLibProgressFunc progressFn, void *progressData);
   DiskLibError (*Attach)(DiskLibObject *parent, DiskLibObject *child);
   DiskLibError (*CombineStart)(DiskLibObject *chain, uint32 first, uint32 numLinks,
                                uint32 privSize, DiskLibProgressFunc progressFn,
                                void *progressData, DiskLibCompletionFunc doneFn, void *doneData,
                                void (*nextFn)(void *nextData), void *nextData, Bool async,
                                Bool updateReadCache, Bool readCacheHeldOnly);
   DiskLibError (*CombineNext)(DiskLibObject *chain);
   DiskLibError (*CombineCancel)(DiskLibObject *chain);
   /* Answers ASYNC; doneFn(doneData, result) reports the end. */
   DiskLibError (*CopyTo)(DiskLibObject *source, DiskLibObject *destination,
                          DiskLibProgressFunc progressFn, void *progressData,
                          DiskLibCompletionFunc doneFn, void *doneData);
   /* On success *info is new and released with FreeInfo. */
   DiskLibError (*GetInfo)(DiskLibObject *chain, DiskChainInfo **info);
   DiskLibError (*SetInfo)(DiskLibObject *chain, DiskChainInfo *info);
   void (*FreeInfo)(DiskChainInfo *info);
   /* *value new, or NULL with SUCCESS when no link has the key. */
   DiskLibError (*DBGet)(DiskLibObject *chain, const char *key, char **value,
                         Bool requireComplete);
   DiskLibError (*DBSet)(DiskLibObject *chain, const char *key, const char *value);
   DiskLibError (*GetFragmentation)(DiskLibObject *chain, uint32 *percent);
   DiskLibError (*Defragment)(DiskLibObject *chain, DiskLibProgressFunc progressFn,
                              void *progressData, DiskLibCompletionFunc doneFn, void *doneData);
   DiskLibError (*Shrink)(DiskLibObject *chain, DiskLibProgressFunc progressFn,
                          void *progressData, DiskLibCompletionFunc doneFn, void *doneData,
                          int mode);
   DiskLibError (*Rekey)(DiskLibObject *chain, struct DataKeyList *keyList,
                         struct UserRing *userRing);
   DiskLibError (*ReencryptDescriptor)(DiskLibObject *chain, struct UserRing *keyRing);
   /* A new NULL-terminated array of new keys, top link first; never NULL. */
   char **(*DBGetKeys)(DiskLibObject *chain);
   DiskLibError (*Check)(DiskLibObject *chain, struct DiskLibCheckSummary *summary,
                         void **result);
   DiskLibError (*Repair)(DiskLibObject *chain, void *result);
   void (*FreeCheckResult)(void *result);
   /* Drives outstanding asynchronous work until no link makes progress. */
   void (*Poll)(DiskLibObject *chain);
   DiskLibError (*IOControl)(DiskLibObject *chain, uint32 mode);
   void (*Background)(DiskLibObject *chain);
   DiskLibError (*UpdateContentID)(DiskLibObject *chain);
   DiskLibError (*InvalidateGrains)(DiskLibObject *chain, uint32 first, uint32 numLinks,
                                    uint64 sectorsPerBit, DiskLibProgressFunc progressFn,
                                    void *progressData, struct BitVector *bits);
   DiskLibError (*GetAllocationMap)(DiskLibObject *chain, uint32 first, uint32 numLinks,
                                    uint64 sectorsPerBit, struct BitVector *map, uint64 *count);
   DiskLibError (*GenSync)(DiskLibObject *chainA, DiskLibObject *chainB, int ignored, Bool sync);
   DiskLibError (*GenCounters)(DiskLibObject *chain, struct DynArray *list);
   void (*GenDump)(DiskLibObject *chain);
   DiskLibError (*GenDumpFile)(DiskLibObject *chain);
} DiskChainOpsTable;

/*
 * The chain module's table; DiskLibSetChainOps installs another (tests drive the frame
 * through an in-memory chain this way).
 */
extern const DiskChainOpsTable DiskChainOps;

/*
 * Seam: the chain table DiskLib_Open and every handle use. NULL restores the chain
 * module's table. Answers the table in force before. Set it only while no disk is open.
 */
const DiskChainOpsTable *DiskLibSetChainOps(const DiskChainOpsTable *ops);
/* The chain table in force (NULL when there is none: DiskLib_Open answers NOTSUPPORTED). */
const DiskChainOpsTable *DiskLibGetChainOps(void);

/* Head checks; a mismatch is fatal (ASSERT). */
void DiskLibAssertChain(const DiskLibObject *chain);
#define DISKLIB_CHAIN_OPS(chainObj) ((const DiskChainOpsTable *)(chainObj)->ops)

/* Allocates an object of kind with size bytes of its own (head included) and privSize bytes
 * of private area, all zero; priv's first word points back at the object. */
DiskLibObject *DiskLibObjectAlloc(int kind, const void *ops, size_t ownSize, size_t privSize);

/* Registry of open handles, under the library mutex. IsValid answers FALSE before init. */
Bool DiskLibHandleIsValid(DiskLibHandle handle);
void DiskLibRegisterHandle(DiskLibHandle handle);
void DiskLibUnregisterHandle(DiskLibHandle handle);
/* TRUE between the first DiskLib_Init and the last DiskLib_Exit. */
Bool DiskLibIsInitialized(void);

/* The live option block (extent formats read it; defragment changes maxGrainsPerRun). */
DiskLibOptions *DiskLibGetOptions(void);

/* The page-aligned 640 KiB of zeros that nothing writes. Valid after the first init. */
#define DISKLIB_ZERO_BUFFER_SIZE 0xA0000u
const uint8 *DiskLibZeroBuffer(void);

/*
 * The processor's time-stamp counter (__rdtsc() on x86-64, a monotonic clock elsewhere):
 * the seed of new content IDs. Seam: DiskLibSetTimeStampSource(fn) makes the library read fn
 * instead (NULL restores the counter) and answers the source in force before.
 */
typedef uint64 (*DiskLibTimeStampFunc)(void);
uint64 DiskLibReadTimeStamp(void);
DiskLibTimeStampFunc DiskLibSetTimeStampSource(DiskLibTimeStampFunc fn);

/* The twelve create-type properties; a type above 19 is fatal. */
Bool DiskLibCreateTypeIsLegacy(DiskLibCreateType type);
Bool DiskLibCreateTypeIsSparse(DiskLibCreateType type);
Bool DiskLibCreateTypeHasGrains(DiskLibCreateType type);
Bool DiskLibCreateTypeIsGrowable(DiskLibCreateType type);
Bool DiskLibCreateTypeHasExtentFiles(DiskLibCreateType type);
Bool DiskLibCreateTypeIsMonolithic(DiskLibCreateType type);
Bool DiskLibCreateTypeIsFlat(DiskLibCreateType type);
Bool DiskLibCreateTypeIsARFS(DiskLibCreateType type);
Bool DiskLibCreateTypeProperty8(DiskLibCreateType type);
Bool DiskLibCreateTypeProperty9(DiskLibCreateType type);
Bool DiskLibCreateTypeIsLegacyText(DiskLibCreateType type);
Bool DiskLibCreateTypeMayBeParent(DiskLibCreateType type);

/*
 * Accounts bytes (a multiple of 512) finished under a progress record and reports at step
 * boundaries, when one report's worth arrives at once, and at the end; a FALSE answer sets
 * cancelled, after which nothing more is reported. NULL does nothing.
 */
void DiskLibProgressUpdate(DiskLibProgressRecord *progress, uint64 bytes);
/* Fills a progress record over total sectors (0 counts as 1) with the standard step. */
void DiskLibProgressInit(DiskLibProgressRecord *progress, uint64 total,
                         DiskLibProgressFunc progressFn, void *progressData);
/* A DiskLibProgressFunc over a DiskLibCloneProgressState: the create phase is the first
 * half of the range, the copy the second. TRUE when there is no user function. */
Bool DiskLibCloneProgress(void *state, uint64 done, uint64 total);

/* Trace output and clean-up of a finished request: frees iov's separately allocated entry
 * list and logs a failure ("RWv failed") whatever the trace level. */
void DiskLibTraceIO(DiskLibError result, IOVector *iov, uint32 ioId, const char *text);

/* Copies all data of source into destination, gives the destination newCID and closes it;
 * both must be registered. Answers the copy's final result; *copyResult (may be NULL) gets
 * the copy's own, before the destination was flushed, given its CID and closed. */
DiskLibError DiskLibCopyChain(DiskLibHandle source, DiskLibHandle destination,
                              DiskLibProgressFunc progressFn, void *progressData, uint32 newCID,
                              DiskLibError *copyResult = NULL);

/* Completions of the long operations (the records are freed after the call). */
typedef struct DiskLibBulkOpRecord {
   DiskLibCompletionFunc callback;
   void *data;
   DiskLibHandle handle;
} DiskLibBulkOpRecord;
void DiskLibBulkOpDone(void *record, DiskLibError result);
void DiskLibBulkOpHintDone(void *record, DiskLibError result);
void DiskLibStoreResult(void *address, DiskLibError result);
void DiskLibStoreResultChecked(void *address, DiskLibError result);
void DiskLibNeverCalled(void *data, DiskLibError result);

/* Disk-database helpers. */
/* The value as a decimal number (leading blanks skipped); FALSE when missing or not one. */
Bool DiskLibDBGetUint(DiskLibHandle handle, const char *key, uint32 *value);
/* "thinProvisioned" is present and reads 1. */
Bool DiskLibIsThinProvisioned(DiskLibHandle handle);

/* The largest unit that divides the grain size of every extent of links first..last of
 * info (top link 0): the smallest grain when all grains are powers of two. The last link's
 * create type must have grains. */
uint32 DiskLibMinGrainSize(const DiskChainInfo *info, uint32 last, uint32 first);

/*
 * Prepares the encryption request of a child of handle: the parent's cipher when the request
 * names none, and a new data-key list in the request holding the key of every encrypted link
 * of the parent's chain, so that the child's key safe opens the whole chain. SUCCESS without
 * doing anything when the request does not encrypt; NOKEY without a ring or with an empty one.
 */
DiskLibError DiskLibInheritDataKeys(DiskLibHandle handle, struct DiskLibCreateParam *param);

/*
 * A handle's page cache and request pool. Release frees both; with remembered it stores the
 * cache's parameters there and sets *hadCache (a handle without a cache: FALSE). Restore
 * makes a new request pool and, with params, a page cache from them (one that cannot be made
 * leaves the handle without a cache, as at open). Re-parenting two open handles uses the pair.
 */
void DiskLibReleaseHandleResources(DiskLibHandle handle, struct DataCacheParams *remembered,
                                   Bool *hadCache);
void DiskLibRestoreHandleResources(DiskLibHandle handle, const struct DataCacheParams *params);
/* The page-cache parameters of a new open, from the live options. */
void DiskLibDataCacheParams(struct DataCacheParams *params);
/* Runs fn on every registered handle (no lock: no open or close may run meanwhile). */
void DiskLibForEachHandle(void (*fn)(DiskLibHandle handle));
/* nextFn of a synchronous combine: never called. */
void DiskLibNeverCalledNext(void *data);
/*
 * Data of sectors [start, start + count) under this open handle is about to change outside
 * its requests (invalidation, generation sync): its page cache drops those pages.
 */
void DiskLibDropCachedPages(DiskLibHandle handle, uint64 start, uint64 count);

/*
 * The link: one layer of a copy-on-write disk. A link is one descriptor with its disk
 * database, the extents that the descriptor lists and, when the disk keeps one, a
 * generation file. The chain never touches an extent: everything on disk data or layout
 * goes through the link's operations table, and the link fans it out to its extents
 * through their ExtentOps tables.
 *
 * Objects: a link is one zero-filled block of kind DISKLIB_OBJ_LINK whose ops is
 * DiskLinkOps (DiskLinkBlockListOps for block-list descriptors, which this product's probe
 * refuses); the opener's private area follows its fields (the chain keeps its list node
 * there). The extent list is threaded through the extents' own private areas
 * (DiskLinkExtentNode): contiguous, in descriptor order, no length 0.
 *
 * I/O (the linkIO module): RWv cuts a request at extent boundaries and gives each extent a
 * piece in extent-relative sectors; extents hand their runs back through ForwardRun, which
 * makes them link-relative and calls the chain's DispatchRun; the chain sends stored runs
 * to ExtentIO. RWv and ForwardRun always answer ASYNC and report every outcome through the
 * completion. The first write of an open that asks for it gives the disk a new content ID
 * and rewrites the descriptor before any data is handed to an extent.
 *
 * Used by one thread at a time; no locks. Broken invariants are fatal (ASSERT); out of
 * memory is fatal. Log lines start with "DISKLIB-LINK  : ".
 */
#pragma once

#include "basicTypes.h"
#include "poolCtx.h"
#include "aioMgr.h"
#include "diskLibInt.h"
#include "extentOps.h"

struct Descriptor;
struct GenFile;
struct CryptoSector;
struct UserRing;
struct DataKeyList;
struct DiskLibCreateParam;
struct DiskLibExtentCreateParam;
struct DiskLibSpaceNode;
struct DiskLibCheckSummary;
struct BitVector;
struct DynArray;

/* Entry buffers of the request pool: 128 scatter/gather entries. */
#define DISKLINK_POOL_ENTRIES 128

typedef struct DiskLink {
   DiskLibObject head;
   DiskLinkExtentNode *extents;     /* first node, in descriptor order */
   uint64 capacity;                 /* sectors: the sum of the extent lengths */
   struct Descriptor *descriptor;   /* owned */
   char *genFilePath;               /* NULL without a generation file */
   struct GenFile *genFile;         /* NULL without a generation file */
   DiskLibOpenFlags openFlags;
   Bool cidUpdated;                 /* the first write of this open gave a new content ID */
   struct CryptoSector *sector;     /* data-encryption context, owned; NULL for plain disks */
   void *blockList;                 /* block-list server handle; NULL otherwise */
   PoolCtx requestPool;             /* entry buffers of RWv's working copy */
} DiskLink;

/* One transfer an extent queues on the I/O manager, tied to its request's completion. */
typedef struct DiskLinkSubIO {
   uint64 bytes;
   DiskLibCompletion *parent;
} DiskLinkSubIO;

/*
 * The link operations table: "link" and 36 operations in this order. Static operations
 * (marked) take no link object. Results are DiskLibError unless stated.
 */
typedef struct DiskLinkOpsTable {
   const char *typeName;
   /* 1 static. On failure *link is untouched and nothing stays open. */
   DiskLibError (*Open)(const char *descriptorPath, DiskLibOpenFlags openFlags,
                        uint32 privSize, struct UserRing *keyRing,
                        struct DataKeyList *dataKeys, DiskLibObject **link,
                        Bool *hasGenFile);
   /* 2: writes a dirty descriptor (unless read-only), closes extents and generation file,
    * frees the link; the last failure is answered. */
   DiskLibError (*Close)(DiskLibObject *link);
   /* 3: run in extent-relative sectors; the chain owns it from here. */
   DiskLibError (*ForwardRun)(DiskLibObject *link, DiskLibObject *chain,
                              DiskLibObject *extent, IOVector *run,
                              DiskLibCompletion *completion, DiskRunType type,
                              struct DiskChainOverride *override, Bool fillReadCache);
   /* 4: always ASYNC; the caller's vector is never changed. */
   DiskLibError (*RWv)(DiskLibObject *link, DiskLibObject *chain, IOVector *request,
                       DiskLibCompletion *completion, struct DiskChainOverride *override,
                       Bool setContentID, Bool fillReadCache);
   /* 5: run in link sectors (made extent-relative here); the extent's IO answer, or the
    * failure of the generation-counter update (then no data is queued). */
   DiskLibError (*ExtentIO)(DiskLibObject *link, DiskLibObject *chain, DiskLibObject *extent,
                            IOVector *run, DiskLibCompletion *completion);
   /* 6, 7, 8 static */
   DiskLibError (*CreateCheck)(const struct DiskLibCreateParam *param);
   void (*CreateSpace)(const struct DiskLibCreateParam *param,
                       struct DiskLibSpaceNode **spaceList, Bool *enough);
   DiskLibError (*Create)(const struct DiskLibCreateParam *param,
                          DiskLibProgressFunc progressFn, void *progressData);
   /* 9 */
   DiskLibError (*Grow)(DiskLibObject *link, const struct DiskLibExtentCreateParam *newExtents,
                        int numNewExtents, DiskLibAdapterType adapterType, Bool inPlace,
                        DiskLibProgressFunc progressFn, void *progressData);
   /* 10: the descriptor file name, no newline. */
   void (*Dump)(DiskLibObject *link);
   /* 11: may child sit on parent? Each FALSE is logged. */
   Bool (*AttachCheck)(DiskLibObject *parent, DiskLibObject *child);
   /* 12: *info new, released with FreeInfo. */
   DiskLibError (*GetInfo)(DiskLibObject *link, DiskLinkInfo **info);
   /* 13: info from GetInfo of the same link; writes the descriptor at once. */
   DiskLibError (*SetInfo)(DiskLibObject *link, DiskLinkInfo *info);
   /* 14 static; NULL is ignored. */
   void (*FreeInfo)(DiskLinkInfo *info);
   /* 15: *value a new copy, or NULL when absent. 16: RDONLY on a read-only link; writes
    * the descriptor at once. */
   DiskLibError (*DBGet)(DiskLibObject *link, const char *key, char **value);
   DiskLibError (*DBSet)(DiskLibObject *link, const char *key, const char *value);
   /* 17 to 22 */
   DiskLibError (*GetFragmentation)(DiskLibObject *link, uint32 *fragmented, uint32 *total);
   DiskLibError (*Defragment)(DiskLibObject *link, DiskLibProgressRecord *progress,
                              DiskLibCompletionFunc doneFn, void *doneData);
   DiskLibError (*Shrink)(DiskLibObject *link, DiskLibProgressFunc progressFn,
                          void *progressData, DiskLibCompletionFunc doneFn, void *doneData,
                          int mode);
   DiskLibError (*Rekey)(DiskLibObject *link, DiskLibObject *ignored,
                         struct DataKeyList *dataKeys, struct UserRing *userRing);
   DiskLibError (*ReencryptDescriptor)(DiskLibObject *link, struct UserRing *keyRing);
   Bool (*GetAllocatedSectors)(int mode, DiskLibObject *link, uint64 *sectors);
   /* 23: a new NULL-terminated array of new keys. */
   char **(*DBGetKeys)(DiskLibObject *link);
   /* 24 to 26 (26 static) */
   DiskLibError (*Check)(DiskLibObject *link, struct DiskLibCheckSummary *summary,
                         void **result);
   DiskLibError (*Repair)(DiskLibObject *link, void *result);
   void (*FreeCheckResult)(void *result);
   /* 27 to 31 */
   Bool (*Poll)(DiskLibObject *link);
   DiskLibError (*IOControl)(DiskLibObject *link, uint32 mode);
   void (*IdleFlush)(DiskLibObject *link);
   DiskLibError (*InvalidateGrains)(DiskLibObject *link, uint64 unit,
                                    DiskLibProgressRecord *progress, struct BitVector *map);
   DiskLibError (*GetAllocationMap)(DiskLibObject *link, uint64 granularity,
                                    struct BitVector *map, uint64 *count);
   /* 32 to 35 */
   DiskLibError (*GenSync)(DiskLibObject *link, DiskLibObject *other,
                           DiskLibProgressRecord *progress, Bool sync);
   DiskLibError (*GenCounters)(DiskLibObject *link, Bool get, struct DynArray *entries);
   void (*GenDump)(DiskLibObject *link);
   DiskLibError (*GenDumpFile)(DiskLibObject *link);
   /* 36 static */
   DiskLibError (*AddGenerationFile)(const char *descriptorPath, DiskLibOpenFlags openFlags,
                                     struct UserRing *keyRing);
} DiskLinkOpsTable;

extern const DiskLinkOpsTable DiskLinkOps;
extern const DiskLinkOpsTable DiskLinkBlockListOps;

#define DISKLINK_OPS(linkObj) ((const DiskLinkOpsTable *)(linkObj)->ops)

/*
 * The format of an extent type (0..14); another type is fatal. NULL when that format's
 * module is not part of the program. The descriptor's extent open, create, create checks
 * and grow choose formats here.
 */
const ExtentOps *DiskLink_ExtentOpsForType(uint32 type);

/*
 * Seam for tests: makes DiskLink_ExtentOpsForType answer ops for type (NULL restores the
 * format's own table) and answers the table in force before. Set only while no disk of
 * that type is open.
 */
const ExtentOps *DiskLinkSetExtentOps(uint32 type, const ExtentOps *ops);

/* TRUE when ops is the table of some extent type in force. */
Bool DiskLinkIsExtentOps(const ExtentOps *ops);

/* The operations (link module). */
DiskLibError DiskLinkOpen(const char *descriptorPath, DiskLibOpenFlags openFlags,
                          uint32 privSize, struct UserRing *keyRing,
                          struct DataKeyList *dataKeys, DiskLibObject **link, Bool *hasGenFile);
DiskLibError DiskLinkClose(DiskLibObject *link);
DiskLibError DiskLinkCreateCheck(const struct DiskLibCreateParam *param);
void DiskLinkCreateSpace(const struct DiskLibCreateParam *param,
                         struct DiskLibSpaceNode **spaceList, Bool *enough);
DiskLibError DiskLinkCreate(const struct DiskLibCreateParam *param,
                            DiskLibProgressFunc progressFn, void *progressData);
void DiskLinkDump(DiskLibObject *link);
Bool DiskLinkAttachCheck(DiskLibObject *parent, DiskLibObject *child);
DiskLibError DiskLinkGetInfo(DiskLibObject *link, DiskLinkInfo **info);
DiskLibError DiskLinkSetInfo(DiskLibObject *link, DiskLinkInfo *info);
void DiskLinkFreeInfo(DiskLinkInfo *info);
DiskLibError DiskLinkDBGet(DiskLibObject *link, const char *key, char **value);
DiskLibError DiskLinkDBSet(DiskLibObject *link, const char *key, const char *value);
/*
 * While held (counted, on this thread) SetInfo and DBSet change a descriptor in memory
 * only and leave it dirty; its next write (the close of a writable link, or a new content
 * ID) carries every change at once. For the library's own settings of a disk it closes
 * next: each rewrite of an embedded descriptor is a sync.
 */
void DiskLinkHoldDescriptorWrites(Bool hold);
/* Holds them for its lifetime. */
struct DiskLinkDescriptorWriteHold {
   DiskLinkDescriptorWriteHold() { DiskLinkHoldDescriptorWrites(TRUE); }
   ~DiskLinkDescriptorWriteHold() { DiskLinkHoldDescriptorWrites(FALSE); }
   DiskLinkDescriptorWriteHold(const DiskLinkDescriptorWriteHold &) = delete;
   DiskLinkDescriptorWriteHold &operator=(const DiskLinkDescriptorWriteHold &) = delete;
};
/*
 * The data key a create gives its new link in place of a fresh one. A copy that is to
 * replace an encrypted disk (the grow of a monolithicSparse disk) keeps the disk's key and
 * key ID, so the data is encrypted as it was; with dataKeys it keeps the disk's key safe
 * too (every seal) instead of one sealed for the request's ring, and with descriptorKeys
 * (unlocked) its descriptor is written encrypted under that safe from the first byte (a
 * disk whose data are plain holds no key, only that safe). Set for the lifetime of the
 * holder (one at a time, on this thread); the holder keeps a reference of the key and
 * borrows the safes.
 */
struct DiskLinkDataKeyHold {
   DiskLinkDataKeyHold(uint32 keyID, struct CryptoSector *sector,
                       struct KeySafe *dataKeys = NULL, struct KeySafe *descriptorKeys = NULL);
   ~DiskLinkDataKeyHold();
   DiskLinkDataKeyHold(const DiskLinkDataKeyHold &) = delete;
   DiskLinkDataKeyHold &operator=(const DiskLinkDataKeyHold &) = delete;
   uint32 keyID;
   struct CryptoSector *sector;
   struct KeySafe *dataKeys;
   struct KeySafe *descriptorKeys;
   /* The disk's "virtualHWVersion" key (NULL: none), for the clear record of a copy's
    * encrypted descriptor. */
   const char *virtualHWVersion = NULL;
};
/* The key held now, or NULL. */
const DiskLinkDataKeyHold *DiskLinkHeldDataKey(void);
char **DiskLinkDBGetKeys(DiskLibObject *link);
/* Closes every extent of the list (NULL is fatal), reading each next pointer first; the
 * last failure is answered. */
DiskLibError DiskLinkCloseExtents(DiskLinkExtentNode *first);
/* *genPath (new, freed by the caller in all cases) names the generation file beside
 * basePath, which is created; GENFILE when it exists. */
DiskLibError DiskLinkCreateGenFile(const char *basePath, char **genPath);

/* The operations (linkIO module). */
DiskLibError DiskLinkForwardRun(DiskLibObject *link, DiskLibObject *chain,
                                DiskLibObject *extent, IOVector *run,
                                DiskLibCompletion *completion, DiskRunType type,
                                struct DiskChainOverride *override, Bool fillReadCache);
DiskLibError DiskLinkRWv(DiskLibObject *link, DiskLibObject *chain, IOVector *request,
                         DiskLibCompletion *completion, struct DiskChainOverride *override,
                         Bool setContentID, Bool fillReadCache);
DiskLibError DiskLinkExtentIO(DiskLibObject *link, DiskLibObject *chain,
                              DiskLibObject *extent, IOVector *run,
                              DiskLibCompletion *completion);
Bool DiskLinkPoll(DiskLibObject *link);
DiskLibError DiskLinkIOControl(DiskLibObject *link, uint32 mode);
void DiskLinkIdleFlush(DiskLibObject *link);
/* INVAL on a read-only or describe-only link. */
DiskLibError DiskLinkInvalidateGrains(DiskLibObject *link, uint64 unit,
                                      DiskLibProgressRecord *progress, struct BitVector *map);
/* *count (may be NULL) receives the sum so far, also after a failure. */
DiskLibError DiskLinkGetAllocationMap(DiskLibObject *link, uint64 granularity,
                                      struct BitVector *map, uint64 *count);

/* A new content ID from the time-stamp counter; never DISKLIB_CID_NOPARENT. */
uint32 DiskLinkNewContentID(void);

/*
 * The completion counter every layer and format finishes its share of a request with:
 * a result with a non-zero low byte replaces the stored one; at zero bytes left the
 * callback runs once and, with freeWhenDone, the record is freed (do not touch it after).
 */
void DiskLink_CompleteIO(DiskLibCompletion *completion, uint64 bytes, DiskLibError result);
/* A new sub-request of bytes (non-zero) under parent; freed by DiskLink_AIOCompletion. */
DiskLinkSubIO *DiskLinkNewSubIO(DiskLibCompletion *parent, uint64 bytes);
/* The AIOMgrCallback of every queued transfer; data is a DiskLinkSubIO. */
void DiskLink_AIOCompletion(void *subRequest, void *tag, uint64 bytesTransferred,
                            AIOMgrError error);

/* The maintenance and generation operations (the linkMaint module). */
DiskLibError DiskLinkGrow(DiskLibObject *link, const struct DiskLibExtentCreateParam *newExtents,
                          int numNewExtents, DiskLibAdapterType adapterType, Bool inPlace,
                          DiskLibProgressFunc progressFn, void *progressData);
DiskLibError DiskLinkGetFragmentation(DiskLibObject *link, uint32 *fragmented, uint32 *total);
DiskLibError DiskLinkDefragment(DiskLibObject *link, DiskLibProgressRecord *progress,
                                DiskLibCompletionFunc doneFn, void *doneData);
DiskLibError DiskLinkShrink(DiskLibObject *link, DiskLibProgressFunc progressFn,
                            void *progressData, DiskLibCompletionFunc doneFn, void *doneData,
                            int mode);
DiskLibError DiskLinkRekey(DiskLibObject *link, DiskLibObject *ignored,
                           struct DataKeyList *dataKeys, struct UserRing *userRing);
DiskLibError DiskLinkReencryptDescriptor(DiskLibObject *link, struct UserRing *keyRing);
Bool DiskLinkGetAllocatedSectors(int mode, DiskLibObject *link, uint64 *sectors);
DiskLibError DiskLinkCheck(DiskLibObject *link, struct DiskLibCheckSummary *summary,
                           void **result);
DiskLibError DiskLinkRepair(DiskLibObject *link, void *result);
void DiskLinkFreeCheckResult(void *result);
DiskLibError DiskLinkGenSync(DiskLibObject *link, DiskLibObject *other,
                             DiskLibProgressRecord *progress, Bool sync);
DiskLibError DiskLinkGenCounters(DiskLibObject *link, Bool get, struct DynArray *entries);
void DiskLinkGenDump(DiskLibObject *link);
DiskLibError DiskLinkGenDumpFile(DiskLibObject *link);
DiskLibError DiskLinkAddGenerationFile(const char *descriptorPath, DiskLibOpenFlags openFlags,
                                       struct UserRing *keyRing);

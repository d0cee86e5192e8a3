/*
 * The hosted sparse extent ("sparse" table of ExtentOps): creation, open, close and
 * information, reads and writes with grain allocation, and the grain-table write policies.
 * Log lines start with "DISKLIB-SPARSE: ". File format: sparseUtil.h.
 *
 * A sparse file is untrusted input: its header is validated field by field at open
 * (SparseUtil_ValidateHeader) and a bad one answers INVALIDDISK with the reason logged;
 * a zero grain-directory entry met during I/O of an uncompressed file fails the request
 * with INVALIDDISK instead of stopping the program.
 *
 * Rules the extent keeps:
 *  1. A file opened read-write is marked unclean (uncleanShutdown 1) before any I/O and is
 *     marked clean only by a close whose flush of the dirty tables (and sync) succeeded, so
 *     a failed flush or a crash never leaves stale tables under a clean mark.
 *  2. Under the immediate policy a new grain's RGT, then its GT, reach the file before the
 *     grain data (the built-in I/O managers complete inline).
 *  3. A failed table write is never only logged: it reaches the request that caused it, or
 *     (deferred policies) the next IOControl or Close; the first such failure wins.
 *  4. A grain is allocated only when its file sector fits the 32-bit table entry.
 *  5. Requests that complete inline resume in a loop, never by recursion per table.
 *
 * Encrypted disks: the extent holds its own reference of the disk's sector cipher from open
 * to close and sends all grain data through Encryption_RWv (compressed grains through the
 * encrypted record), keyed by the grain's sector in the disk; grain tables stay in clear.
 * One thread at a time; no locks.
 */
#pragma once

#include "basicTypes.h"
#include "aioMgr.h"
#include "diskLibInt.h"
#include "extentOps.h"
#include "sparseUtil.h"

struct CryptoSector;
struct GrainCodec;
struct GrainDirectory;
struct GrainTableCache;
struct SparseInFlight;

extern const ExtentOps SparseExtentOps;

/* One dirty set: a byte per GT, the number set, a lower bound of the set indexes
 * (numGTs - 1 when empty). */
typedef struct SparseDirtySet {
   uint8 *marks;
   uint32 count;
   uint32 lowest;
} SparseDirtySet;

/* Write policies of a table kind (see sparseIO.cpp). */
enum {
   SPARSE_POLICY_IMMEDIATE = 0,
   SPARSE_POLICY_DEFERRED = 1,
   SPARSE_POLICY_PREVIOUS = 2,
   SPARSE_POLICY_THRESHOLD = 3,
   SPARSE_POLICY_IDLE = 4,
};

typedef struct GrainMetadata {
   uint32 numGTEsPerGT;
   uint64 grainSize;             /* sectors */
   uint32 gtBytes;               /* numGTEsPerGT x 4, a multiple of 512 */
   struct GrainDirectory *gd;
   uint64 gdOffset;
   struct GrainTableCache *gtCache;
   SparseDirtySet dirtyGT;
   SparseDirtySet dirtyRGT;
   int lastGT;                   /* -1 after open */
   uint32 markCount;
   uint32 threshold;
   uint32 gtPolicy;
   uint32 rgtPolicy;
   uint32 numGTs;
   struct SparseInFlight *inFlight;   /* grain ranges being allocated */
   DiskLibError flushError;      /* first failed deferred table write not yet reported */
} GrainMetadata;

typedef struct SparseExtent {
   DiskLibObject head;           /* kind 2, &SparseExtentOps, the private area */
   char *filePath;
   char *baseDirectory;          /* may be NULL */
   /* NULL after a copy replaced the file (sparseMaint.cpp) and could not be opened: the
    * extent has no file any more; RWv and IO complete every request with NOIO, the
    * slots that need the file answer NOIO (or FALSE), and Close only frees. */
   AIOMgrHandle *aio;
   uint64 endSector;             /* next allocation point */
   uint64 startSector;           /* first sector of the extent within the disk */
   GrainMetadata *grainMetadata; /* NULL for information-only opens */
   SparseExtentHeader *header;
   void *legacyHeader;           /* the legacy extent's; always NULL here */
   uint32 openFlags;
   Bool unbuffered;
   uint64 parentCapacity;        /* 0 until a partial write needs the parent */
   struct CryptoSector *crypto;
   const struct GrainCodec *codec;
} SparseExtent;

/* The sparse extent of an extent object (fatal for another table). */
SparseExtent *SparseExtentFromObject(DiskLibObject *extent);

/*
 * Creation in this format's own terms (the create slots translate the disk library's
 * extent parameter into this). Paths are the caller's.
 */
typedef struct SparseCreateArgs {
   const char *backingFile;
   uint64 capacity;              /* sectors, below 2^32 */
   uint64 grainSize;             /* a power of two, at least 8 */
   uint64 embeddedDescSize;      /* sectors; 0 for none */
   uint32 compressionAlgorithm;  /* 0 none, 1 deflate */
} SparseCreateArgs;

/* The parameter rules of creation: SUCCESS or INVAL. */
[[nodiscard]] DiskLibError Sparse_CheckCreateArgs(const SparseCreateArgs *args);
/*
 * Sectors before the first grain of the file a create parameter asks for: hosted,
 * ceil((1 + embeddedDescSize + 2 x metadata sectors) / grain) x grain; legacy, 4 +
 * embeddedDescSize + the metadata sectors of its one directory, not rounded (the metadata
 * sectors are SparseUtil_CreateMetadataSectors').
 */
uint64 Sparse_ComputeOverhead(const struct DiskLibExtentCreateParam *param);
/*
 * Writes a new file (exclusive create; an existing file is left alone): header,
 * zeroed descriptor area, RGD with tables, GD with tables, padding to overHead. A failure
 * removes the file. Errors: the file I/O's, CMPUNSUP for an unknown algorithm.
 */
[[nodiscard]] DiskLibError Sparse_CreateFile(const SparseCreateArgs *args);
/* "SPARSE \"name\"\n": the base name when the file lies in baseDirectory, else the path.
 * New text. */
char *Sparse_MakeDescriptorLine(const char *backingFile, const char *baseDirectory);

/*
 * Reads the hosted header at headerSector; TRUE when its magic is right, with the
 * embedded descriptor area's byte offset and size and the capacity (each output may be
 * NULL). FALSE for a read failure, another magic, or an area that does not lie in the file.
 */
Bool Sparse_GetEmbeddedDescriptorInfo(AIOMgrHandle *handle, uint64 headerSector,
                                      uint64 *offset, uint64 *size, uint64 *capacity);
/* 512 bytes at byte offset, decoded; INVAL for another magic, IOMGR for a failed read. */
[[nodiscard]] DiskLibError Sparse_LoadHeader(AIOMgrHandle *handle, uint64 offset,
                                             SparseExtentHeader *header);
uint64 SparseExtent_Capacity(const SparseExtent *extent);
/* Copies every GT into its RGT (on) or zeroes every RGT (off), then sets the flag and
 * writes the header. Runs before any table is cached. */
[[nodiscard]] DiskLibError SparseExtent_ToggleRedundant(SparseExtent *extent, Bool on);

/* Slots (the ExtentOps contract). */
DiskLibError SparseExtent_Open(DiskLibOpenFlags flags, ExtentAccess access,
                               const char *fileInfo, const char *baseDirectory,
                               uint32 privSize, uint64 startSector, uint64 numSectors,
                               struct CryptoSector *dataKey, DiskLibObject **extent);
/* Flushes (and syncs) the dirty tables, marks a read-write file clean only after that
 * succeeded, closes and frees. Answers the first failure. */
DiskLibError SparseExtent_Close(DiskLibObject *extent);
DiskLibError SparseExtent_RWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                              IOVector *request, DiskLibCompletion *completion,
                              struct DiskChainOverride *override, Bool fillReadCache);
DiskLibError SparseExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                             DiskLibCompletion *completion);
char *SparseExtent_GetDescriptorFileName(DiskLibObject *extent);
DiskLibError SparseExtent_GetInfo(DiskLibObject *extent, ExtentInfo **info);
DiskLibError SparseExtent_SetFileName(DiskLibObject *extent, const ExtentInfo *info);
DiskLibError SparseExtent_Check(DiskLibObject *extent, struct DiskLibCheckSummary *summary,
                                void **result);
DiskLibError SparseExtent_Repair(DiskLibObject *extent, void *result);
void SparseExtent_FreeCheckResult(void *result);
Bool SparseExtent_Poll(DiskLibObject *extent);
/* Flushes with waiting first and answers the flush's first failure (which then is
 * reported no more); modes 0 and 1 set the policies, 2 and 3 the I/O manager's hint. */
DiskLibError SparseExtent_IOControl(DiskLibObject *extent, uint32 mode);
void SparseExtent_IdleFlush(DiskLibObject *extent);

/* The chain argument of maintenance copies: allocation writes whole grains and never
 * reads a parent. */
#define SPARSE_NO_PARENT_CHAIN ((DiskLibObject *)(uintptr_t)1)

/* The option block in force (the defaults before the library is started) and the shared
 * zero buffer of DISKLIB_ZERO_BUFFER_SIZE bytes. */
const DiskLibOptions *SparseExtent_Options(void);
const uint8 *SparseExtent_ZeroBuffer(void);

/* Inside the extent (sparseIO.cpp). */
/*
 * The disk's capacity as the chain reports it, learnt on the first write that needs the
 * parent's data and kept in parentCapacity; a failure is logged and answered.
 */
DiskLibError SparseExtent_LearnParentCapacity(SparseExtent *extent, DiskLibObject *chain);
/* Where the parent's data end within [a, b) of the extent, by parentCapacity: a..b. */
uint64 SparseExtent_ParentEnd(const SparseExtent *extent, uint64 a, uint64 b);
/*
 * How a write of [start, end) into absent grains covering [a, b) takes the parent's data,
 * e being the end of what the parent holds there (a <= e <= b): none when the write covers
 * whole grains up to e; one read of [a, e) when e cuts a grain or the write is small (under
 * the smallWriteSectors option) and touches neither end; else the head [a, start) and the
 * tail [end, e) apart.
 */
typedef enum SparseParentReads {
   SPARSE_PARENT_READ_NONE,
   SPARSE_PARENT_READ_WHOLE,
   SPARSE_PARENT_READ_HEAD_TAIL,
} SparseParentReads;
SparseParentReads SparseExtent_PlanParentReads(uint64 start, uint64 end, uint64 a, uint64 e,
                                               uint64 grain);
void SparseExtent_MarkGTDirty(SparseExtent *extent, DiskLinkIO *token, uint32 gt);
/* Writes every dirty table; with wait, polls the handle once after issuing writes.
 * Failures are kept in grainMetadata->flushError (first wins). */
void SparseExtent_FlushMetadata(SparseExtent *extent, Bool wait);
/* Takes and clears the first unreported table-write failure (SUCCESS when none). */
DiskLibError SparseExtent_TakeFlushError(SparseExtent *extent);
/* Dirty sets. */
void SparseDirtySet_Init(SparseDirtySet *set, uint32 numGTs);
void SparseDirtySet_Free(SparseDirtySet *set);
/* Frees the grain metadata (the in-flight list must be empty). */
void SparseExtent_FreeGrainMetadata(SparseExtent *extent);

/*
 * The virtual disk library: the public calls over open disks (handles), their errors, the
 * create and adapter types, the option block and the disk summary.
 *
 * Lifetime: DiskLib_Init is reference counted; every other call needs the library started
 * (calls that check answer DISKLIBERR_NOINIT before it). An open disk is a DiskLibHandle,
 * valid from a successful DiskLib_Open to DiskLib_Close (or the last DiskLib_Exit). Every call
 * that takes a handle first checks it against the registry of open handles, under the one
 * library mutex, and answers DISKLIBERR_INVAL for a handle that is not there (closed, never
 * opened, or from an earlier start) instead of touching it.
 *
 * Sectors are 512 bytes; sector numbers, counts and capacities are u64.
 *
 * Ownership: records and texts handed out (DiskLibInfo, DB values and key arrays, type
 * names) belong to the caller, who releases them with the matching free call or free().
 * Error texts are static.
 *
 * Threads: one handle is used by one thread at a time; only the registry is locked.
 */
#pragma once

#include "basicTypes.h"
#include "diskGeo.h"

struct CryptoCipher;
struct UserRing;
struct IOVector;
struct DevicePartitionList;

/*
 * DiskLibError: the error code in bits 0..7, the failing layer's sub-code above it. A result
 * failed when its low byte is non-zero; compare codes by the low byte only.
 *
 * Sub-code positions: IOMGR the whole AIOMgrError << 8; FILEIO the FileIOResult << 12;
 * SYSTEM errno << 16; CRYPTO, KEYSAFE, ZLIB, BLKLST, THIRDPARTY their codes << 8; NBD the low
 * 24 bits of its code << 8; any other code whatever its maker passed << 8.
 */
typedef uint32 DiskLibError;

enum DiskLibErrorCode {
   DISKLIBERR_SUCCESS = 0,
   DISKLIBERR_INVAL = 1,
   DISKLIBERR_NOINIT = 2,
   DISKLIBERR_ASYNC = 3,
   DISKLIBERR_NOIO = 4,
   DISKLIBERR_PARTIALCHAIN = 5,
   DISKLIBERR_RDONLY = 6,
   DISKLIBERR_IOMGR = 7,
   DISKLIBERR_FILEIO = 8,
   DISKLIBERR_SYSTEM = 9,
   DISKLIBERR_CRYPTO = 10,
   DISKLIBERR_KEYSAFE = 11,
   DISKLIBERR_ZLIB = 12,
   DISKLIBERR_TOOBIGFORFS = 13,
   DISKLIBERR_NOSPACE = 14,
   DISKLIBERR_NEEDSREPAIR = 15,
   DISKLIBERR_INVALIDDISK = 16,
   DISKLIBERR_PERMISSIONS = 17,
   DISKLIBERR_OUTOFRANGE = 18,
   DISKLIBERR_CID_MISMATCH = 19,
   DISKLIBERR_CANTSHRINK = 20,
   DISKLIBERR_INVALIDDEVICE = 21,
   DISKLIBERR_PARTMISMATCH = 22,
   DISKLIBERR_UNSUPPORTEDDISKVERSION = 23,
   DISKLIBERR_UNSUPPORTEDFEATURE = 24,
   DISKLIBERR_OPENPARENT = 25,
   DISKLIBERR_NOTSUPPORTED = 26,
   DISKLIBERR_FILENOTFOUND = 27,
   DISKLIBERR_NEEDKEY = 28,
   DISKLIBERR_NOKEYOVERRIDE = 29,
   DISKLIBERR_NOTENCRYPTED = 30,
   DISKLIBERR_NOKEY = 31,
   DISKLIBERR_INVALIDPARTITIONTABLE = 32,
   DISKLIBERR_NOTNORMAL = 33,
   DISKLIBERR_NOTENCDESC = 34,
   DISKLIBERR_CANCELLED = 35,
   DISKLIBERR_NBD = 36,
   DISKLIBERR_NOTARFS = 37,
   DISKLIBERR_BLKLST = 38,
   DISKLIBERR_RAWTOOBIG = 39,
   DISKLIBERR_FILENOPERMISSION = 40,
   DISKLIBERR_FILEEXISTS = 41,
   DISKLIBERR_TOOMANYOPENFILES = 42,
   DISKLIBERR_TOOMANYREDO = 43,
   DISKLIBERR_RAWTOOSMALL = 44,
   DISKLIBERR_INVALIDCHAIN = 45,
   DISKLIBERR_THIRDPARTY = 46,
   DISKLIBERR_NAMETOOLONG = 47,
   DISKLIBERR_CMPRDONLY = 48,
   DISKLIBERR_CANTCMP = 49,
   DISKLIBERR_CMPUNSUP = 50,
   DISKLIBERR_INVALIDMULTIWRITER = 51,
   DISKLIBERR_GENFILE = 52,
   DISKLIBERR_INVCHILDGEN = 53,
   DISKLIBERR_INVGENATTACH = 54,
   DISKLIBERR_INVGENCREATE = 55,
   DISKLIBERR_INVGENCREATEOPENCHAIN = 56,
   DISKLIBERR_UPDATEGEN = 57,
   DISKLIBERR_NUM_CODES = 58,
};

#define DISKLIB_ERROR_CODE(err) ((uint32)(err) & 0xFF)
#define DISKLIB_FAILED(err) (DISKLIB_ERROR_CODE(err) != DISKLIBERR_SUCCESS)
#define DISKLIB_IS_ASYNC(err) (DISKLIB_ERROR_CODE(err) == DISKLIBERR_ASYNC)

/* Packs code and sub-code; IOMGR, FILEIO, SYSTEM and NBD go through their conversions. */
[[nodiscard]] DiskLibError DiskLib_MakeError(uint32 code, uint32 subCode);
/* FileIOResult: 0 SUCCESS, 2 the current errno, 3 FILEEXISTS, 6 FILENOTFOUND,
 * 7 FILENOPERMISSION, else FILEIO | result << 12. */
[[nodiscard]] DiskLibError DiskLib_MakeErrorFromFileIO(uint32 fileIOResult);
/* 0 SUCCESS, ENOENT FILENOTFOUND, EACCES FILENOPERMISSION, EEXIST FILEEXISTS,
 * EMFILE TOOMANYOPENFILES, else SYSTEM | errno << 16. */
[[nodiscard]] DiskLibError DiskLib_MakeErrorFromErrno(int err);
/* By the manager's class: 0 SUCCESS, 2 the errno in bits 8..23, 3 the FileIOResult in bits
 * 4..7, 7 NBD with the whole value, 11 RDONLY, else IOMGR | value << 8. */
[[nodiscard]] DiskLibError DiskLib_MakeErrorFromAIO(uint32 aioError);

/* The code's name ("SUCCESS", "INVAL", ...), "UNKNOWN" above 57. */
const char *DiskLib_Err2Name(DiskLibError err);
/* The message-identifier text "@&!*@*@(msg.disklib.NAME)English", or the lower layer's
 * text for the delegated codes (IOMGR, FILEIO, SYSTEM, CRYPTO, KEYSAFE, ZLIB, NBD, BLKLST,
 * THIRDPARTY). Static; never freed. */
const char *DiskLib_Err2MsgString(DiskLibError err);
/* The same text without its message identifier. Static; never freed. */
const char *DiskLib_Err2String(DiskLibError err);

/* The bits of an open; the link and extent opens receive the same bits. */
typedef uint32 DiskLibOpenFlags;
enum {
   DISKLIB_FLAG_DESCRIBE_ONLY = 0x1,   /* descriptor, database and information; no data */
   DISKLIB_FLAG_OPEN_PARENTS = 0x2,    /* follow the parent hints down to the base disk */
   DISKLIB_FLAG_READ_ONLY = 0x4,
   DISKLIB_FLAG_LOCK = 0x8,            /* lock the descriptor while open (option lockFiles) */
   DISKLIB_FLAG_BUFFERED_IO = 0x10,    /* the "Simple" I/O manager instead of "Unbuf" */
   DISKLIB_FLAG_UNCACHED = 0x20,       /* uncached file access even for buffered opens */
   DISKLIB_FLAG_READ_CACHE_LINK = 0x80,/* the top link caches what is read from parents */
};

/* An open disk. */
typedef struct DiskLibHandleStruct *DiskLibHandle;

/* The completion of an asynchronous read or write; result is the request's final answer. */
typedef void (*DiskLibCompletionFunc)(void *data, DiskLibError result);
/* Progress of a long operation, in sectors; FALSE cancels it (it then ends CANCELLED). */
typedef Bool (*DiskLibProgressFunc)(void *data, uint64 done, uint64 total);

/* Create types (the descriptor's createType), indices of the create-type table. */
typedef int DiskLibCreateType;
enum {
   DISKLIB_CREATETYPE_NONE = 0,   /* nameless: what an unknown name maps to; every caller refuses it */
   DISKLIB_CREATETYPE_CUSTOM = 1,
   DISKLIB_CREATETYPE_MONOLITHIC_SPARSE = 2,
   DISKLIB_CREATETYPE_MONOLITHIC_FLAT = 3,
   DISKLIB_CREATETYPE_LEGACY_SPARSE = 4,
   DISKLIB_CREATETYPE_LEGACY_PLAIN = 5,
   DISKLIB_CREATETYPE_LEGACY_SAFE_RAW = 6,
   DISKLIB_CREATETYPE_TWOGBMAX_SPARSE = 7,
   DISKLIB_CREATETYPE_TWOGBMAX_FLAT = 8,
   DISKLIB_CREATETYPE_FULL_DEVICE = 9,
   DISKLIB_CREATETYPE_PARTITIONED_DEVICE = 10,
   DISKLIB_CREATETYPE_ARFS = 11,
   DISKLIB_CREATETYPE_ARFS_SPARSE = 12,
   DISKLIB_CREATETYPE_ARFS_LEGACY = 13,
   DISKLIB_CREATETYPE_ARFS_LEGACY_SPARSE = 14,
   DISKLIB_CREATETYPE_UNNAMED_15 = 15,   /* nameless: no disk can name it */
   DISKLIB_CREATETYPE_ARFS_RDM = 16,
   DISKLIB_CREATETYPE_ARFS_PASSTHROUGH_RDM = 17,
   DISKLIB_CREATETYPE_ARFS_FLAT_DELTA = 18,
   DISKLIB_CREATETYPE_ARFS_RAW = 19,
   DISKLIB_NUM_CREATETYPES = 20,
};

/* Adapter types; the disk-database key "adapterType" holds the name. 0 is no adapter. */
typedef int DiskLibAdapterType;
enum {
   DISKLIB_ADAPTER_NONE = 0,
   DISKLIB_ADAPTER_IDE = 1,         /* "ide" */
   DISKLIB_ADAPTER_BUSLOGIC = 2,    /* "buslogic" */
   DISKLIB_ADAPTER_LSILOGIC = 3,    /* "lsilogic" */
   DISKLIB_ADAPTER_LEGACY_HRX = 4,  /* "legacyHRX" */
};

/* Allocation types of flat extents. */
typedef int DiskLibAllocateType;
enum {
   DISKLIB_ALLOC_ZERO_PRE_ALLOCATE = 0,
   DISKLIB_ALLOC_ON_DEMAND_ALLOCATE = 1,
   DISKLIB_ALLOC_ARFS_NONZERO_PRE_ALLOCATE = 2,
   DISKLIB_ALLOC_ARFS_SCRUBBED_PRE_ALLOCATE = 3,
};

/*
 * The library's option block: fixed defaults copied in by the first DiskLib_Init, never read
 * from settings. The extent formats read it through DiskLibGetOptions (diskLibInt.h).
 * Counts are 512-byte sectors unless stated.
 */
typedef struct DiskLibOptions {
   uint64 flatZeroChunk;          /* 128: sectors per step when a flat extent is zero-filled */
   uint64 createSpaceReserve;     /* 8192: added to the space a create or combine needs */
   uint64 embeddedDescSize;       /* 20: descriptor room inside a monolithicSparse extent */
   uint64 sparseSplitSize;        /* 0x3FF800: extent size of twoGbMaxExtentSparse */
   uint64 flatSplitSize;          /* 0x3FFE00: extent size of twoGbMaxExtentFlat */
   uint32 numGTEsPerGT;           /* 512 */
   uint32 gtCacheParam;           /* 0 */
   uint32 reserved1;
   const char *bufferedAIOMgr;    /* "Simple" */
   const char *unbufferedAIOMgr;  /* "Unbuf" */
   const char *tempSuffix;        /* ".dfgshkgrw-tmp" */
   const char *tempDirectory;     /* "." */
   uint8 lockFiles;               /* 1: open flag 0x8 locks the descriptor only when set */
   uint8 redundantGD;             /* 1 */
   uint8 reserved2[2];
   uint32 gtWriteCounterLimit;    /* 64 */
   uint8 skipSparseCheck;         /* 0 */
   uint8 skipAccessCheck;         /* 0 */
   uint8 reserved3[2];
   uint32 traceLevel;             /* 0: request trace level 1..5 */
   uint32 pageSize;               /* 8: page cache */
   uint32 readAheadMin;           /* 0 */
   uint32 readAheadMax;           /* 512 */
   uint32 maxRuns;                /* 0 */
   uint32 maxReadAheadIOs;        /* 1 */
   uint32 extensionsPerRead;      /* 1 */
   uint32 nearSequential;         /* 8 */
   uint64 cacheSize;              /* 2048: 0 means no page cache */
   uint32 cacheSpare;             /* 10000 */
   uint32 cloneFlags;             /* 3: bit 0 reopens a clone destination buffered */
   uint32 gtPolicyNormal[3];      /* 0, 0, 5 */
   uint32 gtPolicyBulk[3];        /* 1, 1, 1000 */
   uint32 reserved4;              /* 1000 */
   uint32 coalesceGrains;         /* 1 */
   uint32 maxGrainsPerRun;        /* 10 */
   uint32 smallWriteSectors;      /* 32 */
   uint32 cloneChunk;             /* 128 */
   const char *cipherName;        /* "AES-128" */
   uint32 maxRunSectors;          /* 0: no cap */
   uint8 legacyCheckIgnoresHoles; /* 1 */
   uint8 reserved5[3];
   uint32 copyGrainSize;          /* 128 */
   uint8 checkOnEveryOpen;        /* 0 */
   uint8 checkFileSizeSupport;    /* 1 */
   uint8 reserved6[2];
   uint32 combineChunk;           /* 1280 */
} DiskLibOptions;

/* The constant defaults (what DiskLib_Init copies into the live block). */
extern const DiskLibOptions DiskLibDefaultOptions;

#define DISKLIB_UUID_TEXT_SIZE 252

/* The summary of an open disk; owned by the caller, released with DiskLib_FreeInfo. */
typedef struct DiskLibInfo {
   uint64 capacity;                 /* sectors of the top link */
   DiskLibCreateType createType;    /* of the base link */
   char *parentFileNameHint;        /* of the base link, or NULL */
   char **descriptorFileNames;      /* absolute paths, top link first, numLinks entries */
   uint32 CID;                      /* of the top link */
   uint32 parentCID;                /* of the base link; 0xFFFFFFFF for a whole chain */
   uint32 keyID;                    /* of the top link */
   int numLinks;
   uint64 allocatedBytes;           /* file sizes of the top link's extents */
   uint8 topUnchanged;              /* the top link's CID equals its parentCID */
   struct DevicePartitionList *partitions;  /* partitionedDevice disks, or NULL */
   char *devicePath;                /* the device behind a device disk, or NULL */
   DiskLibOpenFlags openFlags;
   const struct CryptoCipher *cipher;       /* of the top link's data encryption, or NULL */
   uint32 numIOs;
   uint32 numMergedIOs;
   uint32 numSplitIOs;
   uint8 descriptorEncrypted;
   uint8 dataEncrypted;
   uint32 compression;              /* 0 none, 1 deflate */
   char uuid[DISKLIB_UUID_TEXT_SIZE];
} DiskLibInfo;

/* Library lifetime. Only the first DiskLib_Init works; FALSE leaves the library stopped. */
[[nodiscard]] Bool DiskLib_Init(void);
/* Drops one start; the last one closes every handle still open, stops the I/O manager and
 * releases the library's mutex. Without a start it only warns. */
void DiskLib_Exit(void);

/*
 * Opens the disk whose descriptor is path. keyRing unlocks encrypted disks (or NULL). On
 * success *handle is a registered handle; on failure *handle is untouched and nothing stays
 * open. NOINIT before DiskLib_Init; INVAL for NULL arguments or 0x80 with 0x1 or 0x4; else
 * the chain's error (for example FILENOTFOUND).
 */
[[nodiscard]] DiskLibError DiskLib_Open(const char *path, DiskLibOpenFlags flags,
                                        struct UserRing *keyRing, DiskLibHandle *handle);
/* Closes and frees the disk. NOINIT, INVAL for an unregistered handle, else the chain's
 * result. The handle is gone afterwards even when the close failed. */
DiskLibError DiskLib_Close(DiskLibHandle handle);
/* Points the child at another parent by rewriting its parent hint: the bare file name when
 * both lie in one directory, else the parent's absolute path. */
[[nodiscard]] DiskLibError DiskLib_Reparent(const char *childPath, const char *newParentPath,
                                            struct UserRing *keyRing);
/* Gives a disk without a generation file a new one (SUCCESS, untouched, when it has one);
 * GENFILE for a disk above 2^26 sectors. */
[[nodiscard]] DiskLibError DiskLib_AddGenerationFile(const char *descriptorPath,
                                                     DiskLibOpenFlags flags,
                                                     struct UserRing *keyRing);
DiskLibError DiskLib_Noop(void);

/* Remembers the last file an extent format failed to open (truncated to 1023 characters). */
void DiskLib_SetLastFailedFile(const char *path);
/* The remembered path; empty before the first failure. Static storage. */
const char *DiskLib_GetLastFailedFile(void);
/* Prints the library's statistics through outputFn (format first, the tag first after it).
 * The library keeps no counters, so nothing is printed. */
void DiskLib_DumpStats(uint32 tag, void (*outputFn)(const char *fmt, ...));
/* File access bits for one of the disk's files: write unless 0x4, uncached with 0x20, the
 * lock bit with 0x8 when the option lockFiles is on. Callers add read access themselves. */
uint32 DiskLib_OpenFlagsToFileIO(DiskLibOpenFlags flags);

/*
 * Reads or writes numSectors sectors at startSector through a flat buffer. Without
 * completionFn the call returns when the data has moved and answers the result; with one
 * it answers ASYNC and delivers the result exactly once through completionFn, which may run
 * before the call returns. Refusals (NOINIT, INVAL for a NULL buffer, an invalid vector or
 * an unregistered handle) also go through completionFn when one is given. Zero sectors
 * succeed without touching the disk. A request past the capacity answers OUTOFRANGE, a
 * write to a read-only disk RDONLY (from the layers below).
 */
DiskLibError DiskLib_Read(DiskLibHandle handle, uint64 startSector, uint64 numSectors,
                          void *buffer, DiskLibCompletionFunc completionFn, void *completionData);
DiskLibError DiskLib_Write(DiskLibHandle handle, uint64 startSector, uint64 numSectors,
                           const void *buffer, DiskLibCompletionFunc completionFn,
                           void *completionData);
/*
 * The same for a scatter/gather vector (its read flag decides). The vector (header and
 * entries) may be released as soon as the call returns; the buffers must stay valid until
 * completion. The no-buffer marker is internal to the library and refused here (INVAL).
 */
DiskLibError DiskLib_RWv(DiskLibHandle handle, struct IOVector *iov,
                         DiskLibCompletionFunc completionFn, void *completionData);
/* Drains the handle's outstanding asynchronous work. INVAL for an unregistered handle. */
DiskLibError DiskLib_Wait(DiskLibHandle handle);
/* I/O-control modes: 0 normal metadata writes, 1 bulk (deferred) writes, 2 lower and 3 raise
 * the I/O manager's hint. NOINIT; INVAL for an unregistered handle or another mode. */
DiskLibError DiskLib_IOControl(DiskLibHandle handle, uint32 mode);
/* Vector validation (logged with a dump when it fails): entries present, no NULL base, the
 * lengths add up to numBytes and numSectors is numBytes rounded up to sectors. A vector
 * holding the no-buffer marker skips the sums. */
Bool DiskLib_CheckIov(const struct IOVector *iov);

/* Create, adapter and allocation types. */
/* The first type whose name matches without regard to case; 0 (logged "Unknown type of
 * disk") for an unknown name. */
DiskLibCreateType DiskLib_CreateTypeFromString(const char *name);
/* A new copy of the type's name; NULL for the nameless types 0 and 15. */
char *DiskLib_CreateTypeToString(DiskLibCreateType type);
/* Matching without regard to case; 0 (warned) for an unknown name. */
DiskLibAdapterType DiskLib_AdapterTypeFromString(const char *name);
/* A new copy of the adapter's name (1..4). */
char *DiskLib_AdapterTypeToString(DiskLibAdapterType type);
/* The allocation type's name ("ZERO_PRE_ALLOCATE", ...). Static. */
const char *DiskLib_AllocTypeToString(DiskLibAllocateType type);

/* Information. GetInfo answers NOINIT, INVAL (unregistered handle, NULL out) or the chain's
 * error; on success *info is the caller's. For a partitionedDevice disk it reads the device's
 * partition list into partitions (the disk's partitions marked selected) and devicePath, and
 * answers that read's error, PARTMISMATCH when the disk no longer fits the device's table.
 * GetInfoNoPartitions leaves both NULL for such a disk and never reads the device. */
[[nodiscard]] DiskLibError DiskLib_GetInfo(DiskLibHandle handle, DiskLibInfo **info);
[[nodiscard]] DiskLibError DiskLib_GetInfoNoPartitions(DiskLibHandle handle, DiskLibInfo **info);
/* NULL does nothing. */
void DiskLib_FreeInfo(DiskLibInfo *info);
/* Writes createType, the hint (NULL keeps the stored one), CID, parentCID and keyID back.
 * info must come from DiskLib_GetInfo of the same handle (its capacity unchanged). */
[[nodiscard]] DiskLibError DiskLib_SetInfo(DiskLibHandle handle, const DiskLibInfo *info);
DiskLibError DiskLib_GetCID(DiskLibHandle handle, uint32 *cid);
DiskLibError DiskLib_GetKeyID(DiskLibHandle handle, uint32 *keyID);
DiskLibError DiskLib_GetCipher(DiskLibHandle handle, const struct CryptoCipher **cipher);
/* 0 when the information cannot be read. */
uint32 DiskLib_GetCompression(DiskLibHandle handle);
/* Gives the top link a new content ID. The handle must be registered. */
DiskLibError DiskLib_UpdateContentID(DiskLibHandle handle);
/*
 * Fills *param (cleared first) for a sparse copy of the disk into a new disk at path, which
 * *param points at: a legacy disk gives legacySparse without dynamic tables; a single-file
 * disk gives monolithicSparse when the file system of path can hold the whole copy, else
 * twoGbMaxExtentSparse, which every other disk gives too; both with the grain size of the
 * option copyGrainSize. Capacity and adapter type stay 0 for the caller. NOINIT, INVAL for
 * an unregistered handle; NULL path or param is fatal.
 */
struct DiskLibCreateParam;
[[nodiscard]] DiskLibError DiskLibCreateParamForCopy(DiskLibHandle handle, const char *path,
                                                     struct DiskLibCreateParam *param);

/* Disk database through an open disk. */
/* A new copy of the value in *value, or NULL with SUCCESS when no link has the key;
 * PARTIALCHAIN for a chain opened without its parents. */
[[nodiscard]] DiskLibError DiskLib_DBGet(DiskLibHandle handle, const char *key, char **value);
/* Stores the value in the top link and rewrites its descriptor; RDONLY, PARTIALCHAIN. */
[[nodiscard]] DiskLibError DiskLib_DBSet(DiskLibHandle handle, const char *key,
                                         const char *value);
/* A new NULL-terminated array of new key texts, top link first; NULL for a bad handle. */
char **DiskLib_DBGetKeys(DiskLibHandle handle);
/* From "geometry.cylinders/heads/sectors" (the "bios" keys when bios is TRUE); INVAL at the
 * first key that cannot be read, with the fields read so far kept. */
[[nodiscard]] DiskLibError DiskLib_GetGeometry(DiskLibHandle handle, DiskGeometry *geometry,
                                               Bool bios);
[[nodiscard]] DiskLibError DiskLib_SetGeometry(DiskLibHandle handle,
                                               const DiskGeometry *geometry, Bool bios);

/*
 * Hierarchy maintenance. Calls taking a handle answer NOINIT before DiskLib_Init and INVAL
 * for a handle that is not open. Synchronous calls wait for the chain's work.
 */
struct BitVector;
/* What the extent checkers found over a disk. */
typedef struct DiskLibCheckSummary {
   Bool errorsFound;
   Bool unrepairable;
   Bool seriousError;     /* not explained by an unclean shutdown */
   Bool headerBroken;     /* the directory and table checks were skipped */
   uint64 sectorsToReclaim;
} DiskLibCheckSummary;
typedef struct DiskLibCheckResult {
   DiskLibCheckSummary summary;   /* what the extent checkers found */
   void *chainResult;                    /* the chain's list, or NULL */
} DiskLibCheckResult;

/* percent of allocated grains followed by a grain that is not adjacent. */
[[nodiscard]] DiskLibError DiskLib_GetFragmentation(DiskLibHandle handle, uint32 *percent);
[[nodiscard]] DiskLibError DiskLib_Defragment(DiskLibHandle handle,
                                              DiskLibProgressFunc progressFn,
                                              void *progressData);
/* mode 0 or 2 copies, 1 compacts a base disk in place; without doneFn synchronous. */
[[nodiscard]] DiskLibError DiskLib_Shrink(DiskLibHandle handle, DiskLibProgressFunc progressFn,
                                          void *progressData, DiskLibCompletionFunc doneFn,
                                          void *doneData, int mode);
/* *result (new, DiskLib_FreeCheckResult) is set once the disk opened. */
[[nodiscard]] DiskLibError DiskLib_Check(const char *path, struct UserRing *keyRing,
                                         DiskLibCheckResult **result);
DiskLibError DiskLib_FreeCheckResult(DiskLibCheckResult *result);
/* SUCCESS without opening anything when the result found no problems. */
[[nodiscard]] DiskLibError DiskLib_Repair(const char *path, struct UserRing *keyRing,
                                          DiskLibCheckResult *result);
/* Bytes a combine of links first..first + numLinks - 1 (0: to the base) writes. */
[[nodiscard]] DiskLibError DiskLibSpaceNeededForCombine(DiskLibHandle handle, uint32 first,
                                                        uint32 numLinks, uint64 *bytes);
/*
 * Combines links first..first + numLinks - 1 into the lowest of them. doneFn and nextFn
 * both given: asynchronous (SUCCESS, then DiskLib_CombineStep whenever nextFn runs, doneFn
 * once at the end); both NULL: synchronous. NOSPACE (sub-code: 64 KiB units needed) changes
 * nothing.
 */
[[nodiscard]] DiskLibError DiskLib_Combine(DiskLibHandle handle, uint32 first, uint32 numLinks,
                                           DiskLibProgressFunc progressFn, void *progressData,
                                           DiskLibCompletionFunc doneFn, void *doneData,
                                           void (*nextFn)(void *nextData), void *nextData,
                                           Bool updateReadCache, Bool readCacheHeldOnly);
[[nodiscard]] DiskLibError DiskLibCombineSync(DiskLibHandle handle, uint32 first,
                                              uint32 numLinks, DiskLibProgressFunc progressFn,
                                              void *progressData);
[[nodiscard]] DiskLibError DiskLibCombineLinks(DiskLibHandle handle, uint32 first,
                                               uint32 numLinks, DiskLibProgressFunc progressFn,
                                               void *progressData);
[[nodiscard]] DiskLibError DiskLibCombineUpdatingReadCache(DiskLibHandle handle, uint32 first,
                                                           uint32 numLinks,
                                                           DiskLibProgressFunc progressFn,
                                                           void *progressData,
                                                           Bool readCacheHeldOnly);
/* A bad handle is fatal for these two. */
DiskLibError DiskLib_CombineStep(DiskLibHandle handle);
DiskLibError DiskLib_CancelCombine(DiskLibHandle handle);
/* Must not run while another thread opens or closes disks. */
void DiskLib_BackgroundWork(void);
/* sectorsPerBit a power of two; bits marks the units whose grains go. */
[[nodiscard]] DiskLibError DiskLib_InvalidateGrains(DiskLibHandle handle, uint32 first,
                                                    uint32 numLinks,
                                                    DiskLibProgressFunc progressFn,
                                                    void *progressData, uint64 sectorsPerBit,
                                                    struct BitVector *bits);
/* *bits new (BitVector_Free), NULL on failure. */
[[nodiscard]] DiskLibError DiskLib_GetAllocationMap(DiskLibHandle handle, uint32 first,
                                                    uint32 numLinks, uint64 *sectorsPerBit,
                                                    struct BitVector **bits);
/* Throws away b's blocks that a's generation file shows changed below it. */
[[nodiscard]] DiskLibError DiskLib_SyncGenerations(DiskLibHandle a, DiskLibHandle b,
                                                   int ignored);

/*
 * Files of a hierarchy. CreateChild makes a sparse child of the open parent (its capacity,
 * content IDs and parent hint); Attach puts the child's hierarchy on the parent's, after
 * which the parent handle is gone. Rename moves a single-link disk's files (FILEEXISTS for
 * a target that exists; a failed move is undone). Grow enlarges monolithicSparse (by a
 * copy renamed over it), monolithicFlat, twoGbMaxExtentSparse and twoGbMaxExtentFlat disks;
 * a failure leaves the disk as it was.
 */
struct DiskLibCreateParam;
[[nodiscard]] DiskLibError DiskLib_CreateChild(DiskLibHandle parent,
                                               const struct DiskLibCreateParam *param);
[[nodiscard]] DiskLibError DiskLib_Attach(DiskLibHandle parent, DiskLibHandle child);
[[nodiscard]] DiskLibError DiskLib_Rename(const char *path, const char *newPath,
                                          struct UserRing *keyRing);
[[nodiscard]] DiskLibError DiskLib_Grow(const char *path, struct UserRing *keyRing,
                                        uint64 newCapacity, DiskLibProgressFunc progressFn,
                                        void *progressData);
/* Bytes a copy needs (targetType NULL: the disk's own type). */
[[nodiscard]] DiskLibError DiskLib_SpaceNeededForCopy(DiskLibHandle handle,
                                                      const DiskLibCreateType *targetType,
                                                      uint64 *bytes);
/*
 * Seals the data keys of an encrypted disk anew for keyRing (and no one else): NOKEY for a
 * NULL or empty ring, RDONLY, NOTENCRYPTED for a plain disk, NEEDKEY when the disk was
 * opened without its keys. When the descriptor cannot be written the old users keep the
 * disk and the write's error is answered.
 */
[[nodiscard]] DiskLibError DiskLib_Rekey(DiskLibHandle handle, struct UserRing *keyRing);
/*
 * Encrypts the descriptor of every link under a new key sealed for keyRing; NULL makes it
 * plain text again. NOTNORMAL for descriptors other than text or encrypted ones; else the
 * descriptor write's answer.
 */
[[nodiscard]] DiskLibError DiskLib_ReencryptDescriptor(DiskLibHandle handle,
                                                       struct UserRing *keyRing);
/*
 * TRUE when path is a disk whose descriptor is encrypted. Only path itself is read, and
 * such a disk opens only with a key ring: without one DiskLib_Open answers NEEDKEY before
 * any file its descriptor names is touched.
 */
[[nodiscard]] Bool DiskLib_IsDescriptorEncrypted(const char *path);

/*
 * Making, copying and deleting whole disks: the create request and its extents, and the
 * public calls DiskLib_Create, DiskLib_Clone, DiskLib_Unlink and DiskLib_EnumExtents.
 *
 * Ownership: every request record (DiskLibCreateParam, DiskLibEncryptParam, the extent
 * array, the legacy records, every text) belongs to the caller and outlives the call. The
 * create writes into it in these places only: the capacity of a legacySparse request
 * (rounded to whole cylinders) and of the raw-device-map types and arfsRaw (from the
 * device size), and for an encrypted request cipher (when NULL) and dataKeys (made at the
 * start, freed before the call returns). The clone also writes adapterType, the capacity
 * (taken from the source) and, for the arfs types, scrubbedPreallocate.
 *
 * Files: a create that fails removes every file it made, the partly written one included,
 * and leaves no lock directory; a clone that fails removes its destination. Sector counts
 * are u64 in 512-byte sectors.
 *
 * All calls are synchronous and run on the caller's thread; the progress function is called
 * there too, with (data, done, total) in sectors, and cancels the work by answering FALSE
 * (the call then answers CANCELLED).
 */
#pragma once

#include "basicTypes.h"
#include "diskLib.h"

struct CryptoCipher;
struct UserRing;
struct DataKeyList;
struct DevicePartitionList;

/* The encryption part of a request; encrypt FALSE makes the record be ignored. */
typedef struct DiskLibEncryptParam {
   Bool encrypt;
   const struct CryptoCipher *cipher;  /* NULL: the option cipherName, filled in by the create */
   struct UserRing *keyRing;           /* seals the disk's keys; also reopens the new disk */
   struct DataKeyList *dataKeys;       /* scratch of the create, NULL again when it returns */
} DiskLibEncryptParam;

/*
 * A new encryption request: encrypt as given, the cipher named by the option cipherName,
 * no ring and no keys; NULL when no cipher has that name. Released with
 * Encryption_FreeEncryptParam (the ring stays the caller's).
 */
DiskLibEncryptParam *Encryption_NewEncryptParam(Bool encrypt);
/* Stores the ring that seals the new disk's keys; a ring already set is a broken invariant. */
void Encryption_SetEncryptRing(DiskLibEncryptParam *param, struct UserRing *keyRing);
void Encryption_FreeEncryptParam(DiskLibEncryptParam *param);

/* Kinds of sparse extent. */
enum {
   DISKLIB_SPARSE_NEW = 1,      /* hosted sparse */
   DISKLIB_SPARSE_LEGACY = 2,   /* legacy copy-on-write ("COWD") */
};

/* Access of a new extent (the values of ExtentAccess). */
enum {
   DISKLIB_PERM_RDONLY = 1,
   DISKLIB_PERM_RW = 2,
   DISKLIB_PERM_NOACCESS = 3,
};

#define DISKLIB_LEGACY_PARENT_NAME_SIZE 1024

/* The per-member record of a legacy sparse extent; the legacy format writes it into the
 * member's header. */
typedef struct DiskLibLegacyMagic {
   Bool isRoot;
   const char *driveType;       /* "ide" or "scsi" */
   int virtualHWVersion;
   int toolsVersion;
   int generation;
   union {
      struct {
         int totalCylinders;
         int totalHeads;
         int totalSectors;
      } root;
      struct {
         int parentGeneration;
         char parentFileName[DISKLIB_LEGACY_PARENT_NAME_SIZE];
      } child;
   } u;
   int diskNum;                 /* 0-based member number */
   int numDisks;
   uint32 totalCapacity;        /* sectors */
   int singleCOWDiskSize;
} DiskLibLegacyMagic;

/* One extent of a custom create. type is an ExtentType code (0 SPARSE, 1 FLAT, 2 ZERO,
 * 3/8/10/11/12 the server-file-system kinds). */
typedef struct DiskLibExtentCreateParam {
   const char *backingFile;   /* file or device; ZERO extents carry a placeholder */
   int perm;                  /* DISKLIB_PERM_* */
   uint64 length;             /* sectors */
   int type;
   union {
      struct {
         uint64 grainSize;          /* sectors */
         uint64 embeddedDescSize;   /* sectors; 0 = no descriptor inside the extent */
         int sparseLegacyType;      /* DISKLIB_SPARSE_* */
         DiskLibLegacyMagic *legacyMagic;   /* LEGACY only */
         Bool dynamicAllocGT;       /* LEGACY only */
         uint32 compressionAlgorithm;   /* 0 none, 1 deflate */
      } sparse;
      struct {
         Bool create;               /* make the file; FALSE uses an existing file or device */
         uint64 backingFileOffset;  /* sectors, where the data starts in the file */
         DiskLibAllocateType allocate;
         Bool cloneTarget;          /* first step of a clone: ON_DEMAND writes nothing */
      } flat;
      struct {
         Bool skipCreate;
         Bool allocateOnDemand;
         Bool scrubbedPreallocate;
         uint32 cowGran;
         const char *devicePath;
      } arfs;
   } u;
} DiskLibExtentCreateParam;

/*
 * A create request. descriptorFile is the new disk's path: its descriptor file, or for
 * monolithicSparse and legacySparse the (first) extent file. The variant of u follows
 * createType; every variant that has a capacity starts with it.
 */
typedef struct DiskLibCreateParam {
   DiskLibAdapterType adapterType;     /* 1..4 */
   DiskLibCreateType createType;       /* 1..19 */
   Bool genLink;                       /* give the new link a generation file */
   DiskLibEncryptParam *encryption;    /* NULL: no encryption */
   const char *descriptorFile;
   union {
      struct {                         /* custom (1) */
         int numExtents;
         DiskLibExtentCreateParam *extents;
      } custom;
      struct {                         /* monolithicSparse (2), twoGbMaxExtentSparse (7) */
         uint64 capacity;
         uint64 grainSize;
         uint32 compressionAlgorithm;
      } sparse;
      struct {                         /* monolithicFlat (3) */
         uint64 capacity;
         DiskLibAllocateType allocate;
      } flat;
      struct {                         /* legacySparse (4) */
         uint64 capacity;
         Bool dynamicAllocGT;
      } legacySparse;
      struct {                         /* twoGbMaxExtentFlat (8) */
         uint64 capacity;
         Bool preallocate;             /* TRUE ZERO_PRE_ALLOCATE, FALSE ON_DEMAND extents */
      } splitFlat;
      struct {                         /* fullDevice (9) */
         const char *devicePath;
      } fullDevice;
      struct {                         /* partitionedDevice (10) */
         struct DevicePartitionList *partitions;
      } partitionedDevice;
      struct {                         /* the server-file-system types 11..19 */
         uint64 capacity;
         Bool allocateOnDemand;
         Bool scrubbedPreallocate;
         uint32 cowGran;
         const char *devicePath;       /* raw device maps and arfsRaw */
      } arfs;
   } u;
} DiskLibCreateParam;

/*
 * Creates the files of a new disk and gives it its content ID (parentCID ffffffff),
 * geometry, "adapterType" and, for a thin flat disk, "thinProvisioned" = "1". SUCCESS means
 * the disk is complete and opens at once by descriptorFile.
 * Errors: NOINIT; INVAL (NULL request, create type outside 1..19 or 5, 6, 15, adapter type
 * outside 1..4, a capacity too small for a geometry, a bad extent list); NOTSUPPORTED
 * (13, 14 and the server-file-system types); NOKEY, CRYPTO for encryption; TOOBIGFORFS when
 * a file system cannot hold an extent's file; NOSPACE when free space is below the need
 * plus 8192 sectors; FILEEXISTS (or FILEIO) when a file is already there; CANCELLED; device
 * errors (RAWTOOBIG, INVALIDDEVICE, INVALIDPARTITIONTABLE) for the device types.
 */
[[nodiscard]] DiskLibError DiskLib_Create(DiskLibCreateParam *param,
                                          DiskLibProgressFunc progressFn, void *progressData);

/*
 * Creates a disk from param and copies srcHandle's data and disk-database keys into it; the
 * destination takes the source's capacity, adapter type and content ID and is closed when
 * the call returns. Progress shows the create and the copy as two halves of one range.
 * Errors: NOINIT; INVAL (bad handle or request, a custom extent list not adding up to the
 * source, an "adapterType" naming no adapter); PARTIALCHAIN (a child opened without its
 * parents); NOTSUPPORTED (types 5, 6, 9, 10); RAWTOOSMALL; the create's errors; CANCELLED.
 * A failure after the create removes the destination's files.
 */
[[nodiscard]] DiskLibError DiskLib_Clone(DiskLibHandle srcHandle, DiskLibCreateParam *param,
                                         DiskLibProgressFunc progressFn, void *progressData);

/* The disk on which a clone failed. */
typedef enum DiskLibCloneSide {
   DISKLIB_CLONE_SIDE_NONE = 0,          /* success, a cancel, or a request refused unused */
   DISKLIB_CLONE_SIDE_SOURCE = 1,        /* the source: its information or a read */
   DISKLIB_CLONE_SIDE_DESTINATION = 2,   /* the new disk: its create, open, writes or close */
} DiskLibCloneSide;

/*
 * DiskLib_Clone, and *failedSide (not NULL) tells which disk a failure came from, so that a
 * caller can tell a damaged or unreadable source from a destination that cannot be written.
 */
[[nodiscard]] DiskLibError DiskLib_CloneTellingSide(DiskLibHandle srcHandle,
                                                    DiskLibCreateParam *param,
                                                    DiskLibProgressFunc progressFn,
                                                    void *progressData,
                                                    DiskLibCloneSide *failedSide);

/*
 * Deletes the disk whose descriptor (or monolithic extent) is path: its extent files (never
 * a device), its partition-table file, generation file and descriptor. Goes on after a
 * failed deletion and answers the last one (SYSTEM with errno). keyRing opens an encrypted
 * descriptor, else NULL. The disk must not be open elsewhere.
 */
[[nodiscard]] DiskLibError DiskLib_Unlink(const char *path, struct UserRing *keyRing);

/*
 * Calls fn(data, extentFileName, extentCount, index) for every extent of the disk, index
 * from 0 in descriptor order; the name is valid only during the call. INVAL for NULL
 * arguments or a disk of more than one link; the open's errors otherwise.
 */
typedef void (*DiskLibEnumExtentsFunc)(void *data, const char *extentFileName,
                                       int extentCount, int index);
[[nodiscard]] DiskLibError DiskLib_EnumExtents(const char *path, struct UserRing *keyRing,
                                               DiskLibEnumExtentsFunc fn, void *data);

/* Logs the request, one line per item (no caller in the importer). NULL logs only the head. */
void DiskLib_DumpCreateParam(const DiskLibCreateParam *param);

/*
 * The legacy sparse ("COWD") extent: a member file of an older-generation sparse disk with
 * a 2048-byte header, one grain directory at rootOffset and grain tables of 512 entries,
 * and no redundant copy, zero grains, compression or embedded descriptor. Log lines start
 * with "DISKLIB-SPARSE: " (the checker's with "DISKLIB-LEGCHK: ", legacyChecker.h).
 *
 * The disk library opens legacy members as SPARSE extents: the object carries the "sparse"
 * table in force and is a SparseExtent (sparse.h) whose legacyHeader points at this
 * module's state (its header, grain directory and tables); its header field is NULL. The
 * hosted sparse slots hand such an object to the LegacySparseExtent_* calls below
 * (LegacySparse_IsLegacyExtent tells them apart), and hand a create request of
 * sparseLegacyType DISKLIB_SPARSE_LEGACY to LegacySparse_Create. The maintenance slots
 * (sparseMaint.h) and the sparse utilities (sparseUtil.h) walk a member's grain map
 * through LegacySparse_GDEntry and LegacySparse_CachedTable, and a copy that replaces a
 * member is made with LegacySparse_CopyCreateParam and put in place with
 * LegacySparse_TakeOver.
 *
 * File layout (little-endian): header in sectors 0..3, the directory of numRootEntries u32
 * at rootOffset (a GDE of 0: table not allocated yet), tables of 512 u32 entries (4
 * sectors) whose entries are the file sector of a grain (0: absent). New grains and
 * tables are appended at the end of the file; freeSector records that end.
 *
 * A legacy file is untrusted input: LegacySparse_ValidateHeader judges every field before
 * it sizes a read, indexes a table or enters a multiplication (products in 64 bits):
 * NUL-terminated strings, a known drive type, a grain size of 1 to 2^21 sectors, at most
 * 65535 root entries that cover the member's capacity and lie inside the file, members
 * that fit the disk. A refusal is INVALIDDISK with the reason logged, never a stop.
 *
 * Rules the extent keeps:
 *  1. A new grain's data reaches the file before the table entry that points at it, and a
 *     new table reaches the file before the directory entry that points at it.
 *  2. Every byte of every piece and run is completed exactly once.
 *  3. The header (with freeSector) is rewritten on every read-write close.
 *  4. A directory entry lives in memory only while the file holds it: a table whose
 *     directory write failed is forgotten again, so no grain is put where a reopen
 *     cannot find it.
 * One thread at a time; no locks.
 */
#pragma once

#include "basicTypes.h"
#include "aioMgr.h"
#include "diskLibInt.h"
#include "diskLibCreate.h"
#include "extentOps.h"

struct SparseExtent;
struct DiskLibCheckSummary;

#define LEGACY_MAGICNUMBER 0x44574F43u   /* "COWD" in file order */
#define LEGACY_HEADER_BYTES 2048u
#define LEGACY_HEADER_SECTORS 4u
#define LEGACY_VERSION 3u
#define LEGACY_GTES_PER_GT 512u
#define LEGACY_GT_SECTORS 4u
#define LEGACY_ROOT_OFFSET 4u
#define LEGACY_MAX_ROOT_ENTRIES 65535u
#define LEGACY_MAX_GRAIN_SIZE (1u << 21)
#define LEGACY_DEFAULT_MEMBER_SIZE 0x3FF800u
#define LEGACY_DEFAULT_HW_VERSION 2u

/* Flags. */
#define LEGACY_FLAG_ROOT 0x1u
#define LEGACY_FLAG_CHECKCAPABLE 0x2u
#define LEGACY_FLAG_INCONSISTENT 0x4u
#define LEGACY_FLAG_BIG 0x8u
#define LEGACY_FLAG_VERSIONED 0x10u

#define LEGACY_PARENT_NAME_BYTES 1024u
#define LEGACY_NAME_BYTES 60u
#define LEGACY_DESCRIPTION_BYTES 512u
#define LEGACY_DRIVE_TYPE_BYTES 8u
#define LEGACY_PAD_BYTES 360u

/* Field offsets in the file. */
enum {
   LEGACY_OFF_MAGIC = 0x000,
   LEGACY_OFF_VERSION = 0x004,
   LEGACY_OFF_FLAGS = 0x008,
   LEGACY_OFF_NUMSECTORS = 0x00C,
   LEGACY_OFF_GRAINSIZE = 0x010,
   LEGACY_OFF_ROOTOFFSET = 0x014,
   LEGACY_OFF_NUMROOTENTRIES = 0x018,
   LEGACY_OFF_FREESECTOR = 0x01C,
   LEGACY_OFF_CYLINDERS = 0x020,      /* root: cylinders, heads, sectors */
   LEGACY_OFF_PARENTFILENAME = 0x020, /* child: shares the bytes of the geometry */
   LEGACY_OFF_PARENTGENERATION = 0x420,
   LEGACY_OFF_GENERATION = 0x424,
   LEGACY_OFF_NAME = 0x428,
   LEGACY_OFF_DESCRIPTION = 0x464,
   LEGACY_OFF_SAVEDGENERATION = 0x664,
   LEGACY_OFF_DRIVETYPE = 0x668,
   LEGACY_OFF_DISKNUM = 0x670,
   LEGACY_OFF_NUMDISKS = 0x674,
   LEGACY_OFF_TOTALCYLINDERS = 0x678,
   LEGACY_OFF_TOTALHEADS = 0x67C,
   LEGACY_OFF_TOTALSECTORS = 0x680,
   LEGACY_OFF_TOTALCAPACITY = 0x684,
   LEGACY_OFF_SEQUENCENUMBER = 0x688,
   LEGACY_OFF_SINGLECOWDISKSIZE = 0x68C,
   LEGACY_OFF_VIRTUALHWVERSION = 0x690,
   LEGACY_OFF_TOOLSVERSION = 0x694,
   LEGACY_OFF_PAD = 0x698,
};
static_assert(LEGACY_OFF_PAD + LEGACY_PAD_BYTES == LEGACY_HEADER_BYTES,
              "the legacy header is 2048 bytes");
static_assert(LEGACY_OFF_PARENTFILENAME + LEGACY_PARENT_NAME_BYTES ==
                 LEGACY_OFF_PARENTGENERATION,
              "the parent name fills the bytes up to the parent generation");

/*
 * The decoded header. The text fields keep one byte more than the file, always 0, so a
 * decoded text is terminated whatever the file holds; parentArea keeps the raw bytes at
 * 0x20 that the geometry (root) and the parent name (child) share.
 */
typedef struct LegacySparseHeader {
   uint32 magicNumber;
   uint32 version;
   uint32 flags;
   uint32 numSectors;
   uint32 grainSize;
   uint32 rootOffset;
   uint32 numRootEntries;
   uint32 freeSector;
   uint32 cylinders;
   uint32 heads;
   uint32 sectors;
   char parentFileName[LEGACY_PARENT_NAME_BYTES + 1];
   uint32 parentGeneration;
   uint32 generation;
   char name[LEGACY_NAME_BYTES + 1];
   char description[LEGACY_DESCRIPTION_BYTES + 1];
   uint32 savedGeneration;
   char driveType[LEGACY_DRIVE_TYPE_BYTES + 1];
   uint32 diskNum;
   uint32 numDisks;
   uint32 totalCylinders;
   uint32 totalHeads;
   uint32 totalSectors;
   uint32 totalCapacity;
   uint32 sequenceNumber;
   uint32 singleCOWDiskSize;
   uint32 virtualHWVersion;
   uint32 toolsVersion;
   uint8 pad[LEGACY_PAD_BYTES];
} LegacySparseHeader;

/* Decodes 2048 bytes; no field is judged. */
void LegacySparse_DecodeHeader(const uint8 *bytes, LegacySparseHeader *header);
/*
 * Encodes into 2048 bytes: the child's parent name, or the root's geometry over the parent
 * name's bytes; the texts are zero-padded.
 */
void LegacySparse_EncodeHeader(const LegacySparseHeader *header, uint8 *bytes);

/*
 * Judges a decoded header of a file of fileBytes bytes, for a member starting at
 * startSector of its disk (see the file comment). SUCCESS, or INVALIDDISK with the reason
 * naming the field in *reason (static text).
 */
[[nodiscard]] DiskLibError LegacySparse_ValidateHeader(const LegacySparseHeader *header,
                                                       uint64 fileBytes, uint64 startSector,
                                                       const char **reason);

/*
 * Sectors of a member starting at startSector: not BIG: a root's cylinders x heads x
 * sectors, a child's numSectors; BIG: min(singleCOWDiskSize (0x3FF800 when 0), total -
 * startSector) with total the root's totalCapacity or the child's larger of numSectors and
 * totalCapacity; 0 when startSector is at or past the total. 64-bit.
 */
uint64 LegacySparse_Capacity(const LegacySparseHeader *header, uint64 startSector);

/* The file size in bytes (IOMGR when unknown), then the first 2048 bytes when there are
 * that many: magic "COWD" gives *found TRUE and *header; else *found FALSE. SUCCESS. */
[[nodiscard]] DiskLibError Sparse_LoadLegacyHeader(AIOMgrHandle *aio, LegacySparseHeader *header,
                                                   Bool *found);
/* TRUE when the file starts with a legacy header, with its diskNum and numDisks (each
 * output may be NULL). The descriptor probe's call. */
Bool Sparse_ProbeLegacyHeader(AIOMgrHandle *aio, int *diskNum, int *numDisks);

/* Warning dump of a header (no prefix), from "****** Dumping legacy header of ..." to
 * "****** end of legacy header dump ******". */
void SparseUtil_DumpLegacyHeader(const char *name, const LegacySparseHeader *header);

/*
 * The disk description of a header as a new record (DiskLib_FreeLegacyInfo): CID
 * generation, versions, adapter (2 for "scsi", 1 for "ide" or empty, any case), member
 * count and index, capacity and extent size, parent or geometry. INVALIDDISK (no record)
 * for an unknown drive type or a root whose capacity is below its geometry's product.
 */
[[nodiscard]] DiskLibError LegacySparse_HeaderToLegacyInfo(const LegacySparseHeader *header,
                                                           ExtentLegacyInfo **info);
/*
 * Puts a record into a header: CID (savedGeneration follows when it equalled generation),
 * geometry (totals when BIG) or parent, drive type ("ide" 1, "scsi" 2 and, with a warning,
 * 3), versions. INVAL and the header unchanged when the record does not fit it (member
 * count of a BIG header, root against child, a parent name too long, another adapter).
 */
[[nodiscard]] DiskLibError LegacySparse_ApplyLegacyInfo(LegacySparseHeader *header,
                                                        const ExtentLegacyInfo *info);

/*
 * The header of a new member from its create parameter (layout of the file comment):
 * numRootEntries = ceil(numSectors / (grain x 512)), freeSector the overhead (4 + GD
 * sectors, plus 4 per table unless allocated on demand). INVAL for a parameter without a
 * legacy record, grain size 0 or above 2^21, a capacity of 0 or at or above 2^32, more
 * than 65535 root entries, or a root capacity below its geometry.
 */
[[nodiscard]] DiskLibError LegacySparse_MakeHeader(const DiskLibExtentCreateParam *param,
                                                   LegacySparseHeader *header);
/* Creates the member file exclusively (an existing file is left alone) with header,
 * directory and, unless on demand, zeroed tables; a failure removes the file. */
[[nodiscard]] DiskLibError LegacySparse_Create(const DiskLibExtentCreateParam *param);

/* TRUE for a sparse extent object opened on a legacy member. */
Bool LegacySparse_IsLegacyExtent(DiskLibObject *extent);
/* The header of an open legacy member (NULL for a hosted one). */
LegacySparseHeader *LegacySparse_ExtentHeader(struct SparseExtent *extent);
/* Sectors of an open legacy member (LegacySparse_Capacity at its start sector). */
uint64 LegacySparse_ExtentCapacity(struct SparseExtent *extent);

/*
 * The grain map of an open legacy member as the sparse utilities walk it (sparseUtil.h).
 * GDEntry is the file sector of table i (0: not allocated yet). CachedTable is table i's
 * 512 entries when the member holds them in memory, else NULL. KeepTable puts 512 entries
 * the caller read from the file into memory (a table already held stays) and answers the
 * held copy. i below numRootEntries.
 */
uint32 LegacySparse_GDEntry(struct SparseExtent *extent, uint32 i);
const uint32 *LegacySparse_CachedTable(struct SparseExtent *extent, uint32 i);
const uint32 *LegacySparse_KeepTable(struct SparseExtent *extent, uint32 i,
                                     const uint32 *entries);

/*
 * The create request of a fresh file for the member that header describes at startSector,
 * for copies that replace the member (defragment, shrink): same capacity, grain size, root
 * or parent, member number and count (1 when 0), disk capacity, member size, drive type,
 * versions and generation; tables on demand when onDemand. A member without the BIG layout
 * becomes one whose totals are its own geometry and capacity, so the copy describes the
 * same disk. magic receives the legacy record the request points at; path must outlive it.
 */
void LegacySparse_CopyCreateParam(const LegacySparseHeader *header, uint64 startSector,
                                  Bool onDemand, const char *path,
                                  DiskLibExtentCreateParam *param, DiskLibLegacyMagic *magic);
/*
 * Puts the member from (opened on the copy that replaced into's file, at the same start
 * sector) in into's place: into's file is closed and its grain map freed, and into takes
 * from's file, end, open flags and grain map; from is freed. into keeps its place in the
 * link, its path and base directory.
 */
void LegacySparse_TakeOver(struct SparseExtent *into, struct SparseExtent *from);

/*
 * The open of a legacy member, reached from the "sparse" slot's open once the file at path
 * (resolved) is open on aio and holds no hosted header; aio is this call's from now on
 * (closed on failure). INVALIDDISK, reason "Failed to load header.", for a file without a
 * legacy header either (one shorter than a header included), or one that fails the
 * validation. Unless the open is information-only: a read-write open needs a file system
 * that holds the member with every grain and table (FILEIO, FBIG, otherwise), and the legacy
 * checker runs: on a read-write open the INCONSISTENT flag and savedGeneration follow its
 * verdict (the header is rewritten only when they change; a failed rewrite fails the open)
 * and findings fail the open with NEEDSREPAIR. Failures are logged as the hosted open's are.
 */
DiskLibError LegacySparseExtent_OpenFile(DiskLibOpenFlags flags, const char *path,
                                         const char *baseDirectory, uint32 privSize,
                                         uint64 startSector, struct CryptoSector *dataKey,
                                         AIOMgrHandle *aio, Bool unbuffered,
                                         DiskLibObject **extent);
/* Rewrites the header on a read-write close (a failure logged); answers the first failure. */
DiskLibError LegacySparseExtent_Close(DiskLibObject *extent);
/*
 * Runs of grains of one kind within a table, at most the option's grains per run (10): 0
 * stored one after the other in the file, 1 absent (a table not allocated yet is absent
 * over its whole span). Writes on a read-only open complete with RDONLY; every request
 * to a member without a file (its copy could not be opened, sparse.h) with NOIO.
 */
DiskLibError LegacySparseExtent_RWv(DiskLibObject *extent, DiskLibObject *link,
                                    DiskLibObject *chain, IOVector *piece,
                                    DiskLibCompletion *completion,
                                    struct DiskChainOverride *override, Bool fillReadCache);
/*
 * A run of stored grains moves with one transfer; a write into absent grains allocates them
 * together at the end of the file with one transfer (the parts of the first and last grain
 * that the run leaves out come from the chain first), then writes their table. A write into
 * a table not allocated yet first appends the table and writes the directory (logged as
 * "failed to create GT #%d." or "failed to write GD to disk. ..." when that fails).
 */
DiskLibError LegacySparseExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                                   DiskLibCompletion *completion);
DiskLibError LegacySparseExtent_GetInfo(DiskLibObject *extent, ExtentInfo **info);
DiskLibError LegacySparseExtent_SetFileName(DiskLibObject *extent, const ExtentInfo *info);
char *LegacySparseExtent_GetDescriptorFileName(DiskLibObject *extent);
DiskLibError LegacySparseExtent_Check(DiskLibObject *extent,
                                      struct DiskLibCheckSummary *summary, void **result);
DiskLibError LegacySparseExtent_Repair(DiskLibObject *extent, void *result);
void LegacySparseExtent_FreeCheckResult(void *result);
Bool LegacySparseExtent_Poll(DiskLibObject *extent);
/* Slots 20 and 21 of the "sparse" table (legacy members only; fatal on a hosted one). */
DiskLibError SparseExtent_GetLegacyInfo(DiskLibObject *extent, ExtentLegacyInfo **info);
/* Writes the record into the header and the header into the file (its result). */
DiskLibError SparseExtent_SetLegacyInfo(DiskLibObject *extent, const ExtentLegacyInfo *info);

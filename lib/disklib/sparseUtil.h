/*
 * The hosted sparse extent's on-disk form and the helpers that the sparse extent, its
 * grain-table cache and its checker share (log prefix "DISKLIB-SPUTIL: ").
 *
 * A file is: a 512-byte header at sector 0, an optional embedded descriptor area, the
 * redundant grain directory (RGD) with its tables, the grain directory (GD) with its tables,
 * zero padding up to a whole grain, then the grains in the order they were allocated.
 * Every integer on disk is little-endian; sectors are 512 bytes and count from the start of
 * the file.
 *
 * The header is (de)serialised field by field from a byte buffer (SparseUtil_DecodeHeader,
 * SparseUtil_EncodeHeader), never overlaid, so the decoder is a pure function of the bytes.
 * A header read from a file is untrusted until SparseUtil_ValidateHeader accepted it; only
 * then may its fields size an allocation, index a table or enter a multiplication.
 *
 * Broken arguments (NULL extent or buffer, an index out of range) are fatal assertions;
 * I/O failures come back as IOMGR errors and change nothing in memory.
 */
#pragma once

#include "basicTypes.h"
#include "aioMgr.h"
#include "diskLib.h"

struct SparseExtent;
struct GrainMetadata;
struct DiskLibExtentCreateParam;

#define SPARSE_MAGICNUMBER 0x564D444Bu   /* "KDMV" in file order */
#define SPARSE_HEADER_BYTES 512
#define SPARSE_SECTOR_BYTES 512

/* Header flags: bits 0..15 are compatible, 16 and up incompatible (version 3 only). */
#define SPARSE_FLAG_NEWLINE_CHECK 0x1u
#define SPARSE_FLAG_REDUNDANT_GD 0x2u
#define SPARSE_FLAG_ZERO_GRAINS 0x4u
#define SPARSE_FLAG_COMPRESSED 0x10000u
#define SPARSE_FLAG_INCOMPAT_MASK 0xFFFF0000u

/* Grain-table entry that reads as zeros whatever the parent holds. */
#define SPARSE_MAGIC_GTE 1u

#define SPARSE_COMPRESSION_NONE 0
#define SPARSE_COMPRESSION_DEFLATE 1

/* What this system writes and accepts. Tables of other sizes are read too: any multiple of
 * 128 entries (whole sectors) up to 2^16 entries, which bounds the memory one table takes. */
#define SPARSE_GTES_PER_GT 512u
#define SPARSE_GTES_PER_SECTOR 128u
#define SPARSE_MAX_GTES_PER_GT (1u << 16)
#define SPARSE_MIN_GRAIN_SIZE 8u
#define SPARSE_MAX_GRAIN_SIZE (1u << 21)
/* Capacities at or above this many sectors are refused by create, open and the checker. */
#define SPARSE_MAX_CAPACITY (1ull << 32)

/* The decoded header. Field offsets in the file are given beside each field. */
typedef struct SparseExtentHeader {
   uint32 magicNumber;          /* 0 */
   uint32 version;              /* 4 */
   uint32 flags;                /* 8 */
   uint64 capacity;             /* 12: sectors */
   uint64 grainSize;            /* 20: sectors */
   uint64 descriptorOffset;     /* 28: sector, 0 for none */
   uint64 descriptorSize;       /* 36: sectors, 0 for none */
   uint32 numGTEsPerGT;         /* 44 */
   uint64 rgdOffset;            /* 48 */
   uint64 gdOffset;             /* 56 */
   uint64 overHead;             /* 64: sectors before the first grain */
   uint8 uncleanShutdown;       /* 72 */
   uint8 newlineCheckChars[4];  /* 73: '\n', ' ', '\r', '\n' */
   uint16 compressionAlgorithm; /* 77 */
   uint8 pad[433];              /* 79: zero in files this system writes; kept as read */
} SparseExtentHeader;

enum {
   SPARSE_OFF_MAGIC = 0,
   SPARSE_OFF_VERSION = 4,
   SPARSE_OFF_FLAGS = 8,
   SPARSE_OFF_CAPACITY = 12,
   SPARSE_OFF_GRAINSIZE = 20,
   SPARSE_OFF_DESCOFFSET = 28,
   SPARSE_OFF_DESCSIZE = 36,
   SPARSE_OFF_NUMGTES = 44,
   SPARSE_OFF_RGDOFFSET = 48,
   SPARSE_OFF_GDOFFSET = 56,
   SPARSE_OFF_OVERHEAD = 64,
   SPARSE_OFF_UNCLEAN = 72,
   SPARSE_OFF_NEWLINE = 73,
   SPARSE_OFF_COMPRESS = 77,
   SPARSE_OFF_PAD = 79,
};
static_assert(SPARSE_OFF_PAD + sizeof(((SparseExtentHeader *)0)->pad) == SPARSE_HEADER_BYTES,
              "the hosted header is 512 bytes");

/* Little-endian field access on byte buffers. */
static inline uint16 SparseLE16(const uint8 *p) { return (uint16)(p[0] | (p[1] << 8)); }
static inline uint32
SparseLE32(const uint8 *p)
{
   return (uint32)p[0] | ((uint32)p[1] << 8) | ((uint32)p[2] << 16) | ((uint32)p[3] << 24);
}
static inline uint64
SparseLE64(const uint8 *p)
{
   return (uint64)SparseLE32(p) | ((uint64)SparseLE32(p + 4) << 32);
}
static inline void SparsePutLE16(uint8 *p, uint16 v) { p[0] = (uint8)v; p[1] = (uint8)(v >> 8); }
static inline void
SparsePutLE32(uint8 *p, uint32 v)
{
   p[0] = (uint8)v; p[1] = (uint8)(v >> 8); p[2] = (uint8)(v >> 16); p[3] = (uint8)(v >> 24);
}
static inline void
SparsePutLE64(uint8 *p, uint64 v)
{
   SparsePutLE32(p, (uint32)v);
   SparsePutLE32(p + 4, (uint32)(v >> 32));
}

/* Decodes 512 bytes into *header; no field is judged. */
void SparseUtil_DecodeHeader(const uint8 *bytes, SparseExtentHeader *header);
/* Encodes *header into 512 bytes. */
void SparseUtil_EncodeHeader(const SparseExtentHeader *header, uint8 *bytes);

/*
 * Judges a decoded hosted header against the file's size in bytes, before any field is
 * used: numGTEsPerGT a multiple of 128 from 128 to 2^16; grainSize a power of two from 8 to
 * 2^21; capacity from 1 to 2^32 - 1; the descriptor area (both 0, or inside the file); the
 * RGD and the GD with all their pre-laid tables inside the file (from sector 1); overHead
 * inside the file.
 * SUCCESS, or INVALIDDISK with the reason (naming the field) in *reason (static text).
 * Magic, version and flags are judged by the opener (SparseUtil_CheckVersion).
 */
[[nodiscard]] DiskLibError SparseUtil_ValidateHeader(const SparseExtentHeader *header,
                                                     uint64 fileBytes, const char **reason);

/*
 * The version and flag rules of a reader: SUCCESS (flags of a version 1 or 2 header
 * above 0xFFFF are cut to 16 bits in *header, with the warning "DISKLIB-SPARSE: Dropping
 * incompatible flags ..."), UNSUPPORTEDDISKVERSION (version above 3) or UNSUPPORTEDFEATURE
 * (version 3 with flags at or above 0x20000); *reason is the static text.
 */
[[nodiscard]] DiskLibError SparseUtil_CheckVersion(SparseExtentHeader *header,
                                                   const char **reason);

/* Sizes, in sectors unless stated. */
uint32 SparseUtil_HeaderSectors(void);                          /* 1 */
uint32 SparseUtil_LegacyHeaderSectors(void);                    /* 4 */
uint64 SparseUtil_TableSectors(uint64 entries);                 /* ceil(entries x 4 / 512) */
uint64 SparseUtil_NumGDEntries(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT);
uint64 SparseUtil_GDSectors(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT);
/* GD sectors, plus numGDEntries x GT sectors unless gdOnly. */
uint64 SparseUtil_MetadataSectors(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT,
                                  Bool gdOnly);
/* start + gdSectors + i x gtSectors: where create lays GT i of a directory at start. */
uint64 SparseUtil_PregeneratedGTSector(uint64 directoryStart, uint64 gdSectors,
                                       uint64 gtSectors, uint64 i);
/*
 * The sizes of a file a create parameter asks for (of sparse type, hosted or legacy).
 * Capacity: the parameter's length, but for a legacy child (legacy type, not root) the
 * legacy record's totalCapacity, which its grain map covers. The others are the helpers
 * above at that capacity and grain size, with the option's GTEs per GT for the hosted form
 * and 512 for the legacy form, the GD only when the parameter has dynamicAllocGT.
 */
uint64 SparseUtil_CreateCapacity(const struct DiskLibExtentCreateParam *param);
uint64 SparseUtil_CreateNumGDEntries(const struct DiskLibExtentCreateParam *param);
uint64 SparseUtil_CreateGDSectors(const struct DiskLibExtentCreateParam *param);
uint64 SparseUtil_CreateMetadataSectors(const struct DiskLibExtentCreateParam *param);
/* flags above 0xFFFF: 3; else flag 0x4: 2; else 1. */
uint32 SparseUtil_VersionFromFlags(uint32 flags);

/*
 * Of an open extent. A legacy member (legacySparse.h) has numRootEntries GD entries and an
 * overhead of its 4 header sectors and its directory, plus 4 sectors per GD entry when
 * withTables; a hosted extent's overhead is overHead (withTables plays no part).
 */
uint64 SparseUtil_ExtentNumGDEntries(const struct SparseExtent *extent);
uint64 SparseUtil_ExtentGDSectors(const struct SparseExtent *extent);
uint64 SparseUtil_ExtentOverhead(const struct SparseExtent *extent, Bool withTables);
/* GT index (must be below numGDEntries) and GTE index of a virtual sector. */
uint32 SparseUtil_GTIndex(uint64 sector, const struct GrainMetadata *gm);
uint32 SparseUtil_GTEIndex(uint64 sector, const struct GrainMetadata *gm);
/* Disk-absolute first sector of grain (i, j): startSector + (i x numGTEsPerGT + j) x grain. */
uint64 SparseUtil_GrainDiskSector(const struct SparseExtent *extent, uint32 i, uint32 j);

/*
 * I/O. All synchronous; every AIO failure (a short read included) is IOMGR with the AIO
 * result as sub-code.
 */
/* One AIOMgr_Queue without completion of bytes at byte offset; isWrite 0 reads. */
[[nodiscard]] DiskLibError SparseUtil_SyncIO(AIOMgrHandle *aio, uint64 bytes, int isWrite,
                                             void *buffer, uint64 offset);
/* The 512-byte header of extent->header at byte 0; for a legacy member its 2048-byte
 * header, after freeSector took the end of the file (endSector). */
[[nodiscard]] DiskLibError SparseUtil_WriteHeader(struct SparseExtent *extent);
/* numGDEntries x 4 bytes (not rounded to a sector) at gdOffset or, redundant, rgdOffset;
 * for a legacy member (never redundant) at rootOffset. */
[[nodiscard]] DiskLibError SparseUtil_RWGD(struct SparseExtent *extent, int isWrite,
                                           Bool redundant, uint32 *buffer);
/* count x numGTEsPerGT x 4 bytes at file sector (a legacy member: one table of 512). */
[[nodiscard]] DiskLibError SparseUtil_RWGT(struct SparseExtent *extent, int isWrite,
                                           uint64 sector, uint32 count, uint32 *buffer);
/* Sets GTE j of GT i on disk at its pre-laid place, and in the RGT when the redundant
 * flag is set; the first failure is returned (logged with the extent's file name). */
[[nodiscard]] DiskLibError SparseUtil_SetGTE(struct SparseExtent *extent, uint32 i, uint32 j,
                                             uint32 value);
/* The same in one table only: the RGT when redundant (which needs the redundant flag). */
[[nodiscard]] DiskLibError SparseUtil_SetOneGTE(struct SparseExtent *extent, Bool redundant,
                                                uint32 i, uint32 j, uint32 value);

/*
 * Calls cb once for every GTE of every GT, in GT then entry order; tables is the GT's
 * entries, valid only during the call. GTs already cached are taken from the cache; the
 * others are read in batches of at most 32 adjacent tables. With loadIntoCache the tables
 * read are installed in the cache and marked valid. A read failure is logged and returned
 * at once. A GD entry of 0 (possible only in a file) is INVALIDDISK. A legacy member's walk
 * takes its tables from (and, with loadIntoCache, keeps them in) the member's memory; its
 * tables not allocated yet (GD entry 0) are walked as tables of zeros.
 */
typedef void (*SparseUtilGTEFunc)(struct SparseExtent *extent, uint32 i, uint32 j,
                                  const uint32 *table, void *data);
[[nodiscard]] DiskLibError SparseUtil_ForEachGTE(struct SparseExtent *extent,
                                                 Bool loadIntoCache, SparseUtilGTEFunc cb,
                                                 void *data);

/* Log dumps. */
void SparseUtil_DumpHeader(const char *name, const SparseExtentHeader *header);
void SparseUtil_DumpGD(const uint32 *entries, uint32 count);
void SparseUtil_DumpGT(uint32 gtIndex, uint32 sector, const uint32 *entries, uint32 count);
void SparseUtil_DumpExtent(struct SparseExtent *extent);

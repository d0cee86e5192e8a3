/*
 * The Virtual PC dynamic disk extent ("vpcSparse", extent type VPCSPARSE): reads a VHD file
 * of disk type 3. Read only; never creates or writes. Log lines start with
 * "DISKLIB-VPCSPARSE: ".
 *
 * The file as read here: a footer copy in bytes 0-511 (cookie "conectix", disk type 3), the
 * dynamic header in bytes 512-1535 (cookie "cxsparse"), the block allocation table at byte
 * 1536 (big-endian u32 bitmap sectors, 0xFFFFFFFF for a block not allocated), and per
 * allocated block one 512-byte bitmap sector (bit for sector s: byte s / 8, bit 7 - s % 8;
 * set = stored) followed by its 4096 data sectors. The capacity is the footer's current
 * size / 512 (vpcUtil.h tells why).
 *
 * A dynamic file is untrusted input. Open refuses with INVALIDDISK (reason logged) a file
 * whose layout differs from the one above (footer data offset other than 512, table offset
 * other than 1536, block size other than 2 MiB), a table of 0 entries, a table whose blocks
 * do not cover the current size (entries x 2 MiB below it), a table that does not lie
 * inside the file, and an entry (of any of the table's entries, those past the capacity
 * included) that points into the headers or the table, or whose block (its bitmap sector
 * and its 4096 data sectors) does not end inside the file: a table pointing past the end
 * or a file cut inside a block is damage found at the open, not a read failing halfway
 * through a copy. Sizes are computed in 64 bits. A
 * table may have more entries than the capacity needs. Open reads the table once, a page
 * at a time, and keeps one byte for each page of the table telling whether it names any
 * block of the capacity; afterwards one page is kept
 * and another is read when a block of it is looked up (and judged again), so memory does
 * not grow with the capacity.
 *
 * Rules the extent keeps:
 *  1. Bitmaps load lazily, one 512-byte read per block, into a cache of the
 *     VPC_BITMAP_CACHE_SLOTS blocks used last; a bitmap pushed out is read again when its
 *     block is read again, so memory does not grow with the disk. When two requests load
 *     the same bitmap the first buffer to arrive stays. A request takes its own copy of the
 *     bits it needs, so no eviction changes what it reads.
 *  2. Every byte of every piece is completed exactly once; a run's bookkeeping is finished
 *     before its read is queued (both built-in back ends complete inline).
 *  3. A sector whose bitmap bit is clear reads as zeros, whatever the file holds there.
 *  4. A read without buffer (a copy asking where the data lies) is answered per bitmap
 *     run: sectors whose bits are set are present, the others zero, so a copy neither reads
 *     nor writes what a block does not hold.
 */
#pragma once

#include "basicTypes.h"
#include "aioMgr.h"
#include "diskLibInt.h"
#include "extentOps.h"
#include "vpcUtil.h"

#define VPC_DYNAMIC_HEADER_OFFSET 512u
#define VPC_DYNAMIC_HEADER_BYTES 1024u
#define VPC_SPARSE_COOKIE "cxsparse"
#define VPC_TABLE_OFFSET 1536u
#define VPC_SECTORS_PER_BLOCK 4096u
#define VPC_BLOCK_BYTES (VPC_SECTORS_PER_BLOCK * VPC_SECTOR_BYTES)
#define VPC_BITMAP_BYTES 512u
#define VPC_BLOCK_UNALLOCATED 0xFFFFFFFFu

/* Dynamic header field offsets, from the header's own start (byte 512 of the file). */
enum {
   VPC_DYN_OFF_COOKIE = 0,
   VPC_DYN_OFF_DATA_OFFSET = 8,
   VPC_DYN_OFF_TABLE_OFFSET = 16,
   VPC_DYN_OFF_MAX_TABLE_ENTRIES = 28,
   VPC_DYN_OFF_BLOCK_SIZE = 32,
};

/* The first 1024 bytes of a dynamic file, decoded. */
typedef struct VpcSparseHeader {
   VpcFooter footer;            /* the copy at byte 0 */
   Bool sparseCookieOk;         /* bytes 512-519 are "cxsparse" */
   uint64 tableOffset;          /* bytes */
   uint32 maxTableEntries;
   uint32 blockSize;            /* bytes */
} VpcSparseHeader;

/* Decodes bytes 0..1023 of a file; no field is judged. */
void VpcSparse_DecodeHeader(const uint8 *bytes, VpcSparseHeader *header);

/* TRUE when the decoded header is a dynamic VHD (type 3 and both cookies). */
Bool VpcSparse_IsDynamic(const VpcSparseHeader *header);

/*
 * Judges a dynamic header against the size of its file, before any field sizes a read or
 * an allocation: the layout rules of the file comment and the table's length. SUCCESS, or
 * INVALIDDISK with the reason (naming the field) in *reason (static text).
 */
[[nodiscard]] DiskLibError VpcSparse_ValidateHeader(const VpcSparseHeader *header,
                                                    uint64 fileBytes, const char **reason);

/*
 * Reads and decodes the first 1024 bytes. SUCCESS with *header new (the caller frees it)
 * for a dynamic VHD; SUCCESS with *header NULL for a readable file that is none (also one
 * shorter than 1024 bytes: then INVAL); IOMGR when the size or the read fails.
 */
[[nodiscard]] DiskLibError VpcSparse_LoadHeader(AIOMgrHandle *aio, VpcSparseHeader **header);

/* TRUE for a dynamic VHD (the outputs, when given, are set to 1). The descriptor probe's
 * call, made before VpcFlat_Probe. */
Bool VpcSparse_Probe(AIOMgrHandle *aio, int *out1, int *out2);

/* Bitmaps kept at once, and the entries of one page of the table. */
#define VPC_BITMAP_CACHE_SLOTS 16u
#define VPC_TABLE_PAGE_ENTRIES 16384u

/* One cached bitmap. */
typedef struct VpcBitmapSlot {
   uint32 block;                /* VPC_BLOCK_UNALLOCATED while the slot is empty */
   uint64 lastUse;              /* the cache's clock at the slot's last lookup */
   uint8 bits[VPC_BITMAP_BYTES];
} VpcBitmapSlot;

typedef struct VpcSparseExtent {
   DiskLibObject head;          /* kind 2, &VpcSparseExtentOps, the node area */
   char *path;                  /* as opened; SetFileName replaces it (may be NULL) */
   char *baseDirectory;
   AIOMgrHandle *aio;
   VpcSparseHeader *header;
   uint64 capacity;             /* sectors */
   uint64 fileBytes;            /* the file's size at the open; every block ends inside it */
   uint32 sectorsPerBlock;      /* 4096 */
   uint32 numBlocks;            /* the blocks covering the capacity */
   uint8 *pageUsed;             /* per page of the table: names a block of the capacity */
   uint32 *page;                /* the entries of the page read last (decoded), or NULL */
   uint32 pageIndex;
   uint64 cacheClock;
   VpcBitmapSlot cache[VPC_BITMAP_CACHE_SLOTS];
} VpcSparseExtent;

extern const ExtentOps VpcSparseExtentOps;

/* Slots. Open ignores access, start and length; open flag 0x8 and a data key are fatal.
 * Errors as the failure table of the file comment, plus those of VpcUtil_OpenFile. */
DiskLibError VpcSparseExtent_Open(DiskLibOpenFlags flags, ExtentAccess access,
                                  const char *fileInfo, const char *baseDirectory,
                                  uint32 privSize, uint64 startSector, uint64 numSectors,
                                  struct CryptoSector *dataKey, DiskLibObject **extent);
DiskLibError VpcSparseExtent_Close(DiskLibObject *extent);
/* Reads: runs per block, type 1 for blocks not allocated, type 0 once the bitmap is in.
 * Writes complete with RDONLY. Always ASYNC. */
DiskLibError VpcSparseExtent_RWv(DiskLibObject *extent, DiskLibObject *link,
                                 DiskLibObject *chain, IOVector *piece,
                                 DiskLibCompletion *completion,
                                 struct DiskChainOverride *override, Bool fillReadCache);
DiskLibError VpcSparseExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                                DiskLibCompletion *completion);
DiskLibError VpcSparseExtent_GetInfo(DiskLibObject *extent, ExtentInfo **info);
DiskLibError VpcSparseExtent_SetFileName(DiskLibObject *extent, const ExtentInfo *info);
DiskLibError VpcSparseExtent_GetLegacyInfo(DiskLibObject *extent, ExtentLegacyInfo **info);
Bool VpcSparseExtent_Poll(DiskLibObject *extent);

/*
 * What the two Virtual PC extent formats ("vpcSparse", "vpcFlat") share: big-endian field
 * access, one-buffer synchronous I/O, the opening of the backing file, the geometry both
 * report and the legacy-information record both fill.
 *
 * A ".vhd" file is the published VHD format: every multi-byte field is big-endian. Its
 * 512-byte hard disk footer (at the start of a dynamic file as a copy, at the end of every
 * file) is decoded field by field into VpcFooter; only the fields named there are read.
 *
 * The capacity is the footer's current size. Disk tools that enlarge a disk after it was
 * made grow that field and keep the original size, so a capacity taken from the original
 * size would cut such a disk to its first size and lose what lies beyond it. Both sizes
 * agree on every disk Virtual PC itself wrote.
 *
 * Both formats are read-only: the file is opened with read access only, whatever the open
 * flags say, so a read-only file or medium opens; a write request completes with RDONLY.
 */
#pragma once

#include "basicTypes.h"
#include "aioMgr.h"
#include "diskLibInt.h"
#include "extentOps.h"

#define VPC_SECTOR_BYTES 512u
#define VPC_FOOTER_BYTES 512u
#define VPC_COOKIE "conectix"
#define VPC_COOKIE_BYTES 8u

/* Disk types of the footer. */
#define VPC_DISK_TYPE_FIXED 2u
#define VPC_DISK_TYPE_DYNAMIC 3u

/* Footer field offsets. */
enum {
   VPC_FOOTER_OFF_COOKIE = 0,
   VPC_FOOTER_OFF_DATA_OFFSET = 16,
   VPC_FOOTER_OFF_ORIGINAL_SIZE = 40,
   VPC_FOOTER_OFF_CURRENT_SIZE = 48,
   VPC_FOOTER_OFF_DISK_TYPE = 60,
};

/* The footer fields this system reads, in host order. */
typedef struct VpcFooter {
   Bool cookieOk;          /* bytes 0-7 are "conectix" */
   uint64 dataOffset;      /* 16: byte offset of the dynamic header (dynamic disks) */
   uint64 originalSize;    /* 40: bytes; the size the disk was made with */
   uint64 currentSize;     /* 48: bytes; the capacity is this / 512 */
   uint32 diskType;        /* 60 */
} VpcFooter;

/* Byte-order reversal (the file's big-endian fields to the host's little-endian order). */
static inline uint32
Vpc_Swap32(uint32 v)
{
   return __builtin_bswap32(v);
}
static inline uint64
Vpc_Swap64(uint64 v)
{
   return __builtin_bswap64(v);
}

/* Big-endian reads from a byte buffer. */
static inline uint32
VpcBE32(const uint8 *p)
{
   return ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | (uint32)p[3];
}
static inline uint64
VpcBE64(const uint8 *p)
{
   return ((uint64)VpcBE32(p) << 32) | (uint64)VpcBE32(p + 4);
}

/* Decodes a 512-byte footer; no field is judged beyond the cookie. */
void Vpc_DecodeFooter(const uint8 *bytes, VpcFooter *footer);

/*
 * Cylinders, heads and sectors per track of capacity sectors: sectors 63 (31 for the first
 * row) and the first of 16/31, 16, 32, 64, 128 heads whose 1024 cylinders hold the
 * capacity, else 255 heads; cylinders = capacity / (heads x sectors), rounded down and cut
 * to 32 bits (no clamp to 1024). Not the published VHD format's rule; the footer's geometry
 * field is not read.
 */
void Vpc_ComputeGeometry(uint64 capacity, uint32 *cylinders, uint32 *heads, uint32 *sectors);

/*
 * One synchronous transfer of length bytes (above 0) at byte offset; direction 0 reads,
 * 1 writes. A manager failure (a short read included) is IOMGR with the manager result as
 * sub-code. A NULL buffer, length 0 or another direction is fatal.
 */
[[nodiscard]] DiskLibError VpcUtil_SyncIO(AIOMgrHandle *aio, uint64 length, int direction,
                                          void *buffer, uint64 offset);

/*
 * Opens the backing file named in fileInfo (the text between its first two double quotes;
 * a name of 1024 characters or more is refused like a missing pair) for reading. A relative
 * name is joined to baseDirectory when that is not empty. The back end is "Http" for
 * "http://" names, the buffered one of DiskLibOptions with open flag 0x10, else the
 * unbuffered one, with one retry on "Simple" (warning "<prefix>Opening unbuffered failed;
 * trying Simple"). On success *path (new, the caller's) and *aio are set. On failure:
 * INVAL with *message "Failed to parse backing file name." (*path NULL), or IOMGR with
 * "AIOMgr_Open failed" (*path set, the caller frees it).
 */
[[nodiscard]] DiskLibError VpcUtil_OpenFile(const char *logPrefix, DiskLibOpenFlags flags,
                                            const char *fileInfo, const char *baseDirectory,
                                            char **path, AIOMgrHandle **aio,
                                            const char **message);

/*
 * A new legacy-information record of a Virtual PC disk of capacity sectors: one member
 * (index 0) of that size twice, CID 1, tools version 1, hardware version 6, adapter 2,
 * no parent, the geometry of Vpc_ComputeGeometry. Freed with DiskLib_FreeLegacyInfo.
 */
ExtentLegacyInfo *VpcUtil_NewLegacyInfo(uint64 capacity);

/*
 * The read-only refusal of RWv: completes every byte of piece on completion with RDONLY,
 * frees piece and answers ASYNC.
 */
DiskLibError VpcUtil_RefuseWrite(IOVector *piece, DiskLibCompletion *completion);

/* A new ExtentInfo of a Virtual PC extent: a copy of path (none for NULL), capacity, the
 * file's size, type. IOMGR (nothing returned) when the size cannot be read. */
[[nodiscard]] DiskLibError VpcUtil_NewInfo(const char *path, AIOMgrHandle *aio,
                                           uint64 capacity, ExtentType type,
                                           ExtentInfo **info);

/* SetFileName of a Virtual PC extent: *path becomes a copy of info's file name (NULL for
 * none); the old one is freed. */
void VpcUtil_SetPath(char **path, const ExtentInfo *info);

/*
 * The Parallels disk reader: opens a ".hdd" disk in any of its three forms into one handle,
 * tells its geometry, capacity and size on disk, and reads it one track at a time.
 *
 *  - expanding: a file with the "WithoutFreeSpace" header (version 2) and a table of
 *    allocated clusters at offset 64; the header's "sectors per track" field is the
 *    image's cluster size, its total sectors the capacity (real images have a header
 *    geometry larger than that); unallocated clusters read as zeros;
 *  - plain: any other file, the raw disk image, with 16 heads and 63 sectors per track;
 *  - descriptor: a folder holding "DiskDescriptor.xml", whose Storage nodes list image files
 *    (each expanding or plain) that together make up the disk, split at any sector and
 *    stacked on parent images through the snapshot map; the disk's geometry is the
 *    descriptor's, each image keeps its own cluster size. Every image file must resolve,
 *    links followed, to a file inside the folder, and an encrypted disk is not read.
 *
 * Data is found by disk sector: sector s of a link is r = s - linkStartSector of its image,
 * found in cluster r / K at r mod K for an expanding image of cluster size K, at byte
 * r * 512 of a plain one; an unallocated cluster reads from the parent at the same disk
 * sector, else as zeros. A track of the disk that spans clusters, links or a parent's
 * cluster boundary is read piece by piece.
 *
 * Sources are read with file I/O only, never written. A source is untrusted: every field
 * that sizes, indexes or multiplies is checked at open, and whatever a file holds ends in a
 * result code, never a crash. A file that carries the header magic with a version other
 * than 2, or the newer "WithouFreSpacExt" magic, is refused as an unknown kind.
 *
 * Sectors are 512 bytes. Failures are logged with Warning, progress with Log.
 * One handle is used by one thread at a time; the module keeps no global state.
 */
#pragma once

#include <cstddef>

#include "fileIO.h"
#include "basicTypes.h"

/* The result of the reader and of the converter (parallelsHddConvert.h). */
typedef enum ParallelsHddError : int32 {
   PARALLELSHDD_SUCCESS = 0,
   PARALLELSHDD_CANCELLED = 1,
   PARALLELSHDD_BAD_REQUEST = 3,
   PARALLELSHDD_SOURCE_OPEN_FAILED = 4,
   PARALLELSHDD_SOURCE_READ_ERROR = 5,
   PARALLELSHDD_SOURCE_CORRUPT = 6,
   PARALLELSHDD_NO_MEMORY = 7,
   PARALLELSHDD_TARGET_NOT_CREATED = 9,
   PARALLELSHDD_TARGET_NOT_REOPENED = 10,
   PARALLELSHDD_TARGET_NOT_WRITTEN = 11,    /* not written, or its parameters not set */
   PARALLELSHDD_UNKNOWN_DISK_KIND = 12,
   PARALLELSHDD_DESCRIPTOR_FAILED = 13,     /* XPath context or query failed */
} ParallelsHddError;

static inline Bool
ParallelsHdd_Success(ParallelsHddError code)
{
   return code == PARALLELSHDD_SUCCESS;
}

/* diskType */
enum {
   PARALLELSHDD_TYPE_PLAIN = 0,
   PARALLELSHDD_TYPE_EXPANDING = 1,
};

#define PARALLELSHDD_SECTOR_SIZE 512

typedef struct ParallelsHddHandle ParallelsHddHandle;

/*
 * Reads the track (cylinder, head) of the disk, in the geometry of the handle it is called
 * on, into buffer, which holds at least sectorsPerTrack * 512 bytes. *allocated tells
 * whether any of the track holds data; when FALSE the buffer was zero-filled (so were the
 * unallocated pieces of a track that is partly allocated). Errors: 5 (read error), 6 (no
 * link holds a sector of the track, a cluster past the bitmap, a file that ends inside the
 * data). A NULL handle, buffer or out-parameter, a short buffer, or a track outside the
 * handle's geometry is fatal.
 */
typedef ParallelsHddError (*ParallelsHddReadTrackFunc)(ParallelsHddHandle *handle,
                                                       uint32 cylinder, uint32 head,
                                                       uint8 *buffer, size_t bufferSize,
                                                       Bool *allocated);

/*
 * One open image: a whole single-file disk, or one link of a descriptor disk. The handle
 * given by ParallelsHdd_Open carries the disk's geometry and capacity; for a descriptor disk
 * it is the base image's first link, with the other links on nextLink and the image it
 * stacks on in parent. All fields are read-only for callers.
 */
struct ParallelsHddHandle {
   FileIOHandle file;            /* opened for reading */
   int32 isLink;                 /* one link of a "DiskDescriptor.xml" disk */
   int32 diskType;               /* PARALLELSHDD_TYPE_* */
   uint32 cylinders;
   uint32 heads;
   uint32 sectorsPerTrack;
   uint32 sectorSize;            /* always 512 */
   uint64 capacity;              /* bytes */
   uint64 sizeOnDisk;            /* bytes: every file of the disk, parents included */
   uint32 linkStartSector;       /* disk sectors this link holds, both included */
   uint32 linkEndSector;
   uint32 bitmapLength;          /* bytes: entries * 4 */
   /* Expanding: the cluster table (first file sector of each cluster, 0 = none) stays in
    * the file; one page of it is kept decoded, read when a lookup needs it, and a flag per
    * page, found while streaming the table at open, says whether it holds any cluster. */
   uint32 *tablePage;            /* PARALLELSHDD_TABLE_PAGE_ENTRIES entries, or NULL */
   uint32 tablePageIndex;        /* which page tablePage holds; valid when tablePage */
   uint8 *tablePageUsed;         /* one byte per page: nonzero when it holds a cluster */
   char *fileName;               /* links only */
   ParallelsHddReadTrackFunc readTrack;
   ParallelsHddHandle *nextLink; /* owned */
   ParallelsHddHandle *parent;   /* shared by the links of one image (reference counted) */
   uint32 refCount;              /* owners of this handle: its opener, or the links above it */
   ParallelsHddHandle *linkHint; /* the link that held the last track read (sequential reads) */
   uint32 clusterSectors;        /* expanding: the image's own cluster size (its header's
                                  * sectors per track), kept when the handle takes the
                                  * descriptor's geometry; 0 for plain images */
   uint64 folderDevice;          /* descriptor disks, the handle ParallelsHdd_Open gives: */
   uint64 folderInode;           /* the folder read, as found when it was parsed */
};

/* What ParallelsHdd_GetInfo copies out. */
typedef struct ParallelsHddInfo {
   int32 isLink;
   int32 diskType;
   uint32 cylinders;
   uint32 heads;
   uint32 sectorsPerTrack;
   uint32 sectorSize;
   uint64 capacity;      /* bytes */
   uint64 sizeOnDisk;    /* bytes */
} ParallelsHddInfo;

/*
 * Opens the disk at path: a folder as a descriptor disk, a file as expanding or plain. On
 * success *handle is the caller's (ParallelsHdd_Close); on failure it is NULL and nothing
 * stays open. Errors: 4 (a file does not open), 5 (read or size failure, a bitmap larger
 * than its file), 6 (corrupt: zero heads or cluster size, an overflowing bitmap, a
 * descriptor that does not parse or lacks what it must hold, a Storage not ending after its
 * start, cycles, more than 256 parents, a storage file that does not lead to a file inside
 * the descriptor's folder, links followed), 7 (no memory), 12 (unknown kind: header version
 * not 2, or the newer "WithouFreSpacExt" magic), 13 (no XPath context, or an XPath query
 * failed); a descriptor naming an encryption engine other than the all-zero GUID gives 4.
 * NULL path or handle is fatal.
 */
[[nodiscard]] ParallelsHddError ParallelsHdd_Open(const char *path,
                                                  ParallelsHddHandle **handle);

/*
 * Why an open was refused, where its result alone cannot tell the user: a storage file of a
 * descriptor folder that does not lead to a file inside the folder (result 6: a source
 * must never hand over a host file it does not hold), a disk whose descriptor names an
 * encryption engine (result 4: its images hold ciphertext, which no key here can open), or
 * a descriptor far larger than any real one (result 6, refused unread).
 */
typedef enum ParallelsHddRefusalReason : int32 {
   PARALLELSHDD_REFUSED_NONE = 0,
   PARALLELSHDD_REFUSED_STORAGE_OUTSIDE = 1,
   PARALLELSHDD_REFUSED_ENCRYPTED = 2,
   PARALLELSHDD_REFUSED_DESCRIPTOR_TOO_LARGE = 3,
} ParallelsHddRefusalReason;

#define PARALLELSHDD_REFUSAL_TEXT_SIZE 1024

typedef struct ParallelsHddRefusal {
   ParallelsHddRefusalReason reason;
   /* For the user: what was refused and why, in a few words ("" with no reason); names
    * taken from the descriptor are cut to fit. */
   char text[PARALLELSHDD_REFUSAL_TEXT_SIZE];
} ParallelsHddRefusal;

/*
 * ParallelsHdd_Open, also filling *refusal (required): its reason is
 * PARALLELSHDD_REFUSED_NONE unless the open was refused for one of the reasons above.
 */
[[nodiscard]] ParallelsHddError ParallelsHdd_OpenExplained(const char *path,
                                                           ParallelsHddHandle **handle,
                                                           ParallelsHddRefusal *refusal);

/*
 * TRUE when path is a single image file carrying the newer "WithouFreSpacExt" magic, so
 * that a refusal can say why; FALSE for anything else, a folder or an unreadable file
 * included.
 */
Bool ParallelsHdd_IsNewerImageFormat(const char *path);

/*
 * The file system identity (st_dev, st_ino) of what the open handle ParallelsHdd_Open gave
 * reads: the image file it opened, or the folder whose descriptor it parsed. A caller that
 * checked the disk's place before the open compares it with what it found there, so that a
 * name changed in between cannot lead the reads elsewhere. FALSE when it cannot be told.
 */
Bool ParallelsHdd_GetSourceIdentity(const ParallelsHddHandle *handle, uint64 *device,
                                    uint64 *inode);

/* Copies the disk's summary into *info. Both are required (fatal otherwise). */
void ParallelsHdd_GetInfo(const ParallelsHddHandle *handle, ParallelsHddInfo *info);

/*
 * Closes the image files and frees the handle with its following links and, once no link
 * needs it any more, its parent. NULL is ignored.
 */
void ParallelsHdd_Close(ParallelsHddHandle *handle);

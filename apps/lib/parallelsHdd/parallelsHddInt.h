/*
 * Inside the Parallels disk reader: the parsed "DiskDescriptor.xml" and the calls the
 * module's files share.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "parallelsHdd.h"

struct Dictionary;

/* Sector counts of the track (and cluster) size that the reader accepts; larger tracks
 * would size the converter's one-track buffer from a hostile field. */
#define PARALLELSHDD_MAX_SECTORS_PER_TRACK 65536u

#define PARALLELSHDD_NOT_FOUND 0xFFFFFFFFu

/* The most a DiskDescriptor.xml may hold, far above any real one (a few KB): a larger one
 * is refused unread instead of sizing memory from a hostile file. */
#define PARALLELSHDD_MAX_DESCRIPTOR_BYTES (4u << 20)

struct ParallelsHddImage {
   std::string guid;
   std::string type;
   std::string flags;            /* empty when absent */
   std::string file;             /* full path */
   std::string resolved;         /* file with its links followed, inside the folder; empty
                                  * when it did not resolve (then it cannot be opened) */
   int resolveError = 0;         /* errno of the failed resolution */
   uint64 device = 0;            /* st_dev and st_ino of resolved, found at the parse: */
   uint64 inode = 0;             /* what the open must find there again */
   ParallelsHddHandle *handle = nullptr;   /* not owned: a cache of the handle made for it */
   bool building = false;        /* its handle is being made: meeting it again is a cycle */
};

struct ParallelsHddStorage {
   uint32 start = PARALLELSHDD_NOT_FOUND;
   uint32 end = PARALLELSHDD_NOT_FOUND;
   uint32 blocksize = PARALLELSHDD_NOT_FOUND;
   std::vector<ParallelsHddImage> images;   /* newest first */
};

struct DictionaryDeleter {
   void operator()(Dictionary *dict) const;
};

struct ParallelsHddDescriptor {
   uint32 diskSize = PARALLELSHDD_NOT_FOUND;    /* sectors */
   uint32 cylinders = PARALLELSHDD_NOT_FOUND;
   uint32 heads = PARALLELSHDD_NOT_FOUND;
   uint32 sectors = PARALLELSHDD_NOT_FOUND;
   std::unique_ptr<Dictionary, DictionaryDeleter> parents;   /* GUID -> parent GUID */
   std::vector<ParallelsHddStorage> storages;   /* newest first */
   ParallelsHddRefusal refusal = {};            /* why the parse refused the disk, if it did */
   std::string realFolder;                      /* the folder, links followed */
   uint64 folderDevice = 0;                     /* st_dev and st_ino of realFolder */
   uint64 folderInode = 0;
};

/* Parses folder + "/DiskDescriptor.xml" into *descriptor. */
ParallelsHddError ParallelsHddParseDescriptor(const char *folder,
                                              ParallelsHddDescriptor *descriptor);

/* Opens a descriptor folder into *handle (NULL on failure); *refusal says why it was
 * refused when the parse gave a reason. */
ParallelsHddError ParallelsHddOpenDescriptor(const char *folder, ParallelsHddHandle **handle,
                                             ParallelsHddRefusal *refusal);

/* A zeroed handle with its file closed and one owner. */
ParallelsHddHandle *ParallelsHddNewHandle(void);

/*
 * Opens fileName into handle (zeroed, as ParallelsHddNewHandle makes it) as a single-file
 * disk: finds its kind and sets geometry, capacity, bitmap and reader. 4 when it does not
 * open or is no regular file, else the kind's results. The open never waits (a FIFO is
 * refused at once); a device, which could still block a read or pass a host disk off as
 * the image, is no image either.
 */
ParallelsHddError ParallelsHddOpenImageFile(ParallelsHddHandle *handle, const char *fileName);

/* Sum of the file sizes of handle, its following links and (the same way) its parent. */
ParallelsHddError ParallelsHddGetSizeOnDisk(ParallelsHddHandle *handle, uint64 *size);

/*
 * Reads numSectors sectors of the disk from disk sector sector on into buffer (at least
 * numSectors * 512 bytes), piece by piece across clusters, links and parents. Pieces that
 * no image holds are zero-filled; *allocatedSectors counts the sectors that some image
 * holds. Errors as for readTrack.
 */
ParallelsHddError ParallelsHddReadSectors(ParallelsHddHandle *handle, uint64 sector,
                                          uint32 numSectors, uint8 *buffer,
                                          uint32 *allocatedSectors);

/*
 * How many of the numSectors sectors from disk sector sector on some image holds, found
 * without reading any data: an empty stretch of a huge disk costs only table lookups.
 * Errors as for readTrack.
 */
ParallelsHddError ParallelsHddCountAllocated(ParallelsHddHandle *handle, uint64 sector,
                                             uint64 numSectors, uint64 *allocatedSectors);

/*
 * ParallelsHddReadSectors for 1 to sectorsPerTrack sectors, answering only whether any of
 * them is allocated: the track reader behind readTrack, also used for the sectors past the
 * geometry's last track.
 */
ParallelsHddError ParallelsHddReadTrackAt(ParallelsHddHandle *handle, uint64 sector,
                                          uint32 numSectors, uint8 *buffer,
                                          Bool *allocated);

/* The track readers of the two kinds. */
ParallelsHddError ParallelsHddReadTrackPlain(ParallelsHddHandle *handle, uint32 cylinder,
                                             uint32 head, uint8 *buffer, size_t bufferSize,
                                             Bool *allocated);
ParallelsHddError ParallelsHddReadTrackExpanding(ParallelsHddHandle *handle, uint32 cylinder,
                                                 uint32 head, uint8 *buffer,
                                                 size_t bufferSize, Bool *allocated);

/* Decoded fields of the 40 header bytes an expanding disk begins with. */
struct ParallelsHddHeader {
   uint8 magic[16];
   uint32 version;
   uint32 heads;
   uint32 cylinders;
   uint32 sectorsPerTrack;
   uint32 bitmapEntries;
   uint32 totalSectors;
};

#define PARALLELSHDD_HEADER_SIZE 40
#define PARALLELSHDD_BITMAP_OFFSET 64

/* Entries of one cached page of the cluster table (64 KiB): a disk of any capacity keeps
 * one such page per image, however large its table. */
#define PARALLELSHDD_TABLE_PAGE_ENTRIES 16384u

/*
 * The file sector of cluster index of the expanding image handle (0: not allocated),
 * reading its page of the table when it is not the one kept. 6 for a cluster past the
 * table, 5 when the page cannot be read.
 */
ParallelsHddError ParallelsHddTableEntry(ParallelsHddHandle *handle, uint64 index,
                                         uint32 *entry);

/* Drops the kept page of the table (a link the reads have moved past). */
void ParallelsHddDropTablePage(ParallelsHddHandle *handle);

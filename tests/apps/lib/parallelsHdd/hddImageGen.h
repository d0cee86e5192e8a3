/*
 * Parallels disk fixtures made by code: expanding images ("WithoutFreeSpace", version 2,
 * bitmap at offset 64, clusters at sector offsets), plain images and descriptor folders, all
 * filled with a pattern that tells every sector apart.
 *
 * The layouts real products write are made too (RealExpanding, FolderDisk): the header's
 * "sectors per track" is the image's cluster size (128 to 2048 sectors), its geometry is
 * 16 heads with cylinders counted in 16 x 32 sectors, so cylinders x heads x cluster size
 * is far beyond the total sectors; data starts at a cluster boundary named by the header's
 * data offset; a descriptor folder has its own geometry (Sectors 32 or 63) and Storages cut
 * anywhere, each image keeping its own cluster size or being plain.
 */
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "basicTypes.h"

namespace hddtest {

/* 512 bytes that only this (seed, disk sector) pair has. */
std::string PatternSector(uint32 seed, uint64 sector);
/* count sectors of the pattern from first on. */
std::string PatternSectors(uint32 seed, uint64 first, uint64 count);

struct ExpandingLayout {
   uint32 cylinders = 4;
   uint32 heads = 2;
   uint32 sectorsPerTrack = 8;         /* the cluster size */
   uint32 totalSectors = 0;            /* 0: cylinders * heads * sectors per track */
   uint32 bitmapEntries = 0;           /* 0: one per track of the geometry */
   uint32 version = 2;
   std::string magic = "WithoutFreeSpace";
   std::set<uint32> allocated;         /* clusters (tracks) that hold data */
   uint32 seed = 1;                    /* cluster t holds PatternSectors(seed, t * spt, spt) */
   uint64 sectorBase = 0;              /* added to the pattern's sector (links of a disk) */
   bool reverseLayout = true;          /* later clusters first in the file */
   bool alignData = false;             /* data from a cluster boundary on, named by the
                                        * header's data offset (bytes 48-51), as real
                                        * images have it */
   std::vector<std::pair<uint32, uint32>> entryOverrides;   /* (track, raw entry) */

   uint32 Total() const;
   uint32 Entries() const;
};

/*
 * The layout of a real image of totalSectors with clusters of clusterSectors: 16 heads,
 * cylinders of 16 x 32 sectors (rounded up), one bitmap entry per cluster of the total,
 * data aligned to clusters.
 */
ExpandingLayout RealExpanding(uint32 totalSectors, uint32 clusterSectors,
                              std::set<uint32> allocated, uint32 seed = 1,
                              uint64 sectorBase = 0);

/* The image's bytes. */
std::string ExpandingImage(const ExpandingLayout &layout);
/* The disk it describes, unallocated tracks as zeros (sectors of Total()). */
std::string ExpandingContents(const ExpandingLayout &layout);
/* Copies the allocated clusters' data of layout over disk, which starts at disk sector
 * layout.sectorBase; unallocated clusters leave disk as it is (a parent shows through). */
void OverlayExpanding(const ExpandingLayout &layout, std::string *disk);

/* A plain image of bytes bytes: the pattern from disk sector sectorBase on, cut to size. */
std::string PlainImage(uint64 bytes, uint32 seed, uint64 sectorBase = 0);

/* The header of a descriptor-folder fixture, and its parts. */
struct DescriptorImage {
   std::string guid;
   std::string file;
   std::string type = "Compressed";
};
struct DescriptorStorage {
   std::string start, end, blocksize = "2048";   /* text, so tests can omit or garble them */
   std::vector<DescriptorImage> images;
};
struct DescriptorShot {
   std::string guid, parent;
};
struct DescriptorLayout {
   std::string diskSize, cylinders, heads, sectors;
   bool withParameters = true;
   /* Disk_Parameters/Encryption with this Engine text ("" for an empty element), as real
    * descriptors carry it; none when withEncryption is false. */
   bool withEncryption = false;
   std::string encryptionEngine;
   std::vector<DescriptorShot> shots;
   std::vector<DescriptorStorage> storages;
};

std::string DescriptorXml(const DescriptorLayout &layout);

/* A descriptor of one disk of sectors (16 heads of 32 sectors) held whole by one storage, the
 * image file of the current state, of type. */
DescriptorLayout OneStorageLayout(uint64 sectors, const std::string &file,
                                  const std::string &type = "Plain");

/* An expanding image's header of 16 cylinders of 16 x 8 sectors whose sector count says
 * totalSectors, far fewer than its geometry holds: a disk that says it is tiny. */
ExpandingLayout TinyExpandingLayout(uint32 totalSectors, std::set<uint32> allocated = {0});

/*
 * A descriptor folder as real products write it. The disk of diskSectors has the geometry
 * heads x sectors (cylinders rounded down); cuts are the Storage boundaries inside it, in
 * ascending order, anywhere. layers are the images of every Storage, the current state
 * (baseGuid) first, then its parent chain; each is plain or expanding with its own cluster
 * size, and holds in Storage s the clusters allocated(s, cluster) picks (a plain layer
 * holds everything).
 */
struct FolderLayer {
   std::string guid;
   bool plain = false;
   uint32 clusterSectors = 2048;
   uint32 seed = 1;
   std::function<bool(size_t storage, uint32 cluster)> allocated;
};
struct FolderDisk {
   uint32 diskSectors = 0;
   uint32 heads = 16;
   uint32 sectors = 32;
   std::vector<uint32> cuts;
   std::vector<FolderLayer> layers;

   /* The descriptor of the folder (files named NAME.S.GUID.hds, as Parallels names them). */
   DescriptorLayout Descriptor(const std::string &name) const;
};
/* Writes the images and "DiskDescriptor.xml" into folder (which exists); returns the
 * disk's contents, every layer over its parent, unallocated clusters of all as zeros. */
std::string WriteFolderDisk(const std::string &folder, const FolderDisk &disk);

/* The real layouts the reader's tests cover, small enough for every test. */
struct NamedExpanding {
   const char *name;
   ExpandingLayout layout;
};
struct NamedFolder {
   const char *name;
   FolderDisk disk;
};
/* Single files: cluster sizes 128 to 2048, header geometry beyond the capacity, a total
 * that ends inside a cluster. */
std::vector<NamedExpanding> RealFileLayouts();
/* Folders: cluster sizes 128 to 2048 under Sectors 32 and 63, Storages cut off the disk's
 * tracks and off the clusters, snapshots whose current image holds some clusters over a
 * parent of another cluster size, plain images beside Sectors 32. */
std::vector<NamedFolder> RealFolderLayouts();

extern const char baseGuid[];
extern const char noParentGuid[];

/* Runs a shell command; its exit status. */
int RunCommand(const std::string &command);
/* qemu-img is there to serve as the independent reference. */
bool HaveQemuImg();

}  // namespace hddtest

/*
 * Parallels disk fixtures made by code: expanding images ("WithoutFreeSpace", version 2,
 * bitmap at offset 64, tracks at sector offsets), plain images and descriptor folders, all
 * filled with a pattern that tells every sector apart.
 */
#pragma once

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
   uint32 sectorsPerTrack = 8;
   uint32 totalSectors = 0;            /* 0: cylinders * heads * sectors per track */
   uint32 bitmapEntries = 0;           /* 0: one per track of the geometry */
   uint32 version = 2;
   std::string magic = "WithoutFreeSpace";
   std::set<uint32> allocated;         /* tracks that hold data */
   uint32 seed = 1;                    /* track t holds PatternSectors(seed, t * spt, spt) */
   uint64 sectorBase = 0;              /* added to the pattern's sector (links of a disk) */
   bool reverseLayout = true;          /* later tracks first in the file */
   std::vector<std::pair<uint32, uint32>> entryOverrides;   /* (track, raw entry) */

   uint32 Total() const;
   uint32 Entries() const;
};

/* The image's bytes. */
std::string ExpandingImage(const ExpandingLayout &layout);
/* The disk it describes, unallocated tracks as zeros (sectors of Total()). */
std::string ExpandingContents(const ExpandingLayout &layout);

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
   std::vector<DescriptorShot> shots;
   std::vector<DescriptorStorage> storages;
};

std::string DescriptorXml(const DescriptorLayout &layout);

extern const char baseGuid[];
extern const char noParentGuid[];

/* Runs a shell command; its exit status. */
int RunCommand(const std::string &command);
/* qemu-img is there to serve as the independent reference. */
bool HaveQemuImg();

}  // namespace hddtest

/*
 * Legacy sparse ("COWD") member files for the legacy extent's tests: the create request of
 * one member, and little-endian fields read from a file's bytes.
 */
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "disklib/extentOps.h"

namespace legacytest {

inline uint32
LE32(const std::vector<uint8> &b, size_t at)
{
   return (uint32)b.at(at) | ((uint32)b.at(at + 1) << 8) | ((uint32)b.at(at + 2) << 16) |
          ((uint32)b.at(at + 3) << 24);
}

inline std::vector<uint8>
Slurp(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8>((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
}

/* A member request: a root of a BIG disk with the given totals (a child after MakeChild). */
struct Member {
   DiskLibLegacyMagic magic = {};
   DiskLibExtentCreateParam param = {};
   std::string path;

   Member(const std::string &file, uint64 length, uint64 grain, uint32 total, Bool onDemand,
          int diskNum = 0, int numDisks = 1, int single = 0)
      : path(file)
   {
      magic.isRoot = TRUE;
      magic.driveType = "ide";
      magic.virtualHWVersion = 4;
      magic.toolsVersion = 7;
      magic.generation = 77;
      magic.u.root.totalCylinders = (int)total;
      magic.u.root.totalHeads = 1;
      magic.u.root.totalSectors = 1;
      magic.diskNum = diskNum;
      magic.numDisks = numDisks;
      magic.totalCapacity = total;
      magic.singleCOWDiskSize = single;
      param.backingFile = path.c_str();
      param.perm = DISKLIB_PERM_RW;
      param.length = length;
      param.type = EXTENT_SPARSE;
      param.u.sparse.grainSize = grain;
      param.u.sparse.sparseLegacyType = DISKLIB_SPARSE_LEGACY;
      param.u.sparse.legacyMagic = &magic;
      param.u.sparse.dynamicAllocGT = onDemand;
   }

   /* A child of the disk whose file name (as the header stores it) and generation are given. */
   void MakeChild(const std::string &parentName, int parentGeneration)
   {
      magic.isRoot = FALSE;
      memset(&magic.u, 0, sizeof magic.u);
      magic.u.child.parentGeneration = parentGeneration;
      parentName.copy(magic.u.child.parentFileName, sizeof magic.u.child.parentFileName - 1);
   }
};

}  // namespace legacytest

/*
 * Where a hosted sparse extent's file holds no data. A new extent's grain tables are laid
 * out as holes (its create writes only the directories), so on a large disk that is still
 * empty the tables are megabytes of holes; bytes in a hole read as zeros, and a table that
 * lies wholly in one is a table of zeros without being read.
 *
 * Rules:
 *  1. A range is a hole only when the file system says so (SEEK_DATA) and the whole range
 *     lies before the end of the file; anything else is data and must be read, so a file
 *     system that cannot tell holes, a file that cannot be opened again or a range reaching
 *     past the end gives the same answers as reading.
 *  2. The map remembers the last few holes and the last data it learnt, so a walk over
 *     many tables (the primary and the redundant ones in turn) asks the file system about
 *     once per hole and once per data region.
 *  3. What the map remembers is true of the file as it was asked; a caller that writes into
 *     the file while the map lives tells it (Written), which drops what the write touched.
 *
 * The file is opened a second time, read-only, by the extent's path; the map never reads
 * nor writes through it. One thread; no locks.
 */
#pragma once

#include "basicTypes.h"

class SparseHoleMap {
public:
   explicit SparseHoleMap(const char *path);
   ~SparseHoleMap();
   SparseHoleMap(const SparseHoleMap &) = delete;
   SparseHoleMap &operator=(const SparseHoleMap &) = delete;

   /* TRUE when bytes [offset, offset + length) all read as zeros because no data lies there
    * (rule 1); FALSE for length 0. */
   bool IsHole(uint64 offset, uint64 length);
   /* The caller wrote bytes [offset, offset + length) (rule 3). */
   void Written(uint64 offset, uint64 length);

private:
   struct Range {
      uint64 start = 0;
      uint64 end = 0;   /* empty when end <= start */
      bool Holds(uint64 offset, uint64 length) const
      {
         return offset >= start && offset + length <= end && end > start;
      }
      bool Meets(uint64 offset, uint64 length) const
      {
         return offset < end && offset + length > start;
      }
   };

   static const int kHoles = 4;

   void Remember(const Range &hole);

   int fd_ = -1;
   uint64 size_ = 0;
   Range holes_[kHoles];
   int nextHole_ = 0;   /* the one the next hole learnt replaces */
   Range data_;
};

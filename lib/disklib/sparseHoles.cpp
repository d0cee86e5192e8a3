/*
 * The hole map of a sparse extent file (see sparseHoles.h).
 */
#include "sparseHoles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

SparseHoleMap::SparseHoleMap(const char *path)
{
   if (path == NULL) {
      return;
   }
   fd_ = open(path, O_RDONLY | O_CLOEXEC);
   struct stat st;
   if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd_);
      fd_ = -1;
   }
   if (fd_ >= 0) {
      size_ = (uint64)st.st_size;
   }
}

SparseHoleMap::~SparseHoleMap()
{
   if (fd_ >= 0) {
      close(fd_);
   }
}

bool
SparseHoleMap::IsHole(uint64 offset, uint64 length)
{
   if (fd_ < 0 || length == 0 || offset >= size_ || length > size_ - offset) {
      return false;
   }
   for (const Range &hole : holes_) {
      if (hole.Holds(offset, length)) {
         return true;
      }
   }
   if (data_.Meets(offset, length)) {
      return false;
   }
   off_t data = lseek(fd_, (off_t)offset, SEEK_DATA);
   if (data < 0) {
      if (errno != ENXIO) {
         /* The file system cannot say: every range is data from now on (rule 1). */
         close(fd_);
         fd_ = -1;
         return false;
      }
      /* Nothing but holes from offset to the end of the file. */
      Remember({offset, size_});
      return true;
   }
   if ((uint64)data > offset) {
      Remember({offset, (uint64)data});
   }
   if ((uint64)data >= offset + length) {
      return true;
   }
   off_t hole = lseek(fd_, data, SEEK_HOLE);
   data_ = {(uint64)data, hole > data ? (uint64)hole : size_};
   return false;
}

void
SparseHoleMap::Remember(const Range &hole)
{
   holes_[nextHole_] = hole;
   nextHole_ = (nextHole_ + 1) % kHoles;
}

void
SparseHoleMap::Written(uint64 offset, uint64 length)
{
   for (Range &hole : holes_) {
      if (hole.Meets(offset, length)) {
         hole = Range();
      }
   }
   if (offset + length > size_) {
      size_ = offset + length;
   }
}

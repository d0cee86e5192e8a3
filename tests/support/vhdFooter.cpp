/*
 * Edits VHD files in place so tests can resize or damage them. One function rewrites a footer size
 * and its checksum, another overwrites a block table entry, and the list at the end wraps these
 * and a truncation as callbacks that take a path. Each callback changes the file it is given, so
 * it needs a disposable copy.
 */
#include "support/vhdFooter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace ombrel_test {

namespace {

void
PutBE(std::vector<uint8_t> &b, size_t at, uint64_t v, int bytes)
{
   // Most significant byte first; with bytes = 4 only the low 32 bits of v are stored.
   for (int i = 0; i < bytes; i++) {
      b[at + i] = (uint8_t)(v >> (8 * (bytes - 1 - i)));
   }
}

}  // namespace

bool
SetVhdFooterSize(const std::string &path, uint32_t fieldOffset, uint64_t bytes)
{
   int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   const off_t end = lseek(fd, 0, SEEK_END);
   bool ok = end >= 512;
   // The end footer goes first; if it fails, the copy at the start stays untouched.
   for (off_t at : {end - 512, (off_t)0}) {
      std::vector<uint8_t> f(512);
      ok = ok && pread(fd, f.data(), 512, at) == 512;
      // A missing cookie at offset 0 leaves ok true, so a fixed disk still counts as success.
      if (!ok || (at == 0 && memcmp(f.data(), "conectix", 8) != 0)) {
         break;   /* a fixed disk has no copy at its start */
      }
      PutBE(f, fieldOffset, bytes, 8);
      // The checksum is summed with its own field zeroed, then stored as the one's complement.
      PutBE(f, 64, 0, 4);
      uint32_t sum = 0;
      for (uint8_t b : f) {
         sum += b;
      }
      PutBE(f, 64, ~sum, 4);
      ok = pwrite(fd, f.data(), 512, at) == 512;
   }
   return close(fd) == 0 && ok;
}

bool
SetVhdBlockEntry(const std::string &path, uint32_t block, uint32_t sector)
{
   int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   std::vector<uint8_t> entry(4);
   PutBE(entry, 0, sector, 4);
   // Block 3, for example, lands at byte 1548; the cast keeps the multiplication from wrapping at
   // 32 bits.
   bool ok = pwrite(fd, entry.data(), 4, 1536 + (off_t)block * 4) == 4;
   return close(fd) == 0 && ok;
}

std::vector<VhdDamage>
DamagedVhdShapes()
{
   auto entry = [](uint32_t sector) {
      // Captures by value, since the callback outlives this call.
      return [sector](const std::string &path) { return SetVhdBlockEntry(path, 0, sector); };
   };
   auto fileSectors = [](const std::string &path) {
      struct stat st;
      return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size / 512 : 0;
   };
   /* The disk library's refusals at the open; a tiny disk is refused by the importer. */
   const char *overlaps = "A block overlaps the disk's headers or its block table.";
   const char *beyond = "A block lies beyond the end of the file.";
   return {
      {"block over the footer copy", entry(0), "", overlaps},
      {"block past the end", entry(0x7FFFFFFF), "", beyond},
      {"block far past the end", entry(0xFFFFF000), "", beyond},
      {"block at the end of the file",
       [=](const std::string &path) {
          // The sector count is also the number of the first sector past the end.
          return SetVhdBlockEntry(path, 0, (uint32_t)fileSectors(path));
       },
       "", beyond},
      {"cut inside a block",
       [=](const std::string &path) {
          /* Past the footer and well into the last of the data. */
          return fileSectors(path) > 400 &&
                 truncate(path.c_str(), (off_t)(fileSectors(path) - 200) * 512) == 0;
       },
       "", beyond},
      {"one sector",
       [](const std::string &path) { return SetVhdFooterSize(path, kVhdCurrentSize, 512); },
       "the disk holds only 1 sector (512 bytes); the smallest disk a VMDK can hold is one "
       "cylinder, 2048 sectors (1048576 bytes)",
       "holds only 1 sector (512 bytes), fewer than the 2048 sectors of the smallest target "
       "disk"},
   };
}

}  // namespace ombrel_test

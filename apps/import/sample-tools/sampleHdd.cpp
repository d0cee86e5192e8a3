/*
 * ombrel-sample-hdd: writes a small expanding Parallels disk (".hdd") holding a little data,
 * the source disk of the sample machine that `make sample` imports.
 *
 * The disk has the given number of cylinders, 16 heads and 63 sectors per track. Only the
 * first two tracks and the last one hold data (a text pattern naming the track); every
 * other track is absent from the file, so the file stays much smaller than the disk.
 *
 * Layout written: a 64-byte header ("WithoutFreeSpace", version 2, heads, cylinders,
 * sectors per track, bitmap entries, total sectors; all little-endian 32-bit; bytes 40 to
 * 63 zero), the bitmap of one 32-bit entry per track at offset 64 (the file sector where
 * that track's data starts, 0 for none), then the data tracks from the next sector on.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const unsigned heads = 16;
const unsigned sectorsPerTrack = 63;
const unsigned sectorSize = 512;
const unsigned headerSize = 64;

void
PutLe32(std::vector<unsigned char> *buffer, size_t offset, unsigned value)
{
   for (int i = 0; i < 4; i++) {
      (*buffer)[offset + i] = (unsigned char)(value >> (8 * i));
   }
}

std::vector<unsigned char>
TrackData(unsigned track)
{
   std::vector<unsigned char> data(sectorsPerTrack * sectorSize);
   const std::string line = "Ombrel sample disk, track " + std::to_string(track) + "\n";
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (unsigned char)line[i % line.size()];
   }
   return data;
}

std::vector<unsigned char>
BuildDisk(unsigned cylinders)
{
   const unsigned tracks = cylinders * heads;
   const unsigned dataTracks[] = {0, 1, tracks - 1};

   const size_t bitmapEnd = headerSize + (size_t)tracks * 4;
   unsigned nextSector = (unsigned)((bitmapEnd + sectorSize - 1) / sectorSize);
   std::vector<unsigned char> disk((size_t)nextSector * sectorSize);

   static const char magic[] = "WithoutFreeSpace";
   memcpy(disk.data(), magic, 16);
   PutLe32(&disk, 16, 2);
   PutLe32(&disk, 20, heads);
   PutLe32(&disk, 24, cylinders);
   PutLe32(&disk, 28, sectorsPerTrack);
   PutLe32(&disk, 32, tracks);
   PutLe32(&disk, 36, tracks * sectorsPerTrack);

   for (unsigned track : dataTracks) {
      PutLe32(&disk, headerSize + (size_t)track * 4, nextSector);
      std::vector<unsigned char> data = TrackData(track);
      disk.insert(disk.end(), data.begin(), data.end());
      nextSector += sectorsPerTrack;
   }
   return disk;
}

/* Whole or not at all: a temporary name in the same folder, renamed at the end. */
bool
WriteWhole(const std::string &path, const std::vector<unsigned char> &bytes)
{
   const std::string temp = path + ".tmp";
   FILE *file = fopen(temp.c_str(), "wb");
   if (file == NULL) {
      fprintf(stderr, "ombrel-sample-hdd: cannot create %s: %s\n", temp.c_str(),
              strerror(errno));
      return false;
   }
   bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
   written = fclose(file) == 0 && written;
   if (!written || rename(temp.c_str(), path.c_str()) != 0) {
      fprintf(stderr, "ombrel-sample-hdd: cannot write %s: %s\n", path.c_str(),
              strerror(errno));
      remove(temp.c_str());
      return false;
   }
   return true;
}

}  // namespace

int
main(int argc, char **argv)
{
   unsigned cylinders = 20;
   std::string path;
   for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      if (arg == "--cylinders" && i + 1 < argc) {
         char *end = NULL;
         unsigned long value = strtoul(argv[++i], &end, 10);
         /* At least the three data tracks; at most a disk of about 1 GB. */
         if (*end != '\0' || value < 1 || value > 2048) {
            fprintf(stderr, "ombrel-sample-hdd: --cylinders takes 1 to 2048\n");
            return 64;
         }
         cylinders = (unsigned)value;
      } else if (path.empty() && !arg.empty() && arg[0] != '-') {
         path = arg;
      } else {
         path.clear();
         break;
      }
   }
   if (path.empty()) {
      fprintf(stderr, "Usage: ombrel-sample-hdd [--cylinders N] OUTPUT.hdd\n");
      return 64;
   }
   return WriteWhole(path, BuildDisk(cylinders)) ? 0 : 1;
}

/*
 * The ".hdd" reader on arbitrary bytes: every open and every track read must end in a
 * result code, never crash, hang or allocate from an unchecked field.
 *
 * The first byte chooses what the rest is: even, a single-file disk (header, bitmap and
 * tracks); odd, the "DiskDescriptor.xml" of a folder that also holds a few fixed images the
 * descriptor may name (link0.hdd, link1.hdd: expanding, 8 sectors per track; plain.hdd:
 * plain; v3.hdd: an unknown version; c128.hdd, c256.hdd, c2048.hdd: laid out as real
 * products write them, clusters of 128, 256 and 2048 sectors under a 16-head header
 * geometry far beyond their totals, data aligned to clusters). Opened disks are read track
 * by track, up to a bound, then in runs that cross tracks and clusters.
 */
#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "log.h"
#include "parallelsHdd/parallelsHdd.h"
#include "parallelsHdd/parallelsHddInt.h"

namespace {

using fuzzsupport::WriteBytes;

std::string folder;
std::string single;

const uint64 maxTracksRead = 512;

void
Discard(const char *, va_list)
{
}

void
PutLE32(std::string *s, size_t at, uint32 v)
{
   for (int i = 0; i < 4; i++) {
      (*s)[at + i] = (char)(v >> (8 * i));
   }
}

/* An expanding image: 2 cylinders, 2 heads, 8 sectors per track, tracks 0 and 2 hold data. */
std::string
Expanding(uint32 version, char fill)
{
   std::string image(512, '\0');
   memcpy(&image[0], "WithoutFreeSpace", 16);
   PutLE32(&image, 16, version);
   PutLE32(&image, 20, 2);
   PutLE32(&image, 24, 2);
   PutLE32(&image, 28, 8);
   PutLE32(&image, 32, 4);
   PutLE32(&image, 36, 32);
   PutLE32(&image, 64, 1);
   PutLE32(&image, 72, 9);
   image += std::string(16 * 512, fill);
   return image;
}

/*
 * An image as real products lay it out: 16 heads, cylinders of 16 x 32 sectors, the cluster
 * size in the sectors-per-track field, one entry per cluster of the total, the data from a
 * cluster boundary on (the header's data offset), the given clusters allocated.
 */
std::string
RealLayout(uint32 cluster, uint32 total, const std::vector<uint32> &allocated, char fill)
{
   uint32 entries = (total + cluster - 1) / cluster;
   size_t clusterBytes = (size_t)cluster * 512;
   size_t dataStart = (64 + (size_t)entries * 4 + clusterBytes - 1) / clusterBytes * clusterBytes;
   std::string image(dataStart, '\0');
   memcpy(&image[0], "WithoutFreeSpace", 16);
   PutLE32(&image, 16, 2);
   PutLE32(&image, 20, 16);
   PutLE32(&image, 24, (total + 511) / 512);
   PutLE32(&image, 28, cluster);
   PutLE32(&image, 32, entries);
   PutLE32(&image, 36, total);
   PutLE32(&image, 48, (uint32)(dataStart / 512));
   for (uint32 c : allocated) {
      PutLE32(&image, 64 + 4 * (size_t)c, (uint32)(image.size() / 512));
      image += std::string(clusterBytes, (char)(fill + c));
   }
   return image;
}

void
ReadSome(ParallelsHddHandle *handle)
{
   std::vector<uint8> track((size_t)handle->sectorsPerTrack * 512);
   uint64 capacity = handle->capacity / 512;
   uint64 geometryTracks = (uint64)handle->cylinders * handle->heads;
   for (uint64 t = 0; t < maxTracksRead && t * handle->sectorsPerTrack < capacity; t++) {
      Bool allocated;
      ParallelsHddError err;
      if (t < geometryTracks) {
         err = handle->readTrack(handle, (uint32)(t / handle->heads),
                                 (uint32)(t % handle->heads), track.data(), track.size(),
                                 &allocated);
      } else {
         uint64 left = capacity - t * handle->sectorsPerTrack;
         uint32 n = left < handle->sectorsPerTrack ? (uint32)left : handle->sectorsPerTrack;
         err = ParallelsHddReadTrackAt(handle, t * handle->sectorsPerTrack, n, track.data(),
                                       &allocated);
      }
      if (err != PARALLELSHDD_SUCCESS) {
         break;
      }
   }
   /* Runs of 100 sectors, which cross tracks, clusters and links wherever they lie. */
   std::vector<uint8> run(100 * 512);
   for (uint64 s = 0; s < capacity && s < maxTracksRead * 100; s += 100) {
      uint32 allocated;
      uint32 n = capacity - s < 100 ? (uint32)(capacity - s) : 100;
      if (ParallelsHddReadSectors(handle, s, n, run.data(), &allocated) != PARALLELSHDD_SUCCESS) {
         break;
      }
   }
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
   const std::string root = fuzzsupport::MakeRoot("hdd_fuzz");
   folder = root + "/disk.hdd";
   mkdir(folder.c_str(), 0777);
   WriteBytes(folder + "/link0.hdd", Expanding(2, 'a'));
   WriteBytes(folder + "/link1.hdd", Expanding(2, 'b'));
   WriteBytes(folder + "/v3.hdd", Expanding(3, 'c'));
   WriteBytes(folder + "/plain.hdd", std::string(2 * 516096, 'p'));
   WriteBytes(folder + "/c128.hdd", RealLayout(128, 1000, {0, 3, 7}, 'd'));
   WriteBytes(folder + "/c256.hdd", RealLayout(256, 1000, {0, 2}, 'e'));
   WriteBytes(folder + "/c2048.hdd", RealLayout(2048, 5000, {1}, 'f'));
   single = root + "/single.hdd";
   /* Warnings and log lines about bad inputs come by the thousand. */
   Log_RegisterHandlers(Discard, Discard);
   return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
   const bool descriptor = (data[0] & 1) != 0;
   WriteBytes(descriptor ? folder + "/DiskDescriptor.xml" : single, body);

   ParallelsHddHandle *handle = NULL;
   ParallelsHddError err = ParallelsHdd_Open(descriptor ? folder.c_str() : single.c_str(),
                                             &handle);
   if (err == PARALLELSHDD_SUCCESS) {
      ParallelsHddInfo info;
      ParallelsHdd_GetInfo(handle, &info);
      ReadSome(handle);
      ParallelsHdd_Close(handle);
   } else if (handle != NULL) {
      abort();   /* a failed open must hand back nothing */
   }
   return 0;
}

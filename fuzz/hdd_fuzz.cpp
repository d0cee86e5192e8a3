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
 *
 * A descriptor may also name images of its own, as descriptors of real folders do
 * ("name.hdd.0.{guid}.hds"). Each such plain file name is laid out for that input: when the
 * input holds a NUL byte, the bytes after it are the image (the descriptor ends before it);
 * otherwise it is a link to the fixed image that its Type and Blocksize suggest (Plain:
 * plain.hdd; Blocksize 128, 256 or 2048: that cN.hdd; else link0.hdd). So reads through a
 * descriptor are reached whatever names it uses.
 */
#include <sys/stat.h>
#include <unistd.h>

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
std::vector<std::string> laidOut;   /* images made for the current input */

const char *const fixedImages[] = {"link0.hdd", "link1.hdd", "v3.hdd", "plain.hdd",
                                   "c128.hdd", "c256.hdd", "c2048.hdd"};
const size_t maxLaidOut = 8;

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

/* The text of the last <tag> element that starts at or before at, or "". */
std::string
LastElementAt(const std::string &xml, const std::string &tag, size_t at)
{
   const std::string open = "<" + tag + ">";
   size_t start = xml.rfind(open, at);
   if (start == std::string::npos) {
      return "";
   }
   start += open.size();
   size_t end = xml.find('<', start);
   return xml.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string
Trimmed(const std::string &text)
{
   const char *blank = " \t\n\r\f\v";
   size_t first = text.find_first_not_of(blank);
   if (first == std::string::npos) {
      return "";
   }
   return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

/* A name that stays inside the folder and is not one of the fixed images. */
bool
MayLayOut(const std::string &name)
{
   if (name.empty() || name.size() > 200 || name == "." || name == ".." ||
       name == "DiskDescriptor.xml" || name.find('/') != std::string::npos) {
      return false;
   }
   for (const char *fixed : fixedImages) {
      if (name == fixed) {
         return false;
      }
   }
   for (const std::string &made : laidOut) {
      if (name == made) {
         return false;
      }
   }
   return true;
}

const char *
SuggestedImage(const std::string &type, const std::string &blocksize)
{
   if (type == "Plain") {
      return "plain.hdd";
   }
   if (blocksize == "128" || blocksize == "256" || blocksize == "2048") {
      return blocksize == "128" ? "c128.hdd" : blocksize == "256" ? "c256.hdd" : "c2048.hdd";
   }
   return "link0.hdd";
}

/* Makes every image the descriptor names that the folder lacks (see the top of the file). */
void
LayOutImages(const std::string &xml, const std::string *tail)
{
   for (size_t at = xml.find("<File>"); at != std::string::npos && laidOut.size() < maxLaidOut;
        at = xml.find("<File>", at + 1)) {
      /* Untrimmed, as the reader takes the text for the file's name. */
      std::string name = LastElementAt(xml, "File", at);
      if (!MayLayOut(name)) {
         continue;
      }
      std::string path = folder + "/" + name;
      if (tail != NULL) {
         WriteBytes(path, *tail);
      } else {
         std::string fixed = folder + "/" +
                             SuggestedImage(Trimmed(LastElementAt(xml, "Type", at)),
                                            Trimmed(LastElementAt(xml, "Blocksize", at)));
         if (link(fixed.c_str(), path.c_str()) != 0) {
            perror(path.c_str());
            abort();
         }
      }
      laidOut.push_back(name);
   }
}

void
RemoveLaidOut()
{
   for (const std::string &name : laidOut) {
      unlink((folder + "/" + name).c_str());
   }
   laidOut.clear();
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
   RemoveLaidOut();
   if (descriptor) {
      size_t nul = body.find('\0');
      std::string xml = body.substr(0, nul);
      std::string tail = nul != std::string::npos ? body.substr(nul + 1) : "";
      WriteBytes(folder + "/DiskDescriptor.xml", xml);
      LayOutImages(xml, nul != std::string::npos ? &tail : NULL);
   } else {
      WriteBytes(single, body);
   }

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

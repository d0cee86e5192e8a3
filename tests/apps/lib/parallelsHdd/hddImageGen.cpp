#include "hddImageGen.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace hddtest {

const char baseGuid[] = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
const char noParentGuid[] = "{00000000-0000-0000-0000-000000000000}";

namespace {

void
PutLE32(std::string *out, size_t at, uint32 value)
{
   for (int i = 0; i < 4; i++) {
      (*out)[at + i] = (char)(value >> (8 * i));
   }
}

}  // namespace

std::string
PatternSector(uint32 seed, uint64 sector)
{
   std::string bytes(512, '\0');
   uint64 state = (seed + 1) * 0x9E3779B97F4A7C15ull ^ (sector + 1) * 0xC2B2AE3D27D4EB4Full;
   for (size_t i = 0; i < bytes.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      memcpy(&bytes[i], &state, 8);
   }
   return bytes;
}

std::string
PatternSectors(uint32 seed, uint64 first, uint64 count)
{
   std::string bytes;
   bytes.reserve(count * 512);
   for (uint64 s = first; s < first + count; s++) {
      bytes += PatternSector(seed, s);
   }
   return bytes;
}

uint32
ExpandingLayout::Total() const
{
   return totalSectors != 0 ? totalSectors : cylinders * heads * sectorsPerTrack;
}

uint32
ExpandingLayout::Entries() const
{
   return bitmapEntries != 0 ? bitmapEntries : cylinders * heads;
}

std::string
ExpandingImage(const ExpandingLayout &layout)
{
   uint32 entries = layout.Entries();
   std::string image(64 + (size_t)entries * 4, '\0');
   memcpy(&image[0], layout.magic.data(), std::min<size_t>(16, layout.magic.size()));
   PutLE32(&image, 16, layout.version);
   PutLE32(&image, 20, layout.heads);
   PutLE32(&image, 24, layout.cylinders);
   PutLE32(&image, 28, layout.sectorsPerTrack);
   PutLE32(&image, 32, entries);
   PutLE32(&image, 36, layout.Total());
   image.resize((image.size() + 511) / 512 * 512, '\0');

   std::vector<uint32> order(layout.allocated.begin(), layout.allocated.end());
   if (layout.reverseLayout) {
      std::reverse(order.begin(), order.end());
   }
   for (uint32 track : order) {
      uint32 sector = (uint32)(image.size() / 512);
      if (track < entries) {
         PutLE32(&image, 64 + 4 * (size_t)track, sector);
      }
      image += PatternSectors(layout.seed, layout.sectorBase + (uint64)track * layout.sectorsPerTrack,
                              layout.sectorsPerTrack);
   }
   for (const auto &entry : layout.entryOverrides) {
      PutLE32(&image, 64 + 4 * (size_t)entry.first, entry.second);
   }
   return image;
}

std::string
ExpandingContents(const ExpandingLayout &layout)
{
   std::string disk((size_t)layout.Total() * 512, '\0');
   for (uint32 track : layout.allocated) {
      uint64 first = (uint64)track * layout.sectorsPerTrack;
      if (first >= layout.Total()) {
         continue;
      }
      uint64 count = std::min<uint64>(layout.sectorsPerTrack, layout.Total() - first);
      std::string data = PatternSectors(layout.seed, layout.sectorBase + first, count);
      disk.replace(first * 512, data.size(), data);
   }
   return disk;
}

std::string
PlainImage(uint64 bytes, uint32 seed, uint64 sectorBase)
{
   std::string image = PatternSectors(seed, sectorBase, (bytes + 511) / 512);
   image.resize(bytes);
   return image;
}

std::string
DescriptorXml(const DescriptorLayout &layout)
{
   std::string xml = "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image>\n";
   if (layout.withParameters) {
      xml += " <Disk_Parameters>\n";
      auto field = [&xml](const char *name, const std::string &value) {
         if (!value.empty()) {
            xml += std::string("  <") + name + ">" + value + "</" + name + ">\n";
         }
      };
      field("Disk_size", layout.diskSize);
      field("Cylinders", layout.cylinders);
      field("Heads", layout.heads);
      field("Sectors", layout.sectors);
      xml += " </Disk_Parameters>\n";
   }
   xml += " <StorageData>\n";
   for (const DescriptorStorage &storage : layout.storages) {
      xml += "  <Storage>\n";
      if (!storage.start.empty()) {
         xml += "   <Start>" + storage.start + "</Start>\n";
      }
      if (!storage.end.empty()) {
         xml += "   <End>" + storage.end + "</End>\n";
      }
      if (!storage.blocksize.empty()) {
         xml += "   <Blocksize>" + storage.blocksize + "</Blocksize>\n";
      }
      for (const DescriptorImage &image : storage.images) {
         xml += "   <Image>\n";
         if (!image.guid.empty()) {
            xml += "    <GUID>" + image.guid + "</GUID>\n";
         }
         if (!image.type.empty()) {
            xml += "    <Type>" + image.type + "</Type>\n";
         }
         if (!image.file.empty()) {
            xml += "    <File>" + image.file + "</File>\n";
         }
         xml += "   </Image>\n";
      }
      xml += "  </Storage>\n";
   }
   xml += " </StorageData>\n <Snapshots>\n";
   for (const DescriptorShot &shot : layout.shots) {
      xml += "  <Shot>\n";
      if (!shot.guid.empty()) {
         xml += "   <GUID>" + shot.guid + "</GUID>\n";
      }
      if (!shot.parent.empty()) {
         xml += "   <ParentGUID>" + shot.parent + "</ParentGUID>\n";
      }
      xml += "  </Shot>\n";
   }
   xml += " </Snapshots>\n</Parallels_disk_image>\n";
   return xml;
}

int
RunCommand(const std::string &command)
{
   int status = system(command.c_str());
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool
HaveQemuImg()
{
   return RunCommand("command -v qemu-img >/dev/null 2>&1") == 0;
}

}  // namespace hddtest

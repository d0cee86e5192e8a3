/*
 * Builds Parallels disk images and descriptor XML in memory for tests, and whole disk folders on
 * the file system, together with the bytes a correct reader should get from them. Every data
 * sector comes from a generator keyed by seed and sector number, so expected contents are computed
 * rather than read back. Layout structs describe an image; one function turns a layout into file
 * bytes and another into the contents it stands for. For folders, the descriptor and the image
 * files are derived from the same cuts, layers and file names, and snapshot layers are painted
 * from the root up. The sample layouts at the end feed these functions.
 */
#include "hddImageGen.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hddtest {

const char baseGuid[] = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
// Ends a parent chain: the root snapshot names this all-zero GUID as its parent.
const char noParentGuid[] = "{00000000-0000-0000-0000-000000000000}";

namespace {

// Stores byte by byte, lowest first, so the result does not depend on the host's byte order. The
// string must already reach at + 4; nothing here grows it.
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
   // The + 1 on both sides matters for seed 0, sector 0: without it the state would start at zero,
   // and the shifts and XORs below would keep it there, making the sector look like an unallocated
   // one.
   uint64 state = (seed + 1) * 0x9E3779B97F4A7C15ull ^ (sector + 1) * 0xC2B2AE3D27D4EB4Full;
   for (size_t i = 0; i < bytes.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      memcpy(&bytes[i], &state, 8);
   }
   return bytes;
}

// Sectors are generated independently, so a range cut out of a larger one has the same bytes.
// Writers and expected contents may therefore split a disk differently and still agree.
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
   // A zero totalSectors means the size follows from the geometry: 16 cylinders, 16 heads and 8
   // sectors give 2048.
   return totalSectors != 0 ? totalSectors : cylinders * heads * sectorsPerTrack;
}

uint32
ExpandingLayout::Entries() const
{
   return bitmapEntries != 0 ? bitmapEntries : cylinders * heads;
}

// The sectors-per-track field carries the cluster size here, while cylinders are counted in tracks
// of 32 sectors. Cylinders times heads is therefore not the cluster count, and bitmapEntries has
// to be set explicitly. clusterSectors must not be zero.
ExpandingLayout
RealExpanding(uint32 totalSectors, uint32 clusterSectors, std::set<uint32> allocated,
              uint32 seed, uint64 sectorBase)
{
   ExpandingLayout layout;
   layout.heads = 16;
   // Rounded up: 4096 sectors give 8 cylinders, 4097 give 9.
   layout.cylinders = (totalSectors + 16 * 32 - 1) / (16 * 32);
   layout.sectorsPerTrack = clusterSectors;
   layout.totalSectors = totalSectors;
   // Rounded up so that a partial last cluster gets an entry: 2404 sectors in clusters of 256 need
   // 10, the last holding 100 sectors.
   layout.bitmapEntries = (totalSectors + clusterSectors - 1) / clusterSectors;
   layout.allocated = std::move(allocated);
   layout.seed = seed;
   layout.sectorBase = sectorBase;
   layout.alignData = true;
   return layout;
}

// Lays out a 64-byte header, the table of 32-bit entries, padding, then the allocated clusters. An
// entry holds the sector of the file where its cluster starts; entries of unallocated clusters
// stay zero.
std::string
ExpandingImage(const ExpandingLayout &layout)
{
   uint32 entries = layout.Entries();
   std::string image(64 + (size_t)entries * 4, '\0');
   // A magic shorter than 16 bytes leaves zeros behind it, and a longer one is cut so it cannot
   // run into the version field.
   memcpy(&image[0], layout.magic.data(), std::min<size_t>(16, layout.magic.size()));
   PutLE32(&image, 16, layout.version);
   PutLE32(&image, 20, layout.heads);
   PutLE32(&image, 24, layout.cylinders);
   PutLE32(&image, 28, layout.sectorsPerTrack);
   PutLE32(&image, 32, entries);
   PutLE32(&image, 36, layout.Total());
   // Entries count whole sectors, so data has to begin on a sector boundary.
   image.resize((image.size() + 511) / 512 * 512, '\0');
   if (layout.alignData && layout.sectorsPerTrack != 0) {
      uint64 cluster = (uint64)layout.sectorsPerTrack * 512;
      // With 32 entries and 128-sector clusters, the header and table take 192 bytes, padded to
      // 512 and then to 65536, so the value stored at offset 48 is 128. Without alignData that
      // field stays zero.
      image.resize((image.size() + cluster - 1) / cluster * cluster, '\0');
      PutLE32(&image, 48, (uint32)(image.size() / 512));
   }

   std::vector<uint32> order(layout.allocated.begin(), layout.allocated.end());
   if (layout.reverseLayout) {
      std::reverse(order.begin(), order.end());
   }
   for (uint32 track : order) {
      uint32 sector = (uint32)(image.size() / 512);
      // A track past the table still gets its data appended, but no entry, since writing one would
      // land outside the table.
      if (track < entries) {
         PutLE32(&image, 64 + 4 * (size_t)track, sector);
      }
      // Whole clusters are written even where the disk ends inside the last one.
      image += PatternSectors(layout.seed,
                              layout.sectorBase + (uint64)track * layout.sectorsPerTrack,
                              layout.sectorsPerTrack);
   }
   // Applied last so that they replace the entries computed above. Keys are not checked against
   // the table and must stay within the image.
   for (const auto &entry : layout.entryOverrides) {
      PutLE32(&image, 64 + 4 * (size_t)entry.first, entry.second);
   }
   return image;
}

// Positions are relative to this image, while sectorBase only shifts which pattern sectors are
// used. Entry overrides play no part in the result.
std::string
ExpandingContents(const ExpandingLayout &layout)
{
   std::string disk((size_t)layout.Total() * 512, '\0');
   for (uint32 track : layout.allocated) {
      uint64 first = (uint64)track * layout.sectorsPerTrack;
      if (first >= layout.Total()) {
         continue;
      }
      // Clips a partial last cluster; replacing past the end would otherwise lengthen the disk.
      uint64 count = std::min<uint64>(layout.sectorsPerTrack, layout.Total() - first);
      std::string data = PatternSectors(layout.seed, layout.sectorBase + first, count);
      disk.replace(first * 512, data.size(), data);
   }
   return disk;
}

// Unlike ExpandingContents, writes at sectorBase + first, a position on the whole disk, and leaves
// unallocated clusters alone so that lower layers show through. The disk must already have its
// full size.
void
OverlayExpanding(const ExpandingLayout &layout, std::string *disk)
{
   for (uint32 cluster : layout.allocated) {
      uint64 first = (uint64)cluster * layout.sectorsPerTrack;
      if (first >= layout.Total()) {
         continue;
      }
      uint64 count = std::min<uint64>(layout.sectorsPerTrack, layout.Total() - first);
      std::string data = PatternSectors(layout.seed, layout.sectorBase + first, count);
      disk->replace((layout.sectorBase + first) * 512, data.size(), data);
   }
}

std::string
PlainImage(uint64 bytes, uint32 seed, uint64 sectorBase)
{
   // Rounds up to whole sectors, then trims: 1000 bytes are cut from two sectors.
   std::string image = PatternSectors(seed, sectorBase, (bytes + 511) / 512);
   image.resize(bytes);
   return image;
}

// An empty string leaves its element out altogether, which lets a layout describe an incomplete
// descriptor. Values go in verbatim, without XML escaping.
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
      // Encryption sits inside Disk_Parameters, so withEncryption has no effect when
      // withParameters is false.
      if (layout.withEncryption) {
         xml += "  <Encryption>\n   <Engine>" + layout.encryptionEngine +
                "</Engine>\n   <Data></Data>\n   <Salt></Salt>\n  </Encryption>\n";
      }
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

namespace {

// Neighbouring values delimit one Storage, so n cuts make n + 1 of them: cuts 5000 and 9999 on
// 20000 sectors give lengths 5000, 4999 and 10001. Cuts must ascend and stay within the disk, or
// the unsigned lengths wrap.
std::vector<uint32>
Bounds(const FolderDisk &disk)
{
   std::vector<uint32> bounds{0};
   bounds.insert(bounds.end(), disk.cuts.begin(), disk.cuts.end());
   bounds.push_back(disk.diskSectors);
   return bounds;
}

// Used both for the descriptor and for the files written, which keeps the two in step.
std::string
LinkFileName(const std::string &name, size_t storage, const std::string &guid)
{
   return name + "." + std::to_string(storage) + "." + guid + ".hds";
}

/* Test fixtures: a file that cannot be written ends the test program. */
void
WriteAll(const std::string &path, const std::string &bytes)
{
   FILE *file = fopen(path.c_str(), "wb");
   // fclose is checked too, because buffered data may fail to reach the disk only then.
   if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
       fclose(file) != 0) {
      fprintf(stderr, "hddImageGen: cannot write %s\n", path.c_str());
      abort();
   }
}

// Trailing slashes are dropped first, so "/tmp/a.hdd/" gives "a.hdd"; "/" alone gives an empty
// name.
std::string
BaseName(const std::string &path)
{
   std::string trimmed = path;
   while (trimmed.size() > 1 && trimmed.back() == '/') {
      trimmed.pop_back();
   }
   size_t slash = trimmed.rfind('/');
   return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

DescriptorLayout
OneStorageLayout(uint64 sectors, const std::string &file, const std::string &type)
{
   DescriptorLayout layout;
   layout.diskSize = std::to_string(sectors);
   // Rounded down, so the geometry may cover less than the Disk_size; 1000 sectors give 1
   // cylinder.
   layout.cylinders = std::to_string(sectors / (16 * 32));
   layout.heads = "16";
   layout.sectors = "32";
   layout.shots = {{baseGuid, noParentGuid}};
   layout.storages = {{"0", std::to_string(sectors), "2048", {{baseGuid, file, type}}}};
   return layout;
}

ExpandingLayout
TinyExpandingLayout(uint32 totalSectors, std::set<uint32> allocated)
{
   ExpandingLayout header;
   header.cylinders = 16;
   header.heads = 16;
   header.sectorsPerTrack = 8;
   header.totalSectors = totalSectors;
   header.allocated = std::move(allocated);
   return header;
}

// layers[0] is the newest snapshot and each following layer is the parent of the one before it.
// Every Storage lists one image per layer, in that same order.
DescriptorLayout
FolderDisk::Descriptor(const std::string &name) const
{
   DescriptorLayout layout;
   layout.diskSize = std::to_string(diskSectors);
   layout.cylinders = std::to_string(diskSectors / (heads * sectors));
   layout.heads = std::to_string(heads);
   layout.sectors = std::to_string(sectors);
   for (size_t i = 0; i < layers.size(); i++) {
      layout.shots.push_back({layers[i].guid,
                              i + 1 < layers.size() ? layers[i + 1].guid : noParentGuid});
   }
   std::vector<uint32> bounds = Bounds(*this);
   for (size_t s = 0; s + 1 < bounds.size(); s++) {
      DescriptorStorage storage;
      storage.start = std::to_string(bounds[s]);
      storage.end = std::to_string(bounds[s + 1]);
      // One Blocksize serves all layers of a Storage and comes from the newest: 256 for a layer of
      // 256-sector clusters over one of 1024.
      storage.blocksize = std::to_string(layers.empty() ? 2048 : layers[0].clusterSectors);
      for (const FolderLayer &layer : layers) {
         storage.images.push_back(
            {layer.guid, LinkFileName(name, s, layer.guid), layer.plain ? "Plain" : "Compressed"});
      }
      layout.storages.push_back(storage);
   }
   return layout;
}

// Returns the contents the finished disk should read as. The folder must already exist, since
// WriteAll aborts when a file cannot be opened.
std::string
WriteFolderDisk(const std::string &folder, const FolderDisk &disk)
{
   const std::string name = BaseName(folder);
   std::string contents((size_t)disk.diskSectors * 512, '\0');
   std::vector<uint32> bounds = Bounds(disk);
   /* From the root of the parent chain up, each layer over the one below. */
   for (size_t i = disk.layers.size(); i-- > 0;) {
      const FolderLayer &layer = disk.layers[i];
      for (size_t s = 0; s + 1 < bounds.size(); s++) {
         uint32 start = bounds[s], length = bounds[s + 1] - bounds[s];
         std::string bytes;
         if (layer.plain) {
            bytes = PlainImage((uint64)length * 512, layer.seed, start);
            // A plain layer covers its whole range and hides everything painted below it.
            contents.replace((size_t)start * 512, bytes.size(), bytes);
         } else {
            std::set<uint32> clusters;
            // Clusters are counted from the start of the Storage, not of the disk: 5000 sectors in
            // clusters of 128 give 40, the last with 8 sectors. clusterSectors must not be zero
            // here, or the loop would not end.
            for (uint32 c = 0; (uint64)c * layer.clusterSectors < length; c++) {
               // A null predicate allocates every cluster.
               if (layer.allocated == nullptr || layer.allocated(s, c)) {
                  clusters.insert(c);
               }
            }
            // Passing start as the sector base keys the pattern to disk positions and tells
            // OverlayExpanding where to paint.
            ExpandingLayout image =
               RealExpanding(length, layer.clusterSectors, clusters, layer.seed, start);
            bytes = ExpandingImage(image);
            OverlayExpanding(image, &contents);
         }
         WriteAll(folder + "/" + LinkFileName(name, s, layer.guid), bytes);
      }
   }
   WriteAll(folder + "/DiskDescriptor.xml", DescriptorXml(disk.Descriptor(name)));
   return contents;
}

std::vector<NamedExpanding>
RealFileLayouts()
{
   std::vector<NamedExpanding> layouts;
   /* As qemu's parallels-v1 sample: 4096 sectors in 128-sector clusters, geometry 8/16/128. */
   layouts.push_back({"clusters 128, like ploop",
                      RealExpanding(4096, 128, {0, 1, 2, 3, 20, 31}, 2)});
   layouts.push_back({"clusters 256, last cluster partial",
                      RealExpanding(256 * 9 + 100, 256, {1, 8, 9}, 3)});
   layouts.push_back({"clusters 512", RealExpanding(512 * 6, 512, {0, 5}, 4)});
   layouts.push_back({"clusters 1024, nothing allocated", RealExpanding(1024 * 4, 1024, {}, 5)});
   layouts.push_back({"clusters 2048, like Parallels Desktop",
                      RealExpanding(2048 * 5 + 2000, 2048, {0, 2, 3, 5}, 6)});
   ExpandingLayout reversed = RealExpanding(2048 * 3, 2048, {0, 1, 2}, 7);
   reversed.alignData = false;   /* clusters right after the bitmap, last first */
   layouts.push_back({"clusters 2048, unaligned and reversed", reversed});
   return layouts;
}

std::vector<NamedFolder>
RealFolderLayouts()
{
   const char parentGuid[] = "{2f0e4a1c-9d3b-4e55-8a6f-7c1d2e3f4a5b}";
   const char rootGuid[] = "{6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d}";
   // Picks one cluster in n, shifted by 3 per Storage: every(2, 1) takes odd clusters in Storage 0
   // and even ones in Storage 1, while with n = 3 the Storages all match.
   auto every = [](uint32 n, uint32 phase) {
      return [n, phase](size_t storage, uint32 cluster) {
         return (cluster + storage * 3 + phase) % n == 0;
      };
   };
   std::vector<NamedFolder> folders;
   {
      FolderDisk disk;   /* as Parallels Desktop 17's expanding.hdd, smaller */
      disk.diskSectors = 16 * 32 * 20;
      disk.layers = {{baseGuid, false, 2048, 11, every(2, 1)}};
      folders.push_back({"clusters 2048 under Sectors 32", disk});
   }
   {
      FolderDisk disk;
      disk.diskSectors = 20000;
      disk.sectors = 63;
      disk.cuts = {5000, 9999};   /* off the 63-sector tracks and off the clusters */
      disk.layers = {{baseGuid, false, 128, 12, every(3, 0)}};
      folders.push_back({"clusters 128 under Sectors 63, Storages cut off the track", disk});
   }
   {
      FolderDisk disk;
      disk.diskSectors = 16 * 63 * 19 + 7;
      disk.sectors = 63;
      // The first Storage ends one sector into its fourth cluster.
      disk.cuts = {2048 * 3 + 1};
      disk.layers = {{baseGuid, false, 2048, 13, every(2, 0)}};
      folders.push_back({"clusters 2048 under Sectors 63, tracks across clusters", disk});
   }
   {
      FolderDisk disk;
      disk.diskSectors = 24000;
      disk.cuts = {7001, 16384};
      // In Storage 0, child cluster 3 lies over allocated parent cluster 0, and child cluster 7
      // over unallocated parent cluster 1, so both cases are read.
      disk.layers = {{baseGuid, false, 256, 14, every(4, 1)},
                     {parentGuid, false, 1024, 15, every(2, 0)}};
      folders.push_back({"snapshot of clusters 256 over a parent of clusters 1024", disk});
   }
   {
      FolderDisk disk;
      disk.diskSectors = 18000;
      disk.sectors = 63;
      disk.cuts = {9000};
      // The plain root backs every sector, so no part of this disk is a hole.
      disk.layers = {{baseGuid, false, 512, 16, every(3, 2)},
                     {parentGuid, false, 2048, 17, every(2, 1)},
                     {rootGuid, true, 0, 18, nullptr}};
      folders.push_back({"two snapshots over a plain root, split", disk});
   }
   {
      FolderDisk disk;   /* as Parallels Desktop 17's plain.hdd, smaller */
      disk.diskSectors = 16 * 32 * 21;
      disk.layers = {{baseGuid, true, 0, 19, nullptr}};
      folders.push_back({"plain image beside Sectors 32", disk});
   }
   {
      FolderDisk disk;
      disk.diskSectors = 12000;
      // Four Storages, three of 3001 sectors and a last one of 2997.
      disk.cuts = {3001, 6002, 9003};
      disk.layers = {{baseGuid, true, 0, 20, nullptr}};
      folders.push_back({"plain images split off the track", disk});
   }
   return folders;
}

int
RunCommand(const std::string &command)
{
   int status = system(command.c_str());
   // A shell ended by a signal, or one that could not be started, yields -1, which no exit status
   // can equal.
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool
HaveQemuImg()
{
   return RunCommand("command -v qemu-img >/dev/null 2>&1") == 0;
}

}  // namespace hddtest

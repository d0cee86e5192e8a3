/*
 * Partitioned-device disks over a real partitioned block device: a loop device of the test's
 * own over an image with an MBR table of three partitions, of which the disk maps the first
 * and the third and hides the second. The host finds the whole device and the partition
 * nodes, the disk information carries the device's list only when asked for it, writes land
 * in the mapped partitions of the image and nowhere else, and a table changed under the disk
 * is answered as a mismatch.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diskGeo.h"
#include "diskLibCreate.h"
#include "disklib/chain.h"
#include "disklib/deviceCreate.h"
#include "disklib/link.h"
#include "partition.h"
#include "support/logCapture.h"
#include "support/loopVolume.h"

namespace {

using ombrel_test::LogCapture;
using ombrel_test::LoopVolume;

const uint64 kSectors = 16384;   /* 8 MiB */
const uint8 kFill = 0xA5;        /* what the image holds outside the table */

struct Span {
   uint64 start;
   uint64 size;
   int type;
   bool mapped;
};
const Span kParts[] = {{2048, 4096, 0x83, true}, {6144, 4096, 0x07, false},
                       {10240, 4096, 0x0C, true}};

/* The sfdisk script of a table of primary partitions. */
std::string
Table(const std::vector<Span> &parts)
{
   std::string text = "label: dos\n";
   for (const Span &p : parts) {
      char line[96];
      snprintf(line, sizeof line, "start=%llu, size=%llu, type=%x\n",
               (unsigned long long)p.start, (unsigned long long)p.size, p.type);
      text += line;
   }
   return text;
}

const std::string kTable = Table(std::vector<Span>(std::begin(kParts), std::end(kParts)));

std::vector<uint8>
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8>(std::istreambuf_iterator<char>(in), {});
}

/* Rewrites a text file with every quoted from turned into the quoted to. */
void
RenameInFile(const std::string &path, const std::string &from, const std::string &to)
{
   std::vector<uint8> bytes = ReadFile(path);
   std::string text(bytes.begin(), bytes.end());
   const std::string quotedFrom = "\"" + from + "\"", quotedTo = "\"" + to + "\"";
   size_t at = text.find(quotedFrom);
   ASSERT_NE(std::string::npos, at) << from << " in " << path;
   for (; at != std::string::npos; at = text.find(quotedFrom, at + quotedTo.size())) {
      text.replace(at, quotedFrom.size(), quotedTo);
   }
   std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/* Where two images first differ, for a readable failure; "" when they are equal. */
std::string
Difference(const std::vector<uint8> &want, const std::vector<uint8> &have)
{
   if (want.size() != have.size()) {
      return "sizes " + std::to_string(want.size()) + " and " + std::to_string(have.size());
   }
   for (size_t i = 0; i < want.size(); i++) {
      if (want[i] != have[i]) {
         return "first difference at sector " + std::to_string(i / 512) + ", byte " +
                std::to_string(i % 512);
      }
   }
   return "";
}

class PartitionedDevice : public testing::Test {
protected:
   void SetUp() override
   {
      std::string why = LoopVolume::UnavailablePartitioned();
      if (!why.empty()) {
         GTEST_SKIP() << "no partitioned loop devices: " << why;
      }
      ASSERT_EQ("", volume.MakePartitioned(kSectors * 512, kTable, kFill));
      ASSERT_TRUE(DiskLib_Init());
      initialised = true;
      previousChain = DiskLibSetChainOps(&DiskChainOps);
      descriptor = volume.Folder() + "/parts.vmdk";
   }
   void TearDown() override
   {
      if (initialised) {
         DiskLibSetChainOps(previousChain);
         DiskLib_Exit();
      }
   }

   /* A partitioned-device disk over the partitions of kParts marked mapped. */
   void CreateDisk()
   {
      DevicePartitionList *list = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, GetPartitionList(volume.Device().c_str(), &list));
      ASSERT_EQ(3, list->numPartitions);
      for (int i = 0; i < 3; i++) {
         list->partitions[i].selected = kParts[i].mapped;
      }
      DiskLibCreateParam p = {};
      p.adapterType = DISKLIB_ADAPTER_IDE;
      p.createType = DISKLIB_CREATETYPE_PARTITIONED_DEVICE;
      p.descriptorFile = descriptor.c_str();
      p.u.partitionedDevice.partitions = list;
      DiskLibError err = DiskLib_Create(&p, NULL, NULL);
      DeviceCreate_FreePartitionList(list);
      ASSERT_EQ(DISKLIBERR_SUCCESS, err) << DiskLib_Err2String(err);
   }

   /* Writes pattern over the whole disk, then answers what its device now holds. */
   void WritePattern(const std::vector<uint8> &pattern)
   {
      DiskLibHandle h = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(descriptor.c_str(), 0, NULL, &h));
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Write(h, 1, kSectors - 1, pattern.data() + 512, NULL, NULL));
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }

   /* The image as the write of pattern leaves it: the mapped partitions changed. */
   static std::vector<uint8> Written(std::vector<uint8> image, const std::vector<uint8> &pattern)
   {
      for (const Span &s : kParts) {
         if (s.mapped) {
            std::copy(pattern.begin() + s.start * 512,
                      pattern.begin() + (s.start + s.size) * 512, image.begin() + s.start * 512);
         }
      }
      return image;
   }

   /* Bytes of each sector's own place on the disk. */
   static std::vector<uint8> Pattern(uint8 seed)
   {
      std::vector<uint8> pattern(kSectors * 512);
      for (size_t i = 0; i < pattern.size(); i++) {
         pattern[i] = (uint8)((i / 512) * 13 + (i % 512) * 7 + seed);
      }
      return pattern;
   }

   LoopVolume volume;
   std::string descriptor;
   bool initialised = false;
   const DiskChainOpsTable *previousChain = nullptr;
};

TEST_F(PartitionedDevice, HostFindsTheWholeDeviceAndThePartitionNodes)
{
   const std::string whole = volume.Device();
   for (const std::string &node :
        {whole, volume.PartitionNode(1), volume.PartitionNode(2), volume.PartitionNode(3)}) {
      EXPECT_TRUE(IsBlockDevice(node.c_str())) << node;
      char *answer = DeviceCreateMacos_GetWholeDevice(node.c_str());
      EXPECT_STREQ(whole.c_str(), answer) << node;
      free(answer);
   }

   struct Case {
      uint64 start;
      std::string node;   /* "" for none */
   } cases[] = {{2048, volume.PartitionNode(1)},
                {6144, volume.PartitionNode(2)},
                {10240, volume.PartitionNode(3)},
                {4096, ""},   /* inside the first partition */
                {0, ""},
                {14336, ""}};   /* free space after the last */
   for (const Case &c : cases) {
      DevicePartition p = {};
      p.start = c.start;
      char *node = DeviceCreateMacos_GetPartitionDevice(whole.c_str(), &p);
      EXPECT_EQ(c.node, node != nullptr ? node : "") << "start " << c.start;
      free(node);
   }
}

TEST_F(PartitionedDevice, InfoCarriesTheDevicesListOnlyWhenAskedForIt)
{
   CreateDisk();
   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(descriptor.c_str(), 0, NULL, &h));

   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(DISKLIB_CREATETYPE_PARTITIONED_DEVICE, info->createType);
   EXPECT_EQ(kSectors, info->capacity);
   EXPECT_STREQ(volume.Device().c_str(), info->devicePath);
   ASSERT_NE(nullptr, info->partitions);
   EXPECT_STREQ(volume.Device().c_str(), info->partitions->devicePath);
   EXPECT_NE(info->partitions->devicePath, info->devicePath) << "devicePath is not a copy";
   ASSERT_EQ(3, info->partitions->numPartitions);
   for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i + 1);
      const DevicePartition &p = info->partitions->partitions[i];
      EXPECT_EQ(kParts[i].start, p.start);
      EXPECT_EQ(kParts[i].size, p.size);
      EXPECT_STREQ(Partition_TypeName(PARTITION_SCHEME_BIOS, kParts[i].type), p.typeName);
      EXPECT_EQ(kParts[i].mapped, (bool)p.selected);
   }
   const uint64 allocated = info->allocatedBytes;
   DiskLib_FreeInfo(info);

   info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfoNoPartitions(h, &info));
   EXPECT_EQ(DISKLIB_CREATETYPE_PARTITIONED_DEVICE, info->createType);
   EXPECT_EQ(kSectors, info->capacity);
   EXPECT_EQ(allocated, info->allocatedBytes);
   EXPECT_EQ(nullptr, info->partitions);
   EXPECT_EQ(nullptr, info->devicePath);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(PartitionedDevice, WritesLandInTheMappedPartitionsAndNowhereElse)
{
   CreateDisk();
   const std::vector<uint8> before = ReadFile(volume.Image());
   ASSERT_EQ(kSectors * 512, before.size());

   /* Every sector but the table's gets bytes of its own place on the disk. */
   const std::vector<uint8> pattern = Pattern(1);
   WritePattern(pattern);
   EXPECT_EQ("", Difference(Written(before, pattern), ReadFile(volume.Image())));
   DiskLibHandle h = nullptr;

   /* Read back: the disk's own table, the rest of its table track, the mapped partitions;
    * zeros elsewhere. */
   std::vector<uint8> wantDisk(kSectors * 512, 0);
   std::copy(before.begin(), before.begin() + 512, wantDisk.begin());
   wantDisk[446 + 16 + 4] = PARTITION_TYPE_HIDDEN;
   DiskGeometry geometry = {};
   ASSERT_TRUE(DiskGeo_Compute(DISKLIB_ADAPTER_IDE, kSectors, &geometry));
   const uint64 track = geometry.sectors;   /* the table's extent, at most up to the first partition */
   ASSERT_LT(track, kParts[0].start);
   std::copy(pattern.begin() + 512, pattern.begin() + track * 512, wantDisk.begin() + 512);
   for (const Span &s : kParts) {
      if (s.mapped) {
         std::copy(pattern.begin() + s.start * 512, pattern.begin() + (s.start + s.size) * 512,
                   wantDisk.begin() + s.start * 512);
      }
   }
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             DiskLib_Open(descriptor.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h));
   std::vector<uint8> disk(kSectors * 512);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, kSectors, disk.data(), NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   EXPECT_EQ("", Difference(wantDisk, disk));
}

TEST_F(PartitionedDevice, TableChangedUnderTheDiskIsAMismatch)
{
   CreateDisk();
   struct Case {
      const char *name;
      size_t index;   /* of the partition changed in kParts; 3 adds one */
      Span now;
      bool describeOnly;   /* the changed partition's node would be open under an I/O open */
      DiskLibError info;
      DiskLibError check;
      DiskLibError open;
      const char *why;   /* the mismatch line, NULL when there is none */
   } cases[] = {
      {"a mapped partition moved", 2, {12288, 4096, 0x0C, true}, true, DISKLIBERR_PARTMISMATCH,
       DISKLIBERR_PARTMISMATCH, DISKLIBERR_PARTMISMATCH, "Partition mismatch!\n"},
      {"the hidden partition moved", 1, {7168, 3072, 0x07, false}, false,
       DISKLIBERR_PARTMISMATCH, DISKLIBERR_PARTMISMATCH, DISKLIBERR_PARTMISMATCH,
       "Partition mismatch!\n"},
      /* The extent no longer fits in the partition's node: the open fails before the check. */
      {"a mapped partition shrunk", 0, {2048, 3072, 0x83, true}, false, DISKLIBERR_SUCCESS,
       DISKLIBERR_PARTMISMATCH, DISKLIBERR_INVALIDDISK, "Partition start or size mismatch\n"},
      {"a mapped partition grown", 2, {10240, 6144, 0x0C, true}, false, DISKLIBERR_SUCCESS,
       DISKLIBERR_PARTMISMATCH, DISKLIBERR_PARTMISMATCH, "Partition start or size mismatch\n"},
      {"a mapped partition's type changed", 2, {10240, 4096, 0x83, true}, false,
       DISKLIBERR_SUCCESS, DISKLIBERR_PARTMISMATCH, DISKLIBERR_PARTMISMATCH,
       "Partition type mismatch\n"},
      {"a partition added", 3, {14336, 2048, 0x83, false}, false, DISKLIBERR_SUCCESS,
       DISKLIBERR_PARTMISMATCH, DISKLIBERR_PARTMISMATCH, "num Partition mismatch!\n"},
      {"the hidden partition's type changed: nothing the disk shows", 1,
       {6144, 4096, 0x83, false}, false, DISKLIBERR_SUCCESS, DISKLIBERR_SUCCESS,
       DISKLIBERR_SUCCESS, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      /* Partitions in use cannot move: such a change is made under a describe-only handle,
       * which holds no device open; the others under a disk open for I/O. */
      DiskLibHandle h = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(descriptor.c_str(), c.describeOnly ? DISKLIB_FLAG_DESCRIBE_ONLY : 0,
                             NULL, &h));
      std::vector<Span> changed(std::begin(kParts), std::end(kParts));
      changed.resize(std::max(changed.size(), c.index + 1));
      changed[c.index] = c.now;
      ASSERT_EQ("", volume.Repartition(Table(changed)));

      LogCapture log;
      DiskLibInfo *info = nullptr;
      EXPECT_EQ(c.info, DISKLIB_ERROR_CODE(DiskLib_GetInfo(h, &info)));
      EXPECT_EQ(c.info != DISKLIBERR_SUCCESS, info == nullptr);
      if (info != nullptr) {
         EXPECT_NE(nullptr, info->partitions);
      }
      DiskLib_FreeInfo(info);
      EXPECT_EQ(c.info != DISKLIBERR_SUCCESS,
                log.Contains("DISKLIB-LIB   : Failed to get partition list\n"));
      if (c.info != DISKLIBERR_SUCCESS) {
         EXPECT_TRUE(log.Contains(std::string("DEVCREAT: ") + c.why));
      }
      info = nullptr;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfoNoPartitions(h, &info))
         << "the disk's own facts need no device";
      DiskLib_FreeInfo(info);

      if (!c.describeOnly) {
         log.Clear();
         EXPECT_EQ(c.check, DISKLIB_ERROR_CODE(DeviceCreate_CheckPartitions(h)));
         if (c.why != nullptr) {
            EXPECT_TRUE(log.Contains(std::string("DEVCREAT: ") + c.why));
         }
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

      log.Clear();
      h = nullptr;
      DiskLibError opened = DiskLib_Open(descriptor.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h);
      EXPECT_EQ(c.open, DISKLIB_ERROR_CODE(opened));
      EXPECT_EQ(c.open == DISKLIBERR_PARTMISMATCH,
                log.Contains("DISKLIB-LIB   : Sanity check failed!\n"));
      if (c.open == DISKLIBERR_PARTMISMATCH) {
         EXPECT_TRUE(log.Contains(std::string("DEVCREAT: ") + c.why));
      }
      if (!DISKLIB_FAILED(opened)) {
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      } else {
         EXPECT_EQ(nullptr, h);
      }

      ASSERT_EQ("", volume.Repartition(kTable));
      h = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(descriptor.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h))
         << "the disk does not fit its device again";
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }
}

}  // namespace

namespace {

/* Names of the test's own for the device's nodes, as /dev/disk/by-id/... names disks. */
TEST_F(PartitionedDevice, DeviceNamedThroughALinkIsFoundAndUsed)
{
   CreateDisk();
   const std::string linkToWhole = volume.Folder() + "/by-id-disk";
   ASSERT_EQ(0, symlink(volume.Device().c_str(), linkToWhole.c_str()));
   /* A link to a link: every name resolves to the same node. */
   const std::string links[] = {volume.Folder() + "/by-id-part1",
                                volume.Folder() + "/by-path-part3"};
   const std::string hop = volume.Folder() + "/hop-part3";
   ASSERT_EQ(0, symlink(volume.PartitionNode(1).c_str(), links[0].c_str()));
   ASSERT_EQ(0, symlink(volume.PartitionNode(3).c_str(), hop.c_str()));
   ASSERT_EQ(0, symlink(hop.c_str(), links[1].c_str()));

   for (const std::string &link : links) {
      char *whole = DeviceCreateMacos_GetWholeDevice(link.c_str());
      EXPECT_STREQ(volume.Device().c_str(), whole) << link;
      free(whole);
   }
   char *whole = DeviceCreateMacos_GetWholeDevice(linkToWhole.c_str());
   EXPECT_STREQ(linkToWhole.c_str(), whole) << "a whole disk answers its own name";
   free(whole);
   DevicePartition first = {};
   first.start = kParts[0].start;
   char *node = DeviceCreateMacos_GetPartitionDevice(linkToWhole.c_str(), &first);
   EXPECT_STREQ(volume.PartitionNode(1).c_str(), node);
   free(node);

   RenameInFile(descriptor, volume.PartitionNode(1), links[0]);
   RenameInFile(descriptor, volume.PartitionNode(3), links[1]);

   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             DiskLib_Open(descriptor.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h));
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   ASSERT_NE(nullptr, info->partitions);
   EXPECT_STREQ(volume.Device().c_str(), info->partitions->devicePath);
   EXPECT_STREQ(volume.Device().c_str(), info->devicePath);
   ASSERT_EQ(3, info->partitions->numPartitions);
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(kParts[i].mapped, (bool)info->partitions->partitions[i].selected) << i + 1;
   }
   DiskLib_FreeInfo(info);
   info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfoNoPartitions(h, &info));
   EXPECT_EQ(kSectors, info->capacity);
   EXPECT_EQ(nullptr, info->partitions);
   EXPECT_EQ(nullptr, info->devicePath);
   DiskLib_FreeInfo(info);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   const std::vector<uint8> before = ReadFile(volume.Image());
   const std::vector<uint8> pattern = Pattern(3);
   WritePattern(pattern);
   EXPECT_EQ("", Difference(Written(before, pattern), ReadFile(volume.Image())));
}

/*
 * A name that leads to no device the host lists: refused with an error, never a stop. Both
 * a node of no device and a device missing from the host's device list (an empty one here).
 */
TEST_F(PartitionedDevice, NameOfNoKnownDeviceIsRefused)
{
   CreateDisk();
   const std::string link = volume.Folder() + "/by-id-part1";
   ASSERT_EQ(0, symlink(volume.PartitionNode(1).c_str(), link.c_str()));
   RenameInFile(descriptor, volume.PartitionNode(1), link);
   {
      /* A device tree that lists no device. */
      struct NoDevices {
         explicit NoDevices(const std::string &root) { DeviceCreateMacos_SetSysfsRoot(root.c_str()); }
         ~NoDevices() { DeviceCreateMacos_SetSysfsRoot(NULL); }
      } noDevices(volume.Folder());
      EXPECT_EQ(nullptr, DeviceCreateMacos_GetWholeDevice(link.c_str()));
      LogCapture log;
      DiskLibHandle h = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(descriptor.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &h));
      DiskLibInfo *info = nullptr;
      EXPECT_EQ(DISKLIBERR_INVALIDDEVICE, DISKLIB_ERROR_CODE(DiskLib_GetInfo(h, &info)));
      EXPECT_EQ(nullptr, info);
      EXPECT_TRUE(log.Contains("DEVCREAT: No whole device found for '" + link + "'.\n"));
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfoNoPartitions(h, &info));
      DiskLib_FreeInfo(info);
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

      h = nullptr;
      EXPECT_EQ(DISKLIBERR_INVALIDDEVICE, DISKLIB_ERROR_CODE(DiskLib_Open(
                                             descriptor.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h)));
      EXPECT_EQ(nullptr, h);
   }

   /* Block major 60 is kept for local use: no driver of a stock kernel takes it. */
   struct stat st;
   if (stat("/sys/dev/block/60:0", &st) == 0) {
      GTEST_SKIP() << "this host has a block device 60:0";
   }
   const std::string stray = volume.Folder() + "/stray-node";
   if (mknod(stray.c_str(), S_IFBLK | 0600, makedev(60, 0)) != 0) {
      GTEST_SKIP() << "cannot make a block node here: " << strerror(errno);
   }
   const std::string strayLink = volume.Folder() + "/by-id-stray";
   ASSERT_EQ(0, symlink(stray.c_str(), strayLink.c_str()));
   for (const std::string &name : {stray, strayLink}) {
      EXPECT_TRUE(IsBlockDevice(name.c_str())) << name;
      EXPECT_EQ(nullptr, DeviceCreateMacos_GetWholeDevice(name.c_str())) << name;
      DevicePartition first = {};
      first.start = kParts[0].start;
      EXPECT_EQ(nullptr, DeviceCreateMacos_GetPartitionDevice(name.c_str(), &first)) << name;
   }
   RenameInFile(descriptor, link, strayLink);
   /* No driver takes the node: not even an information-only open gets at it. */
   for (DiskLibOpenFlags flags : {(DiskLibOpenFlags)DISKLIB_FLAG_DESCRIBE_ONLY,
                                  (DiskLibOpenFlags)DISKLIB_FLAG_READ_ONLY}) {
      SCOPED_TRACE(flags);
      DiskLibHandle h = nullptr;
      EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_SYSTEM, ENXIO),
                DiskLib_Open(descriptor.c_str(), flags, NULL, &h));
      EXPECT_EQ(nullptr, h);
   }
}

}  // namespace

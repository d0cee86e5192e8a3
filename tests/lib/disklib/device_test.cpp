/*
 * Device disks through a fake probe whose "devices" are image files: facts and bus kind,
 * partition lists from a real MBR layout, and a full-device disk created, used and unlinked.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "disklib/chain.h"
#include "disklib/deviceCreate.h"
#include "disklib/link.h"
#include "support/logCapture.h"
#include "support/scratchFolder.h"

namespace {

using ombrel_test::LogCapture;

// What the fake probe answers for one node. AddDevice stores a copy in gDevices under the node's
// path, and each callback that needs a fact looks it up there again.
struct FakeDevice {
   std::string image;
   const char *interconnect = "SATA";
   uint32 blockSize = 512;
   // A nonzero value lets a short image pose as a large device: FakeGetSize reports this many
   // bytes while FakeRead still ends at the real end of the file.
   uint64 reportedBytes = 0;   /* 0: the image's size */
};

// The probe callbacks are plain functions without a context argument, so the devices have to sit
// in a global. SetUp and TearDown both clear it, which keeps nodes from leaking between tests.
std::map<std::string, FakeDevice> gDevices;

// A path counts as a block device exactly when AddDevice registered it. count() does not insert,
// so asking about a foreign path leaves the map as it was.
Bool
FakeIsBlockDevice(const char *path)
{
   return gDevices.count(path) != 0;
}

Bool
FakeGetSize(const char *path, uint64 *bytes, uint32 *blockSize)
{
   // at() throws for a path that was not registered, so a size can only be had for nodes that
   // FakeIsBlockDevice accepts.
   const FakeDevice &d = gDevices.at(path);
   struct stat st;
   if (stat(d.image.c_str(), &st) != 0) {
      return FALSE;
   }
   *bytes = d.reportedBytes != 0 ? d.reportedBytes : (uint64)st.st_size;
   *blockSize = d.blockSize;
   return TRUE;
}

// first and count are in 512-byte sectors whatever blockSize the device reports. A short read is a
// failure: with a one-sector image posing as 20000000 sectors, sector 0 can be read and sector 1
// cannot.
Bool
FakeRead(const char *path, uint64 first, uint64 count, void *buffer)
{
   FILE *f = fopen(gDevices.at(path).image.c_str(), "rb");
   if (f == nullptr) {
      return FALSE;
   }
   // A failed seek skips the read, and the result is kept in ok so that the file is closed on
   // either path.
   bool ok = fseeko(f, (off_t)(first * 512), SEEK_SET) == 0 &&
             fread(buffer, 512, count, f) == count;
   fclose(f);
   return ok;
}

// Hands out a heap copy made by strdup. A null interconnect stands for a bus that cannot be named
// and is passed on as null, because strdup must not be given a null pointer.
char *
FakeInterconnect(const char *path)
{
   const char *text = gDevices.at(path).interconnect;
   return text != nullptr ? strdup(text) : nullptr;
}

// Each fake node is its own whole device, so the answer is a copy of the path that was asked
// about.
char *
FakeWhole(const char *path)
{
   return strdup(path);
}

// Partitions of a fake device have no node of their own, whichever device and number are asked
// for.
char *
FakePartitionNode(const char *, uint64)
{
   return nullptr;
}

// The initializers are positional and must follow the member order of DeviceProbeOps; two hooks
// are left NULL. The table has static lifetime, so its address stays valid for as long as it is
// installed.
const DeviceProbeOps kFakeProbe = {FakeIsBlockDevice, FakeGetSize, NULL, NULL, FakeRead,
                                   FakeInterconnect, FakeWhole, FakePartitionNode};

// Writes one 16-byte entry of the partition table in the given sector and signs that sector. slot
// must be 0 to 3 and the image must reach past the sector, as nothing is checked here. Sector 0,
// slot 1 starts at byte 446 + 16 = 462.
void
PutEntry(std::vector<uint8> &image, uint64 sector, int slot, uint8 boot, uint8 type,
         uint32 start, uint32 size)
{
   uint8 *e = image.data() + sector * 512 + 446 + 16 * slot;
   e[0] = boot;
   // The CHS start and end fields get the same fixed bytes in every entry; only the 32-bit fields
   // written below tell where a partition lies.
   e[1] = 0xFE;
   e[2] = 0xFF;
   e[3] = 0xFF;
   e[4] = type;
   e[5] = 0xFE;
   e[6] = 0xFF;
   e[7] = 0xFF;
   // Both numbers are stored least significant byte first: start 2063 is 0x080F and becomes 0F 08
   // 00 00.
   for (int i = 0; i < 4; i++) {
      e[8 + i] = (uint8)(start >> (8 * i));
      e[12 + i] = (uint8)(size >> (8 * i));
   }
   // Without this signature the sector is not a partition table. Images that never pass through
   // PutEntry stay unsigned and so have no table.
   image[sector * 512 + 510] = 0x55;
   image[sector * 512 + 511] = 0xAA;
}

// Runs each test with the library up, the disk chain operations installed and the fake probe in
// place of the current one.
class DeviceTest : public testing::Test {
protected:
   void SetUp() override
   {
      dir = scratch.Path();
      ASSERT_TRUE(DiskLib_Init());
      // Both setters return the table that was installed before, which TearDown needs to put it
      // back.
      previousChain = DiskLibSetChainOps(&DiskChainOps);
      previousProbe = DeviceCreateSetProbe(&kFakeProbe);
      gDevices.clear();
   }
   void TearDown() override
   {
      // Undone in the reverse order of SetUp, with the library shut down only after both tables
      // are restored.
      DeviceCreateSetProbe(previousProbe);
      DiskLibSetChainOps(previousChain);
      DiskLib_Exit();
      gDevices.clear();
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }

   /* A "device": an image file that the fake probe calls a block device. */
   std::string AddDevice(const std::vector<uint8> &bytes, FakeDevice device = FakeDevice())
   {
      // The map only grows during a test, so its size gives a fresh name each time: device0, then
      // device1. The image's path doubles as the node's path and replaces any image set by the
      // caller.
      device.image = Path("device" + std::to_string(gDevices.size()));
      std::string node = device.image;
      // The stream is a temporary that closes at the end of the statement, so the bytes are in the
      // file before the node is handed out.
      std::ofstream(device.image, std::ios::binary)
         .write((const char *)bytes.data(), (std::streamsize)bytes.size());
      gDevices[node] = device;
      return node;
   }

   ombrel_test::ScratchFolder scratch{"device-test"};
   std::string dir;
   const DiskChainOpsTable *previousChain = nullptr;
   const DeviceProbeOps *previousProbe = nullptr;
};

// Runs without the fixture, so no fake probe is installed here and the paths are looked up on the
// real system.
TEST(DeviceProbe, RegularFilesAndMissingPathsAreNoBlockDevices)
{
   EXPECT_FALSE(IsBlockDevice("/etc/hostname"));
   EXPECT_FALSE(IsBlockDevice("/no/such/device"));
   EXPECT_FALSE(IsBlockDevice(NULL));
   struct stat st;
   // Which nodes exist depends on the machine, so each is checked only if stat finds a block
   // device there. On a host with none of them the loop asserts nothing.
   for (const char *node : {"/dev/vda", "/dev/sda", "/dev/loop0", "/dev/nvme0n1"}) {
      if (stat(node, &st) == 0 && S_ISBLK(st.st_mode)) {
         EXPECT_TRUE(IsBlockDevice(node)) << node;
      }
   }
}

TEST_F(DeviceTest, FactsFollowTheBusKindAndTranslateWithoutAPartitionTable)
{
   // At 255 heads and 63 sectors per track this makes 20000000 / 16065, or 1244 whole cylinders,
   // which is why the BIOS geometry below is expected to stop at 1024.
   const uint64 sectors = 20000000;   /* more than 1024 translated cylinders */
   struct Case {
      const char *interconnect;
      Bool isIDE;
      int adapter;
   } cases[] = {{"SATA", TRUE, DISKLIB_ADAPTER_IDE},
                {"ATA", TRUE, DISKLIB_ADAPTER_IDE},
                {"USB", FALSE, DISKLIB_ADAPTER_LSILOGIC},
                {"FireWire", FALSE, DISKLIB_ADAPTER_LSILOGIC},
                {nullptr, TRUE, DISKLIB_ADAPTER_IDE}};
   for (const Case &c : cases) {
      FakeDevice d;
      d.interconnect = c.interconnect;
      d.reportedBytes = sectors * 512;
      // One zeroed sector is enough: it has no signature, so there is no partition table to take a
      // geometry from, and the size comes from reportedBytes.
      std::string node = AddDevice(std::vector<uint8>(512, 0), d);
      uint64 capacity = 0;
      DiskGeometry geo = {};
      DiskGeometry bios = {};
      // Starts as the opposite of the expected answer, so a call that leaves it untouched fails
      // the check.
      Bool isIDE = !c.isIDE;
      ASSERT_EQ(DISKLIBERR_SUCCESS, GetDeviceFacts(node.c_str(), &capacity, &geo, &bios, &isIDE));
      EXPECT_EQ(sectors, capacity);
      EXPECT_EQ(c.isIDE, isIDE) << (c.interconnect ? c.interconnect : "none");
      DiskGeometry want = {};
      // The expected geometry is computed for the adapter that the bus implies, so a wrong choice
      // between IDE and LSI Logic shows up here too.
      ASSERT_TRUE(DiskGeo_Compute(c.adapter, sectors, &want));
      EXPECT_TRUE(DiskGeo_Equal(&want, &geo));
      EXPECT_EQ(1024u, bios.cylinders);
      EXPECT_NE(0u, bios.sectors);
   }

   // A block size other than 512 is refused. capacity starts at 1 to prove that the failure sets
   // it to 0.
   FakeDevice big;
   big.blockSize = 4096;
   std::string node = AddDevice(std::vector<uint8>(4096, 0), big);
   uint64 capacity = 1;
   DiskGeometry geo, bios;
   Bool isIDE;
   EXPECT_EQ(DISKLIBERR_INVALIDDEVICE,
             DISKLIB_ERROR_CODE(GetDeviceFacts(node.c_str(), &capacity, &geo, &bios, &isIDE)));
   EXPECT_EQ(0u, capacity);
   // This file exists but is not in gDevices, so the fake probe denies that it is a block device.
   EXPECT_EQ(DISKLIBERR_INVALIDDEVICE,
             DISKLIB_ERROR_CODE(GetDeviceFacts("/etc/hostname", &capacity, &geo, &bios, &isIDE)));
}

TEST_F(DeviceTest, PartitionListSkipsExtendedEntriesAndRefusesBogusTables)
{
   const uint64 sectors = 20000;
   // Start of the extended partition, and therefore the sector of the second table.
   const uint32 E = 8000;
   std::vector<uint8> image(sectors * 512, 0);
   PutEntry(image, 0, 0, 0x80, 0x07, 63, 4000);
   PutEntry(image, 0, 1, 0x00, 0x05, E, 6000);
   PutEntry(image, E, 0, 0x00, 0x83, 63, 2000);   /* relative to its table */
   std::string node = AddDevice(image);

   DevicePartitionList *list = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, GetPartitionList(node.c_str(), &list));
   // Three entries were written, but the extended one only leads to the next table and is not
   // listed itself.
   ASSERT_EQ(2, list->numPartitions);
   EXPECT_EQ(63u, list->partitions[0].start);
   EXPECT_EQ(4000u, list->partitions[0].size);
   // The logical partition's start is made absolute: 8000 + 63 = 8063.
   EXPECT_EQ(E + 63u, list->partitions[1].start);
   EXPECT_EQ(2000u, list->partitions[1].size);
   EXPECT_FALSE(list->partitions[0].selected);
   // The facts also record where the tables were found: sector 0 and the start of the extended
   // partition.
   ASSERT_EQ(2, list->facts->numTables);
   EXPECT_EQ(0u, list->facts->tableSectors[0]);
   EXPECT_EQ(E, list->facts->tableSectors[1]);
   EXPECT_EQ(node, list->devicePath);
   DeviceCreate_FreePartitionList(list);

   const std::string activeFlag = "DEVCREAT: Bogus partition table detected. Invalid active flag.\n";
   const std::string startSize = "DEVCREAT: Bogus partition table detected. Invalid start/size.\n";
   /* Under 2^32 sectors, yet two halves that each fit: a 32-bit sum would wrap to 0. */
   const uint64 nearly2T = 0xF0000000ull;
   // Each case is a single entry in slot 0 of an otherwise empty table. The second one covers 63 +
   // 19938 = 20001 sectors on a device of 20000. line is a reference, so the two strings above
   // must outlive the array.
   struct Bogus {
      const char *what;
      uint8 boot;
      uint32 start;
      uint32 size;
      uint64 deviceSectors;
      const std::string &line;
   } bogus[] = {
      {"boot indicator 0x01", 0x01, 63, 100, sectors, activeFlag},
      {"one sector past the end", 0x00, 63, (uint32)sectors - 62, sectors, startSize},
      {"starts at the end", 0x00, (uint32)sectors, 1, sectors, startSize},
      {"start + size passes 2^32", 0x00, 0x80000000u, 0x80000000u, nearly2T, startSize},
   };
   for (const Bogus &b : bogus) {
      SCOPED_TRACE(b.what);
      // The image keeps 20000 sectors even where the device claims far more; the bad entry is in
      // sector 0, which can be read in every case.
      std::vector<uint8> bad(sectors * 512, 0);
      PutEntry(bad, 0, 0, b.boot, 0x07, b.start, b.size);
      FakeDevice d;
      d.reportedBytes = b.deviceSectors * 512;
      LogCapture log;
      // The previous list has been freed, and starting from null lets the check below show that a
      // refused table hands out no list.
      list = nullptr;
      EXPECT_EQ(DISKLIBERR_INVALIDPARTITIONTABLE,
                DISKLIB_ERROR_CODE(GetPartitionList(AddDevice(bad, d).c_str(), &list)));
      EXPECT_EQ(nullptr, list);
      EXPECT_TRUE(log.Contains(b.line));
   }

   /* A partition that ends exactly at the end of that device fits it. */
   std::vector<uint8> fits(sectors * 512, 0);
   // 0x70000000 + 0x80000000 = 0xF0000000, exactly the sector count the device reports, so the end
   // may equal the size but not pass it.
   PutEntry(fits, 0, 0, 0x80, 0x07, 0x70000000u, 0x80000000u);
   FakeDevice d;
   d.reportedBytes = nearly2T * 512;
   list = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, GetPartitionList(AddDevice(fits, d).c_str(), &list));
   ASSERT_EQ(1, list->numPartitions);
   EXPECT_EQ(0x70000000u, list->partitions[0].start);
   EXPECT_EQ(0x80000000u, list->partitions[0].size);
   DeviceCreate_FreePartitionList(list);
}

TEST_F(DeviceTest, FullDeviceDiskMapsTheDeviceAndUnlinkKeepsIt)
{
   const uint64 sectors = 4032;
   std::string node = AddDevice(std::vector<uint8>(sectors * 512, 0));
   std::string path = Path("device.vmdk");
   // The request holds bare pointers into path and node, so both strings must live as long as p,
   // which is used again after the unlink.
   DiskLibCreateParam p = {};
   p.adapterType = DISKLIB_ADAPTER_IDE;
   p.createType = DISKLIB_CREATETYPE_FULL_DEVICE;
   p.descriptorFile = path.c_str();
   p.u.fullDevice.devicePath = node.c_str();
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, NULL, NULL));

   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(sectors, info->capacity);
   EXPECT_EQ(DISKLIB_CREATETYPE_FULL_DEVICE, info->createType);
   DiskLib_FreeInfo(info);
   DiskGeometry bios = {};
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetGeometry(h, &bios, TRUE));
   EXPECT_NE(0u, bios.cylinders);
   std::vector<uint8> data(512, 0x77);
   // The last sector is written because it proves that the disk reaches the very end of the
   // device.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, sectors - 1, 1, data.data(), NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   // Reads the image directly and not through the library, after the handle is closed: the write
   // must have landed at byte 4031 * 512 = 2063872 of the device itself.
   std::ifstream in(gDevices[node].image, std::ios::binary);
   in.seekg((std::streamoff)((sectors - 1) * 512));
   std::vector<uint8> back(512);
   in.read((char *)back.data(), 512);
   EXPECT_EQ(data, back);

   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(path.c_str(), NULL));
   EXPECT_NE(0, access(path.c_str(), F_OK));
   EXPECT_EQ(0, access(gDevices[node].image.c_str(), F_OK)) << "the device went with the disk";

   /* The adapter must fit the bus, and a device disk stays below 2^32 sectors. */
   p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
   // The fake device sits on SATA, which calls for an IDE adapter.
   EXPECT_EQ(DISKLIBERR_INVALIDDEVICE, DISKLIB_ERROR_CODE(DiskLib_Create(&p, NULL, NULL)));
   FakeDevice huge;
   // 2^32 sectors is the smallest size that is too big; one sector less would still be below the
   // limit.
   huge.reportedBytes = 4294967296ULL * 512;
   std::string hugeNode = AddDevice(std::vector<uint8>(512, 0), huge);
   p.adapterType = DISKLIB_ADAPTER_IDE;
   p.u.fullDevice.devicePath = hugeNode.c_str();
   EXPECT_EQ(DISKLIBERR_RAWTOOBIG, DISKLIB_ERROR_CODE(DiskLib_Create(&p, NULL, NULL)));
   // Neither refused request may leave a descriptor behind.
   EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST_F(DeviceTest, PartitionedDiskShowsSelectedPartitionsAndNoticesATableChange)
{
   const uint64 sectors = 4032;
   std::vector<uint8> image(sectors * 512, 0);
   // The partitions adjoin: sectors 63 to 2062 and 2063 to 3062. The rest of the device, up to
   // sector 4031, belongs to none.
   PutEntry(image, 0, 0, 0x80, 0x07, 63, 2000);
   PutEntry(image, 0, 1, 0x00, 0x83, 2063, 1000);
   // Each partition gets its own byte value, so data from the wrong one cannot pass for the right
   // one.
   for (uint64 i = 63 * 512; i < 2063 * 512; i++) {
      image[i] = 0xC1;
   }
   for (uint64 i = 2063 * 512; i < 3063 * 512; i++) {
      image[i] = 0xC2;
   }
   std::string node = AddDevice(image);

   DevicePartitionList *list = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, GetPartitionList(node.c_str(), &list));
   ASSERT_EQ(2, list->numPartitions);
   list->partitions[0].selected = TRUE;
   std::string path = Path("parts.vmdk");
   DiskLibCreateParam p = {};
   p.adapterType = DISKLIB_ADAPTER_IDE;
   p.createType = DISKLIB_CREATETYPE_PARTITIONED_DEVICE;
   p.descriptorFile = path.c_str();
   p.u.partitionedDevice.partitions = list;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, NULL, NULL));
   // The list has to last until DiskLib_Create returns; the disk opened below no longer depends on
   // it.
   DeviceCreate_FreePartitionList(list);
   // The table file holds sectors 0 to 62, everything before the first partition. Opened at its
   // end, tellg gives the size, and -1 if the file is missing.
   EXPECT_EQ(63 * 512, (int)std::ifstream(Path("parts-pt.vmdk"), std::ios::ate | std::ios::binary)
                          .tellg());

   /* The disk shows the table, the selected partition's data, and zeros for the hidden one. */
   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h));
   std::vector<uint8> disk(sectors * 512);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, sectors, disk.data(), NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   EXPECT_EQ(0x55, disk[510]);
   EXPECT_EQ(0x07, disk[446 + 4]);
   // Slot 1 was written with type 0x83; the disk shows another type in its place.
   EXPECT_EQ(0x2D, disk[446 + 16 + 4]) << "the unselected partition is not hidden";
   EXPECT_EQ(std::vector<uint8>(image.begin() + 63 * 512, image.begin() + 2063 * 512),
             std::vector<uint8>(disk.begin() + 63 * 512, disk.begin() + 2063 * 512));
   // The device holds 0xC2 in these sectors, so zeros prove that the hidden partition is not read
   // through.
   EXPECT_EQ(std::vector<uint8>(1000 * 512, 0),
             std::vector<uint8>(disk.begin() + 2063 * 512, disk.begin() + 3063 * 512));

   /* A partition added on the device since: the disk no longer opens. */
   PutEntry(image, 0, 2, 0x00, 0x83, 3063, 900);
   std::ofstream(gDevices[node].image, std::ios::binary)
      .write((const char *)image.data(), (std::streamsize)image.size());
   h = nullptr;
   EXPECT_EQ(DISKLIBERR_PARTMISMATCH,
             DISKLIB_ERROR_CODE(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h)));

   // Unlinking still works on a disk that no longer opens; it removes the table file and leaves
   // the device alone.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(path.c_str(), NULL));
   EXPECT_NE(0, access(Path("parts-pt.vmdk").c_str(), F_OK));
   EXPECT_EQ(0, access(node.c_str(), F_OK));
}

} // namespace

namespace {

/*
 * The disk information names the device behind raw and full-device disks, their first
 * extent's file; disks of other types name none.
 */
TEST_F(DeviceTest, InformationNamesTheDeviceOfRawAndFullDeviceDisks)
{
   const uint64 sectors = 2048;
   const std::string node = AddDevice(std::vector<uint8>(sectors * 512, 0));
   const std::string second = AddDevice(std::vector<uint8>(sectors * 512, 0));
   // The descriptors differ only in createType, so that alone decides whether a device is named.
   const struct {
      const char *createType;
      bool named;
   } cases[] = {
      {"fullDevice", true},
      {"legacySafeRaw", true},
      {"arfsRaw", true},
      {"monolithicFlat", false},
      {"twoGbMaxExtentFlat", false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.createType);
      const std::string path = Path(std::string(c.createType) + ".vmdk");
      // Written by hand with two extents of 2048 sectors on different devices, which makes the
      // capacity 4096 and lets the test tell the first extent's file from the second's.
      std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nCID=00000010\n"
                             "parentCID=ffffffff\ncreateType=\""
                          << c.createType << "\"\n\n# Extent description\nRW " << sectors
                          << " FLAT \"" << node << "\" 0\nRW " << sectors << " FLAT \""
                          << second << "\" 0\n\n# The Disk Data Base\n#DDB\n\n"
                             "ddb.adapterType = \"ide\"\n";
      DiskLibHandle h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h);
      ASSERT_EQ(DISKLIBERR_SUCCESS, err) << DiskLib_Err2String(err);
      // Both ways of asking must agree on the device, and each returns an information block that
      // has to be freed.
      for (bool withPartitions : {true, false}) {
         DiskLibInfo *info = nullptr;
         ASSERT_EQ(DISKLIBERR_SUCCESS, withPartitions ? DiskLib_GetInfo(h, &info)
                                                      : DiskLib_GetInfoNoPartitions(h, &info));
         EXPECT_EQ(2 * sectors, info->capacity);
         if (c.named) {
            EXPECT_STREQ(node.c_str(), info->devicePath) << withPartitions;
         } else {
            EXPECT_EQ(nullptr, info->devicePath) << withPartitions;
         }
         EXPECT_EQ(nullptr, info->partitions);
         DiskLib_FreeInfo(info);
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }
}

}  // namespace

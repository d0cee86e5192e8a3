/*
 * Device facts from a sysfs-shaped tree, mountinfo parsing, the mounts of a device and
 * the unmount answer for devices that cannot be resolved.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "file.h"
#include "platform/diskarb/diskArb.h"
#include "support/scratchFolder.h"

namespace {

namespace fs = std::filesystem;

/* /sys/class/block entries are links into a device tree where partitions nest in disks. */
class FakeSysfs : public ::testing::Test {
protected:
   // Builds sda with two partitions, sdb below a USB directory and loop0 among the virtual
   // devices. Each AddDisk has to run before the AddPartition calls for that disk, because it
   // records the path in disks that AddPartition looks up.
   void SetUp() override
   {
      root = scratch.Path();
      fs::create_directories(root + "/class/block");
      AddDisk("devices/pci0/ata1/block/sda", "sda", "8:0", 2000, "0", "ATA     ", "Disk One\n");
      AddPartition("sda", "sda1", "8:1", 1000);
      AddPartition("sda", "sda2", "8:2", 900);
      AddDisk("devices/pci0/usb2/block/sdb", "sdb", "8:16", 64, "0", "Kingston", "Stick");
      AddDisk("devices/virtual/block/loop0", "loop0", "7:0", 10, "0", "", "");
      Write("devices/virtual/block/loop0/loop/backing_file", "/images/disk.img\n");
      // AddDisk has already written 0 to this file. The second write truncates it, which makes
      // loop0 the read-only case of the tree.
      Write("devices/virtual/block/loop0/ro", "1\n");
   }

   // Takes a path relative to root, creates its missing parent folders and replaces any earlier
   // content. The stream is a temporary that closes at the end of the statement, so the next
   // reader finds the full text on disk.
   void Write(const std::string &rel, const std::string &text)
   {
      fs::create_directories(fs::path(root + "/" + rel).parent_path());
      std::ofstream(root + "/" + rel) << text;
   }

   // Sizes are given in sectors of 512 bytes, as sysfs does: 2000 for sda stands for 1,024,000
   // bytes.
   void AddDisk(const std::string &rel, const std::string &name, const char *dev,
                unsigned sectors, const char *removable, const char *vendor, const char *model)
   {
      fs::create_directories(root + "/" + rel);
      Write(rel + "/dev", std::string(dev) + "\n");
      Write(rel + "/size", std::to_string(sectors) + "\n");
      Write(rel + "/ro", "0\n");
      Write(rel + "/removable", std::string(removable) + "\n");
      // An empty vendor leaves out the device folder altogether, so loop0 has no vendor or model
      // file and must still be described, with an empty media name.
      if (vendor[0] != '\0') {
         Write(rel + "/device/vendor", vendor);
         Write(rel + "/device/model", model);
      }
      // The link target is the absolute path in the device tree. Following it lands in a folder
      // whose parents show the bus and, for a partition, the disk around it.
      fs::create_directory_symlink(root + "/" + rel, root + "/class/block/" + name);
      disks[name] = rel;
   }

   // A partition gets neither a removable file nor a device folder. What is expected of it beyond
   // its own size, such as the media name of sda2, has to come from the disk folder that encloses
   // it.
   void AddPartition(const std::string &disk, const std::string &name, const char *dev,
                     unsigned sectors)
   {
      // The disk must be known already: operator[] would insert an empty path for an unknown name
      // and put the partition directly below root.
      std::string rel = disks[disk] + "/" + name;
      Write(rel + "/dev", std::string(dev) + "\n");
      Write(rel + "/size", std::to_string(sectors) + "\n");
      Write(rel + "/ro", "0\n");
      Write(rel + "/partition", "1\n");
      fs::create_directory_symlink(root + "/" + rel, root + "/class/block/" + name);
   }

   ombrel_test::ScratchFolder scratch{"diskarb-test"};
   std::string root;
   // Disk name to its folder relative to root, filled by AddDisk. Tests use it too, to rewrite a
   // file of an existing disk.
   std::map<std::string, std::string> disks;
};

TEST_F(FakeSysfs, DescribesDisksAndPartitions)
{
   // One row per device, with and without the /dev/ prefix. sdb is expected to be external
   // although its removable file says 0; its path runs through usb2.
   struct Case {
      const char *name;
      const char *whole;
      uint64 size;
      const char *media;
      Bool external;
      Bool readOnly;
      const char *backing;
   } cases[] = {
      {"sda", "sda", 2000 * 512ULL, "ATA Disk One", FALSE, FALSE, ""},
      {"/dev/sda2", "sda", 900 * 512ULL, "ATA Disk One", FALSE, FALSE, ""},
      {"sdb", "sdb", 64 * 512ULL, "Kingston Stick", TRUE, FALSE, ""},
      {"loop0", "loop0", 10 * 512ULL, "", FALSE, TRUE, "/images/disk.img"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DiskArbDescription d;
      ASSERT_TRUE(DiskArb_DescribeDisk(root.c_str(), c.name, &d));
      EXPECT_EQ(d.wholeDisk, c.whole);
      EXPECT_EQ(d.mediaSize, c.size);
      // The vendor's padding and the model's newline are dropped and one space joins them: "ATA
      // " and "Disk One\n" give "ATA Disk One".
      EXPECT_EQ(d.mediaName, c.media);
      EXPECT_EQ(d.external, c.external);
      EXPECT_EQ(d.readOnly, c.readOnly);
      EXPECT_EQ(d.loopBackingFile, c.backing);
   }
   DiskArbDescription d;
   // An unknown disk, a name with path parts and an empty name all fail. The empty one would
   // otherwise lead to the class/block folder itself.
   EXPECT_FALSE(DiskArb_DescribeDisk(root.c_str(), "sdz", &d));
   EXPECT_FALSE(DiskArb_DescribeDisk(root.c_str(), "../class", &d));
   EXPECT_FALSE(DiskArb_DescribeDisk(root.c_str(), "", &d));

   /* A sector count whose byte size does not fit 64 bits must not wrap to a small disk. */
   Write(disks["loop0"] + "/size", "36028797018963968\n");
   // 36028797018963968 is 2^55, and times 512 that is 2^64, which wraps to 0 in 64 bits. The call
   // has to fail instead of reporting that size.
   EXPECT_FALSE(DiskArb_DescribeDisk(root.c_str(), "loop0", &d));
}

TEST_F(FakeSysfs, MountsOfAWholeDiskIncludeItsPartitionsDeepestFirst)
{
   // The number of optional fields before the lone dash varies: two on the sda1 line, none on the
   // others, so a parser must look for the dash and not count columns. A space inside a path is
   // written as \040.
   std::string text =
      "28 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "40 28 8:1 / /mnt/a rw,nosuid shared:5 master:2 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "41 40 0:50 /sub\\040vol /mnt/a/deep\\040dir rw - btrfs /dev/sda2 rw\n"
      "42 28 8:16 / /media/stick rw - vfat /dev/sdb rw\n"
      "43 28 0:61 / /run/named\\040after\\040sda1 rw - tmpfs /dev/sda1 rw\n"
      "44 28 8:17 / /media/other rw - ext4 /dev/sda1 rw\n"
      "broken line\n";
   std::vector<DiskArbMount> mounts = DiskArb_ParseMountInfo(text);
   // Seven lines give six mounts: the broken one is skipped without spoiling the others.
   ASSERT_EQ(mounts.size(), 6u);
   EXPECT_EQ(mounts[2].mountPoint, "/mnt/a/deep dir");
   EXPECT_EQ(mounts[2].fsType, "btrfs");
   EXPECT_EQ(mounts[1].source, "/dev/sda1");
   EXPECT_EQ(mounts[1].major, 8u);
   EXPECT_EQ(mounts[1].minor, 1u);
   EXPECT_EQ(mounts[1].root, "/");
   EXPECT_EQ(mounts[1].options, "rw,nosuid");
   EXPECT_EQ(mounts[1].propagation, "shared:5 master:2");
   EXPECT_EQ(mounts[1].superOptions, "rw,errors=remount-ro");
   EXPECT_EQ(mounts[2].root, "/sub vol");
   EXPECT_EQ(mounts[2].propagation, "");

   std::vector<DiskArbMount> ofSda = DiskArb_MountsOfDevice(mounts, root.c_str(), "/dev/sda");
   // The tree gives 8:1 to sda1, while 0:50 belongs to no device in it, so the btrfs mount is
   // found through its source /dev/sda2. The order is the reverse of the text, because a mount
   // inside another has to be unmounted first.
   ASSERT_EQ(ofSda.size(), 2u);
   EXPECT_EQ(ofSda[0].mountPoint, "/mnt/a/deep dir"); /* matched by source name */
   EXPECT_EQ(ofSda[1].mountPoint, "/mnt/a");          /* matched by device number */

   /* A source text alone names no device: not a tmpfs called so, nor another device's
    * mount that shows a stale name. */
   std::vector<DiskArbMount> ofSda1 = DiskArb_MountsOfDevice(mounts, root.c_str(), "sda1");
   ASSERT_EQ(ofSda1.size(), 1u);
   EXPECT_EQ(ofSda1[0].mountPoint, "/mnt/a");
   // loop0 exists in the tree but no line carries 7:0 or its name, so the list is empty.
   EXPECT_TRUE(DiskArb_MountsOfDevice(mounts, root.c_str(), "loop0").empty());
}

// Words that have an MS_ flag go into flags and the remaining options go into data in their old
// order. In the first row nosuid, nodev, noexec and relatime become flags and errors=remount-ro
// becomes data, while rw and seclabel appear in neither.
TEST(DiskArb, MountArgumentsBringBackWhatMountinfoShowed)
{
   struct Case {
      const char *options;
      const char *superOptions;
      unsigned long flags;
      const char *data;
   } cases[] = {
      {"rw,nosuid,nodev,noexec,relatime", "rw,errors=remount-ro,seclabel",
       MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RELATIME, "errors=remount-ro"},
      {"ro,noatime,nodiratime", "ro", MS_RDONLY | MS_NOATIME | MS_NODIRATIME, ""},
      /* No atime option shown: strict atime, which the kernel would not choose by itself. */
      {"rw", "rw,sync,dirsync,lazytime,commit=5,data=journal",
       MS_STRICTATIME | MS_SYNCHRONOUS | MS_DIRSYNC | MS_LAZYTIME, "commit=5,data=journal"},
      /* A read-only file system under a writable mount stays read-only. */
      {"rw,relatime", "ro", MS_RELATIME | MS_RDONLY, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.options) + " / " + c.superOptions);
      DiskArbMount m;
      m.options = c.options;
      m.superOptions = c.superOptions;
      unsigned long flags = 0;
      // A leftover text shows that the call replaces data even when there is nothing to put in it,
      // as in the second row.
      std::string data = "stale";
      DiskArb_MountArguments(m, &flags, &data);
      EXPECT_EQ(flags, c.flags);
      EXPECT_EQ(data, c.data);
   }
}

TEST(DiskArb, NodesOutsideDevNameTheirDeviceByNumber)
{
   struct stat st;
   // Runs against the real /dev and /sys and uses the first of these block devices that exists. On
   // a machine with none of them, just the two checks after the loop take place.
   for (const char *node : {"/dev/vda", "/dev/sda", "/dev/nvme0n1"}) {
      if (stat(node, &st) == 0 && S_ISBLK(st.st_mode)) {
         std::string name = node + 5;
         EXPECT_EQ(DiskArb_NodeName("/sys", node), name);
         // mkdtemp writes the final name over the X characters, so this must be a writable array
         // and not a pointer to a literal.
         char link[] = "/tmp/diskarb-node-XXXXXX";
         ASSERT_NE(mkdtemp(link), nullptr);
         std::string alias = std::string(link) + "/alias";
         // The link is called "alias", so its text says nothing about the device. The right name
         // can come only from the device number behind it.
         EXPECT_EQ(symlink(node, alias.c_str()), 0);
         EXPECT_EQ(DiskArb_NodeName("/sys", alias.c_str()), name);
         fs::remove_all(link);
         break;
      }
   }
   // With no such node to look up, the name is the text after /dev/, and a bare name comes back as
   // it is.
   EXPECT_EQ(DiskArb_NodeName("/sys", "/dev/sdz9"), "sdz9");
   EXPECT_EQ(DiskArb_NodeName("/sys", "loop3"), "loop3");
}

TEST(DiskArb, MountSourceOfTheRootVolume)
{
   // Reads the mounts of the machine that runs the test, so it asks only that the root has some
   // source and not which one.
   EXPECT_FALSE(DiskArb_MountSourceOf("/").empty());
   EXPECT_TRUE(DiskArb_MountSourceOf("/no/such/path").empty());
}

TEST(DiskArb, UnresolvableDevicesFailToUnmountAndHaveNoDescription)
{
   // A device that cannot be resolved counts as a failed unmount, not as one with nothing to do,
   // so a caller does not take it for released.
   EXPECT_EQ(FileMacos_UnmountDev("nosuchdisk9", FALSE, FALSE), FILEMACOS_UNMOUNT_FAILED);
   EXPECT_FALSE(DiskArb_Mount("nosuchdisk9")) << "nothing was unmounted from it";
   EXPECT_EQ(FileMacos_GetDeviceDescription("/dev/nosuchdisk9"), nullptr);
   EXPECT_FALSE(FileMacos_IsOnExternalDevice("/no/such/path"));
}

}  // namespace

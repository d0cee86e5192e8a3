/*
 * Checks the registry lookups for disks and partitions against a small sysfs tree built in a
 * scratch folder. The fixture creates folders, attribute files and links, then sets
 * OMBREL_SYSFS_ROOT so that the lookups read this tree instead of the real one. Tests get an entry
 * by device name or through an iterator, read typed properties from it and release it themselves.
 * The last two tests need no tree: they cover the removal of the /dev/ prefix and the fatal
 * answers to misuse.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform_registry.h"
#include "util.h"
#include "support/scratchFolder.h"

namespace {

// Consumes a heap string from the functions under test. NULL becomes a marker, so a missing
// property can be compared like any other text.
std::string
Take(char *s)
{
   std::string out = s != NULL ? s : "<NULL>";
   free(s);
   return out;
}

/*
 * A small sysfs tree: sda (with sda1 and sda2) on an ATA port, sdb on a USB device, and
 * loop0 among the virtual devices.
 */
class RegistryTest : public ::testing::Test {
protected:
   // The disks must exist before their partitions, whose folders lie inside them. The variable is
   // set last, when the tree is complete.
   void SetUp() override
   {
      root_ = scratch.Path();
      std::string ata = "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
      Disk(ata, "sda", "8:0", 4096);
      Partition(ata + "/block/sda", "sda1", 1, 2048);
      Partition(ata + "/block/sda", "sda2", 2, 1024);
      std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0";
      Disk(usb, "sdb", "8:16", 100);
      Dir("bus/usb");
      // The USB device is marked by a subsystem link that ends in bus/usb. The ATA branch gets no
      // such link, so its only sign is the ata1 folder in the path.
      ASSERT_EQ(symlink((root_ + "/bus/usb").c_str(),
                        (root_ + "/devices/pci0000:00/0000:00:14.0/usb1/1-1/subsystem").c_str()),
                0);
      Dir("devices/virtual/block/loop0");
      File("devices/virtual/block/loop0/dev", "7:0");
      File("devices/virtual/block/loop0/size", "0");
      Link("class/block/loop0", "devices/virtual/block/loop0");
      setenv("OMBREL_SYSFS_ROOT", root_.c_str(), 1);
   }
   void TearDown() override
   {
      // Without this, later tests in the same process would look for their devices in a folder
      // that belonged to this fixture.
      unsetenv("OMBREL_SYSFS_ROOT");
   }

   // Creates the parents as well. A failure is not reported here but shows up as a failed fopen or
   // symlink in File and Link.
   void Dir(const std::string &rel) { (void)system(("mkdir -p '" + root_ + "/" + rel + "'").c_str()); }
   // The folder must exist already. A newline is added because sysfs attributes end with one.
   void File(const std::string &rel, const std::string &text)
   {
      FILE *f = fopen((root_ + "/" + rel).c_str(), "w");
      ASSERT_NE(f, nullptr);
      fprintf(f, "%s\n", text.c_str());
      fclose(f);
   }
   // Both paths are relative to root_, but the link stores the absolute target, so it resolves
   // from wherever it is placed.
   void Link(const std::string &rel, const std::string &targetRel)
   {
      Dir(rel.substr(0, rel.rfind('/')));
      ASSERT_EQ(symlink((root_ + "/" + targetRel).c_str(), (root_ + "/" + rel).c_str()), 0);
   }
   void Disk(const std::string &device, const std::string &name, const std::string &dev,
             int sectors)
   {
      std::string dir = device + "/block/" + name;
      Dir(dir);
      File(dir + "/dev", dev);
      File(dir + "/size", std::to_string(sectors));
      // Leads from the block folder back to the hardware device above it, as in sysfs.
      Link(dir + "/device", device);
      Link("class/block/" + name, dir);
   }
   // Writes no dev file for the partition, so its unit number has to come from the disk around it.
   void Partition(const std::string &disk, const std::string &name, int number, int sectors)
   {
      std::string dir = disk + "/" + name;
      Dir(dir);
      File(dir + "/partition", std::to_string(number));
      File(dir + "/size", std::to_string(sectors));
      Link("class/block/" + name, dir);
   }

   ombrel_test::ScratchFolder scratch{"sysfs"};
   std::string root_;
};

TEST_F(RegistryTest, MediaPropertiesOfDisksAndPartitions)
{
   // The unit is the minor number of the whole disk: 16 for sdb with 8:16, and 0 for sda and both
   // its partitions. A leaf has no partitions below it, so sdb is whole and leaf at once, while
   // sda is not a leaf.
   struct Case {
      const char *path;
      bool whole;
      bool leaf;
      int32 unit;
      int32 partition;   // -1: none
      int64 bytes;
   } cases[] = {
      {"/dev/sda", true, false, 0, -1, 4096 * 512LL},
      {"/dev/sda1", false, true, 0, 1, 2048 * 512LL},
      {"sda2", false, true, 0, 2, 1024 * 512LL},
      {"/dev/sdb", true, true, 16, -1, 100 * 512LL},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      PlatformRegistryEntry *e = UtilMacOS_ServiceForBSDName(c.path);
      ASSERT_NE(e, nullptr);
      Bool b;
      ASSERT_TRUE(UtilMacOS_GetBoolProperty(e, "Whole", &b));
      EXPECT_EQ(b, c.whole);
      ASSERT_TRUE(UtilMacOS_GetBoolProperty(e, "Leaf", &b));
      EXPECT_EQ(b, c.leaf);
      // The odd start value proves that a unit of 0 was really written.
      int32 n = -7;
      ASSERT_TRUE(UtilMacOS_GetNumberProperty(e, "BSD Unit", PLATFORM_REGISTRY_SINT32, &n));
      EXPECT_EQ(n, c.unit);
      // Whole disks have no partition number. The call then returns FALSE and leaves n at -1,
      // which is the value the table expects for them.
      n = -1;
      EXPECT_EQ(UtilMacOS_GetNumberProperty(e, "Partition ID", PLATFORM_REGISTRY_SINT32, &n),
                c.partition >= 0);
      EXPECT_EQ(n, c.partition);
      int64 size = 0;
      ASSERT_TRUE(UtilMacOS_GetNumberProperty(e, "Size", PLATFORM_REGISTRY_SINT64, &size));
      EXPECT_EQ(size, c.bytes);
      EXPECT_EQ(Take(UtilMacOS_GetStringProperty(e, "IOObjectClass")), "IOMedia");
      EXPECT_EQ(Take(UtilMacOS_GetStringProperty(e, "No Such Key")), "<NULL>");
      PlatformRegistry_ReleaseEntry(e);
   }
   EXPECT_EQ(UtilMacOS_ServiceForBSDName("/dev/sdz"), nullptr);
}

TEST_F(RegistryTest, SectorCountsOutOfRangeGiveNoSize)
{
   // 18014398509481984 is 2^54, and times 512 that is 2^63, one more than an int64 can hold. A
   // negative count is refused in the same way.
   for (const char *sectors : {"-1", "18014398509481984"}) {
      SCOPED_TRACE(sectors);
      File("devices/virtual/block/loop0/size", sectors);
      PlatformRegistryEntry *e = UtilMacOS_ServiceForBSDName("loop0");
      ASSERT_NE(e, nullptr);
      int64 size = -7;
      EXPECT_FALSE(UtilMacOS_GetNumberProperty(e, "Size", PLATFORM_REGISTRY_SINT64, &size));
      // A failed read leaves the caller's variable untouched.
      EXPECT_EQ(size, -7);
      PlatformRegistry_ReleaseEntry(e);
   }
}

// The bus is found by climbing from the block device, so sda1 reports the same one as sda. loop0
// has no bus above it and sdz does not exist; both give NULL.
TEST_F(RegistryTest, InterconnectIsFoundAboveTheDevice)
{
   struct Case {
      const char *path;
      const char *bus;
   } cases[] = {
      {"/dev/sda1", "SATA"},
      {"/dev/sda", "SATA"},
      {"/dev/sdb", "USB"},
      {"/dev/loop0", "<NULL>"},
      {"/dev/sdz", "<NULL>"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Take(UtilMacOS_GetPhysicalInterconnect(c.path)), c.bus) << c.path;
   }
}

TEST_F(RegistryTest, PartitionsAreChildrenAndTheDiskTheirParent)
{
   PlatformRegistryEntry *disk = UtilMacOS_ServiceForBSDName("/dev/sda");
   ASSERT_NE(disk, nullptr);
   PlatformRegistryIterator *it = PlatformRegistry_Children(disk);
   std::string names;
   // Next hands over an entry that the caller must release, and NULL ends the loop. The parent is
   // an entry of its own with its own release.
   while (PlatformRegistryEntry *child = PlatformRegistry_Next(it)) {
      names += Take(UtilMacOS_GetStringProperty(child, "BSD Name")) + " ";
      PlatformRegistryEntry *parent = PlatformRegistry_Parent(child);
      EXPECT_EQ(Take(UtilMacOS_GetStringProperty(parent, "BSD Name")), "sda");
      PlatformRegistry_ReleaseEntry(parent);
      PlatformRegistry_ReleaseEntry(child);
   }
   PlatformRegistry_ReleaseIterator(it);
   EXPECT_EQ(names, "sda1 sda2 ");
   PlatformRegistry_ReleaseEntry(disk);

   // Matching on several properties at once.
   int32 unit = 0;
   // The Leaf row carries its wanted value in the last field, the unit row through a pointer to
   // unit.
   UtilMacOSMatchEntry match[] = {
      {"Leaf", 2, NULL, PLATFORM_REGISTRY_SINT32, NULL, TRUE},
      {"BSD Unit", 1, NULL, PLATFORM_REGISTRY_SINT32, &unit, FALSE},
   };
   it = PlatformRegistry_FindMatching(UtilMacOS_CreateMatchDict(match, 2));
   names.clear();
   while (PlatformRegistryEntry *e = PlatformRegistry_Next(it)) {
      names += Take(UtilMacOS_GetStringProperty(e, "BSD Name")) + " ";
      PlatformRegistry_ReleaseEntry(e);
   }
   PlatformRegistry_ReleaseIterator(it);
   // sda has unit 0 but is no leaf, and sdb is a leaf but has unit 16, so both drop out. loop0 is
   // 7:0 and stays. The text also fixes the order, which is by name.
   EXPECT_EQ(names, "loop0 sda1 sda2 ");
}

// The prefix counts only with its closing slash, so /devx/a stays whole. It is removed once:
// /dev/a/dev/b keeps the inner /dev/.
TEST(UtilStripDevPrefix, DropsOnlyALeadingDev)
{
   struct Case {
      const char *in;
      const char *out;
   } cases[] = {
      {"/dev/disk2s1", "disk2s1"},
      {"disk2", "disk2"},
      {"/devx/a", "/devx/a"},
      {"/dev/a/dev/b", "a/dev/b"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Take(UtilMacOS_StripDevPrefix(c.in)), c.out);
   }
}

// Each statement runs in a child process that has to die with a matching message, so the test
// process survives. "/dev/" is misuse because no name is left after the prefix.
TEST(UtilRegistryDeathTest, MisuseIsFatal)
{
   EXPECT_DEATH(UtilMacOS_StripDevPrefix("/dev/"), "ASSERT lib/user/utilMacos:");
   EXPECT_DEATH(UtilMacOS_StripDevPrefix(NULL), "ASSERT lib/user/utilMacos:");
   // The rows used for matching above have kinds 1 and 2. Kind 5 is not supported and ends the
   // process instead of being skipped.
   UtilMacOSMatchEntry bad = {"x", 5, NULL, PLATFORM_REGISTRY_SINT32, NULL, FALSE};
   EXPECT_DEATH(UtilMacOS_CreateMatchDict(&bad, 1), "NOT_IMPLEMENTED lib/user/utilMacos:");
   EXPECT_DEATH(UtilMacOS_CreateMatchDict(NULL, 0), "ASSERT lib/user/utilMacos:");
}

}  // namespace

/*
 * Compares what the configuration writers produce with exact expected text, for whole machines and
 * for single device groups. The machine tests fill a FakeReader, make the bundle folder and call
 * ConfigFile_CreateTarget, then read back the file it left there. The group tests pass one writer
 * a temporary stream through Written. Failures are observed as status 11 through StatusOf. The
 * guest system table is checked apart from the files, including codes it does not hold.
 */
#include "foreignVmImport/configFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "engineTestSupport.h"

namespace {

using enginetest::Drive;
using enginetest::FakeReader;
using enginetest::ListDir;
using enginetest::ReadFile;
using enginetest::StatusOf;
using enginetest::TempDir;
using enginetest::WriteFile;

// The final newline matters: the first generated entry must start a line of its own, and the
// searches for "\ndisplayName" rely on it.
const char templateText[] = "# template of the test\nconfig.origin = \"test\"\n";

/* What a writer puts into a stream. */
std::string
Written(const std::function<void(FILE *)> &write)
{
   // A tmpfile is removed when it is closed, and the pointer closes it even if the writer throws.
   std::unique_ptr<FILE, int (*)(FILE *)> stream(tmpfile(), fclose);
   write(stream.get());
   // A stream open for both reading and writing must be flushed or repositioned before it changes
   // from one to the other.
   fflush(stream.get());
   rewind(stream.get());
   std::string text;
   char buffer[4096];
   size_t count;
   while ((count = fread(buffer, 1, sizeof buffer, stream.get())) > 0) {
      text.append(buffer, count);
   }
   return text;
}

// Supplies a real template file in a fresh folder, with support information that refers to it.
class TargetConfig : public ::testing::Test {
protected:
   void SetUp() override
   {
      templatePath = dir / "template.tvx";
      WriteFile(templatePath, templateText);
      // The support information is given this string's characters, so the path is kept as a member
      // beside it and not as a local of this method.
      support = enginetest::SupportWithTemplate(templatePath);
   }

   TempDir dir;
   std::string templatePath;
   ImportSupportInfo support;
};

TEST_F(TargetConfig, GoldenMachine)
{
   FakeReader reader;
   // The expected text names the machine after its bundle, so this value must not turn up in it.
   reader.name = "not used";
   reader.memory = 1024;
   reader.guestOS = 137;
   // Sound 2 means present and connected at start, while 1 is present but not connected. USB 1 is
   // present without automatic connection, which 2 would turn on.
   reader.sound = 2;
   reader.usb = 1;
   // Only the last extension is replaced and the source folder is dropped, so "/src/data.v2.hdd"
   // becomes "data.v2.vmdk".
   reader.disks = {Drive(0, 0, true, "/src/System Disk.hdd"),
                   Drive(0, 1, true, "/src/data.v2.hdd")};
   // The drive is marked connected, yet its entry is expected with startConnected "FALSE".
   reader.cdroms = {Drive(1, 0, true, "/isos/install.iso")};
   // The last number picks the connection type: 1 is written as "nat" and 3 as "hostonly"; 2,
   // "bridged", is covered by the group test.
   reader.networks = {{0, true, 1}, {1, false, 3}};
   reader.floppies = {{0, true, "boot.img"}};
   /* The floppy lies beside the source's configuration; the CD image does not. */
   reader.folder = std::filesystem::canonical(dir.Path());
   WriteFile(dir / "boot.img", "");

   const std::string bundle = dir / "Win Vista.torvanvm";
   // The folder has to exist first, because creating a target in an absent one ends in status 11.
   mkdir(bundle.c_str(), 0777);
   ConfigFile_CreateTarget(bundle, support, reader);

   // Only the configuration itself may remain, with no working file beside it.
   EXPECT_EQ(std::vector<std::string>{"Win Vista.tvx"}, ListDir(bundle));
   // The template comes first, unchanged, and the generated entries follow in a fixed order.
   // Comparing the whole text catches a missing, added or moved line.
   EXPECT_EQ(std::string(templateText) +
             "displayName = \"Win Vista\"\n"
             "nvram = \"Win Vista.nvram\"\n"
             "memsize = \"1024\"\n"
             "guestOS = \"winvista\"\n"
             "sound.present = \"TRUE\"\n"
             "sound.fileName = \"-1\"\n"
             "sound.autodetect = \"TRUE\"\n"
             "sound.startConnected = \"TRUE\"\n"
             "usb.present = \"TRUE\"\n"
             "ehci.present = \"TRUE\"\n"
             "usb.generic.autoconnect = \"FALSE\"\n"
             "ide0:0.present = \"TRUE\"\n"
             "ide0:0.fileName = \"System Disk.vmdk\"\n"
             "ide0:1.present = \"TRUE\"\n"
             "ide0:1.fileName = \"data.v2.vmdk\"\n"
             "ide1:0.present = \"TRUE\"\n"
             "ide1:0.startConnected = \"FALSE\"\n"
             "ide1:0.deviceType = \"cdrom-image\"\n"
             "ide1:0.fileName = \"/isos/install.iso\"\n"
             "ethernet0.present = \"TRUE\"\n"
             "ethernet0.connectionType = \"nat\"\n"
             "ethernet0.startConnected = \"TRUE\"\n"
             "ethernet0.wakeOnPcktRcv = \"FALSE\"\n"
             "ethernet0.virtualDev = \"e1000\"\n"
             "ethernet1.present = \"TRUE\"\n"
             "ethernet1.connectionType = \"hostonly\"\n"
             "ethernet1.startConnected = \"FALSE\"\n"
             "ethernet1.wakeOnPcktRcv = \"FALSE\"\n"
             "ethernet1.virtualDev = \"e1000\"\n"
             "floppy0.present = \"TRUE\"\n"
             "floppy0.startConnected = \"TRUE\"\n"
             "floppy0.fileType = \"file\"\n"
             "floppy0.fileName = \"boot.img\"\n"
             "floppy0.clientDevice = \"FALSE\"\n",
             ReadFile(bundle + "/Win Vista.tvx"));
}

// One ".torvanvm" ending is removed, in either case of letters. A doubled ending therefore keeps
// its first half, "two.torvanvm", and another extension such as ".v2" remains part of the name.
TEST_F(TargetConfig, MachineNameComesFromTheBundle)
{
   const struct {
      const char *folder;
      const char *name;
   } cases[] = {
      {"Win XP.torvanvm", "Win XP"},
      {"Loud.TORVANVM", "Loud"},
      {"plain", "plain"},
      {"backup.v2", "backup.v2"},
      {"two.torvanvm.torvanvm", "two.torvanvm"},
   };
   FakeReader reader;
   for (const auto &c : cases) {
      const std::string folder = dir / c.folder;
      mkdir(folder.c_str(), 0777);
      ConfigFile_CreateTarget(folder, support, reader);
      const std::string name = c.name;
      std::string text = ReadFile(folder + "/" + name + ".tvx");
      // The leading newline ties the match to the start of a line, so the key cannot be found
      // inside another entry.
      EXPECT_NE(std::string::npos, text.find("\ndisplayName = \"" + name + "\"\n")) << c.folder;
      EXPECT_NE(std::string::npos, text.find("\nnvram = \"" + name + ".nvram\"\n")) << c.folder;
   }
}

// Besides the status, the old contents and the folder listing are checked: the refusal must
// neither touch the file nor leave another next to it.
TEST_F(TargetConfig, ExistingConfigurationIsNeverReplaced)
{
   const std::string bundle = dir / "xp.torvanvm";
   mkdir(bundle.c_str(), 0777);
   WriteFile(bundle + "/xp.tvx", "mine\n");
   FakeReader reader;
   EXPECT_EQ(11, StatusOf([&] { ConfigFile_CreateTarget(bundle, support, reader); }));
   EXPECT_EQ("mine\n", ReadFile(bundle + "/xp.tvx"));
   EXPECT_EQ(std::vector<std::string>{"xp.tvx"}, ListDir(bundle));
}

TEST_F(TargetConfig, FailureLeavesNoFile)
{
   const std::string bundle = dir / "xp.torvanvm";
   mkdir(bundle.c_str(), 0777);
   FakeReader reader;
   ImportSupportInfo noTemplate = enginetest::SupportWithTemplate(dir / "missing.tvx");
   std::string missing = dir / "missing.tvx";
   // The path passed in the call above was a temporary that is gone by now, so the field is
   // pointed at a string that lives to the end of the test.
   noTemplate.pathTemplateTvx = missing.c_str();
   EXPECT_EQ(11, StatusOf([&] { ConfigFile_CreateTarget(bundle, noTemplate, reader); }));
   EXPECT_TRUE(ListDir(bundle).empty());

   // Here the template is fine but the bundle folder does not exist; the status is the same.
   EXPECT_EQ(11, StatusOf([&] { ConfigFile_CreateTarget(dir / "absent", support, reader); }));
}

// Asking the table directly for an unlisted code breaks an assertion, as the death test shows.
// Creation must therefore sort out such codes itself and write "other".
TEST_F(TargetConfig, GuestUnknownToTheTableIsWrittenAsOther)
{
   const std::string bundle = dir / "odd.torvanvm";
   mkdir(bundle.c_str(), 0777);
   FakeReader reader;
   reader.guestOS = 999;
   ConfigFile_CreateTarget(bundle, support, reader);
   EXPECT_NE(std::string::npos,
             ReadFile(bundle + "/odd.tvx").find("\nguestOS = \"other\"\n"));
}

// Each writer is tried with values the whole-machine test does not reach. A drive without a path
// becomes a raw device with autodetection. A bar in a floppy name is written as "|7C", its
// hexadecimal character code, so "a|b.img" becomes "a|7Cb.img". When only floppy 1 is given,
// floppy 0 is still declared absent, after the given one.
TEST(ConfigFileWriters, DeviceGroups)
{
   const struct {
      const char *label;
      std::function<void(FILE *)> write;
      const char *expected;
   } cases[] = {
      {"soundAbsent", [](FILE *f) { ConfigFile_WriteSound(f, 0); },
       "sound.present = \"FALSE\"\nsound.fileName = \"-1\"\nsound.autodetect = \"TRUE\"\n"
       "sound.startConnected = \"FALSE\"\n"},
      {"soundNotConnected", [](FILE *f) { ConfigFile_WriteSound(f, 1); },
       "sound.present = \"TRUE\"\nsound.fileName = \"-1\"\nsound.autodetect = \"TRUE\"\n"
       "sound.startConnected = \"FALSE\"\n"},
      {"usbAbsent", [](FILE *f) { ConfigFile_WriteUsb(f, 0); },
       "usb.present = \"FALSE\"\nehci.present = \"TRUE\"\nusb.generic.autoconnect = \"FALSE\"\n"},
      {"usbAuto", [](FILE *f) { ConfigFile_WriteUsb(f, 2); },
       "usb.present = \"TRUE\"\nehci.present = \"TRUE\"\nusb.generic.autoconnect = \"TRUE\"\n"},
      {"diskFullPath",
       [](FILE *f) { ConfigFile_WriteDisks(f, {Drive(1, 0, true, "/any/Disk 1.hdd")}, "/o"); },
       "ide1:0.present = \"TRUE\"\nide1:0.fileName = \"/o/Disk 1.vmdk\"\n"},
      {"cdHostDrive", [](FILE *f) { ConfigFile_WriteCdRoms(f, {Drive(0, 1, false, "")}); },
       "ide0:1.present = \"TRUE\"\nide0:1.startConnected = \"FALSE\"\n"
       "ide0:1.deviceType = \"cdrom-raw\"\nide0:1.autodetect = \"TRUE\"\n"},
      {"networkPlain", [](FILE *f) { ConfigFile_WriteNetworks(f, {{2, true, 2}}, false); },
       "ethernet2.present = \"TRUE\"\nethernet2.connectionType = \"bridged\"\n"
       "ethernet2.startConnected = \"TRUE\"\nethernet2.wakeOnPcktRcv = \"FALSE\"\n"},
      {"noFloppy", [](FILE *f) { ConfigFile_WriteFloppies(f, {}); },
       "floppy0.present = \"FALSE\"\n"},
      {"secondFloppyOnly", [](FILE *f) { ConfigFile_WriteFloppies(f, {{1, false, "a|b.img"}}); },
       "floppy1.present = \"TRUE\"\nfloppy1.startConnected = \"FALSE\"\n"
       "floppy1.fileType = \"file\"\nfloppy1.fileName = \"a|7Cb.img\"\n"
       "floppy1.clientDevice = \"FALSE\"\nfloppy0.present = \"FALSE\"\n"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.expected, Written(c.write)) << c.label;
   }
}

TEST(ConfigFileWriters, FailedWriteThrowsEleven)
{
   TempDir dir;
   WriteFile(dir / "ro.tvx", "");
   // A stream opened for reading refuses writes, which gives a certain failure without filling a
   // disk. The file has to exist beforehand for this mode.
   std::unique_ptr<FILE, int (*)(FILE *)> readOnly(fopen((dir / "ro.tvx").c_str(), "r"),
                                                   fclose);
   ASSERT_NE(nullptr, readOnly);
   EXPECT_EQ(11, StatusOf([&] { ConfigFile_Append(readOnly.get(), "memsize", "64"); }));
}

// Several codes may share a key, as 150, 151 and 153 do. Codes 0, 143 and 255 are listed and give
// "other", so that key does not show that a code is unknown.
TEST(GuestOSKeyTable, KeysOfTheCodes)
{
   const struct {
      int32 code;
      const char *key;
   } cases[] = {
      {0, "other"},        {129, "win31"},          {133, "winnt"},
      {135, "winxppro"},   {136, "winnetstandard"}, {137, "winvista"},
      {138, "longhorn"},   {143, "other"},          {148, "other24xlinux"},
      {149, "other26xlinux"}, {150, "otherlinux"},  {151, "otherlinux"},
      {153, "otherlinux"}, {154, "ubuntu"},         {159, "otherlinux"},
      {175, "freebsd"},    {193, "dos"},            {207, "dos"},
      {225, "solaris9"},   {226, "solaris10"},      {255, "other"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(c.key, ConfigFile_GuestOSKey(c.code)) << c.code;
   }
   // Some of these lie in gaps between listed codes, such as 139 and 152, so a plain range check
   // would not pass. They are only asked about, because fetching their key would abort.
   for (int32 unknown : {1, 128, 139, 152, 256, -1}) {
      EXPECT_FALSE(ConfigFile_IsKnownGuestOS(unknown)) << unknown;
   }
}

TEST(GuestOSKeyTableDeathTest, UnknownCodeIsABrokenInvariant)
{
   // The call runs in a child process, whose error output must match this pattern, so the abort
   // does not end the test run.
   EXPECT_DEATH((void)ConfigFile_GuestOSKey(140), "ASSERT apps/lib/foreignVmImport/configFile:");
}

}  // namespace

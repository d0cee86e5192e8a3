/*
 * Checks how VpcConfig turns a Virtual PC property list into the answers an importer asks for:
 * memory, guest, network, USB, disks, CD-ROM and display name. Small string builders assemble a
 * list, the fixture writes it into a temporary machine package, and a reader built on that path is
 * queried and compared with expected values. Since a list without a usable hard disk is refused,
 * bodies about other values carry one disk as well. Later parts cover refusal with a status, the
 * size bound, external entities, URL decoding, a sample machine read through the factory, and
 * misuse that must end the process.
 */
#include "foreignVmImport/vpcConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "engineTestSupport.h"
#include "support/logCapture.h"

namespace {

using enginetest::CdRoms;
using enginetest::Disks;
using enginetest::Networks;
using enginetest::ReadFile;
using enginetest::TempDir;
using enginetest::WriteFile;

/* A property list holding body inside its top dictionary. */
std::string
Plist(const std::string &body)
{
   // The body lands directly inside the top dictionary, so it must be a run of key and value
   // pairs. Nothing is escaped here: callers pass finished markup, which also lets them pass odd
   // or mistyped values.
   return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
          "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// The value comes with its own element, so a caller picks the type as well as the text:
// "<integer>512</integer>", "<real>511.9</real>" or a bare "<true/>".
std::string
Key(const std::string &key, const std::string &valueElement)
{
   return "<key>" + key + "</key>" + valueElement + "\n";
}

/* A location key as Virtual PC writes it: a dictionary holding the URL among other keys. */
std::string
Location(const std::string &key, const std::string &url)
{
   // The data before the URL and the integer after it are decoys: a reader must pick the string by
   // its key and not by its place in the dictionary.
   return "<key>" + key + "</key><dict>"
          "<key>_CFURLAliasData</key><data>AAAA</data>"
          "<key>_CFURLString</key><string>" + url + "</string>"
          "<key>_CFURLStringType</key><integer>15</integer></dict>\n";
}

// The number goes into the key alone. It decides the order of the disks, not directly their bus
// and unit.
std::string
Drive(int n, const std::string &url)
{
   return Location("IDE/Drive/" + std::to_string(n) + "/Location", url);
}

// Enough to make a list acceptable. The fixture's package holds no Disk.vhdp unless a case adds
// one, so this disk reads as unreachable, with the host and the final slash gone from its path.
const std::string oneDisk = Drive(0, "file://localhost/Users/ann/VMs/XP.vpc7/Disk.vhdp/");

// Builds an expected entry for whole-list comparison, so a wrong flag or position fails just as a
// wrong path does.
ForeignDiskInfo
Info(int bus, int unit, bool connected, bool unreachable, const std::string &path)
{
   ForeignDiskInfo info;
   info.bus = bus;
   info.unit = unit;
   info.startConnected = connected;
   info.unreachable = unreachable;
   info.path = path;
   return info;
}

/* A machine package "<dir>/XP.vpc7" whose property list the test writes. */
class VpcMachine : public ::testing::Test {
protected:
   // The package folder has to exist before Read or AddToPackage puts something in it.
   void SetUp() override { mkdir(package.c_str(), 0777); }

   // Each call overwrites the same Configuration.plist, so a case may read several lists in turn.
   // An ImportException from the constructor passes through to the caller, which the refusal cases
   // rely on.
   std::unique_ptr<VpcConfig> Read(const std::string &body)
   {
      WriteFile(plistPath, Plist(body));
      return std::make_unique<VpcConfig>(plistPath);
   }

   // Makes an empty folder. That is enough for a disk of this name to count as reachable, because
   // listing the disks does not need an image inside.
   void AddToPackage(const std::string &name) { mkdir((package + "/" + name).c_str(), 0777); }

   // The order of these three members matters: members are initialized in declaration order, and
   // each path is built from the one before it.
   TempDir dir;
   const std::string package = dir / "XP.vpc7";
   const std::string plistPath = package + "/Configuration.plist";
};

// One row of the value table: a fragment of a list and the check its reader must pass. The label
// becomes the name of the generated test, so it must be unique and made of letters, digits or
// underscores.
struct ValueCase {
   const char *label;
   std::string body;   /* besides one hard disk */
   std::function<void(const VpcConfig &)> check;
};

class VpcValues : public VpcMachine, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(VpcValues, ReadsAsDefined)
{
   // The disk keeps the list acceptable even when the body is empty, so a default can be told from
   // a refusal.
   auto reader = Read(oneDisk + GetParam().body);
   GetParam().check(*reader);
}

// This helper and the three after it return the check for a table row. They capture by value
// because the check runs long after the helper has returned.
auto Memory(int32 mb)
{
   return [mb](const VpcConfig &r) { EXPECT_EQ(mb, r.GetMemorySize()); };
}

auto Guest(int32 code)
{
   return [code](const VpcConfig &r) { EXPECT_EQ(code, r.GetGuestOS()); };
}

auto Usb(int32 value)
{
   return [value](const VpcConfig &r) { EXPECT_EQ(value, r.GetUsb()); };
}

auto Network(int32 type, bool connected)
{
   // A failed ASSERT leaves just this lambda, which is enough to keep list[0] from being read when
   // the list is empty.
   return [type, connected](const VpcConfig &r) {
      auto list = Networks(r);
      ASSERT_EQ(1u, list.size());
      EXPECT_EQ(0, list[0].index);
      EXPECT_EQ(type, list[0].type);
      EXPECT_EQ(connected, list[0].startConnected);
   };
}

// Each value has a fallback, and the rows pin when it applies. Memory falls back to 256 when the
// key is absent, is not a number or does not fit: 99999999999 is above 2147483647, while 511.9 is
// cut to 511. An unknown guest name gives 255, but a missing or empty one gives 0. The two
// disabling keys go by the presence of text and not by its meaning: "<string>0</string>" disables
// the network, and "<true/>", having no text, does not.
INSTANTIATE_TEST_SUITE_P(Reader, VpcValues, ::testing::Values(
   ValueCase{"memory", Key("Memory/RAM Size", "<integer>512</integer>"), Memory(512)},
   ValueCase{"memoryDefault", "", Memory(256)},
   ValueCase{"memoryFirstOfTwo",
             Key("Memory/RAM Size", "<integer>768</integer>") +
             Key("Memory/RAM Size", "<integer>128</integer>"), Memory(768)},
   ValueCase{"memoryTruncated", Key("Memory/RAM Size", "<real>511.9</real>"), Memory(511)},
   ValueCase{"memoryNotANumber", Key("Memory/RAM Size", "<string>lots</string>"), Memory(256)},
   ValueCase{"memoryBeyondInt", Key("Memory/RAM Size", "<integer>99999999999</integer>"),
             Memory(256)},
   ValueCase{"guestXP", Key("ServiceVersion/GuestOSShortName", "<string>Windows XP</string>"),
             Guest(135)},
   ValueCase{"guest2000",
             Key("ServiceVersion/GuestOSShortName", "<string>Windows 2000</string>"),
             Guest(134)},
   ValueCase{"guestVista",
             Key("ServiceVersion/GuestOSShortName", "<string>Windows Vista</string>"),
             Guest(255)},
   ValueCase{"guestCaseMatters",
             Key("ServiceVersion/GuestOSShortName", "<string>windows xp</string>"),
             Guest(255)},
   ValueCase{"guestAbsent", "", Guest(0)},
   ValueCase{"guestEmptyElement", Key("ServiceVersion/GuestOSShortName", "<string/>"),
             Guest(0)},
   ValueCase{"networkDefault", "", Network(1, true)},
   ValueCase{"networkNat", Key("Networking/Networking Type", "<integer>0</integer>"),
             Network(1, true)},
   ValueCase{"networkBridged", Key("Networking/Networking Type", "<integer>1</integer>"),
             Network(2, true)},
   ValueCase{"networkUnknownIsNat", Key("Networking/Networking Type", "<integer>2</integer>"),
             Network(1, true)},
   ValueCase{"networkDisableWithText", Key("Networking/Disable", "<string>0</string>"),
             Network(1, false)},
   ValueCase{"networkDisableWithoutText", Key("Networking/Disable", "<true/>"),
             Network(1, true)},
   ValueCase{"usbDefault", "", Usb(2)},
   ValueCase{"usbDisabledWithText", Key("USB/Disabled", "<integer>0</integer>"), Usb(0)},
   ValueCase{"usbDisabledWithoutText", Key("USB/Disabled", "<true/>"), Usb(2)},
   ValueCase{"usbDisabledEmptyElement", Key("USB/Disabled", "<string></string>"), Usb(2)},
   /* A container where a simple value belongs is no value, whatever text lies inside it. */
   ValueCase{"memoryInADict",
             Key("Memory/RAM Size", "<dict>\n<key>MB</key><integer>512</integer>\n</dict>"),
             Memory(256)},
   ValueCase{"memoryInAnArray", Key("Memory/RAM Size", "<array>512</array>"), Memory(256)},
   ValueCase{"guestInADict",
             Key("ServiceVersion/GuestOSShortName",
                 "<dict>\n<key>Name</key><string>Windows XP</string>\n</dict>"),
             Guest(0)},
   ValueCase{"guestInAnArray",
             Key("ServiceVersion/GuestOSShortName", "<array>Windows XP</array>"), Guest(0)},
   ValueCase{"networkTypeInAnArray",
             Key("Networking/Networking Type", "<array>1</array>"), Network(1, true)},
   ValueCase{"networkDisableInADict",
             Key("Networking/Disable", "<dict>\n<key>On</key><true/>\n</dict>"),
             Network(1, true)},
   ValueCase{"usbDisabledInADict", Key("USB/Disabled", "<dict>\n<key>On</key><true/>\n</dict>"),
             Usb(2)},
   ValueCase{"usbDisabledInAnArray", Key("USB/Disabled", "<array>1</array>"), Usb(2)},
   ValueCase{"fixedAnswers", "", [](const VpcConfig &r) {
                // These answers come from a list with nothing but a disk, in a package without a
                // saved state, which is why the machine is not suspended.
                EXPECT_EQ(2, r.GetSound());
                EXPECT_FALSE(r.IsLocked());
                EXPECT_FALSE(r.IsSuspended());
             }}),
   [](const auto &info) { return std::string(info.param.label); });

// For Configuration.plist the name is that of the folder right above it, less a ".vpc7" ending. In
// "Old.vpc7/Copies" the nearest folder wins, giving "Copies". A list with another file name is
// called by that name, ending included.
TEST(VpcDisplayName, FromThePath)
{
   const struct {
      const char *path;   /* below a temporary folder */
      const char *name;
   } cases[] = {
      {"/Documents/Virtual PC List/Windows XP.vpc7/Configuration.plist", "Windows XP"},
      {"/Machines/Test/Configuration.plist", "Test"},
      {"/Machines/Old.vpc7/Copies/Configuration.plist", "Copies"},
      {"/Machines/Loose.plist", "Loose.plist"},
   };
   for (const auto &c : cases) {
      TempDir dir;
      const std::string path = dir.Path() + c.path;
      // Cutting at the last slash leaves the folders alone, so the list itself can then be written
      // as a file.
      std::filesystem::create_directories(path.substr(0, path.rfind('/')));
      WriteFile(path, Plist(oneDisk));
      VpcConfig reader(path);
      EXPECT_EQ(c.name, reader.GetDisplayName()) << c.path;
   }
}

// Gaps in the drive numbers are closed up. The n-th disk found, counting from 0, sits at bus n / 2
// and unit n % 2, so drives 0 and 2 become 0:0 and 0:1.
TEST_F(VpcMachine, DisksArePlacedDenselyInTheirOrder)
{
   AddToPackage("First.vhdp");
   AddToPackage("Third.vhdp");
   // The folder /old is not created. Both disks are found because the package holds an entry with
   // the same last name, and the path reported is the one in the package.
   auto two = Read(Drive(0, "file:///old/First.vhdp/") + Drive(2, "file:///old/Third.vhdp/"));
   EXPECT_EQ((std::vector<ForeignDiskInfo>{
                Info(0, 0, true, false, package + "/First.vhdp"),
                Info(0, 1, true, false, package + "/Third.vhdp")}),
             Disks(*two));
   // A CD-ROM is listed even though the list names none, with an empty path and not connected at
   // start.
   EXPECT_EQ((std::vector<ForeignDiskInfo>{Info(1, 0, false, false, "")}), CdRoms(*two));

   AddToPackage("Second.vhdp");
   // The keys are written in the order 2, 0, 1, yet the disks come out by drive number: the
   // position in the list does not count.
   auto three = Read(Drive(2, "file:///old/Third.vhdp/") + Drive(0, "file:///old/First.vhdp/") +
                     Drive(1, "file:///old/Second.vhdp/"));
   EXPECT_EQ((std::vector<ForeignDiskInfo>{
                Info(0, 0, true, false, package + "/First.vhdp"),
                Info(0, 1, true, false, package + "/Second.vhdp"),
                Info(1, 0, true, false, package + "/Third.vhdp")}),
             Disks(*three));
   /* ide1:0 belongs to the third disk now; the target must not name one position twice. */
   EXPECT_EQ((std::vector<ForeignDiskInfo>{Info(1, 1, false, false, "")}), CdRoms(*three));
}

TEST_F(VpcMachine, RepeatedKeysAnswerFromTheirFirstOccurrence)
{
   // Covers repetition at both levels: whole location keys in the top dictionary, and the URL key
   // inside one location. Drive 1 is spelled out by hand because Location writes a single URL.
   auto reader = Read(Drive(0, "file:///a/First.vhdp") + Drive(0, "file:///a/Second.vhdp") +
                      Location("CDROM/Captured Image Location", "file:///isos/one.iso") +
                      Location("CDROM/Captured Image Location", "file:///isos/two.iso") +
                      "<key>IDE/Drive/1/Location</key><dict>"
                      "<key>_CFURLString</key><string>file:///a/Inner1.vhdp</string>"
                      "<key>_CFURLString</key><string>file:///a/Inner2.vhdp</string></dict>");
   EXPECT_EQ((std::vector<ForeignDiskInfo>{Info(0, 0, true, true, "/a/First.vhdp"),
                                           Info(0, 1, true, true, "/a/Inner1.vhdp")}),
             Disks(*reader));
   // Using at() makes an empty list throw and fail the test instead of reading past the end.
   EXPECT_EQ("/isos/one.iso", CdRoms(*reader).at(0).path);
}

/*
 * A location is the dictionary right after its key, and its URL the string right after
 * "_CFURLString" in it; a value of another type is no location, and the search never runs on
 * into a later key's value (the hard disk's dictionary after a CD entry, say).
 */
TEST_F(VpcMachine, MistypedLocationsAreAbsent)
{
   const std::string cd = "CDROM/Captured Image Location";
   const std::string drive0 = "IDE/Drive/0/Location";
   // The URL key has an integer, and a string that looks like a URL follows under a later key. A
   // search that ran on to the next string would wrongly report Elsewhere.vhdp.
   const std::string wrongUrl =
      "<dict><key>_CFURLString</key><integer>1</integer>"
      "<key>_CFURLStringType</key><string>file:///wrong/Elsewhere.vhdp/</string></dict>";
   // Both expected disks are unreachable since the package holds no folder of either name.
   const ForeignDiskInfo xpDisk = Info(0, 0, true, true, "/Users/ann/VMs/XP.vpc7/Disk.vhdp");
   // Drive 1 is expected at 0:0, not 0:1: a mistyped drive 0 takes up no position.
   const ForeignDiskInfo secondDisk = Info(0, 0, true, true, "/old/Second.vhdp");
   const std::string second = Drive(1, "file:///old/Second.vhdp/");
   const struct {
      const char *label;
      std::string body;
      std::vector<ForeignDiskInfo> disks;   /* empty: the list has no disk (status 7) */
   } cases[] = {
      {"CD an integer", Key(cd, "<integer>-1</integer>") + oneDisk, {xpDisk}},
      {"CD a string", Key(cd, "<string>file:///isos/a.iso</string>") + oneDisk, {xpDisk}},
      {"CD true", Key(cd, "<true/>") + oneDisk, {xpDisk}},
      {"CD an array of the dictionary",
       Key(cd, "<array><dict><key>_CFURLString</key><string>file:///isos/a.iso</string>"
               "</dict></array>") + oneDisk,
       {xpDisk}},
      {"CD URL an integer", Key(cd, wrongUrl) + oneDisk, {xpDisk}},
      {"CD URL data", Key(cd, "<dict><key>_CFURLString</key><data>AAAA</data></dict>") + oneDisk,
       {xpDisk}},
      {"drive an integer", Key(drive0, "<integer>-1</integer>") + second, {secondDisk}},
      {"drive a string", Key(drive0, "<string>file:///a/A.vhdp/</string>") + second,
       {secondDisk}},
      {"drive URL an integer", Key(drive0, wrongUrl) + second, {secondDisk}},
      {"only a mistyped drive", Key(drive0, "<integer>-1</integer>") + Key(cd, wrongUrl), {}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      // With no usable disk the constructor throws, so there is no reader to query. StatusOf turns
      // the exception into its status.
      if (c.disks.empty()) {
         EXPECT_EQ(IMPORT_STATUS_CONFIG_UNREADABLE, enginetest::StatusOf([&] { Read(c.body); }));
         continue;
      }
      auto reader = Read(c.body);
      EXPECT_EQ(c.disks, Disks(*reader));
      // In every remaining row the CD location is mistyped or absent, and both must give the same
      // empty CD-ROM at 1:0.
      EXPECT_EQ((std::vector<ForeignDiskInfo>{Info(1, 0, false, false, "")}), CdRoms(*reader));
   }
}

TEST_F(VpcMachine, CdRomWithImage)
{
   // The "%20" must come back as a blank. The image file is not created here, yet the entry is not
   // marked unreachable: that flag is checked for hard disks.
   auto reader = Read(oneDisk + Location("CDROM/Captured Image Location",
                                         "file://localhost/Users/ann/Disc%20Images/XP.iso"));
   EXPECT_EQ((std::vector<ForeignDiskInfo>{
                Info(1, 0, false, false, "/Users/ann/Disc Images/XP.iso")}),
             CdRoms(*reader));
}

TEST_F(VpcMachine, SavedStateMeansSuspended)
{
   auto reader = Read(oneDisk);
   EXPECT_FALSE(reader->IsSuspended());
   // The state file appears after the reader was built, so the answer must come from the folder at
   // the time of the call and not from a value kept at construction.
   WriteFile(package + "/SavedState.vsv", "state");
   EXPECT_TRUE(reader->IsSuspended());
}

TEST_F(VpcMachine, MissingDiskIsUnreachableUntilLocated)
{
   AddToPackage("Here.vhdp");
   // Neither URL points at an existing file. Here.vhdp is found by its last name in the package,
   // while Away.vhdp is in neither place and keeps the path from its URL.
   auto reader = Read(Drive(0, "file://localhost/Volumes/Gone/Away.vhdp/") +
                      Drive(1, "file://localhost/Users/ann/Elsewhere/Here.vhdp/"));
   auto disks = Disks(*reader);
   ASSERT_EQ(2u, disks.size());
   EXPECT_EQ(Info(0, 0, true, true, "/Volumes/Gone/Away.vhdp"), disks[0]);
   EXPECT_EQ(Info(0, 1, true, false, package + "/Here.vhdp"), disks[1]);

   // The entry handed back identifies the disk to change. The new path is taken without a look at
   // the file system: nothing exists at /new/place, yet the disk stops being unreachable, and the
   // other disk stays as it was.
   reader->SetDiskPath(disks[0], "/new/place/Away.vhdp");
   EXPECT_EQ((std::vector<ForeignDiskInfo>{Info(0, 0, true, false, "/new/place/Away.vhdp"),
                                           disks[1]}),
             Disks(*reader));
}

TEST_F(VpcMachine, ChangesAfterConstruction)
{
   auto reader = Read(oneDisk);
   // The list names no guest, so the reader would answer 0 without this call.
   reader->SetGuestOS(135);
   EXPECT_EQ(135, reader->GetGuestOS());

   // The vector starts with two entries so that an empty result proves the call cleared it and did
   // not merely add nothing.
   std::vector<FloppyInfo> floppies(2);
   reader->GetFloppies(&floppies);
   EXPECT_TRUE(floppies.empty());
   /* The lists replace what the caller's vector held. */
   std::vector<NetworkInfo> networks(3);
   reader->GetNetworks(&networks);
   EXPECT_EQ(1u, networks.size());
}

// The rows differ in where reading fails: no file, no content, an element left open, text that is
// not XML, and two well-formed lists that yield no disk. All of them must look the same to the
// caller.
TEST_F(VpcMachine, UnreadableListsFailWithStatus7)
{
   const struct {
      const char *label;
      const char *contents;   /* NULL: no file at all */
   } cases[] = {
      {"missing", NULL},
      {"empty", ""},
      {"notWellFormed", "<plist><dict><key>Memory/RAM Size</key><integer>5</dict>"},
      {"notXml", "Memory = 512\n"},
      {"noDisk", "<plist><dict><key>Memory/RAM Size</key><integer>5</integer></dict></plist>"},
      {"diskWithoutUrl", "<plist><dict><key>IDE/Drive/0/Location</key><dict>"
                         "<key>_CFURLString</key><string/></dict></dict></plist>"},
   };
   for (const auto &c : cases) {
      // Removes the list of the previous row, so that "missing" really has none. The result is
      // ignored because there may be nothing to remove.
      unlink(plistPath.c_str());
      if (c.contents != NULL) {
         WriteFile(plistPath, c.contents);
      }
      try {
         VpcConfig reader(plistPath);
         // Without this a constructor that wrongly succeeds would let the row pass unnoticed.
         ADD_FAILURE() << c.label << ": no exception";
      } catch (const ImportException &e) {
         EXPECT_EQ(IMPORT_STATUS_CONFIG_UNREADABLE, e.status) << c.label;
      }
   }
   /* A folder is no list either. */
   try {
      // SetUp made this path a folder, so it exists and yet cannot be read as a list.
      VpcConfig reader(package);
      ADD_FAILURE() << "folder: no exception";
   } catch (const ImportException &e) {
      EXPECT_EQ(IMPORT_STATUS_CONFIG_UNREADABLE, e.status);
   }
}

/*
 * The property list is read up to the bound every configuration reader keeps: a list of
 * exactly that many bytes (padded with blanks) is read, one byte more is refused, and a
 * sparse list of 4 GiB at once.
 */
TEST_F(VpcMachine, ListsBeyondTheBoundAreRefusedUnread)
{
   const std::string body = Plist("<key>Memory/RAM Size</key><integer>384</integer>"
                                  "<key>IDE/Drive/0/Location</key><dict><key>_CFURLString"
                                  "</key><string>file://localhost/XP.vhdp</string></dict>");
   // The loop variable is as wide as the byte counts, and the first size is the largest one
   // accepted.
   for (uint64 size : {FOREIGN_CONFIG_MAX_BYTES, FOREIGN_CONFIG_MAX_BYTES + 1}) {
      // Blanks after the root element are still well-formed XML, so the size is the one thing that
      // separates the two lists.
      WriteFile(plistPath, body + std::string(size - body.size(), ' '));
      if (size <= FOREIGN_CONFIG_MAX_BYTES) {
         // 384 is not the default of 256, so this shows that the padded list was really parsed.
         EXPECT_EQ(384, VpcConfig(plistPath).GetMemorySize());
      } else {
         // The capture must be in place before the constructor runs, or the message would be
         // missed.
         ombrel_test::LogCapture log;
         EXPECT_EQ(7, enginetest::StatusOf([&] { VpcConfig reader(plistPath); })) << size;
         EXPECT_TRUE(log.Contains("VpcConfig: '" + plistPath + "' holds " +
                                  std::to_string(size) + " bytes, more than the " +
                                  std::to_string(FOREIGN_CONFIG_MAX_BYTES) +
                                  " bytes a configuration may hold"));
      }
   }
   WriteFile(plistPath, "");
   // Extending an empty file writes no data, so 4 GiB costs next to no disk space or time. The
   // "ll" is needed because 4 << 30 does not fit in an int.
   ASSERT_EQ(0, truncate(plistPath.c_str(), 4ll << 30));
   ombrel_test::LogCapture log;
   const auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(7, enginetest::StatusOf([&] { VpcConfig reader(plistPath); }));
   // The time limit is how the test notices a reader that goes through the content before it looks
   // at the size.
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
   EXPECT_TRUE(log.Contains("VpcConfig: '" + plistPath + "' holds 4294967296 bytes, more than "
                            "the " + std::to_string(FOREIGN_CONFIG_MAX_BYTES) +
                            " bytes a configuration may hold"));
}

TEST_F(VpcMachine, ExternalEntitiesAreNotRead)
{
   // The file holds a bare path, which would pass as a disk location if the entity were replaced
   // by its content.
   WriteFile(dir / "secret", "/etc/Secret.vhdp");
   WriteFile(plistPath, "<?xml version=\"1.0\"?>\n"
                        "<!DOCTYPE plist [<!ENTITY ext SYSTEM \"file://" + (dir / "secret") +
                        "\">]>\n<plist><dict><key>IDE/Drive/0/Location</key><dict>"
                        "<key>_CFURLString</key><string>&ext;</string></dict>"
                        "<key>IDE/Drive/1/Location</key><dict>"
                        "<key>_CFURLString</key><string>/plain/Disk.vhdp</string></dict>"
                        "</dict></plist>");
   VpcConfig reader(plistPath);
   auto disks = Disks(reader);
   // Reading the entity would give two disks. Left out, it leaves drive 0 without a URL, so that
   // drive is skipped and drive 1 is the single disk.
   ASSERT_EQ(1u, disks.size());
   EXPECT_EQ("/plain/Disk.vhdp", disks[0].path);
}

// Escapes are decoded for file URLs only, and closing slashes are dropped afterwards: "%7e%2F"
// becomes "~/" and then "~". A lone "/" stays. Broken escapes such as "%zz" are kept as text, and
// so is "%00", which would otherwise put a NUL into the path. A plain path keeps its "%20" and
// just loses the closing slash, and the scheme may be in capitals.
TEST(VpcURL, PathFromURL)
{
   const struct {
      const char *url;
      const char *path;
   } cases[] = {
      {"file://localhost/Users/ann/My%20Disk.vhdp/", "/Users/ann/My Disk.vhdp"},
      {"file:///Users/ann/Disk.vhdp", "/Users/ann/Disk.vhdp"},
      {"FILE:///a//", "/a"},
      {"file://localhost/", "/"},
      {"file://localhost", ""},
      {"file:///caf%C3%A9/%7e%2F", "/caf\xC3\xA9/~"},
      {"file:///broken%2/%zz/%", "/broken%2/%zz/%"},
      {"file:///nul%00cut", "/nul%00cut"},
      {"/Users/ann/Plain%20Path.vhdp/", "/Users/ann/Plain%20Path.vhdp"},
      {"http://host/Disk.vhdp", "http://host/Disk.vhdp"},
      {"", ""},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.path, VpcConfig_PathFromURL(c.url)) << c.url;
   }
}

TEST(VpcFixture, MachineAsVirtualPCWritesIt)
{
   const char *data = getenv("OMBREL_TEST_DATA");
   // Must stop the test here, because building a std::string from a null pointer is undefined.
   ASSERT_NE(nullptr, data);
   TempDir dir;
   const std::string package = dir / "Windows XP.vpc7";
   mkdir(package.c_str(), 0777);
   // Just the first of the two disks gets a folder, so the second one must be reported as
   // unreachable under its original path.
   mkdir((package + "/Windows XP Hard Disk.vhdp").c_str(), 0777);
   WriteFile(package + "/Configuration.plist",
             ReadFile(std::string(data) +
                      "/apps/lib/foreignVmImport/vpcWinXP/Windows XP.vpc7/Configuration.plist"));

   // The factory is given the package folder and not the list inside it. The caller owns the
   // reader it returns, and a null result means there is none, hence the check before the first
   // use.
   std::unique_ptr<ForeignConfigFile> reader(ForeignConfigFile_Create(package.c_str()));
   ASSERT_NE(nullptr, reader);
   EXPECT_EQ("Windows XP", reader->GetDisplayName());
   EXPECT_EQ(512, reader->GetMemorySize());
   EXPECT_EQ(135, reader->GetGuestOS());
   EXPECT_EQ(2, reader->GetUsb());
   EXPECT_EQ((std::vector<ForeignDiskInfo>{
                Info(0, 0, true, false, package + "/Windows XP Hard Disk.vhdp"),
                Info(0, 1, true, true, "/Volumes/Spare/Data Disk.vhdp")}),
             Disks(*reader));
   EXPECT_EQ((std::vector<ForeignDiskInfo>{
                Info(1, 0, false, false, "/Users/ann/Disc Images/XP SP2.iso")}),
             CdRoms(*reader));
   auto networks = Networks(*reader);
   ASSERT_EQ(1u, networks.size());
   // Type 2 is the value the table above expects for a "Networking Type" of 1, the bridged case.
   EXPECT_EQ(2, networks[0].type);
   /* "<false/>" has no text, so the network is not disabled. */
   EXPECT_TRUE(networks[0].startConnected);
}

using VpcDeathTest = VpcMachine;

TEST_F(VpcDeathTest, MisuseIsFatal)
{
   auto reader = Read(oneDisk);
   // Neither its position nor its path matches the single disk of the list, which sits at 0:0.
   ForeignDiskInfo stranger = Info(1, 1, true, true, "/not/mine.vhdp");
   // The statement runs in a child process, so the reader here survives and can be used for the
   // next check. The pattern ties the death to an assertion in the reader's own source and not to
   // some other crash.
   EXPECT_DEATH(reader->SetDiskPath(stranger, "/x"), "ASSERT apps/lib/foreignVmImport/vpcConfig:");
   EXPECT_DEATH(reader->GetDisks(nullptr), "ASSERT apps/lib/foreignVmImport/vpcConfig:");
}

}  // namespace

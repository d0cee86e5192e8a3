/*
 * Exercises the reader of Parallels .pvs configurations and the functions that choose .vmdk target
 * paths for imported disks. Most tests write a small text into a temporary folder, construct a
 * ParallelsPvs on its path and compare what the getters return. Parsing happens in the
 * constructor, so a malformed, missing or oversized file fails there, while a missing or unusable
 * value fails only in the getter that needs it. Such failures are turned into status numbers by
 * StatusOf, 7 in nearly all the cases and 16 for one disk setup. Failure details are kept outside
 * the reader, so tests that look at them depend on what was noted or listed last.
 */
#include "foreignVmImport/parallelsPvs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <functional>

#include "engineTestSupport.h"
#include "support/logCapture.h"

namespace {

using enginetest::CdRoms;
using enginetest::Disks;
using enginetest::Drive;
using enginetest::StatusOf;
using enginetest::TempDir;
using enginetest::WriteFile;

// One row of the table below: a configuration text and the expectations on the reader built from
// it.
struct PvsCase {
   // Becomes the last part of the test's name, so it must be unique in the table and hold only
   // letters, digits or underscores.
   const char *label;
   std::string text;
   /* Runs on a reader of text at <dir>/vm/xp.pvs; dir is given for path checks. */
   std::function<void(const ParallelsPvs &, const std::string &dir)> check;
};

class PvsCases : public ::testing::TestWithParam<PvsCase> {};

// The reader is constructed outside StatusOf, so each text in the table has to be one the
// constructor accepts. Texts that it refuses belong in the ParallelsPvsConstruction tests.
TEST_P(PvsCases, AnswersFromTheFile)
{
   TempDir dir;
   // The configuration lies one level below the temporary folder, so a relative image resolved
   // against the wrong folder gives a path that differs from the expected <dir>/vm/...
   mkdir((dir / "vm").c_str(), 0777);
   const std::string path = dir / "vm/xp.pvs";
   WriteFile(path, GetParam().text);
   ParallelsPvs pvs(path);
   GetParam().check(pvs, dir.Path());
}

// Has a media line of 0 and an image without a folder part, so the disk is accepted and its path
// must come from the folder of the .pvs.
const std::string disk00 =
   "[IDE devices]\n"
   "Disk 0:0 = 1\nDisk 0:0 enabled = 1\nDisk 0:0 connected = 1\nDisk 0:0 media = 0\n"
   "Disk 0:0 image = winxp.hdd\n";

// Most rows change one line of a working configuration. In hardDiskSkipped each of the four disks
// drops out for its own reason: enabled is 0, enabled is 2 (which is not a flag value), connected
// is 0, or there is no image. In the usb rows a missing autoconnect line gives 2, as does any
// tried number but 0: 7 gives 2, and 0 gives 1. An unlisted guest number such as 140 gives 0, the
// same as no OS Type line.
INSTANTIATE_TEST_SUITE_P(Reader, PvsCases, ::testing::Values(
   PvsCase{"memory", "[System]\nMemory = 512\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(512, p.GetMemorySize()); }},
   PvsCase{"memoryCrLf", "[System]\r\nMemory = 512\r\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(512, p.GetMemorySize()); }},
   PvsCase{"memoryEmptyIsZero", "[System]\nMemory = \n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(0, p.GetMemorySize()); }},
   PvsCase{"memoryLastWins", "[System]\nMemory = 256\nMemory = 1024\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(1024, p.GetMemorySize()); }},
   PvsCase{"memoryTrailingBlank", "[System]\nMemory = 512 \n",
           [](const ParallelsPvs &p, const std::string &) {
              // The blank after 512 stays part of the value, and a number followed by anything
              // else is refused rather than cut short.
              EXPECT_EQ(7, StatusOf([&] { (void)p.GetMemorySize(); }));
           }},
   PvsCase{"memoryHexIsNotDecimal", "[System]\nMemory = 0x200\n",
           [](const ParallelsPvs &p, const std::string &) {
              // Hexadecimal 0x200 would be 512, but the value is read as decimal: the digits end
              // at the x, so the result is an error and neither 512 nor 0.
              EXPECT_EQ(7, StatusOf([&] { (void)p.GetMemorySize(); }));
           }},
   PvsCase{"memoryAbsent", "[System]\nParallels VM Name = xp\n",
           [](const ParallelsPvs &p, const std::string &) {
              // A missing Memory line is an error, whereas a line with an empty value, as in
              // memoryEmptyIsZero, gives 0.
              EXPECT_EQ(7, StatusOf([&] { (void)p.GetMemorySize(); }));
              // The failed getter leaves the reader usable; other values can still be asked for.
              EXPECT_EQ("xp", p.GetDisplayName());
           }},
   PvsCase{"sectionWithTrailingBlankIsAnotherSection", "[System] \nMemory = 512\n",
           [](const ParallelsPvs &p, const std::string &) {
              // The header with a blank after the bracket is accepted by the constructor, but
              // lookups in System do not find its lines.
              EXPECT_EQ(7, StatusOf([&] { (void)p.GetMemorySize(); }));
           }},
   PvsCase{"displayNameKeptAsWritten", "[System]\nParallels VM Name =  Win \"XP\" \n",
           [](const ParallelsPvs &p, const std::string &) {
              // The separator is an equals sign with one blank on each side. The second blank
              // after it, the quotes and the blank at the end of the line all belong to the name.
              EXPECT_EQ(" Win \"XP\" ", p.GetDisplayName());
           }},
   PvsCase{"guestKnown", "[System]\nOS Type = 135\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(135, p.GetGuestOS()); }},
   PvsCase{"guestUnknown", "[System]\nOS Type = 140\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(0, p.GetGuestOS()); }},
   PvsCase{"guestAbsent", "[System]\nMemory = 1\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(0, p.GetGuestOS()); }},
   PvsCase{"hardDiskRelativeImage", disk00,
           [](const ParallelsPvs &p, const std::string &dir) {
              EXPECT_EQ(std::vector<ForeignDiskInfo>{Drive(0, 0, true, dir + "/vm/winxp.hdd")},
                        Disks(p));
              // The number after the position tells the kinds apart, 1 for a hard disk and 2 for a
              // CD-ROM, so a drive shows up in only one of the two lists.
              EXPECT_TRUE(CdRoms(p).empty());
           }},
   PvsCase{"hardDiskAbsoluteImageAndOrder",
           "[IDE devices]\n"
           "Disk 1:1 = 1\nDisk 1:1 enabled = 1\nDisk 1:1 connected = 1\nDisk 1:1 media = 0\n"
           "Disk 1:1 image = /disks/b.hdd\n"
           "Disk 0:1 = 1\nDisk 0:1 enabled = 1\nDisk 0:1 connected = 1\nDisk 0:1 media = 0\n"
           "Disk 0:1 image = a.hdd\n",
           [](const ParallelsPvs &p, const std::string &dir) {
              // Disks come sorted by position, not in file order: 1:1 is written first but 0:1 is
              // listed first. The absolute image is kept as written. The extra parentheses are
              // needed because the preprocessor would otherwise split the macro argument at the
              // comma between the two drives.
              EXPECT_EQ((std::vector<ForeignDiskInfo>{Drive(0, 1, true, dir + "/vm/a.hdd"),
                                                      Drive(1, 1, true, "/disks/b.hdd")}),
                        Disks(p));
           }},
   PvsCase{"hardDiskSkipped",
           "[IDE devices]\n"
           "Disk 0:0 = 1\nDisk 0:0 enabled = 0\nDisk 0:0 connected = 1\nDisk 0:0 media = 1\n"
           "Disk 0:1 = 1\nDisk 0:1 enabled = 2\nDisk 0:1 connected = 1\nDisk 0:1 media = 1\n"
           "Disk 1:0 = 1\nDisk 1:0 enabled = 1\nDisk 1:0 connected = 0\nDisk 1:0 media = 1\n"
           "Disk 1:1 = 1\nDisk 1:1 enabled = 1\nDisk 1:1 connected = 1\nDisk 1:1 media = 0\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_TRUE(Disks(p).empty()); }},
   PvsCase{"cdromWithoutImageIsDisconnectedHostDrive",
           "[IDE devices]\n"
           "Disk 1:0 = 2\nDisk 1:0 enabled = 1\nDisk 1:0 connected = 1\nDisk 1:0 media = 0\n",
           [](const ParallelsPvs &p, const std::string &) {
              // With media 0 and no image there is nothing to insert, so the drive is listed with
              // an empty path and as not connected, although the file says connected = 1. A hard
              // disk without an image is left out instead.
              EXPECT_EQ(std::vector<ForeignDiskInfo>{Drive(1, 0, false, "")}, CdRoms(p));
              EXPECT_TRUE(Disks(p).empty());
           }},
   PvsCase{"cdromHostDriveAndImage",
           "[IDE devices]\n"
           "Disk 0:1 = 2\nDisk 0:1 enabled = 1\nDisk 0:1 connected = 1\nDisk 0:1 media = 1\n"
           "Disk 0:1 image = ignored.iso\n"
           "Disk 1:0 = 2\nDisk 1:0 enabled = 1\nDisk 1:0 media = 0\n"
           "Disk 1:0 image = /isos/tools.iso\n",
           [](const ParallelsPvs &p, const std::string &) {
              // Media 1 selects the host's drive, so the image line of 0:1 is ignored and its path
              // stays empty. 1:0 has no connected line, which only makes it start disconnected; a
              // hard disk that is not connected is dropped.
              EXPECT_EQ((std::vector<ForeignDiskInfo>{Drive(0, 1, true, ""),
                                                      Drive(1, 0, false, "/isos/tools.iso")}),
                        CdRoms(p));
           }},
   PvsCase{"usb", "[Usb]\nUSB = 1\nUSB enabled = 1\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(2, p.GetUsb()); }},
   PvsCase{"usbNoAutoconnect", "[Usb]\nUSB = 1\nUSB enabled = 1\nUSB autoconnect = 0\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(1, p.GetUsb()); }},
   PvsCase{"usbAutoconnectIsANumber", "[Usb]\nUSB = 1\nUSB enabled = 1\nUSB autoconnect = 7\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(2, p.GetUsb()); }},
   PvsCase{"usbOff", "[Usb]\nUSB = 0\nUSB enabled = 1\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(0, p.GetUsb()); }},
   PvsCase{"sound",
           "[Sound]\nSound = 1\nSound enabled = 1\nSound connected = 1\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(2, p.GetSound()); }},
   PvsCase{"soundNotConnected", "[Sound]\nSound = 1\nSound enabled = 1\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(1, p.GetSound()); }},
   PvsCase{"soundDisabled", "[Sound]\nSound = 1\nSound connected = 1\n",
           [](const ParallelsPvs &p, const std::string &) { EXPECT_EQ(0, p.GetSound()); }},
   PvsCase{"networkSecondAdapterOnly",
           "[Network]\nNetwork2 = 1\nNetwork2 enabled = 1\nNetwork2 connected = 1\n"
           "Network = 0\nNetwork enabled = 1\n"
           "Network5 = 3\nNetwork5 enabled = 1\n"
           "Network3 = 9\nNetwork3 enabled = 1\n",
           [](const ParallelsPvs &p, const std::string &) {
              std::vector<NetworkInfo> networks;
              p.GetNetworks(&networks);
              // Four adapters are enabled but two remain: the value 0 of Network and the value 9
              // of Network3 both drop the adapter. This has to be an ASSERT, since the lines below
              // index the vector.
              ASSERT_EQ(2u, networks.size());
              // Indexes count from 0 while the names count from 1, so Network2 has index 1 and
              // Network5 has index 4.
              EXPECT_EQ(1, networks[0].index);
              EXPECT_TRUE(networks[0].startConnected);
              // The type is translated, not copied: 1 in the file becomes 2 here, and 3 becomes 1
              // for the other adapter.
              EXPECT_EQ(2, networks[0].type);
              EXPECT_EQ(4, networks[1].index);
              // Network5 has no connected line, which counts as not connected.
              EXPECT_FALSE(networks[1].startConnected);
              EXPECT_EQ(1, networks[1].type);
           }},
   PvsCase{"floppy",
           "[Floppy disks]\nFloppy 0 = 1\nFloppy 0 enabled = 1\nFloppy 0 connected = 1\n"
           "Floppy 0 image = boot.img\n",
           [](const ParallelsPvs &p, const std::string &) {
              std::vector<FloppyInfo> floppies;
              p.GetFloppies(&floppies);
              ASSERT_EQ(1u, floppies.size());
              EXPECT_EQ(0, floppies[0].index);
              EXPECT_TRUE(floppies[0].startConnected);
              // Unlike a relative hard disk image, the floppy's image is returned as written,
              // without the folder of the .pvs.
              EXPECT_EQ("boot.img", floppies[0].fileName);
           }},
   PvsCase{"floppyWithoutImage",
           "[Floppy disks]\nFloppy 0 = 1\nFloppy 0 enabled = 1\nFloppy 0 connected = 1\n",
           [](const ParallelsPvs &p, const std::string &) {
              std::vector<FloppyInfo> floppies;
              p.GetFloppies(&floppies);
              // A floppy without an image is dropped even when enabled and connected, while a
              // CD-ROM drive in that state is still listed.
              EXPECT_TRUE(floppies.empty());
           }}
), [](const ::testing::TestParamInfo<PvsCase> &info) { return std::string(info.param.label); });

// Covers texts that break the line format as well as paths that cannot be read as a file. The
// parser is strict: one line it does not understand, even a comment or a line of blanks, refuses
// the whole file.
TEST(ParallelsPvsConstruction, UnreadableFilesThrowSeven)
{
   TempDir dir;
   const struct {
      const char *label;
      const char *text;
   } malformed[] = {
      {"noBlanksAroundEquals", "[System]\nMemory=512\n"},
      {"comment", "# a comment\n[System]\nMemory = 512\n"},
      {"blankLine", "[System]\n   \nMemory = 512\n"},
      /* The XML config.pvs of later versions, with and without a byte-order mark. */
      {"xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ParallelsVirtualMachine>\n"},
      {"xmlWithBom", "\xEF\xBB\xBF<ParallelsVirtualMachine schemaVersion=\"1.0\">\n"},
   };
   for (const auto &c : malformed) {
      const std::string path = dir / (std::string(c.label) + ".pvs");
      WriteFile(path, c.text);
      EXPECT_EQ(7, StatusOf([&] { ParallelsPvs pvs(path); })) << c.label;
   }
   EXPECT_EQ(7, StatusOf([&] { ParallelsPvs pvs(dir / "missing.pvs"); }));
   // A folder in place of the file gives the same status as a missing file.
   EXPECT_EQ(7, StatusOf([&] { ParallelsPvs pvs(dir.Path()); }));
}

/*
 * A configuration is read up to a bound far above any real one: a file of exactly that many
 * bytes (one long name) is read, one byte more is refused, and so is a sparse file of 4 GiB,
 * at once, before any of it is read.
 */
TEST(ParallelsPvsConstruction, FilesBeyondTheBoundAreRefusedUnread)
{
   TempDir dir;
   const std::string head = "[System]\nMemory = 512\nParallels VM Name = ";
   const std::string path = dir / "big.pvs";
   for (uint64 size : {FOREIGN_CONFIG_MAX_BYTES, FOREIGN_CONFIG_MAX_BYTES + 1}) {
      // The 1 taken off is the closing newline, so head, name and newline add up to exactly size
      // bytes. Without it both files would be one byte longer and the first would already pass the
      // bound.
      const std::string name(size - head.size() - 1, 'n');
      WriteFile(path, head + name + "\n");
      if (size <= FOREIGN_CONFIG_MAX_BYTES) {
         // Comparing the whole name shows that a file at the bound is read to its end and not
         // truncated.
         EXPECT_EQ(name, ParallelsPvs(path).GetDisplayName());
      } else {
         ombrel_test::LogCapture log;
         EXPECT_EQ(7, StatusOf([&] { ParallelsPvs pvs(path); })) << size;
         EXPECT_TRUE(log.Contains("ParallelsPvs::ReadFile: '" + path + "' holds " +
                                  std::to_string(size) + " bytes, more than the " +
                                  std::to_string(FOREIGN_CONFIG_MAX_BYTES) +
                                  " bytes a configuration may hold"));
      }
   }
   WriteFile(path, "");
   // Extending an empty file gives it a size without writing data. The ll suffix matters, as 4 <<
   // 30 does not fit a 32-bit int. The size is exactly 2 to the power of 32, which would turn into
   // 0 if it were ever kept in 32 bits.
   ASSERT_EQ(0, truncate(path.c_str(), 4ll << 30));
   ombrel_test::LogCapture log;
   const auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(7, StatusOf([&] { ParallelsPvs pvs(path); }));
   // The time limit is what shows that the size is checked before reading; going through 4 GiB
   // first would be expected to take longer than this.
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
   EXPECT_TRUE(log.Contains("ParallelsPvs::ReadFile: '" + path + "' holds 4294967296 bytes, "
                            "more than the " + std::to_string(FOREIGN_CONFIG_MAX_BYTES) +
                            " bytes a configuration may hold"));
   // The failure detail gives the bound in rounded megabytes, while the log line gives both sizes
   // in exact bytes.
   EXPECT_NE(std::string::npos, ForeignVmImport_FailureDetail().find("more than 4 MB"));
}

// Only a media value of 0 marks a hard disk backed by an image. The first text has an image but no
// media line, the second says media = 1, and both are refused by the constructor. The check covers
// only disks that are enabled and connected: hardDiskSkipped above holds media = 1 on disks that
// are not, and its reader is constructed without an error.
TEST(ParallelsPvsConstruction, HardDiskOnHostDriveThrowsSixteen)
{
   TempDir dir;
   const std::string path = dir / "xp.pvs";
   const char *const texts[] = {
      "[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\nDisk 0:0 connected = 1\n"
      "Disk 0:0 image = winxp.hdd\n",
      "[IDE devices]\nDisk 1:1 = 1\nDisk 1:1 enabled = 1\nDisk 1:1 connected = 1\n"
      "Disk 1:1 media = 1\n",
   };
   for (const char *text : texts) {
      WriteFile(path, text);
      EXPECT_EQ(16, StatusOf([&] { ParallelsPvs pvs(path); })) << text;
   }
}

// Builds the lines of one usable disk. It leaves out the [IDE devices] header so that several
// disks can follow a single header, and it writes media = 0 because the constructor would
// otherwise fail with 16.
std::string
HardDisk(const std::string &position, const std::string &image)
{
   const std::string d = "Disk " + position;
   return d + " = 1\n" + d + " enabled = 1\n" + d + " connected = 1\n" + d + " media = 0\n" +
          d + " image = " + image + "\n";
}

/*
 * A machine may come from anyone: a hard disk image that resolves, links followed, outside
 * the folder holding the .pvs is reported unreachable (the engine then asks where the disk
 * is), with a log line and a failure detail naming it. Images inside, by any name, and
 * missing images are listed as before.
 */
TEST(ParallelsPvsDisks, ImagesLeadingOutOfTheFolderAreUnreachable)
{
   TempDir dir;
   mkdir((dir / "vm").c_str(), 0777);
   mkdir((dir / "vm/sub").c_str(), 0777);
   mkdir((dir / "other").c_str(), 0777);
   // The image is a folder here, so the check must accept folders as well as plain files.
   mkdir((dir / "vm/real.hdd").c_str(), 0777);
   WriteFile(dir / "host.bin", std::string(4096, 'h'));
   WriteFile(dir / "other/x.hdd", "");
   ASSERT_EQ(0, symlink((dir / "vm/real.hdd").c_str(), (dir / "vm/in.hdd").c_str()));
   ASSERT_EQ(0, symlink((dir / "host.bin").c_str(), (dir / "vm/out.hdd").c_str()));
   // A relative link target counts from the folder holding the link, here vm/sub, so it leads to
   // <dir>/other and sub/up/x.hdd ends at other/x.hdd.
   ASSERT_EQ(0, symlink("../../other", (dir / "vm/sub/up").c_str()));
   ASSERT_EQ(0, symlink((dir / "vm").c_str(), (dir / "alias").c_str()));
   // Both the image and the folder of the .pvs must be resolved before they are compared, or the
   // row going through alias would look as if it led out. An image that does not exist is not
   // reported as leading out, even with a path elsewhere. The folder itself, given as a dot, does
   // not count as lying inside.
   const struct {
      const char *label;
      std::string pvs;     /* where the configuration lies */
      std::string image;
      bool out;
   } cases[] = {
      {"nameInside", dir / "vm/xp.pvs", "real.hdd", false},
      {"fullPathInside", dir / "vm/xp.pvs", dir / "vm/real.hdd", false},
      {"linkPointingIn", dir / "vm/xp.pvs", "in.hdd", false},
      {"dotsStayingInside", dir / "vm/xp.pvs", "sub/../real.hdd", false},
      {"folderReachedThroughALink", dir / "alias/xp.pvs", dir / "alias/real.hdd", false},
      {"missingOutside", dir / "vm/xp.pvs", "/nonexistent/x.hdd", false},
      {"linkPointingOut", dir / "vm/xp.pvs", "out.hdd", true},
      {"fullPathOutside", dir / "vm/xp.pvs", dir / "other/x.hdd", true},
      {"dotsLeadingOut", dir / "vm/xp.pvs", "../other/x.hdd", true},
      {"folderLinkLeadingOut", dir / "vm/xp.pvs", "sub/up/x.hdd", true},
      {"theFolderItself", dir / "vm/xp.pvs", ".", true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      WriteFile(c.pvs, "[IDE devices]\n" + HardDisk("0:0", c.image));
      ombrel_test::LogCapture log;
      // The detail outlives a single reader, so it is emptied here to keep one row's message from
      // reaching the next.
      ForeignVmImport_NoteFailureDetail("");
      ParallelsPvs pvs(c.pvs);
      // A relative image is appended to the folder of the .pvs without being tidied up:
      // sub/../real.hdd is listed as <dir>/vm/sub/../real.hdd. Links are followed for the check
      // only, and the listed path keeps the name as given.
      const std::string listed =
         c.image[0] == '/' ? c.image : c.pvs.substr(0, c.pvs.rfind('/') + 1) + c.image;
      ForeignDiskInfo expected = Drive(0, 0, true, listed);
      // A disk leading out stays in the list with its path and position; only this flag differs.
      expected.unreachable = c.out;
      EXPECT_EQ(std::vector<ForeignDiskInfo>{expected}, Disks(pvs));
      EXPECT_EQ(c.out, log.Contains("hard disk 0:0 '" + listed + "' leads out of the machine's "
                                    "folder"));
      EXPECT_EQ(c.out ? "the disk '" + listed + "' leads out of the machine's folder" : "",
                ForeignVmImport_FailureDetail());
   }
}

/* The place the user gives is taken as it stands, and the detail moves to the next disk. */
TEST(ParallelsPvsDisks, AnAnsweredPlaceReplacesADiskLeadingOut)
{
   TempDir dir;
   mkdir((dir / "vm").c_str(), 0777);
   WriteFile(dir / "a.hdd", "");
   WriteFile(dir / "b.hdd", "");
   const std::string path = dir / "vm/xp.pvs";
   WriteFile(path, "[IDE devices]\n" + HardDisk("0:0", dir / "a.hdd") +
                      HardDisk("0:1", dir / "b.hdd"));
   ParallelsPvs pvs(path);
   std::vector<ForeignDiskInfo> disks = Disks(pvs);
   ASSERT_EQ(2u, disks.size());
   EXPECT_TRUE(disks[0].unreachable);
   EXPECT_TRUE(disks[1].unreachable);
   // With two unreachable disks the detail names the first one in the list.
   EXPECT_EQ("the disk '" + (dir / "a.hdd") + "' leads out of the machine's folder",
             ForeignVmImport_FailureDetail());

   // The answer is the very path the file already held, still outside the folder. It is accepted
   // because it was set through SetDiskPath, so answered disks are exempt from the folder check.
   pvs.SetDiskPath(disks[0], dir / "a.hdd");
   // The detail is checked after listing again; by then it must name the second disk, which is
   // still flagged.
   EXPECT_EQ((std::vector<ForeignDiskInfo>{Drive(0, 0, true, dir / "a.hdd"), disks[1]}),
             Disks(pvs));
   EXPECT_EQ("the disk '" + (dir / "b.hdd") + "' leads out of the machine's folder",
             ForeignVmImport_FailureDetail());

   // This file was never created, so an answered place is not checked for existence at this point
   // either.
   pvs.SetDiskPath(disks[1], dir / "elsewhere.hdd");
   EXPECT_EQ((std::vector<ForeignDiskInfo>{Drive(0, 0, true, dir / "a.hdd"),
                                           Drive(0, 1, true, dir / "elsewhere.hdd")}),
             Disks(pvs));
   // Once no disk leads out, the detail must be empty and not keep the last message.
   EXPECT_EQ("", ForeignVmImport_FailureDetail());
}

TEST(ParallelsPvsLookups, NumbersAndFlags)
{
   TempDir dir;
   const std::string path = dir / "xp.pvs";
   WriteFile(path, "[S]\nplus = +12\nlead =  \t7\nminus = -1\nhuge = 99999999999\n"
                   "sign = -\nblank =  \nflag = 1\nnotFlag = 2\n");
   ParallelsPvs pvs(path);

   // Leading blanks and tabs and a plus sign are skipped. A minus is accepted and wraps, so -1
   // becomes 4294967295, and a number too large, such as 99999999999, is held at that same
   // maximum. A sign or blanks without digits fail, as does a missing name.
   const struct {
      const char *name;
      bool ok;
      unsigned value;
   } numbers[] = {
      {"plus", true, 12},          {"lead", true, 7},       {"minus", true, 4294967295u},
      {"huge", true, 4294967295u}, {"sign", false, 0},      {"blank", false, 0},
      {"absent", false, 0},
   };
   for (const auto &n : numbers) {
      // A starting value that no row expects shows that a failed lookup leaves the output
      // untouched.
      unsigned value = 12345;
      EXPECT_EQ(n.ok, pvs.GetUInt("S", n.name, &value)) << n.name;
      EXPECT_EQ(n.ok ? n.value : 12345u, value) << n.name;
   }

   bool flag = false;
   EXPECT_TRUE(pvs.GetBool("S", "flag", &flag));
   EXPECT_TRUE(flag);
   // Set to true first, so that a lookup that fails but still writes false would be noticed. The
   // value 2 is not a flag, though it would be a valid number.
   flag = true;
   EXPECT_FALSE(pvs.GetBool("S", "notFlag", &flag));
   EXPECT_TRUE(flag);
   std::string text = "unchanged";
   EXPECT_FALSE(pvs.GetString("s", "flag", &text));   /* sections are case-sensitive */
   EXPECT_EQ("unchanged", text);
}

TEST(ParallelsPvsState, LockAndSavedStateBesideTheFile)
{
   TempDir dir;
   const std::string path = dir / "xp.pvs";
   WriteFile(path, "[System]\nMemory = 64\n");
   // One reader serves the whole test: the files appear after it was constructed, so both queries
   // must look at the folder on each call and not remember an earlier answer.
   ParallelsPvs pvs(path);
   EXPECT_FALSE(pvs.IsLocked());
   EXPECT_FALSE(pvs.IsSuspended());

   WriteFile(dir / "xp.pvs.lock", "");   /* not hidden: not the lock */
   WriteFile(dir / "xp.pvs.sav", "");    /* extension not replaced: not the saved state */
   EXPECT_FALSE(pvs.IsLocked());
   EXPECT_FALSE(pvs.IsSuspended());

   // The lock's name is the full file name with a dot before it and .lock after it, while the
   // saved state swaps the extension for .sav. Empty files are enough, as only their presence
   // counts.
   WriteFile(dir / ".xp.pvs.lock", "");
   WriteFile(dir / "xp.sav", "");
   EXPECT_TRUE(pvs.IsLocked());
   EXPECT_TRUE(pvs.IsSuspended());
}

TEST(ForeignDiskTargetPath, NamesTheVmdkAfterTheSourceFile)
{
   // Only the last extension of the file name is replaced, so a.b.vhd becomes a.b.vmdk, and a name
   // without one just gains .vmdk. The dot in the folder v1.d is left alone. An empty destination
   // gives a bare file name without a leading slash.
   const struct {
      const char *source;
      const char *dest;
      const char *expected;
   } cases[] = {
      {"/vms/xp/winxp.hdd", "/out/xp.torvanvm", "/out/xp.torvanvm/winxp.vmdk"},
      {"/vms/xp/winxp.hdd", "", "winxp.vmdk"},
      {"/vms/disk", "", "disk.vmdk"},
      {"/vms/a.b.vhd", "", "a.b.vmdk"},
      {"/vms/v1.d/XP Disk.vhdp", "/o", "/o/XP Disk.vmdk"},
      {"relative.hdd", "", "relative.vmdk"},
   };
   for (const auto &c : cases) {
      ForeignDiskInfo disk;
      disk.path = c.source;
      EXPECT_EQ(c.expected, ForeignDisk_GetTargetPath(disk, c.dest)) << c.source;
   }
}

/* Names within one bundle never share a file, extent files of split or flat disks included. */
TEST(ForeignDiskTargetPath, NamesOfOneBundleAreUnique)
{
   // Earlier disks keep their names and later ones give way with the first free number from 2 up:
   // after G-2 and G, a second G skips the taken G-2 and becomes G-3. Case is ignored when
   // comparing but kept in the result. G-s001, G-flat and G-f002 look like extents of G.vmdk and
   // so get a number, while G-s01 has too few digits to clash.
   const struct {
      const char *label;
      std::vector<std::string> sources;
      std::vector<std::string> expected;
   } cases[] = {
      {"distinct", {"/a/one.hdd", "/a/two.hdd"}, {"/o/one.vmdk", "/o/two.vmdk"}},
      {"same name, two folders", {"/a/G.hdd", "/b/G.hdd", "/c/G.vhdp"},
       {"/o/G.vmdk", "/o/G-2.vmdk", "/o/G-3.vmdk"}},
      {"case aside", {"/a/Disk.hdd", "/b/disk.hdd"}, {"/o/Disk.vmdk", "/o/disk-2.vmdk"}},
      {"a numbered name already there", {"/a/G-2.hdd", "/a/G.hdd", "/b/G.hdd"},
       {"/o/G-2.vmdk", "/o/G.vmdk", "/o/G-3.vmdk"}},
      {"an extent's name", {"/a/G.hdd", "/a/G-s001.hdd", "/a/G-flat.hdd", "/a/G-f002.hdd"},
       {"/o/G.vmdk", "/o/G-s001-2.vmdk", "/o/G-flat-2.vmdk", "/o/G-f002-2.vmdk"}},
      {"not an extent's name", {"/a/G.hdd", "/a/G-s01.hdd", "/a/G-sx01.hdd"},
       {"/o/G.vmdk", "/o/G-s01.vmdk", "/o/G-sx01.vmdk"}},
   };
   for (const auto &c : cases) {
      // The order of the sources matters, since it decides which disk keeps the plain name, and
      // the results come back in that same order.
      std::vector<ForeignDiskInfo> disks;
      for (const std::string &source : c.sources) {
         ForeignDiskInfo disk;
         disk.path = source;
         disks.push_back(disk);
      }
      EXPECT_EQ(c.expected, ForeignDisk_GetTargetPaths(disks, "/o")) << c.label;
   }
}

}  // namespace

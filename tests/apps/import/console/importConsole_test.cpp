/*
 * ombrel-import as a user runs it: a separate process with its own Library folders, standard
 * input not a terminal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "apps/lib/parallelsHdd/hddImageGen.h"

namespace {

using enginetest::Exists;
using enginetest::ListDir;
using enginetest::Outcome;
using enginetest::ReadFile;
using enginetest::TempDir;
using enginetest::WriteFile;

/* A bundle's machine name: its folder name without ".torvanvm". */
std::string
ForeignName(const std::string &bundle)
{
   // "/tmp/x/XP.torvanvm" gives "XP.torvanvm" here and "XP" below.
   const std::string name = bundle.substr(bundle.rfind('/') + 1);
   // The ending is cut by length without being compared, so the bundle path must really end in
   // ".torvanvm".
   return name.substr(0, name.size() - std::string(".torvanvm").size());
}

// The folder of the built importer, where the tests also look for template.tvx and the importerVM
// folder.
std::string
ImporterDir()
{
   return enginetest::BuildDir() + "/apps/import/console";
}

// Gives each test its own temporary tree: the source machine goes into "vm", the importer's log is
// read back from below "user", and the bundles are made at the top. Tests write a source with
// WriteSource, start the importer with Run, and then judge the exit code, the output and the files
// left behind.
class Console : public ::testing::Test {
protected:
   void SetUp() override
   {
      // These must exist before a test writes its source or preferences, since mkdir makes one
      // level only.
      mkdir((dir / "user").c_str(), 0777);
      mkdir((dir / "machine").c_str(), 0777);
      mkdir((dir / "vm").c_str(), 0777);
   }

   /* cwd "" runs the importer in this process's current folder. */
   Outcome Run(const std::vector<std::string> &args, const std::string &cwd = "")
   {
      return enginetest::RunImporter(args, dir, cwd);
   }

   // Writes vm/box.pvs and returns its path; a second call in the same test writes to the same
   // path. The system text continues the [System] section opened here, so it must hold only keys
   // of that section, while rest has to open a section of its own.
   std::string WriteSource(const std::string &system, const std::string &rest = "")
   {
      const std::string path = dir / "vm/box.pvs";
      WriteFile(path, "[System]\nParallels VM Name = Box\n" + system + rest);
      return path;
   }

   // googletest builds a new fixture object for every test, so no test sees the files of another.
   TempDir dir;
};

// The smallest source the tests import successfully: memory and a guest code, 149, which the
// importer writes as "other26xlinux". It has no disk, so no disk needs converting.
const char linuxSystem[] = "Memory = 512\nOS Type = 149\n";
// A CD image, a network adapter and USB. The CD is marked connected, but its path lies outside the
// "vm" folder, which decides how the import writes it.
const char devices[] =
   "[IDE devices]\n"
   "Disk 1:0 = 2\nDisk 1:0 enabled = 1\nDisk 1:0 connected = 1\nDisk 1:0 media = 0\n"
   "Disk 1:0 image = /isos/install.iso\n"
   "[Network]\nNetwork = 3\nNetwork enabled = 1\nNetwork connected = 1\n"
   "[Usb]\nUSB = 1\nUSB enabled = 1\n";

TEST_F(Console, DisklessLinuxMachine)
{
   const std::string source = WriteSource(linuxSystem, devices);
   // The bundle's name differs from the source's "Box" on purpose: the names in the new
   // configuration must follow the bundle.
   const std::string bundle = dir / "Linux Box.torvanvm";
   Outcome run = Run({source, bundle});
   ASSERT_EQ(0, run.exitCode) << run.err;
   EXPECT_NE(std::string::npos, run.out.find("Created " + bundle));

   const std::string templateText = ReadFile(ImporterDir() + "/template.tvx");
   ASSERT_FALSE(templateText.empty());
   // The configuration is the only entry in the bundle; the .nvram file it names is not there yet.
   EXPECT_EQ(std::vector<std::string>{"Linux Box.tvx"}, ListDir(bundle));
   // The whole file is compared: the template unchanged, then the appended keys in this exact
   // order. A new key, a changed default or another order in the writer fails here. The CD has
   // startConnected FALSE despite the source's "connected = 1", because /isos is outside the
   // machine's folder.
   EXPECT_EQ(templateText +
             "displayName = \"Linux Box\"\n"
             "nvram = \"Linux Box.nvram\"\n"
             "memsize = \"512\"\n"
             "guestOS = \"other26xlinux\"\n"
             "sound.present = \"FALSE\"\n"
             "sound.fileName = \"-1\"\n"
             "sound.autodetect = \"TRUE\"\n"
             "sound.startConnected = \"FALSE\"\n"
             "usb.present = \"TRUE\"\n"
             "ehci.present = \"TRUE\"\n"
             "usb.generic.autoconnect = \"TRUE\"\n"
             "ide1:0.present = \"TRUE\"\n"
             "ide1:0.startConnected = \"FALSE\"\n"
             "ide1:0.deviceType = \"cdrom-image\"\n"
             "ide1:0.fileName = \"/isos/install.iso\"\n"
             "ethernet0.present = \"TRUE\"\n"
             "ethernet0.connectionType = \"nat\"\n"
             "ethernet0.startConnected = \"TRUE\"\n"
             "ethernet0.wakeOnPcktRcv = \"FALSE\"\n"
             "floppy0.present = \"FALSE\"\n",
             ReadFile(bundle + "/Linux Box.tvx"));

   /* The log starts as the application's does, in the user's Logs folder. */
   std::string log = ReadFile(dir / "user/Logs/Ombrel Importer/import.log");
   EXPECT_NE(std::string::npos, log.find("Log for Ombrel Importer pid="));
   EXPECT_NE(std::string::npos, log.find("Importing " + source));
}

/* The new configuration is read from the bundle, so a relative source must not leave
 * paths in it that only made sense in the importer's current folder. */
TEST_F(Console, RelativePathsBecomeAbsolute)
{
   // The image has no folder in its name. It must be resolved against the folder of the source,
   // giving "/vm/install.iso" below the root, and not against the importer's current folder, which
   // is the one above.
   WriteSource(linuxSystem, "[IDE devices]\nDisk 1:0 = 2\nDisk 1:0 enabled = 1\n"
                            "Disk 1:0 connected = 1\nDisk 1:0 media = 0\n"
                            "Disk 1:0 image = install.iso\n");
   WriteFile(dir / "vm/install.iso", "");
   Outcome run = Run({"vm/box.pvs", "Relative.torvanvm"}, dir.Path());
   ASSERT_EQ(0, run.exitCode) << run.err;

   // The temporary folder may itself be reached through a link, while the importer reports
   // resolved paths, so the expected text needs the resolved root.
   const std::string root = std::filesystem::canonical(dir.Path());
   EXPECT_NE(std::string::npos, run.out.find("Created " + root + "/Relative.torvanvm"));
   EXPECT_NE(std::string::npos, ReadFile(dir / "Relative.torvanvm/Relative.tvx")
                                   .find("ide1:0.fileName = \"" + root + "/vm/install.iso\""));
}

/*
 * A machine may come from anyone: a CD or floppy image it names outside its own folder (a
 * host file, through a link or not) is still written, so that an installer image kept
 * elsewhere survives, but disconnected at start, with a log line that names it. Images
 * inside the folder start as the source says.
 */
TEST_F(Console, MediaOutsideTheFolderAreWrittenDisconnected)
{
   // The file outside the machine's folder that the cases below name, directly or through the
   // link.
   WriteFile(dir / "host.key", "secret");
   WriteFile(dir / "vm/boot.img", "");
   WriteFile(dir / "vm/install.iso", "");
   // The link itself is in the "vm" folder and only its target is outside, so a check of the
   // path's text alone would take it for an inside image.
   ASSERT_EQ(0, symlink((dir / "host.key").c_str(), (dir / "vm/linked.img").c_str()));
   const std::string root = std::filesystem::canonical(dir.Path());
   // The two flags say whether each image counts as inside and so starts connected.
   // "../vm/boot.img" counts as outside although it ends at a file in the folder: leaving the
   // folder on the way is enough.
   const struct {
      const char *label;
      std::string floppy;   /* as the source names it */
      std::string cd;
      bool floppyInside;
      bool cdInside;
   } cases[] = {
      {"floppy outside, CD inside", dir / "host.key", "install.iso", false, true},
      {"floppy through a link leading out, CD outside", "linked.img", dir / "host.key", false,
       false},
      {"floppy climbing out and in again", "../vm/boot.img", "install.iso", false, true},
      {"floppy inside by its full path", dir / "vm/boot.img", "install.iso", true, true},
      {"floppy inside by its name", "boot.img", "install.iso", true, true},
   };
   // Each case gets a bundle of its own, Media0 to Media4, because the importer refuses a bundle
   // that already exists.
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      WriteSource(linuxSystem, "[IDE devices]\nDisk 1:0 = 2\nDisk 1:0 enabled = 1\n"
                               "Disk 1:0 connected = 1\nDisk 1:0 media = 0\n"
                               "Disk 1:0 image = " + c.cd + "\n"
                               "[Floppy disks]\nFloppy 0 = 1\nFloppy 0 enabled = 1\n"
                               "Floppy 0 connected = 1\nFloppy 0 image = " + c.floppy + "\n");
      const std::string bundle = dir / ("Media" + std::to_string(n++) + ".torvanvm");
      Outcome run = Run({dir / "vm/box.pvs", bundle});
      ASSERT_EQ(0, run.exitCode) << run.err;
      const std::string tvx = ReadFile(bundle + "/" + ForeignName(bundle) + ".tvx");
      // The three floppy lines must follow one another directly, and the file name must be spelled
      // as in the source: "linked.img" stays "linked.img" and is not replaced by the link's
      // target.
      EXPECT_NE(std::string::npos,
                tvx.find(std::string("floppy0.startConnected = \"") +
                         (c.floppyInside ? "TRUE" : "FALSE") + "\"\nfloppy0.fileType = \"file\"\n"
                         "floppy0.fileName = \"" + c.floppy + "\"\n"))
         << tvx;
      EXPECT_NE(std::string::npos,
                tvx.find(std::string("ide1:0.startConnected = \"") +
                         (c.cdInside ? "TRUE" : "FALSE") + "\"\n"))
         << tvx;
      // The last two cases expect no warning although the first three cause one, so import.log
      // must hold the latest run only.
      const std::string log = ReadFile(dir / "user/Logs/Ombrel Importer/import.log");
      EXPECT_EQ(!c.floppyInside,
                log.find("floppy0 image '" + c.floppy + "'") != std::string::npos);
      // This text does not name the drive, so a CD outside would produce it as well. The
      // expectation can follow the floppy alone because the one case with the CD outside has its
      // floppy outside too.
      EXPECT_EQ(!c.floppyInside,
                log.find("not inside the source machine's folder '" + root +
                         "/vm'; it is written disconnected") != std::string::npos);
   }
}

// The writer appends its keys after the template's text, so a key in both would stand twice in the
// new configuration. The names ending in a dot or colon cover whole groups: "sound." stands for
// sound.present, sound.fileName and the rest.
TEST_F(Console, TemplateHoldsNoKeyTheWriterAppends)
{
   const std::string templateText = ReadFile(ImporterDir() + "/template.tvx");
   for (const char *key : {"displayName", "nvram", "memsize", "guestOS", "sound.", "usb.",
                           "ehci.", "ide0:", "ide1:", "ethernet", "floppy"}) {
      // Searching with the line break in front finds a key only at the start of a line, so the
      // same word inside a value does no harm.
      EXPECT_EQ(std::string::npos, templateText.find(std::string("\n") + key)) << key;
      // The first line has no line break before it and needs this check of position 0.
      EXPECT_NE(0u, templateText.find(key)) << key;
   }
   EXPECT_TRUE(Exists(ImporterDir() + "/importerVM/importer.tvx"));
}

// With --info the importer describes the source and makes nothing. The CD is reported as connected
// at start, as the source has it, although an import of the same machine writes it disconnected.
TEST_F(Console, InformationRunPrintsTheReport)
{
   const std::string source = WriteSource(linuxSystem, devices);
   // Listing the source folder before and after shows that the run neither leaves a file there nor
   // takes one away.
   std::vector<std::string> before = ListDir(dir / "vm");
   Outcome run = Run({"--info", source});
   ASSERT_EQ(0, run.exitCode) << run.err;
   // Each text includes its column spacing and line end, so the layout of the report is tested
   // along with the values.
   for (const char *text : {"Name         Box\n", "Guest OS     other26xlinux (code 149)\n",
                            "Memory       512 MB\n", "Sound        none\n",
                            "Network      adapter 1: NAT, connected at start\n",
                            "CD drives    /isos/install.iso, connected at start\n",
                            "Hard disks   none\n", "Space needed 0 MB\n"}) {
      EXPECT_NE(std::string::npos, run.out.find(text)) << text << run.out;
   }
   EXPECT_EQ(before, ListDir(dir / "vm"));
}

// The first part lets the import fail for different reasons and expects no bundle afterwards; the
// second expects a folder that was there before the run to be left as it was.
TEST_F(Console, FailedRunsRemoveOnlyTheBundleTheyMade)
{
   // Each case has its own exit code, and where the message names a status it is the same number.
   // The Windows guest fails because this run is given no engine, tools image or helper machine.
   const struct {
      const char *label;
      std::string pvs;
      int exitCode;
      const char *message;
   } cases[] = {
      {"unreadable", "[System]\nMemory=512\n", 7,
       "the source configuration cannot be read (status 7)"},
      {"physicalDisk",
       std::string("[System]\nMemory = 64\n[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\n"
                   "Disk 0:0 connected = 1\n"),
       16, "(status 16)"},
      {"windowsWithoutHostProduct", "[System]\nMemory = 64\nOS Type = 135\n", 12,
       "helper machine"},
   };
   for (const auto &c : cases) {
      const std::string source = dir / "vm/failing.pvs";
      WriteFile(source, c.pvs);
      const std::string bundle = dir / "Failing.torvanvm";
      Outcome run = Run({source, bundle});
      EXPECT_EQ(c.exitCode, run.exitCode) << c.label;
      EXPECT_NE(std::string::npos, run.err.find(c.message)) << c.label << ": " << run.err;
      EXPECT_FALSE(Exists(bundle)) << c.label;
   }

   const std::string source = WriteSource(linuxSystem);
   // The lock file marks box.pvs as in use for both runs below. The first must still answer
   // "already exists", which shows that the check for an existing bundle comes before the one for
   // the lock.
   WriteFile(dir / "vm/.box.pvs.lock", "");
   const std::string existing = dir / "Existing.torvanvm";
   mkdir(existing.c_str(), 0777);
   WriteFile(existing + "/keep.txt", "mine");
   Outcome refused = Run({source, existing});
   EXPECT_EQ(1, refused.exitCode);
   EXPECT_NE(std::string::npos, refused.err.find("already exists"));
   // The user's file must survive: cleaning up after a failure may not touch a folder the run did
   // not make.
   EXPECT_EQ("mine", ReadFile(existing + "/keep.txt"));

   Outcome locked = Run({source, dir / "Locked.torvanvm"});
   EXPECT_EQ(14, locked.exitCode);
   EXPECT_NE(std::string::npos, locked.err.find("in use (status 14)"));
   EXPECT_FALSE(Exists(dir / "Locked.torvanvm"));
}

/* A disk smaller than one cylinder (a file shorter than a sector, a plain disk of 1,000
 * sectors, a header that says 256) is refused as damaged by the information run and by the
 * import, which name it, give its size and the smallest, and leave no bundle; a disk of one
 * cylinder imports. */
TEST_F(Console, SourceDisksSmallerThanOneCylinderAreRefusedAsDamaged)
{
   const hddtest::ExpandingLayout header = hddtest::TinyExpandingLayout(256);
   const struct {
      const char *what;
      std::string image;
      // The numbers the error message must give: 300 bytes hold 0 whole sectors of 512, and 256
      // sectors are 131,072 bytes. For the image with a header they come from the size it
      // declares.
      uint64 sectors, bytes;
   } cases[] = {
      {"shorter than a sector", std::string(300, 'x'), 0, 300},
      {"plain of 1,000 sectors", hddtest::PlainImage(1000 * 512, 1), 1000, 1000 * 512},
      {"header saying 256 sectors", hddtest::ExpandingImage(header), 256, 256 * 512},
      {"plain of one cylinder", hddtest::PlainImage(1008 * 512, 1), 1008, 1008 * 512},
   };
   // The path stays the same for all cases, so the source is written once and only the image
   // changes.
   const std::string disk = dir / "vm/tiny.hdd";
   const std::string source =
      WriteSource(linuxSystem, "[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\n"
                               "Disk 0:0 connected = 1\nDisk 0:0 media = 0\n"
                               "Disk 0:0 image = " + disk + "\n");
   const std::string bundle = dir / "Tiny.torvanvm";
   for (const auto &c : cases) {
      WriteFile(disk, c.image);
      // Both ways of running must refuse the disk with the same message, so the information run
      // gives the user the same answer beforehand.
      for (const std::vector<std::string> &args : {std::vector<std::string>{"--info", source},
                                                   std::vector<std::string>{source, bundle}}) {
         SCOPED_TRACE(std::string(c.what) + ": " + args[0]);
         Outcome run = Run(args);
         // The good disk has to stay the last case: its import leaves the bundle in place, and a
         // refused case after it would find that bundle and fail the check below.
         if (c.sectors >= 1008) {
            EXPECT_EQ(0, run.exitCode) << run.err;
            continue;
         }
         EXPECT_EQ(8, run.exitCode);
         EXPECT_NE(std::string::npos,
                   run.err.find("a source disk is corrupt or of an unknown kind: '" + disk +
                                "' (the disk holds only " + std::to_string(c.sectors) +
                                " sectors (" + std::to_string(c.bytes) +
                                " bytes); the smallest disk a VMDK can hold is one cylinder, "
                                "1008 sectors (516096 bytes)) (status 8)"))
            << run.err;
         EXPECT_FALSE(Exists(bundle));
      }
   }
   // Only the last case can have made this bundle; its disk takes the name of the source image,
   // tiny.hdd.
   EXPECT_TRUE(Exists(bundle + "/tiny.vmdk"));
}

// The same guest code, 135, that fails in the test of failed runs succeeds here, because the
// command line names an engine, a tools image and a helper machine.
TEST_F(Console, WindowsGuestWithHostProductFiles)
{
   const std::string source = WriteSource("Memory = 256\nOS Type = 135\n");
   const std::string engine = enginetest::StandInEnginePath();
   WriteFile(dir / "windows.iso", "");
   mkdir((dir / "helper.torvanvm").c_str(), 0777);
   WriteFile(dir / "helper.torvanvm/stand-in.fixture", "log Guest: 200 reconfig\n");
   // mkdir does not make missing parents, so the folders are made one after the other below
   // "user", which SetUp has made.
   mkdir((dir / "user/Preferences").c_str(), 0777);
   mkdir((dir / "user/Preferences/Torvan Ombrel").c_str(), 0777);
   WriteFile(dir / "user/Preferences/Torvan Ombrel/preferences",
             "importer.helperPollMs = \"50\"\n");
   const std::string bundle = dir / "XP.torvanvm";
   Outcome run = Run({"--engine", engine, "--tools-iso", dir / "windows.iso",
                      "--helper-vm", dir / "helper.torvanvm", "--no-split", source, bundle});
   ASSERT_EQ(0, run.exitCode) << run.err;
   EXPECT_NE(std::string::npos, ReadFile(bundle + "/XP.tvx").find("guestOS = \"winxppro\""));
   std::string log = ReadFile(dir / "user/Logs/Ombrel Importer/import.log");
   // The log is the proof that the options were taken over: the engine's path as given, and
   // --no-split as splitDisk FALSE.
   EXPECT_NE(std::string::npos, log.find("pathTorvanTvx is " + engine));
   EXPECT_NE(std::string::npos, log.find("Options: splitDisk is FALSE"));
}

// The source is a valid one, so a result of 64 comes from the arguments: a missing bundle or
// source, a bundle name without the ending, an unknown option, or a --disk value of the wrong
// form.
TEST_F(Console, Usage)
{
   const std::string source = WriteSource(linuxSystem);
   const struct {
      std::vector<std::string> args;
      int exitCode;
   } cases[] = {
      {{}, 64},
      {{source}, 64},
      {{source, dir / "NoExtension"}, 64},
      {{"--bogus", source, dir / "A.torvanvm"}, 64},
      {{"--disk", "noequals", source, dir / "A.torvanvm"}, 64},
      {{"--info"}, 64},
      {{"--help"}, 0},
      {{"--version"}, 0},
   };
   for (const auto &c : cases) {
      Outcome run = Run(c.args);
      EXPECT_EQ(c.exitCode, run.exitCode) << ::testing::PrintToString(c.args);
      // Checked after every case, since a refused command line must not have begun the import.
      EXPECT_FALSE(Exists(dir / "A.torvanvm"));
   }
   // Help that was asked for goes to standard output, not to the error output.
   EXPECT_NE(std::string::npos, Run({"--help"}).out.find("Usage: ombrel-import"));
}

}  // namespace

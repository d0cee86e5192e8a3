/*
 * The helper machine on the whole road: ombrel-import converts a Windows guest and runs the
 * stand-in engine on the converted disk, as a user runs it (own Library folders, standard
 * input not a terminal).
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engineTestSupport.h"
#include "foreignVmImport/reconfig.h"

namespace {

using enginetest::BuildDir;
using enginetest::Exists;
using enginetest::ListDir;
using enginetest::Outcome;
using enginetest::ReadFile;
using enginetest::TempDir;
using enginetest::WriteFile;

// Each test works in its own temporary folder. SetUp builds the Library folders and the tools
// disc, WriteWindowsSource makes the guest, and Import picks the engine's behaviour through the
// fixture text.
class HelperImport : public ::testing::Test {
protected:
   void SetUp() override
   {
      for (const char *name : {"user", "machine", "vm", "host.torvanvm"}) {
         mkdir((dir / name).c_str(), 0777);
      }
      const std::string prefs = dir / "user/Preferences";
      mkdir(prefs.c_str(), 0777);
      // mkdir makes a single level, so the Preferences folder has to exist before this one.
      mkdir((prefs + "/Torvan Ombrel").c_str(), 0777);
      // Polls come every 50 ms, so a fixture that runs for 120 ms is still running at more than
      // one poll.
      WriteFile(prefs + "/Torvan Ombrel/preferences",
                std::string(RECONFIG_POLL_INTERVAL_SETTING) + " = \"50\"\n");
      WriteFile(dir / "windows.iso", "tools");
   }

   /* A Windows XP machine with one expanding system disk at ide0:0. */
   std::string WriteWindowsSource()
   {
      Outcome made =
         enginetest::Spawn({BuildDir() + "/apps/import/sample-tools/ombrel-sample-hdd",
                            "--cylinders", "4", dir / "vm/winxp.hdd"},
                           {}, dir.Path());
      // EXPECT and not ASSERT, because ASSERT macros return without a value and this method
      // returns a string.
      EXPECT_EQ(0, made.exitCode) << made.err;
      const std::string path = dir / "vm/xp.pvs";
      // The image name is relative, so it names the disk made above beside this file.
      WriteFile(path, "[System]\nParallels VM Name = XP\nMemory = 256\nOS Type = 135\n"
                      "[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\n"
                      "Disk 0:0 connected = 1\nDisk 0:0 media = 0\n"
                      "Disk 0:0 image = winxp.hdd\n");
      return path;
   }

   Outcome Import(const std::string &source, const std::string &bundle,
                  const std::string &fixture)
   {
      // Written into the host bundle before every run; the folder merge carries it to the helper
      // folder, where the engine looks for it.
      WriteFile(dir / "host.torvanvm/stand-in.fixture", fixture);
      return enginetest::RunImporter({"--engine", enginetest::StandInEnginePath(),
                                      "--tools-iso", dir / "windows.iso", "--helper-vm",
                                      dir / "host.torvanvm", "--no-split", source, bundle},
                                     dir);
   }

   std::string HelperFolder()
   {
      return dir / "user/Application Support/Torvan Ombrel/Virtual Machines/Helper/"
                   "tiru-1.0.torvanvm";
   }

   TempDir dir;
};

TEST_F(HelperImport, WindowsGuestIsConvertedAndReconfigured)
{
   const std::string source = WriteWindowsSource();
   const std::string bundle = dir / "XP.torvanvm";
   // With require-disk the engine gives no verdict unless ide0:0 is attached, so a configuration
   // without the disk fails the import.
   Outcome run = Import(source, bundle,
                        "require-disk\nwait-ms 120\nlog Guest: 200 reconfig : done\n");
   ASSERT_EQ(0, run.exitCode) << run.err << ReadFile(HelperFolder() + "/torvan.log");

   EXPECT_EQ((std::vector<std::string>{"XP.tvx", "winxp.vmdk"}), ListDir(bundle));
   const std::string tvx = ReadFile(bundle + "/XP.tvx");
   // The leading newline ties the match to the start of a line, so a longer key with the same
   // ending does not match.
   EXPECT_NE(std::string::npos, tvx.find("\nguestOS = \"winxppro\"\n"));
   EXPECT_NE(std::string::npos, tvx.find("\nide0:0.fileName = \"winxp.vmdk\"\n"));

   /* The helper ran on the converted disk, with the tools disc. */
   const std::string helperConfig = ReadFile(HelperFolder() + "/importer.tvx");
   // The helper gets the full path into the bundle, while the converted machine above names its
   // disk relative to itself.
   EXPECT_NE(std::string::npos,
             helperConfig.find("\nide0:0.fileName = \"" + bundle + "/winxp.vmdk\"\n"));
   EXPECT_NE(std::string::npos,
             helperConfig.find("\nide0:1.fileName = \"" + (dir / "windows.iso") + "\"\n"));
   const std::string log = ReadFile(dir / "user/Logs/Ombrel Importer/import.log");
   EXPECT_NE(std::string::npos, log.find("Helper still running, will wait five seconds..."));
   EXPECT_NE(std::string::npos, log.find("| Guest: 200 reconfig : done\n"));
}

TEST_F(HelperImport, HelperVerdictOfFailureRemovesTheBundle)
{
   const struct {
      const char *verdict;
      int exitCode;
   } cases[] = {
      {"Guest: 400 reconfig : no system found", 18},
      {"Guest: 401 reconfig", 17},
      {"", 18},   /* no verdict at all */
   };
   const std::string source = WriteWindowsSource();
   for (const auto &c : cases) {
      const std::string bundle = dir / "XP.torvanvm";
      // An empty verdict makes the engine log a blank line. That case follows the 401 one, so
      // reading the earlier run's log would give 17 instead of 18.
      Outcome run = Import(source, bundle, std::string("log ") + c.verdict + "\n");
      EXPECT_EQ(c.exitCode, run.exitCode) << c.verdict << ": " << run.err;
      EXPECT_NE(std::string::npos,
                run.err.find("(status " + std::to_string(c.exitCode) + ")"))
         << c.verdict << ": " << run.err;
      EXPECT_FALSE(Exists(bundle)) << c.verdict;
   }
}

}  // namespace

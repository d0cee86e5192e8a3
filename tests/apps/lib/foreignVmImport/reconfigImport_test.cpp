/*
 * The helper machine on the whole road: ombrel-import converts a Windows guest and runs the
 * stand-in engine on the converted disk, as a user runs it (own Library folders, standard
 * input not a terminal).
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engineTestSupport.h"
#include "foreignVmImport/reconfig.h"

extern char **environ;

namespace {

using enginetest::Exists;
using enginetest::ListDir;
using enginetest::ReadFile;
using enginetest::TempDir;
using enginetest::WriteFile;

struct Outcome {
   int exitCode = -1;
   std::string out;
   std::string err;
};

std::string
BuildDir()
{
   return getenv("OMBREL_BUILD_DIR");
}

class HelperImport : public ::testing::Test {
protected:
   void SetUp() override
   {
      for (const char *name : {"user", "machine", "vm", "host.torvanvm"}) {
         mkdir((dir / name).c_str(), 0777);
      }
      const std::string prefs = dir / "user/Preferences";
      mkdir(prefs.c_str(), 0777);
      mkdir((prefs + "/Torvan Ombrel").c_str(), 0777);
      WriteFile(prefs + "/Torvan Ombrel/preferences",
                std::string(RECONFIG_POLL_INTERVAL_SETTING) + " = \"50\"\n");
      WriteFile(dir / "windows.iso", "tools");
   }

   Outcome Run(std::vector<std::string> args)
   {
      std::vector<std::string> env = {"OMBREL_USER_LIBRARY=" + (dir / "user"),
                                      "OMBREL_MACHINE_LIBRARY=" + (dir / "machine")};
      for (char **e = environ; *e != NULL; e++) {
         std::string entry = *e;
         if (entry.rfind("OMBREL_USER_LIBRARY=", 0) != 0 &&
             entry.rfind("OMBREL_MACHINE_LIBRARY=", 0) != 0) {
            env.push_back(entry);
         }
      }
      args.insert(args.begin(), BuildDir() + "/apps/import/console/ombrel-import");
      return Spawn(args, env);
   }

   Outcome Spawn(std::vector<std::string> args, std::vector<std::string> env)
   {
      std::vector<char *> argv;
      for (std::string &a : args) {
         argv.push_back(a.data());
      }
      argv.push_back(NULL);
      std::vector<char *> envp;
      for (std::string &e : env) {
         envp.push_back(e.data());
      }
      envp.push_back(NULL);

      const std::string outPath = dir / "stdout.txt";
      const std::string errPath = dir / "stderr.txt";
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      pid_t pid;
      Outcome outcome;
      int spawned = posix_spawn(&pid, argv[0], &actions, NULL, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&actions);
      EXPECT_EQ(0, spawned) << argv[0];
      if (spawned != 0) {
         return outcome;
      }
      int status = 0;
      waitpid(pid, &status, 0);
      outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      outcome.out = ReadFile(outPath);
      outcome.err = ReadFile(errPath);
      return outcome;
   }

   /* A Windows XP machine with one expanding system disk at ide0:0. */
   std::string WriteWindowsSource()
   {
      Outcome made = Spawn({BuildDir() + "/apps/import/sample-tools/ombrel-sample-hdd",
                            "--cylinders", "4", dir / "vm/winxp.hdd"},
                           {});
      EXPECT_EQ(0, made.exitCode) << made.err;
      const std::string path = dir / "vm/xp.pvs";
      WriteFile(path, "[System]\nParallels VM Name = XP\nMemory = 256\nOS Type = 135\n"
                      "[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\n"
                      "Disk 0:0 connected = 1\nDisk 0:0 media = 0\n"
                      "Disk 0:0 image = winxp.hdd\n");
      return path;
   }

   Outcome Import(const std::string &source, const std::string &bundle,
                  const std::string &fixture)
   {
      WriteFile(dir / "host.torvanvm/stand-in.fixture", fixture);
      return Run({"--engine", BuildDir() + "/tests/standInEngine/torvan-tvx", "--tools-iso",
                  dir / "windows.iso", "--helper-vm", dir / "host.torvanvm", "--no-split",
                  source, bundle});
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
   Outcome run = Import(source, bundle,
                        "require-disk\nwait-ms 120\nlog Guest: 200 reconfig : done\n");
   ASSERT_EQ(0, run.exitCode) << run.err << ReadFile(HelperFolder() + "/torvan.log");

   EXPECT_EQ((std::vector<std::string>{"XP.tvx", "winxp.vmdk"}), ListDir(bundle));
   const std::string tvx = ReadFile(bundle + "/XP.tvx");
   EXPECT_NE(std::string::npos, tvx.find("\nguestOS = \"winxppro\"\n"));
   EXPECT_NE(std::string::npos, tvx.find("\nide0:0.fileName = \"winxp.vmdk\"\n"));

   /* The helper ran on the converted disk, with the tools disc. */
   const std::string helperConfig = ReadFile(HelperFolder() + "/importer.tvx");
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
      Outcome run = Import(source, bundle, std::string("log ") + c.verdict + "\n");
      EXPECT_EQ(c.exitCode, run.exitCode) << c.verdict << ": " << run.err;
      EXPECT_NE(std::string::npos,
                run.err.find("(status " + std::to_string(c.exitCode) + ")"))
         << c.verdict << ": " << run.err;
      EXPECT_FALSE(Exists(bundle)) << c.verdict;
   }
}

}  // namespace

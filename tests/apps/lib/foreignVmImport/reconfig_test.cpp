/*
 * The helper machine: the folder merge and the helper configuration, the verdict in
 * "torvan.log", and the child process, run as the stand-in engine built beside the tests.
 */
#include "foreignVmImport/reconfig.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engineTestSupport.h"
#include "log.h"
#include "preference.h"

namespace {

using enginetest::Count;
using enginetest::Exists;
using enginetest::FakeReader;
using enginetest::ListDir;
using enginetest::ReadFile;
using enginetest::Recorder;
using enginetest::TempDir;
using enginetest::WriteFile;
using Clock = std::chrono::steady_clock;

// Milliseconds between polls; it is written to the preferences file and used again as the bound in
// the timing test.
const int pollMs = 100;

// Points at the running test's "logged" string. The log handler gets no context argument, so it
// needs a global to find the string.
std::string *captured;

void
Capture(const char *fmt, va_list args)
{
   // vsnprintf cuts a message at 4095 characters and still terminates it.
   char text[4096];
   vsnprintf(text, sizeof text, fmt, args);
   *captured += text;
}

/* The poll-interval setting for the whole program, from a user preferences file. */
class ShortPolls : public ::testing::Environment {
public:
   // Runs once before the tests. The preferences file and the two environment variables come
   // before Preference_Init so that it can find the setting in the temporary folders.
   void SetUp() override
   {
      const std::string prefs = root.Path() + "/user/Preferences/Torvan Ombrel";
      for (const std::string &folder : {prefs, root.Path() + "/machine"}) {
         // The overload with an error code reports a failure here instead of throwing, and it
         // makes missing parent folders too.
         std::error_code error;
         std::filesystem::create_directories(folder, error);
         ASSERT_FALSE(error) << folder << ": " << error.message();
      }
      WriteFile(prefs + "/preferences", std::string(RECONFIG_POLL_INTERVAL_SETTING) +
                                           " = \"" + std::to_string(pollMs) + "\"\n");
      setenv("OMBREL_USER_LIBRARY", (root / "user").c_str(), 1);
      setenv("OMBREL_MACHINE_LIBRARY", (root / "machine").c_str(), 1);
      Preference_DisablePolling();
      ASSERT_TRUE(Preference_Init());
   }
   void TearDown() override { Preference_Exit(); }

   // A member of the environment, which googletest owns and keeps until the tests are over, so the
   // folders outlast each test.
   TempDir root;
};
::testing::Environment *const shortPolls = ::testing::AddGlobalTestEnvironment(new ShortPolls);

// Gives each test fresh host, importer, helper and destination folders, with "support" pointing at
// them. A usual test calls Prepare, then Reconfig_RunHelper, then Reconfig_ReadHelperLog, and
// compares the messages collected in "logged".
class Reconfig : public ::testing::Test {
protected:
   void SetUp() override
   {
      captured = &logged;
      Log_RegisterHandlers(Capture, Capture);
      for (const char *name : {"host", "importer", "helper", "dest"}) {
         mkdir((dir / name).c_str(), 0777);
      }
      hostDir = dir / "host";
      importerDir = dir / "importer";
      helperDir = dir / "helper";
      destDir = dir / "dest";
      isoPath = dir / "windows.iso";
      enginePath = enginetest::StandInEnginePath();
      WriteFile(isoPath, "tools");
      // The base configuration. Reconfig_SetupHelper appends its device lines to a copy of it, so
      // tests look for this line at the start of the result.
      WriteFile(importerDir + "/importer.tvx", "memsize = \"256\"\n");

      // "support" keeps bare pointers into the fixture's strings. These strings must not be
      // changed after this point, and a test that swaps in another path has to keep its own string
      // alive.
      support.pathOmbrelHelperVm = hostDir.c_str();
      support.pathToolsIso = isoPath.c_str();
      // No such file exists, so the tests also show that these calls work without a template.
      support.pathTemplateTvx = "/nonexistent/template.tvx";
      support.pathImporterVm = importerDir.c_str();
      support.pathHelperVm = helperDir.c_str();
      support.pathTorvanTvx = enginePath.c_str();
      support.pathWindowsCD = NULL;
   }
   // The handlers go before "logged" is destroyed, so that no later message is written through a
   // dangling pointer.
   void TearDown() override { Log_RegisterHandlers(NULL, NULL); }

   /* A helper folder ready to run: the fixture comes through the host bundle. */
   void Prepare(const std::string &fixture)
   {
      WriteFile(hostDir + "/stand-in.fixture", fixture);
      Reconfig_SetupHelper(support, destDir, reader);
   }

   // Returns the status of the ImportException thrown by the call, or -1 when nothing is thrown,
   // which matches none of the expected statuses. Another kind of exception passes through, and
   // googletest reports it as a failure.
   ImportStatus ThrownBy(const std::function<void()> &call)
   {
      try {
         call();
      } catch (const ImportException &e) {
         return e.status;
      }
      return -1;
   }

   TempDir dir;
   std::string hostDir, importerDir, helperDir, destDir, isoPath, enginePath;
   ImportSupportInfo support;
   FakeReader reader;
   std::string logged;
};

TEST(ReconfigGuest, NtFamilyAndUnknownGuestsAreSupported)
{
   // The codes test both edges of a range: 133 and 138 are supported, their neighbours 132 and 139
   // are not. Code 0 lies outside the range and is supported as well.
   const struct {
      int32 code;
      bool supported;
   } cases[] = {{0, true}, {133, true}, {135, true}, {138, true},
                {131, false}, {132, false}, {139, false}, {149, false}};
   for (const auto &c : cases) {
      FakeReader reader;
      reader.guestOS = c.code;
      // The cast makes any non-zero answer compare equal to true.
      EXPECT_EQ(c.supported, (bool)Reconfig_IsGuestSupported(reader)) << c.code;
   }
}

TEST_F(Reconfig, SetupMergesBothSourcesAndStartsFromTheImportersConfiguration)
{
   // The same names appear in several folders to show who wins: the importer's file replaces the
   // host's, and a file found only in the helper folder stays.
   WriteFile(hostDir + "/nvram", "host nvram");
   WriteFile(hostDir + "/shared.txt", "host");
   WriteFile(hostDir + "/importer.tvx", "host configuration\n");
   WriteFile(importerDir + "/shared.txt", "importer");
   WriteFile(helperDir + "/torvan-0.log", "earlier run");
   // This file must be replaced, not extended, or device lines would pile up from run to run.
   WriteFile(helperDir + "/importer.tvx", "last run's configuration\n");

   Reconfig_SetupHelper(support, destDir, reader);

   EXPECT_EQ((std::vector<std::string>{"importer.tvx", "nvram", "shared.txt", "torvan-0.log"}),
             ListDir(helperDir));
   EXPECT_EQ("host nvram", ReadFile(helperDir + "/nvram"));
   EXPECT_EQ("importer", ReadFile(helperDir + "/shared.txt"));
   EXPECT_EQ("earlier run", ReadFile(helperDir + "/torvan-0.log"));
   // Position 0 means the importer's text comes first. The reader lists no disks here, so the
   // tools disc at ide0:1 follows directly, with no ide0:0 lines between.
   EXPECT_EQ(0u, ReadFile(helperDir + "/importer.tvx").find("memsize = \"256\"\nide0:1."));
   // The host bundle is only a source: the device lines go into the helper's copy.
   EXPECT_EQ("host configuration\n", ReadFile(hostDir + "/importer.tvx"));
}

TEST_F(Reconfig, SetupAppendsTheFirstIdeDiskAndTheToolsDisc)
{
   auto disk = [](int32 bus, int32 unit, const char *path) {
      ForeignDiskInfo info;
      info.bus = bus;
      info.unit = unit;
      info.path = path;
      return info;
   };
   // Expected in every case, since the tools disc is attached with or without a system disk.
   const std::string tools = "ide0:1.present = \"TRUE\"\n"
                             "ide0:1.deviceType = \"cdrom-image\"\n"
                             "ide0:1.fileName = \"" + isoPath + "\"\n";
   // The disk is chosen by bus 0 and unit 0, not by its place in the list. Its converted name
   // drops the source folder and changes the extension: "/vms/xp/winxp.hdd" becomes "winxp.vmdk"
   // in the destination folder.
   const struct {
      const char *label;
      std::vector<ForeignDiskInfo> disks;
      std::string appended;
   } cases[] = {
      {"system disk after others",
       {disk(1, 0, "/vms/data.hdd"), disk(0, 0, "/vms/xp/winxp.hdd"), disk(0, 1, "/b.hdd")},
       "ide0:0.present = \"TRUE\"\n"
       "ide0:0.fileName = \"" + destDir + "/winxp.vmdk\"\n" + tools},
      {"no disk at ide0:0", {disk(0, 1, "/vms/a.hdd"), disk(1, 0, "/vms/b.hdd")}, tools},
      {"no disks", {}, tools},
   };
   // The cases share one helper folder, so the exact comparison also shows that each setup starts
   // again from the importer's configuration.
   for (const auto &c : cases) {
      reader.disks = c.disks;
      Reconfig_SetupHelper(support, destDir, reader);
      EXPECT_EQ("memsize = \"256\"\n" + c.appended, ReadFile(helperDir + "/importer.tvx"))
         << c.label;
   }
}

TEST_F(Reconfig, MergeReplacesSymbolicLinksWithoutTouchingTheirTargets)
{
   const std::string victim = dir / "victim.txt";
   // The target does not exist: writing through the dangling link would create it, which the
   // Exists check below would notice.
   const std::string notThere = dir / "created-through-link";
   WriteFile(victim, "outside the helper folder");
   WriteFile(hostDir + "/shared.txt", "host");
   WriteFile(hostDir + "/dangling.txt", "host");
   ASSERT_EQ(0, symlink(victim.c_str(), (helperDir + "/shared.txt").c_str()));
   ASSERT_EQ(0, symlink(notThere.c_str(), (helperDir + "/dangling.txt").c_str()));
   // The configuration is first copied and then opened again to add devices, so neither step may
   // follow this link.
   ASSERT_EQ(0, symlink(victim.c_str(), (helperDir + "/importer.tvx").c_str()));

   Reconfig_SetupHelper(support, destDir, reader);

   EXPECT_EQ("outside the helper folder", ReadFile(victim));
   EXPECT_FALSE(Exists(notThere));
   struct stat info;
   for (const char *name : {"shared.txt", "dangling.txt", "importer.tvx"}) {
      // lstat looks at the entry itself; stat would follow a remaining link and report its target
      // as a regular file.
      ASSERT_EQ(0, lstat((helperDir + "/" + name).c_str(), &info)) << name;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
   }
   EXPECT_EQ("host", ReadFile(helperDir + "/dangling.txt"));
}

TEST_F(Reconfig, SetupFailuresGiveTwelve)
{
   /* A missing or empty source is no error; the failures below are. */
   EXPECT_NO_THROW(ReconfigMergeFolder(dir / "missing", helperDir));

   WriteFile(hostDir + "/nvram", "x");
   mkdir((helperDir + "/nvram").c_str(), 0777);
   // The file inside keeps the folder from being removed as an empty one, so the merge cannot make
   // room for the host's "nvram".
   WriteFile(helperDir + "/nvram/inside", "x");
   EXPECT_EQ(12, ThrownBy([&] { ReconfigMergeFolder(hostDir, helperDir); }));
   EXPECT_NE(std::string::npos, logged.find("ReconfigMergeFolder: Unable to delete existing "
                                            "file " + helperDir + "/nvram\n"));

   // A folder within a source is an error: the merge copies files and does not descend.
   mkdir((importerDir + "/folder").c_str(), 0777);
   EXPECT_EQ(12, ThrownBy([&] { ReconfigMergeFolder(importerDir, dir / "dest"); }));
   EXPECT_NE(std::string::npos, logged.find("ReconfigMergeFolder: Unable to copy " +
                                            importerDir + "/folder to helper VM " + destDir +
                                            "/folder\n"));

   // The sources still hold entries, so setup already fails while copying into the missing folder.
   const std::string noHelper = dir / "no-helper";
   support.pathHelperVm = noHelper.c_str();
   EXPECT_EQ(12, ThrownBy([&] { Reconfig_SetupHelper(support, destDir, reader); }));

   // With nothing to copy, both merges succeed. Setup then gets as far as opening the
   // configuration, which fails because the helper folder is missing.
   const std::string empty = dir / "empty";
   mkdir(empty.c_str(), 0777);
   support.pathOmbrelHelperVm = empty.c_str();
   support.pathImporterVm = empty.c_str();
   logged.clear();
   EXPECT_EQ(12, ThrownBy([&] { Reconfig_SetupHelper(support, destDir, reader); }));
   EXPECT_NE(std::string::npos, logged.find("Reconfig_SetupHelper: Can't open config file '" +
                                            noHelper + "/importer.tvx' to add disks.\n"));
}

TEST_F(Reconfig, VerdictOfTheHelperLog)
{
   // The last verdict line wins, so 200 followed by 400 gives 18, and 401 followed by 201 gives 0.
   // Without a verdict the status is 18. The guest code changes only on a 110 line: leading spaces
   // are skipped, text that is no number gives 0, and 99999999999 is held at 2147483647.
   const struct {
      const char *log;
      ImportStatus status;
      int32 guestOS;   /* starts as 77 */
   } cases[] = {
      {"Guest: 200 reconfig\n", 0, 77},
      {"x Guest: 201 reconfig : done\n", 0, 77},
      {"Guest: 400 reconfig : no system disk\n", 18, 77},
      {"Guest: 401 reconfig\n", 17, 77},
      {"Guest: 200 reconfig\nGuest: 400 reconfig\n", 18, 77},
      {"Guest: 401 reconfig\r\nGuest: 201 reconfig", 0, 77},
      {"Guest: 401 reconfig\nGuest: 200 reconfig\nGuest: 401 reconfig\n", 17, 77},
      {"engine started\nengine stopped\n", 18, 77},
      {"", 18, 77},
      {"Guest: 110 reconfig : Guest OS code 135\nGuest: 200 reconfig\n", 0, 135},
      {"Guest: 110 reconfig : Guest OS code   -4\n", 18, -4},
      {"Guest: 110 reconfig : Guest OS code x\nGuest: 201 reconfig\n", 0, 0},
      {"Guest: 110 reconfig : Guest OS code 99999999999\n", 18, 2147483647},
   };
   for (const auto &c : cases) {
      WriteFile(helperDir + "/torvan.log", c.log);
      // Set again for each case, so that an untouched value can be told from one that was read.
      int32 guestOS = 77;
      EXPECT_EQ(c.status, Reconfig_ReadHelperLog(helperDir.c_str(), &guestOS)) << c.log;
      EXPECT_EQ(c.guestOS, guestOS) << c.log;
   }
}

TEST_F(Reconfig, GuestLinesAreCopiedIntoTheImportLog)
{
   WriteFile(helperDir + "/torvan.log",
             "engine line\nGuest: 110 reconfig : Guest OS code 135\nGuest: ready\n"
             "Guest: 400 reconfig : no system disk\n");
   int32 guestOS = 0;
   EXPECT_EQ(18, Reconfig_ReadHelperLog(helperDir.c_str(), &guestOS));
   // Only numbered guest lines are copied: "engine line" and "Guest: ready" are left out. The
   // failure message comes just before the copy of the line that caused it.
   EXPECT_EQ("Guest: 110 reconfig : Guest OS code 135\n"
             "Reconfig_ReadHelperLog: helper failed with error Guest: 400 reconfig : no "
             "system disk\n"
             "Guest: 400 reconfig : no system disk\n",
             logged);
   EXPECT_EQ(135, guestOS);

   logged.clear();
   unlink((helperDir + "/torvan.log").c_str());
   // A missing log gives the same status as a log without a verdict; only the message tells them
   // apart.
   EXPECT_EQ(18, Reconfig_ReadHelperLog(helperDir.c_str(), &guestOS));
   EXPECT_EQ("Reconfig_ReadHelperLog: cannot open logfile " + helperDir + "/torvan.log\n",
             logged);
}

/* A log that is no file gives no verdict, at once: a FIFO without a writer must not hold the
 * run (the alarm fails a regression instead of letting it hang). */
TEST_F(Reconfig, HelperLogThatIsNoFileGivesNoVerdictAtOnce)
{
   const std::string log = helperDir + "/torvan.log";
   const struct {
      const char *label;
      std::function<int()> make;
   } cases[] = {
      {"FIFO", [&] { return mkfifo(log.c_str(), 0644); }},
      {"folder", [&] { return mkdir(log.c_str(), 0755); }},
   };
   alarm(20);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      // Clears what the previous case made, since mkfifo and mkdir both fail on a name that
      // exists.
      ombrel_test::RemoveTree(log);
      ASSERT_EQ(0, c.make());
      logged.clear();
      int32 guestOS = 0;
      EXPECT_EQ(18, Reconfig_ReadHelperLog(helperDir.c_str(), &guestOS));
      EXPECT_EQ("Reconfig_ReadHelperLog: cannot open logfile " + log + "\n", logged);
   }
   // Cancels the pending alarm, which would otherwise end the whole test program during a later
   // test.
   alarm(0);
}

TEST_F(Reconfig, MissingGuestCodeIsFatal)
{
   // EXPECT_DEATH runs the call in a child process and looks for this text in its error output, so
   // the test program itself survives.
   EXPECT_DEATH((void)Reconfig_ReadHelperLog(helperDir.c_str(), NULL),
                "ASSERT apps/lib/foreignVmImport/reconfig:190");
}

TEST_F(Reconfig, HelperRunsOnItsConfigurationAndItsVerdictIsRead)
{
   // Bus and unit keep their defaults, which have to mean ide0:0, because the fixture below
   // requires a disk there.
   ForeignDiskInfo system;
   system.path = "/vms/xp/winxp.hdd";
   reader.disks = {system};
   WriteFile(destDir + "/winxp.vmdk", "converted");
   /* The exit status is no verdict. */
   Prepare("require-disk\nlog Guest: 110 reconfig : Guest OS code 135\n"
           "log Guest: 200 reconfig\nexit 3\n");

   Recorder recorder;
   Reconfig_RunHelper(enginePath.c_str(), helperDir.c_str(), Recorder::Callback, &recorder);
   int32 guestOS = 0;
   EXPECT_EQ(0, Reconfig_ReadHelperLog(helperDir.c_str(), &guestOS))
      << ReadFile(helperDir + "/torvan.log");
   EXPECT_EQ(135, guestOS);
   EXPECT_NE(std::string::npos, logged.find("About to fork helper VM...\n"));
   EXPECT_NE(std::string::npos, logged.find("Helper completed.\n"));
}

TEST_F(Reconfig, OneStepSevenReportPerPoll)
{
   // Half an interval past the poll at 400 ms, so that small delays do not decide whether that
   // poll finds the helper running. The least number of reports is 450 / 100 + 1 = 5.
   const int runMs = 450;
   Prepare("wait-ms " + std::to_string(runMs) + "\nlog Guest: 200 reconfig\n");

   Recorder recorder;
   std::vector<Clock::time_point> times;
   // Notes when each report arrives and answers TRUE so that the run goes on.
   recorder.answer = [&](const ImportProgress &) {
      times.push_back(Clock::now());
      return TRUE;
   };
   Reconfig_RunHelper(enginePath.c_str(), helperDir.c_str(), Recorder::Callback, &recorder);

   /* Polls at 0, 100, ... 400 ms all find the helper running; its start-up may add more,
    * but never two reports within one interval. */
   ASSERT_GE(recorder.reports.size(), (size_t)(runMs / pollMs + 1));
   for (const enginetest::Report &report : recorder.reports) {
      EXPECT_EQ(IMPORT_STEP_HELPER_RUNNING, report.step);
      EXPECT_EQ(95u, report.percent);
   }
   // Only the lower bound is checked, since a busy machine can stretch an interval. The steady
   // clock keeps changes of the system time out of the differences.
   for (size_t i = 1; i < times.size(); i++) {
      EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(pollMs)) << i;
   }
   // Each report has one log line. The text speaks of five seconds whatever the setting is; here
   // the wait is 100 ms.
   EXPECT_EQ(recorder.reports.size(),
             Count(logged, "Helper still running, will wait five seconds...\n"));
}

TEST_F(Reconfig, MissingEngineGivesNoVerdict)
{
   Prepare("log Guest: 200 reconfig\n");
   const std::string missing = dir / "no-engine/torvan-tvx";
   Recorder recorder;
   Reconfig_RunHelper(missing.c_str(), helperDir.c_str(), Recorder::Callback, &recorder);
   // The failed start is noticed before the first poll, so the callback is not called.
   EXPECT_TRUE(recorder.reports.empty());
   // Capture appends to this process's memory, of which a forked child has only a copy, so the
   // message is found here only if the parent logs it.
   EXPECT_NE(std::string::npos, logged.find("Reconfig_RunHelper: execl failed\n"));
   int32 guestOS = 0;
   EXPECT_EQ(18, Reconfig_ReadHelperLog(helperDir.c_str(), &guestOS));
}

TEST_F(Reconfig, AnEarlierRunsVerdictIsNotRead)
{
   // Holds a good verdict outside the helper folder, so that following the link would wrongly give
   // status 0.
   const std::string outside = dir / "outside.log";
   WriteFile(outside, "Guest: 200 reconfig\n");
   const struct {
      const char *label;
      bool link;
   } cases[] = {{"file", false}, {"link", true}};
   for (const auto &c : cases) {
      Prepare("exit 0\n");
      const std::string log = helperDir + "/torvan.log";
      // The previous case's engine left a log here, and symlink fails if the name is taken.
      unlink(log.c_str());
      if (c.link) {
         ASSERT_EQ(0, symlink(outside.c_str(), log.c_str()));
      } else {
         WriteFile(log, "Guest: 200 reconfig\n");
      }
      // The run also works without a progress callback.
      Reconfig_RunHelper(enginePath.c_str(), helperDir.c_str(), NULL, NULL);
      int32 guestOS = 0;
      EXPECT_EQ(18, Reconfig_ReadHelperLog(helperDir.c_str(), &guestOS)) << c.label;
      // The link itself has to go: emptying or appending to the log through it would change this
      // file.
      EXPECT_EQ("Guest: 200 reconfig\n", ReadFile(outside)) << c.label;
   }
}

TEST_F(Reconfig, CancelStopsAndReapsTheHelper)
{
   // The first helper ends on SIGTERM, well before its 60 seconds are over. The second ignores the
   // signal, so its run lasts at least the 3000 ms grace time before it is killed.
   const struct {
      const char *label;
      const char *fixture;
      int minMs;   /* the helper that ignores the request is killed after the grace time */
      int maxMs;
   } cases[] = {
      {"ends when asked", "wait-ms 60000\nlog Guest: 200 reconfig\n", 0, 2000},
      {"ignores the request", "ignore-term\nwait-ms 60000\nlog Guest: 200 reconfig\n", 3000,
       5500},
   };
   for (const auto &c : cases) {
      // A process id file from the previous case would end the wait in the callback at once, and
      // the cancel could arrive before the new helper ignores SIGTERM.
      unlink((helperDir + "/stand-in.pid").c_str());
      Prepare(c.fixture);
      Recorder recorder;
      // Looks for the file up to 500 times, 10 ms apart, so a helper that never starts holds the
      // test for about five seconds and not for ever.
      recorder.answer = [&](const ImportProgress &) {
         /* Cancel only once the helper has set up its signals. */
         for (int i = 0; i < 500 && !Exists(helperDir + "/stand-in.pid"); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         return FALSE;
      };
      Clock::time_point start = Clock::now();
      // Status 3 is the cancelled import. It is thrown only after the helper has ended, which is
      // why the time is taken around this call.
      EXPECT_EQ(3, ThrownBy([&] {
                   Reconfig_RunHelper(enginePath.c_str(), helperDir.c_str(),
                                      Recorder::Callback, &recorder);
                }))
         << c.label;
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      EXPECT_GE(took.count(), c.minMs) << c.label;
      EXPECT_LT(took.count(), c.maxMs) << c.label;

      pid_t pid = atoi(ReadFile(helperDir + "/stand-in.pid").c_str());
      // atoi gives 0 for an empty file, and kill with process id 0 would address the test's own
      // process group.
      ASSERT_GT(pid, 0) << c.label;
      /* Reaped: not even a zombie is left. */
      EXPECT_EQ(-1, kill(pid, 0)) << c.label;
      // ESRCH says that no such process exists; a helper that had ended but was not waited for
      // would still be found by kill.
      EXPECT_EQ(ESRCH, errno) << c.label;
      // The first FALSE ends the polling, and no report follows while the helper is being stopped.
      EXPECT_EQ(1u, recorder.reports.size()) << c.label;
   }
}

}  // namespace

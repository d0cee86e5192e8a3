/*
 * The program itself, as a child process on the offscreen platform, in a fake setting: a
 * quit signal ends it wherever it stands without a conversion, also under the start-up
 * alert, and never changes the stored agreement.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "apps/import/desktop/ocStartUp.h"
#include "desktopFixture.h"
#include "platform_userDefaults.h"

namespace {

namespace fs = std::filesystem;

const char ProgramPath[] = OMBREL_TEST_BUILD_DIR "/app/ombrel-importer.app/ombrel-importer";
const char Domain[] = "com.torvan.ombrel.importer";   /* the program's CFBundleIdentifier */

class Program : public desktoptest::DesktopFixture {
protected:
   void TearDown() override
   {
      if (child > 0) {
         kill(child, SIGKILL);
         waitpid(child, nullptr, 0);
      }
      DesktopFixture::TearDown();
   }

   /* The program, started in the fake setting; its alerts stay on the offscreen screen. */
   void Launch()
   {
      child = fork();
      if (child == 0) {
         setenv("QT_QPA_PLATFORM", "offscreen", 1);
         /* Qt keeps some memory to the end of the process; that is no fault of the run. */
         setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
         execl(ProgramPath, ProgramPath, static_cast<char *>(nullptr));
         _exit(127);
      }
      ASSERT_GT(child, 0);
   }

   /* Whether the child ended within ms, with its status. */
   bool EndsWithin(int ms, int *status)
   {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < until) {
         if (waitpid(child, status, WNOHANG) == child) {
            child = -1;
            return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
   }

   /* Whether the child catches SIGTERM (its event loop hears it) within ms. */
   bool CatchesTermWithin(int ms)
   {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      do {
         std::ifstream status("/proc/" + std::to_string(child) + "/status");
         std::string line;
         while (std::getline(status, line)) {
            if (line.rfind("SigCgt:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0) {
               return true;
            }
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } while (std::chrono::steady_clock::now() < until);
      return false;
   }

   bool Exists(const std::string &path, int ms)
   {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (!fs::exists(path) && std::chrono::steady_clock::now() < until) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return fs::exists(path);
   }

   /* The stored agreement of the program's version. */
   std::string StoredAgreement() { return desktoptest::StoredAgreement(Domain, "AcceptEULA6"); }

   void Agree()
   {
      PlatformUserDefaults *stored = PlatformUserDefaults_Open(Domain, FALSE);
      ASSERT_NE(nullptr, stored);
      PlatformUserDefaults_SetBool(stored, "AcceptEULA6", TRUE);
      ASSERT_TRUE(PlatformUserDefaults_Save(stored));
      PlatformUserDefaults_Close(stored);
   }

   pid_t child = -1;
};

TEST_F(Program, ASignalEndsItOutsideAConversionAndKeepsTheAgreement)
{
   const std::string log = dir / "user/Logs/Ombrel Importer/import.log";
   const struct {
      const char *what;
      bool host;
      bool agreed;   /* else the agreement window stands first */
   } cases[] = {
      {"under the start-up alert (no host product)", false, true},
      {"idle", true, true},
      {"under the agreement at the first start", true, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove_all(dir / "apps/Ombrel.app");
      fs::remove_all(dir / "user/Logs");
      fs::remove_all(dir / "home/.config");
      if (c.host) {
         MakeHost(OCStartUp_HostBundleIdentifier);
      }
      if (c.agreed) {
         ASSERT_NO_FATAL_FAILURE(Agree());
      }
      const std::string before = StoredAgreement();
      ASSERT_NO_FATAL_FAILURE(Launch());
      int status = 0;
      ASSERT_TRUE(CatchesTermWithin(20000));
      if (c.agreed) {
         /* The start-up checks have run once the log is open. */
         ASSERT_TRUE(Exists(log, 20000));
      }
      EXPECT_FALSE(EndsWithin(1000, &status)) << "ended by itself, status " << status;
      ASSERT_EQ(0, kill(child, SIGTERM));
      ASSERT_TRUE(EndsWithin(10000, &status)) << "still running after the signal";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(before, StoredAgreement());
   }
}

}  // namespace

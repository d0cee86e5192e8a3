/*
 * The start-up checks against a fake host product.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "apps/import/desktop/ocStartUp.h"
#include "desktopFixture.h"
#include "qt/qtTestSupport.h"
#include "apps/import/desktop/ocErrorBuilder.h"

namespace {

using qttest::Q;
using desktoptest::MakeDirs;
using desktoptest::WriteExecutable;
using enginetest::ReadFile;
using enginetest::WriteFile;

// Runs the start-up checks on a fake host product and keeps the two things they hand out, the
// converter and the host's path. Each test builds or damages the setting, calls Check() and
// compares the returned code, where 0 means that everything was found. The helper functions for
// version and folders are also called directly.
class StartUp : public desktoptest::DesktopFixture {
protected:
   void TearDown() override
   {
      // A failed check leaves no converter, hence the test for null. A live one is cleaned up
      // before it is destroyed and before the start-up state is reset.
      if (converter != nullptr) {
         converter->cleanup();
      }
      converter.reset();
      desktoptest::ResetStartUp();
      DesktopFixture::TearDown();
   }

   int Check()
   {
      // Tests call this several times, so the converter of the round before is ended first and the
      // start-up state cleared; every check then starts as in a new process.
      if (converter != nullptr) {
         converter->cleanup();
      }
      desktoptest::ResetStartUp();
      return OCStartUp::checkSetting(&converter, &hostApp);
   }

   std::unique_ptr<OCConverter> converter;
   QString hostApp;
};

TEST_F(StartUp, EngineLayouts)
{
   struct Case {
      const char *what;
      bool bundle;          /* a "tvx" bundle in the support folder */
      bool bundleEngine;    /* with its executable */
      bool plainEngine;     /* the plain file beside it */
      int code;
      const char *engine;   /* pathTorvanTvx below the support folder */
   } cases[] = {
      {"plain file alone", false, false, true, 0, "torvan-tvx"},
      {"bundle with its executable", true, true, true, 0, "tvx/torvan-tvx"},
      {"bundle without its executable beside the plain file", true, false, true, 1, ""},
      {"no engine at all", false, false, false, 1, ""},
   };
   MakeHost(OCStartUp_HostBundleIdentifier);
   for (const Case &c : cases) {
      // Both forms of the engine are removed, so each row starts with none and adds only its own
      // pieces.
      std::string bundle = Support("tvx");
      std::error_code ec;
      std::filesystem::remove_all(bundle, ec);
      unlink(Support("torvan-tvx").c_str());
      if (c.bundle) {
         MakeDirs(bundle);
      }
      if (c.bundleEngine) {
         WriteExecutable(bundle + "/torvan-tvx");
      }
      if (c.plainEngine) {
         WriteExecutable(Support("torvan-tvx"));
      }
      // A bundle decides the matter once it exists: without its executable the check fails with 1
      // even though the plain file would do.
      ASSERT_EQ(c.code, Check()) << c.what;
      if (c.code == 0) {
         const ImportSupportInfo &info = converter->supportInfo();
         EXPECT_EQ(Support(c.engine), info.pathTorvanTvx) << c.what;
         EXPECT_EQ(Host("Resources/tiru-1.0.torvanvm"), info.pathOmbrelHelperVm);
         EXPECT_EQ(Support("isoimages/windows.iso"), info.pathToolsIso);
         EXPECT_EQ(Own("Resources/template.tvx"), info.pathTemplateTvx);
         EXPECT_EQ(Own("Resources/importerVM"), info.pathImporterVm);
         const std::string helper = dir / "user/Application Support/Torvan Ombrel/"
                                          "Virtual Machines/Helper/tiru-1.0.torvanvm";
         // Lies in the user's library, not in the host bundle, and exists only because the check
         // has put it there.
         EXPECT_EQ(helper, info.pathHelperVm);
         EXPECT_TRUE(enginetest::Exists(helper));
         EXPECT_EQ(nullptr, info.pathWindowsCD);
         // Host("") ends with a slash, which the reported path does not have.
         EXPECT_EQ(Q(Host("")).chopped(1), hostApp);
      }
   }
}

TEST_F(StartUp, MissingPiecesOfTheHostProduct)
{
   // Each entry builds a complete host and then takes one piece away, except the first, whose
   // bundle has a foreign identifier. All of them give the same error.
   const std::pair<const char *, std::function<void()>> cases[] = {
      {"no host application", [&] { MakeHost("com.example.other"); }},
      {"no tools disc", [&] {
          MakeHost(OCStartUp_HostBundleIdentifier);
          unlink(Support("isoimages/windows.iso").c_str());
       }},
      {"no helper machine in the host bundle", [&] {
          MakeHost(OCStartUp_HostBundleIdentifier);
          rmdir(Host("Resources/tiru-1.0.torvanvm").c_str());
       }},
      {"no own template", [&] {
          MakeHost(OCStartUp_HostBundleIdentifier);
          unlink(Own("Resources/template.tvx").c_str());
       }},
   };
   for (const auto &c : cases) {
      std::error_code ec;
      // Removes what the previous round built and restores the own template, so only the piece
      // named in the row is absent.
      std::filesystem::remove_all(dir / "apps/Ombrel.app", ec);
      std::filesystem::remove_all(dir / "machine/Application Support", ec);
      WriteFile(Own("Resources/template.tvx"), "");
      c.second();
      EXPECT_EQ(OCConvertError_HostNotFound, Check()) << c.first;
   }
}

TEST_F(StartUp, ConverterThatCannotStart)
{
   MakeHost(OCStartUp_HostBundleIdentifier);
   // Points the user's library at a folder that does not exist.
   setenv(PLATFORM_HOST_USER_LIBRARY_ENV, (dir / "no-library").c_str(), 1);
   EXPECT_EQ(OCConvertError_NotStarted, Check());
   EXPECT_EQ(nullptr, converter);

   /* A log folder that cannot be made: "Logs" is a file. */
   setenv(PLATFORM_HOST_USER_LIBRARY_ENV, (dir / "user").c_str(), 1);
   WriteFile(dir / "user/Logs", "");
   EXPECT_EQ(OCConvertError_NotStarted, Check());
   unlink((dir / "user/Logs").c_str());
   // The same setting passes once the file is out of the way, so the failure before was due to the
   // log folder alone.
   EXPECT_EQ(0, Check());
   EXPECT_TRUE(enginetest::Exists(dir / "user/Logs/Ombrel Importer/import.log"));
}

TEST_F(StartUp, VersionCheck)
{
   // The importer is refused only when both versions are numbers and its own is lower, as with 6
   // against 7. An own version of 0, one that is no number, or an empty one on either side is
   // accepted. The word HasDirectImport in place of a number has an answer of its own.
   struct Case {
      std::string own, host;
      int answer;
      bool message;
   } cases[] = {
      {"6", "7", OCStartUp::VersionUnsupported, true},
      {"8", "7", OCStartUp::VersionAccepted, false},
      {"7", "7", OCStartUp::VersionAccepted, false},
      {"0", "7", OCStartUp::VersionAccepted, false},
      {"abc", "7", OCStartUp::VersionAccepted, false},
      {"", "7", OCStartUp::VersionAccepted, false},
      {"6", "", OCStartUp::VersionAccepted, false},
      {"6", "HasDirectImport", OCStartUp::VersionDirectImport, false},
   };
   for (const Case &c : cases) {
      MakeHost(OCStartUp_HostBundleIdentifier, c.host);
      SetOwnVersion(c.own);
      // The refusal is reported on stderr, so the output is captured for each row and must be
      // empty unless a message is expected.
      testing::internal::CaptureStderr();
      int answer = OCStartUp::checkOmbrelVersion(Q(Host("")));
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(c.answer, answer) << c.own << " / " << c.host;
      EXPECT_EQ(c.message ? "Unsupported version - Ombrel " + Host("") +
                               " supports 7, Importer is at 6\n"
                          : "",
                err);
   }
   /* Through the whole check the refusals become ConvertError 5 and 4. */
   MakeHost(OCStartUp_HostBundleIdentifier, "7");
   SetOwnVersion("6");
   // Captured only to keep the expected message out of the test's output.
   testing::internal::CaptureStderr();
   EXPECT_EQ(OCConvertError_VersionTooOld, Check());
   testing::internal::GetCapturedStderr();
   MakeHost(OCStartUp_HostBundleIdentifier, "HasDirectImport");
   EXPECT_EQ(OCConvertError_DirectImport, Check());
}

TEST_F(StartUp, HostDefaultFolder)
{
   const std::string prefs = dir / "user/Preferences/Ombrel/preferences";
   // There is no preferences file yet, which gives a null string and no error.
   EXPECT_TRUE(OCStartUp::defaultVMPath(Q(dir / "user"), Q(Host(""))).isNull());
   MakeDirs(dir / "user/Preferences/Ombrel");
   // The last matching line wins, so "/second path" replaces "/first". The comment, the longer
   // name and the malformed line are passed over. The upper-case line stands before the winner and
   // does not affect the result however it is read.
   WriteFile(prefs, "preftvx.defaultVMPath = \"/first\"\n"
                    "# preftvx.defaultVMPath = \"/comment\"\n"
                    "preftvx.defaultVMPath.old = \"/longer name\"\n"
                    "PREFTVX.DEFAULTVMPATH = \"/case\"\n"
                    "preftvx.defaultVMPath = \"/second path\"\n"
                    "not a line of the syntax\n");
   EXPECT_EQ("/second path", OCStartUp::defaultVMPath(Q(dir / "user"), Q(Host(""))));
   // An empty library path gives no folder, although the file from above still exists.
   EXPECT_TRUE(OCStartUp::defaultVMPath("", Q(Host(""))).isNull());
   // A name that merely begins with the key is not a match, even as the only line.
   WriteFile(prefs, "preftvx.defaultVMPathX = \"/x\"\n");
   EXPECT_TRUE(OCStartUp::defaultVMPath(Q(dir / "user"), Q(Host(""))).isNull());
}

TEST_F(StartUp, DefaultFolders)
{
   PlatformUserDefaults *defaults = PlatformUserDefaults_Open("com.example.importer", FALSE);
   const std::string documents = dir / "home/Documents";

   /* Nothing set anywhere: the destination is copied from the own template folder. */
   OCDefaultFolders folders = OCStartUp::defaultFolders(defaults, Q(dir / "user"), Q(Host("")));
   EXPECT_TRUE(folders.source.isEmpty());   /* Documents/Parallels does not exist */
   EXPECT_EQ(Q(documents + "/Virtual Machines.localized"), folders.destination);
   // The file inside proves that the template folder was copied with its contents and not just
   // created empty.
   EXPECT_EQ("template", ReadFile(documents + "/Virtual Machines.localized/Template/readme"));

   /* The host's default folder, once it exists, wins over the localized folder. */
   MakeDirs(dir / "vms");
   MakeDirs(dir / "user/Preferences/Ombrel");
   // Names a folder that was made just above, since the host's setting counts only when its folder
   // exists.
   WriteFile(dir / "user/Preferences/Ombrel/preferences",
             "preftvx.defaultVMPath = \"" + dir / "vms" + "\"\n");
   MakeDirs(documents + "/Parallels");
   folders = OCStartUp::defaultFolders(defaults, Q(dir / "user"), Q(Host("")));
   EXPECT_EQ(Q(dir / "vms"), folders.destination);
   EXPECT_EQ(Q(documents + "/Parallels"), folders.source);

   /* The Parallels preference comes before Documents/Parallels. */
   MakeDirs(dir / "pvms");
   // The preferences file is named after the Parallels domain and lies in the same fake user
   // library.
   WriteFile(dir / "user/Preferences/" + std::string(OCStartUp_ParallelsDomain) + ".plist",
             desktoptest::InfoPlist({{"Parallels.WorkSpace.DefaultVmDirectory", dir / "pvms"}}));
   folders = OCStartUp::defaultFolders(defaults, Q(dir / "user"), Q(Host("")));
   EXPECT_EQ(Q(dir / "pvms"), folders.source);

   /* The user's own choices come first; a source folder that is gone is dropped. */
   ASSERT_TRUE(PlatformUserDefaults_SetString(defaults, "PreferredSourceDirectory",
                                              (dir / "gone").c_str()));
   // This folder does not exist either, but a chosen destination is kept as it is.
   ASSERT_TRUE(PlatformUserDefaults_SetString(defaults, "PreferredDestDirectory", "/kept"));
   folders = OCStartUp::defaultFolders(defaults, Q(dir / "user"), Q(Host("")));
   // A chosen source that is gone leaves the source empty; it does not fall back to the Parallels
   // preference or to Documents/Parallels, both of which still exist here.
   EXPECT_TRUE(folders.source.isEmpty());
   EXPECT_EQ("/kept", folders.destination);
   PlatformUserDefaults_Close(defaults);
}

}  // namespace

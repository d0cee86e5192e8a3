/*
 * The application registry: lookups in the applications folders and opening a document.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "platform_appRegistry.h"

namespace {

using enginetest::ReadFile;
using enginetest::TakeString;
using enginetest::TempDir;
using enginetest::WriteFile;

// Sets up a search path of three folders for each test. The middle one, "none", is not created, so
// lookups have to step over a missing folder.
class AppRegistry : public ::testing::Test {
protected:
   void SetUp() override
   {
      mkdir((dir / "first").c_str(), 0777);
      mkdir((dir / "second").c_str(), 0777);
      std::string path = dir.Path() + "/first:" + dir.Path() + "/none:" + dir.Path() +
                         "/second";
      setenv(PLATFORM_APP_REGISTRY_PATH_ENV, path.c_str(), 1);
   }
   // The environment belongs to the whole process, so the path must not outlive the test.
   void TearDown() override { unsetenv(PLATFORM_APP_REGISTRY_PATH_ENV); }

   /* An application whose executable records its arguments in <dir>/args. */
   std::string MakeApp(const std::string &folder, const std::string &name,
                       const std::string &identifier, const std::string &executable = "run")
   {
      // The property list may name an executable other than "run", but the script is always
      // written as "run"; passing "missing" thus gives a bundle whose executable does not exist.
      std::string app = dir / (folder + "/" + name);
      mkdir(app.c_str(), 0777);
      WriteFile(app + "/Info.plist",
                "<plist><dict><key>CFBundleIdentifier</key><string>" + identifier +
                   "</string><key>CFBundleExecutable</key><string>" + executable +
                   "</string></dict></plist>");
      // The shell's printf repeats its format for each argument, so the number of bars in the file
      // is the number of arguments received.
      WriteFile(app + "/run", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + dir.Path() + "/args'\n");
      chmod((app + "/run").c_str(), 0755);
      return app;
   }

   TempDir dir;
};

TEST_F(AppRegistry, FindsTheFirstBundleWithTheIdentifier)
{
   // Its property list is cut off on the next line; a damaged bundle must be passed over, not end
   // the search.
   MakeApp("first", "Broken.app", "x");
   WriteFile(dir / "first/Broken.app/Info.plist", "<plist><dict><key>");
   // Matches although its case differs, and wins over the exact spelling in C.app and in the later
   // folder.
   std::string wanted = MakeApp("first", "B.app", "com.example.Host");
   MakeApp("first", "C.app", "com.example.host");
   MakeApp("second", "A.app", "com.example.host");
   MakeApp("second", "Other.app", "com.example.other");
   WriteFile(dir / "first/file", "not a bundle");

   EXPECT_EQ(wanted, TakeString(PlatformAppRegistry_FindBundle("com.example.host")));
   EXPECT_EQ(dir / "second/Other.app",
             TakeString(PlatformAppRegistry_FindBundle("com.example.other")));
   EXPECT_EQ("(null)", TakeString(PlatformAppRegistry_FindBundle("com.example.absent")));
   EXPECT_EQ("(null)", TakeString(PlatformAppRegistry_FindBundle("")));
}

TEST_F(AppRegistry, OpensADocumentWithTheBundlesExecutable)
{
   std::string app = MakeApp("first", "Host.app", "com.example.host");
   pid_t child = 0;
   // Spaces, a semicolon and $HOME would be split or expanded if the command went through a shell.
   const std::string document = dir / "My VM; rm -rf $HOME.torvanvm";
   ASSERT_TRUE(PlatformAppRegistry_OpenDocument(app.c_str(), document.c_str(), &child));
   ASSERT_GT(child, 0);
   int status = 0;
   // The script must have finished before its output file is read, and waiting also reaps the
   // child.
   ASSERT_EQ(child, waitpid(child, &status, 0));
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   /* One argument, untouched by any shell. */
   EXPECT_EQ(document + "|", ReadFile(dir / "args"));
}

TEST_F(AppRegistry, OpeningFailsWithoutAnExecutable)
{
   std::string app = MakeApp("first", "Host.app", "com.example.host", "missing");
   // Cleared so that ENOENT can only come from the call below.
   errno = 0;
   EXPECT_FALSE(PlatformAppRegistry_OpenDocument(app.c_str(), "/x", NULL));
   EXPECT_EQ(ENOENT, errno);
   EXPECT_FALSE(PlatformAppRegistry_OpenDocument((dir / "none").c_str(), "/x", NULL));
}

}  // namespace

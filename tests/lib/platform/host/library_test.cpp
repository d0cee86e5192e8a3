/*
 * Checks how the library, documents and default VM folders are chosen from environment variables,
 * the user-dirs file and built-in defaults. The fixture saves and clears five variables and points
 * HOME at a scratch folder, so a test starts from the defaults and adds one override after
 * another. Returned strings pass through Take, which copies and frees them. The PlatformHost
 * functions name a folder whether or not it exists, while the two UtilMacOS readers answer NULL
 * until the documents folder is there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform_host.h"
#include "util.h"
#include "support/scratchFolder.h"

namespace {

// Takes over the heap string and frees it. The marker keeps a NULL answer apart from an empty
// string in a comparison.
std::string
Take(char *s)
{
   std::string out = s != NULL ? s : "<NULL>";
   free(s);
   return out;
}

/* Saves the variables the folders depend on and restores them afterwards. */
class FolderEnvTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The flag in each pair separates a variable that was unset from one that was set but empty.
      // The value is copied before unsetenv, which may invalidate the pointer from getenv.
      for (const char *name : kNames) {
         const char *v = getenv(name);
         saved_.push_back(v != NULL ? std::make_pair(true, std::string(v))
                                    : std::make_pair(false, std::string()));
         unsetenv(name);
      }
      home_ = scratch.Path();
      setenv("HOME", home_.c_str(), 1);
   }
   void TearDown() override
   {
      // saved_ has the same order as kNames, so one index serves both.
      for (size_t i = 0; i < ARRAYSIZE(kNames); i++) {
         if (saved_[i].first) {
            setenv(kNames[i], saved_[i].second.c_str(), 1);
         } else {
            unsetenv(kNames[i]);
         }
      }
   }
   // Writes below HOME because XDG_CONFIG_HOME is unset here. The mkdir result is ignored, since
   // the folder already exists from the second call on.
   void WriteUserDirs(const std::string &text)
   {
      mkdir((home_ + "/.config").c_str(), 0700);
      FILE *f = fopen((home_ + "/.config/user-dirs.dirs").c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(text.c_str(), f);
      fclose(f);
   }

   static constexpr const char *kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                            "OMBREL_USER_LIBRARY", "OMBREL_MACHINE_LIBRARY"};
   std::vector<std::pair<bool, std::string>> saved_;
   ombrel_test::ScratchFolder scratch{"hostlib"};
   std::string home_;
};

TEST_F(FolderEnvTest, LibraryFoldersFollowOverridesThenXdg)
{
   EXPECT_EQ(Take(PlatformHost_UserLibraryDir()), home_ + "/.local/share/torvan/Library");
   EXPECT_EQ(Take(PlatformHost_MachineLibraryDir()), PLATFORM_HOST_MACHINE_LIBRARY_DEFAULT);

   setenv("XDG_DATA_HOME", "/xdg/data", 1);
   EXPECT_EQ(Take(PlatformHost_UserLibraryDir()), "/xdg/data/torvan/Library");

   setenv("OMBREL_USER_LIBRARY", "/t/user", 1);
   // The trailing slash must not turn into a double one when a relative path is joined on.
   setenv("OMBREL_MACHINE_LIBRARY", "/t/machine/", 1);
   EXPECT_EQ(Take(PlatformHost_UserLibraryPath("Preferences/Torvan Ombrel/preferences")),
             "/t/user/Preferences/Torvan Ombrel/preferences");
   EXPECT_EQ(Take(PlatformHost_MachineLibraryPath("Application Support/Torvan Ombrel")),
             "/t/machine/Application Support/Torvan Ombrel");
   // With NULL or an empty relative path the answer is the folder itself, without a slash at the
   // end.
   EXPECT_EQ(Take(PlatformHost_UserLibraryPath(NULL)), "/t/user");
   EXPECT_EQ(Take(PlatformHost_UserLibraryPath("")), "/t/user");

   setenv("OMBREL_USER_LIBRARY", "", 1);   // empty counts as not set
   EXPECT_EQ(Take(PlatformHost_UserLibraryDir()), "/xdg/data/torvan/Library");
}

TEST_F(FolderEnvTest, DocumentsFromUserDirsElseHome)
{
   // Leading blanks, comments and other keys are skipped, $HOME is expanded and \" becomes a
   // quote. A relative folder is not accepted and falls back to Documents in the home folder.
   struct Case {
      const char *file;   // NULL: no user-dirs file
      std::string want;
   } cases[] = {
      {NULL, home_ + "/Documents"},
      {"# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", home_ + "/Docs"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\"\n  XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My\\\"Docs\"\n", home_ + "/My\"Docs"},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", home_ + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home_},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.file != NULL ? c.file : "<none>");
      // Removes the file of the previous row, so that a NULL row really runs without one.
      unlink((home_ + "/.config/user-dirs.dirs").c_str());
      if (c.file != NULL) {
         WriteUserDirs(c.file);
      }
      EXPECT_EQ(Take(PlatformHost_DocumentsDir()), c.want);
   }

   // The reader answers only a folder that exists.
   unlink((home_ + "/.config/user-dirs.dirs").c_str());
   EXPECT_EQ(Take(UtilMacOS_GetDocumentsDir()), "<NULL>");
   EXPECT_EQ(Take(UtilMacOS_GetDefaultVMDir()), "<NULL>");
   ASSERT_EQ(mkdir((home_ + "/Documents").c_str(), 0700), 0);
   EXPECT_EQ(Take(UtilMacOS_GetDocumentsDir()), home_ + "/Documents");
   // Only Documents was created: the virtual machines folder inside it need not exist to be named.
   EXPECT_EQ(Take(UtilMacOS_GetDefaultVMDir()), home_ + "/Documents/Virtual Machines.localized");
}

}  // namespace

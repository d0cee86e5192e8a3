/*
 * User defaults: typed reads, registered defaults, atomic saves and read-only domains.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "platform_host.h"
#include "platform_userDefaults.h"

namespace {

using enginetest::ListDir;
using enginetest::TakeString;
using enginetest::TempDir;
using enginetest::WriteFile;

// Points the user library at a temporary folder for each test, so that Open finds and saves
// Preferences/<domain>.plist there and not in the real home. The variable must be set before a
// domain is opened.
class UserDefaults : public ::testing::Test {
protected:
   void SetUp() override
   {
      setenv(PLATFORM_HOST_USER_LIBRARY_ENV, dir.Path().c_str(), 1);
   }
   void TearDown() override { unsetenv(PLATFORM_HOST_USER_LIBRARY_ENV); }

   TempDir dir;
};

// The defaults are the texts YES and NO, not booleans, so reading them with GetBool also exercises
// the conversion. The caller owns the dictionary.
PlatformPlist *
Registered()
{
   PlatformPlist *dict = PlatformPlist_NewDict();
   PlatformPlist_DictSet(dict, "SplitDisk", PlatformPlist_NewString("YES"));
   PlatformPlist_DictSet(dict, "PreallocateDisk", PlatformPlist_NewString("NO"));
   return dict;
}

TEST_F(UserDefaults, RegisteredNoStaysFalseAcrossASaveAndAReload)
{
   PlatformUserDefaults *defaults = PlatformUserDefaults_Open("com.example.app", FALSE);
   ASSERT_NE(nullptr, defaults);
   PlatformPlist *registered = Registered();
   PlatformUserDefaults_RegisterDefaults(defaults, registered);
   EXPECT_TRUE(PlatformUserDefaults_GetBool(defaults, "SplitDisk"));
   EXPECT_FALSE(PlatformUserDefaults_GetBool(defaults, "PreallocateDisk"));

   // This equals the registered default but must be stored all the same. The check of the file
   // text further down relies on it.
   ASSERT_TRUE(PlatformUserDefaults_SetBool(defaults, "PreallocateDisk", FALSE));
   // Here the stored value contradicts the registered YES, which shows after reopening that a
   // stored value wins over a default.
   ASSERT_TRUE(PlatformUserDefaults_SetBool(defaults, "SplitDisk", FALSE));
   ASSERT_TRUE(PlatformUserDefaults_SetString(defaults, "PreferredDestDirectory", "/vms"));
   // No test code has created the Preferences folder at this point, so Save has to make it.
   ASSERT_TRUE(PlatformUserDefaults_Save(defaults));
   EXPECT_EQ(dir / "Preferences/com.example.app.plist", PlatformUserDefaults_Path(defaults));
   /* Only the renamed file is left, no temporary copy. */
   EXPECT_EQ(std::vector<std::string>{"com.example.app.plist"}, ListDir(dir / "Preferences"));
   PlatformUserDefaults_Close(defaults);

   defaults = PlatformUserDefaults_Open("com.example.app", FALSE);
   // The new handle starts without defaults and gets the same dictionary again.
   PlatformUserDefaults_RegisterDefaults(defaults, registered);
   EXPECT_FALSE(PlatformUserDefaults_GetBool(defaults, "PreallocateDisk"));
   EXPECT_FALSE(PlatformUserDefaults_GetBool(defaults, "SplitDisk"));
   EXPECT_EQ("/vms",
             TakeString(PlatformUserDefaults_GetString(defaults, "PreferredDestDirectory")));
   const std::string text = enginetest::ReadFile(PlatformUserDefaults_Path(defaults));
   // The value must be in the file as a real boolean element and not as the text NO that was
   // registered.
   EXPECT_NE(std::string::npos, text.find("<key>PreallocateDisk</key>\n\t<false/>")) << text;

   /* Removing a stored value brings the registered default back. */
   ASSERT_TRUE(PlatformUserDefaults_Remove(defaults, "SplitDisk"));
   // Remove has changed only the values in memory, since Save was not called. Reload below reads
   // the file again and finds the stored FALSE, so the removal is gone.
   EXPECT_TRUE(PlatformUserDefaults_GetBool(defaults, "SplitDisk"));
   PlatformUserDefaults_Reload(defaults);
   EXPECT_FALSE(PlatformUserDefaults_GetBool(defaults, "SplitDisk"));
   PlatformUserDefaults_Close(defaults);
   // Freed once, after both handles are closed: registering the dictionary does not hand it over.
   PlatformPlist_Free(registered);
}

TEST_F(UserDefaults, BooleansFromOtherTypes)
{
   // This test writes the file itself, before any Save could create the folder.
   mkdir((dir / "Preferences").c_str(), 0777);
   WriteFile(dir / "Preferences/d.plist",
             "<plist><dict>"
             "<key>yes</key><string>yes</string><key>t</key><string>T</string>"
             "<key>no</key><string>NO</string><key>word</key><string>maybe</string>"
             "<key>one</key><string>1</string><key>zero</key><string>0</string>"
             "<key>n</key><integer>2</integer><key>z</key><integer>0</integer>"
             "<key>list</key><array><true/></array>"
             "</dict></plist>");
   PlatformUserDefaults *defaults = PlatformUserDefaults_Open("d", TRUE);
   // YES, T and 1 count as true in the cases shown, and so does any integer but 0, here 2. An
   // unknown word, a list and a missing key are all false and not an error.
   const std::pair<const char *, Bool> cases[] = {
      {"yes", TRUE}, {"t", TRUE}, {"no", FALSE}, {"word", FALSE}, {"one", TRUE},
      {"zero", FALSE}, {"n", TRUE}, {"z", FALSE}, {"list", FALSE}, {"absent", FALSE},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.second, PlatformUserDefaults_GetBool(defaults, c.first)) << c.first;
   }
   EXPECT_EQ(2, PlatformUserDefaults_GetInteger(defaults, "n"));
   // The text "1" is converted to a number, but the next check shows that the reverse does not
   // hold: the integer 2 is not given out as a string.
   EXPECT_EQ(1, PlatformUserDefaults_GetInteger(defaults, "one"));
   EXPECT_EQ("(null)", TakeString(PlatformUserDefaults_GetString(defaults, "n")));
   PlatformUserDefaults_Close(defaults);
}

TEST_F(UserDefaults, ReadOnlyDomainsAreNeverChanged)
{
   mkdir((dir / "Preferences").c_str(), 0777);
   const std::string file = dir / "Preferences/com.example.other.plist";
   const std::string text = "<plist><dict><key>Folder</key><string>/a</string></dict></plist>";
   WriteFile(file, text);
   PlatformUserDefaults *defaults = PlatformUserDefaults_Open("com.example.other", TRUE);
   EXPECT_EQ("/a", TakeString(PlatformUserDefaults_GetString(defaults, "Folder")));
   // Each change is refused at once with FALSE and not just at Save. The later checks show that
   // the value in memory and the bytes of the file both stayed the same.
   EXPECT_FALSE(PlatformUserDefaults_SetString(defaults, "Folder", "/b"));
   EXPECT_FALSE(PlatformUserDefaults_SetBool(defaults, "Flag", TRUE));
   EXPECT_FALSE(PlatformUserDefaults_Remove(defaults, "Folder"));
   EXPECT_FALSE(PlatformUserDefaults_Save(defaults));
   EXPECT_EQ("/a", TakeString(PlatformUserDefaults_GetString(defaults, "Folder")));
   EXPECT_EQ(text, enginetest::ReadFile(file));
   PlatformUserDefaults_Close(defaults);
}

TEST_F(UserDefaults, BrokenFilesReadAsEmptyAndBadDomainsAreRefused)
{
   mkdir((dir / "Preferences").c_str(), 0777);
   // A text that is cut off, a list that is valid but has an array as its root, and an empty file.
   for (const char *text : {"<plist><dict><key>a</key>", "<plist><array/></plist>", ""}) {
      WriteFile(dir / "Preferences/broken.plist", text);
      PlatformUserDefaults *defaults = PlatformUserDefaults_Open("broken", FALSE);
      // A broken file still gives a usable handle without keys, so a caller is not locked out of
      // its settings.
      ASSERT_NE(nullptr, defaults) << text;
      EXPECT_FALSE(PlatformUserDefaults_HasKey(defaults, "a")) << text;
      /* A save replaces the broken file with a sound one. */
      ASSERT_TRUE(PlatformUserDefaults_SetInteger(defaults, "a", 5));
      ASSERT_TRUE(PlatformUserDefaults_Save(defaults));
      PlatformUserDefaults_Reload(defaults);
      // The value is read after a Reload, so it comes from the new file and not from memory.
      EXPECT_EQ(5, PlatformUserDefaults_GetInteger(defaults, "a"));
      PlatformUserDefaults_Close(defaults);
   }
   // The domain becomes part of a file name, so a name that is empty, made of dots or contains a
   // slash gives no handle, and there is nothing to close.
   for (const char *domain : {"", "..", ".", "a/b", "../../etc/x"}) {
      EXPECT_EQ(nullptr, PlatformUserDefaults_Open(domain, FALSE)) << domain;
   }
}

}  // namespace

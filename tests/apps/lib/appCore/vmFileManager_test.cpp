/*
 * File-manager additions: the folder choice, copies through ".tmp", the configuration file
 * of a bundle and unique copies.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "appCore/vmFileManager.h"
#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "qt/qtTestSupport.h"

namespace {

using qttest::Q;
using enginetest::ListDir;
using enginetest::ReadFile;
using enginetest::TempDir;
using enginetest::WriteFile;

// Creates path and its missing parents by calling mkdir on each prefix that ends before a slash or
// at the end: "a/b" makes "a", then "a/b". Results are ignored, so folders that already exist do
// no harm. Starting at 1 keeps the leading slash of an absolute path from giving an empty prefix.
void
MakeDirs(const std::string &path)
{
   for (size_t i = 1; i <= path.size(); i++) {
      if (i == path.size() || path[i] == '/') {
         mkdir(path.substr(0, i).c_str(), 0777);
      }
   }
}

TEST(VMFileManager, FolderChoice)
{
   TempDir dir;
   MakeDirs(dir / "current");
   MakeDirs(dir / "docs/Virtual Machines");
   const std::string localized = dir / "docs/Virtual Machines.localized";
   // The localized folder does not exist yet in these cases. An existing current folder wins and
   // shows its own last component. An empty or vanished one falls back to the sibling of the
   // localized path that bears the display name, and if that is absent too, the localized path is
   // returned although nothing is there.
   struct Case {
      const char *what;
      std::string current;
      std::string localizedPath;
      std::string path;
      QString shown;
   } cases[] = {
      {"an existing current folder", dir / "current", localized, dir / "current", "current"},
      {"a folder named like the display name", "", localized, dir / "docs/Virtual Machines",
       "Virtual Machines"},
      {"a current path that is gone", dir / "gone", localized, dir / "docs/Virtual Machines",
       "Virtual Machines"},
      {"neither", "", dir / "other/Machines.localized", dir / "other/Machines.localized",
       "Virtual Machines"},
   };
   for (const Case &c : cases) {
      QVariantMap choice = VMFileManager::pathToUseAndDisplayForCurrentPath(
         Q(c.current), Q(c.localizedPath), "Virtual Machines");
      EXPECT_EQ(Q(c.path), choice.value(VMFileManager_PathToUsePathKey).toString()) << c.what;
      EXPECT_EQ(c.shown, choice.value(VMFileManager_PathToUseDisplayNameKey).toString())
         << c.what;
   }
   /* The localized folder itself, once it exists, shows without its extension. */
   MakeDirs(localized);
   // "docs/Virtual Machines" still exists beside the new folder, so this also shows that an
   // existing localized folder goes before the plain one.
   QVariantMap choice =
      VMFileManager::pathToUseAndDisplayForCurrentPath("", Q(localized), "Virtual Machines");
   EXPECT_EQ(Q(localized), choice.value(VMFileManager_PathToUsePathKey).toString());
   EXPECT_EQ("Virtual Machines", choice.value(VMFileManager_PathToUseDisplayNameKey).toString());
}

TEST(VMFileManager, CopiesGoThroughAFreeTemporaryName)
{
   TempDir dir;
   MakeDirs(dir / "source/inner");
   WriteFile(dir / "source/inner/file", "data");
   // Occupies the first temporary name for "VMs" with a folder that has content, so the copy has
   // to pick another one and must not merge into or remove this one.
   MakeDirs(dir / "out/VMs.tmp");
   WriteFile(dir / "out/VMs.tmp/keep", "old");
   ASSERT_TRUE(VMFileManager::copyLocalizedPath(Q(dir / "source"), Q(dir / "out/VMs")));
   EXPECT_EQ("data", ReadFile(dir / "out/VMs/inner/file"));
   /* The temporary name in use is left alone; the one taken is gone. */
   EXPECT_EQ((std::vector<std::string>{"VMs", "VMs.tmp"}), ListDir(dir / "out"));
   EXPECT_EQ("old", ReadFile(dir / "out/VMs.tmp/keep"));

   /* A copy that fails leaves no temporary folder behind. */
   EXPECT_FALSE(VMFileManager::copyLocalizedPath(Q(dir / "missing"), Q(dir / "out/Other")));
   EXPECT_EQ((std::vector<std::string>{"VMs", "VMs.tmp"}), ListDir(dir / "out"));
   /* A destination whose folder does not exist fails as well. */
   EXPECT_FALSE(VMFileManager::copyLocalizedPath(Q(dir / "source"), Q(dir / "no/such")));
}

TEST(VMFileManager, ConfigurationFileOfABundle)
{
   TempDir dir;
   // Bundle A offers both kinds of file, and the .tvx is preferred to the .cfg. The folder
   // "A.tvx.d" must not be taken for either.
   MakeDirs(dir / "A.torvanvm/A.tvx.d");
   WriteFile(dir / "A.torvanvm/A.tvx", "");
   WriteFile(dir / "A.torvanvm/A.cfg", "");
   // In bundle B the only match lies in a subfolder, so the search has to descend. "notes.tvx.txt"
   // does not count, since only the final extension matters.
   MakeDirs(dir / "B.torvanvm/sub");
   WriteFile(dir / "B.torvanvm/sub/other.cfg", "");
   WriteFile(dir / "B.torvanvm/notes.tvx.txt", "");
   // A folder with the right extension is no configuration file, which leaves bundle C without
   // any.
   MakeDirs(dir / "C.torvanvm/folder.tvx");
   WriteFile(dir / "C.torvanvm/disk.vmdk", "");
   // The same kind of folder in bundle D must not stop the search from going on to "D.cfg".
   MakeDirs(dir / "D.torvanvm/D.tvx");
   WriteFile(dir / "D.torvanvm/D.cfg", "");

   const std::pair<std::string, std::string> cases[] = {
      {"A.torvanvm", dir / "A.torvanvm/A.tvx"},
      {"B.torvanvm", dir / "B.torvanvm/sub/other.cfg"},
      {"D.torvanvm", dir / "D.torvanvm/D.cfg"},
   };
   for (const auto &c : cases) {
      OCError error;
      EXPECT_EQ(Q(c.second), VMFileManager::configFileForBundlePath(Q(dir / c.first), &error));
      // On success the error object is left null, so callers can tell the outcomes apart by it as
      // well as by the path.
      EXPECT_TRUE(error.isNull());
   }
   OCError error;
   // With nothing usable found the path is empty, and the error carries the bundle's full path in
   // its message.
   EXPECT_TRUE(VMFileManager::configFileForBundlePath(Q(dir / "C.torvanvm"), &error).isEmpty());
   EXPECT_EQ(VMFileManager::ErrorDamagedBundle, error.code());
   EXPECT_EQ(VMFileManager_ErrorDomain, error.domain());
   EXPECT_EQ(Q("Bundle \"" + dir / "C.torvanvm" + "\" is damaged and cannot be opened."),
             error.localizedDescription());
   /* No out-parameter, and an unreadable bundle: still no crash. */
   EXPECT_TRUE(VMFileManager::configFileForBundlePath(Q(dir / "none"), nullptr).isEmpty());
}

TEST(VMFileManager, UniqueCopies)
{
   TempDir dir;
   MakeDirs(dir / "parent");
   // "Machine.tvx" and "Machine 2.tvx" are both taken, so the copy becomes "Machine 3.tvx":
   // numbering starts at 2 and goes up to the first free name.
   WriteFile(dir / "parent/Machine.tvx", "");
   WriteFile(dir / "parent/Machine 2.tvx", "");
   WriteFile(dir / "source.tvx", "config");
   OCError error;
   QString copy = VMFileManager::copyItemAtPath(Q(dir / "source.tvx"), Q(dir / "parent"),
                                                "Machine", "tvx", &error);
   EXPECT_EQ(Q(dir / "parent/Machine 3.tvx"), copy);
   EXPECT_EQ("config", ReadFile(copy.toStdString()));
   // An empty extension adds no dot. The files present all end in .tvx, so plain "Machine" is free
   // and gets no number.
   EXPECT_EQ(Q(dir / "parent/Machine"),
             VMFileManager::uniquePathForParentPath(Q(dir / "parent"), "Machine", ""));

   // A regular file, used below as a parent that exists but is not a folder.
   WriteFile(dir / "file", "");
   // Each case spoils one argument and leaves the others valid, so the code can be traced to that
   // argument. The base name of 1100 characters passes the checks on source, parent and emptiness,
   // but is longer than the 255 bytes common file systems allow for a name, so it fails only in
   // the copy itself.
   struct Case {
      std::string source, parent;
      QString base;
      int code;
   } cases[] = {
      {dir / "none", dir / "parent", "M", VMFileManager::ErrorNoSource},
      {dir / "source.tvx", dir / "nowhere", "M", VMFileManager::ErrorNoParent},
      {dir / "source.tvx", dir / "file", "M", VMFileManager::ErrorParentNotFolder},
      {dir / "source.tvx", dir / "parent", "", VMFileManager::ErrorEmptyBaseName},
      {dir / "source.tvx", dir / "parent", QString(1100, 'x'), VMFileManager::ErrorCopyFailed},
   };
   for (const Case &c : cases) {
      OCError failure;
      EXPECT_TRUE(VMFileManager::copyItemAtPath(Q(c.source), Q(c.parent), c.base, "tvx",
                                                &failure).isEmpty());
      EXPECT_EQ(c.code, failure.code()) << c.source << " " << c.parent;
      EXPECT_FALSE(failure.localizedDescription().isEmpty());
   }
}

/* Folder and base names are the user's: a per-cent sign in them is text, not a placeholder. */
TEST(VMFileManager, UniquePathKeepsPercentSigns)
{
   TempDir dir;
   // QString::arg replaces the lowest-numbered marker it finds, including one that came in with
   // text inserted earlier. Markers therefore appear in the folder name, in the base name and, in
   // the last case, in both as a bare sign and as numbers.
   const std::pair<std::string, QString> cases[] = {
      {"a%1b", "Base"},
      {"plain", "Base %1%2"},
      {"100%", "%4 %3"},
   };
   for (const auto &c : cases) {
      MakeDirs(dir / c.first);
      QString parent = Q(dir / c.first);
      // Taking the unnumbered name forces the numbered form to be built: with "a%1b/Base.tvx"
      // present, the result has to be "a%1b/Base 2.tvx".
      WriteFile((parent + "/" + c.second + ".tvx").toStdString(), "");
      EXPECT_EQ(parent + "/" + c.second + " 2.tvx",
                VMFileManager::uniquePathForParentPath(parent, c.second, "tvx"))
         << c.first;
   }
}

}  // namespace

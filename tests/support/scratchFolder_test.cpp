/*
 * Scratch folders go away with what is in them: with the object in the process that made it,
 * and with the test program for what its children leave (a death test's child never runs its
 * destructors).
 */
#include "support/scratchFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using ombrel_test::ScratchFolder;

bool
Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

TEST(ScratchFolder, FreshPrivateFolderRemovedWithLockedDownContents)
{
   std::string path;
   {
      ScratchFolder folder("probe");
      path = folder.Path();
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_TRUE(fs::is_empty(path));
      EXPECT_EQ(fs::path(path).filename().string().rfind("probe-", 0), 0u) << path;
      EXPECT_EQ(path.rfind(ombrel_test::TemporaryDirectory() + "/", 0), 0u) << path;

      fs::create_directories(folder / "a/b");
      std::ofstream(folder / "a/b/file") << "data";
      ASSERT_EQ(chmod((folder / "a/b").c_str(), 0), 0);
      ASSERT_EQ(chmod((folder / "a").c_str(), 0500), 0);
   }
   EXPECT_FALSE(Exists(path));
}

/* Every folder from "/" down to path lets others search it. */
bool
OthersCanPassTo(const std::string &path)
{
   for (fs::path p = fs::canonical(path).parent_path();; p = p.parent_path()) {
      struct stat st;
      if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
         return false;
      }
      if (p == p.root_path()) {
         return true;
      }
   }
}

TEST(ScratchFolder, FolderForOtherUsersLiesWhereEveryoneCanPass)
{
   std::string path;
   {
      ScratchFolder folder("others", ombrel_test::ScratchReach::OtherUsers);
      path = folder.Path();
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_TRUE(OthersCanPassTo(path)) << path;
      /* Where the program folder is open to all, the folder lies beside the others. */
      ScratchFolder mine("mine");
      if (OthersCanPassTo(mine.Path())) {
         EXPECT_EQ(fs::path(path).parent_path(), fs::path(mine.Path()).parent_path());
      }
   }
   EXPECT_FALSE(Exists(path));
}

TEST(ScratchFolder, ForkedCopyLeavesTheFolderToItsMaker)
{
   auto folder = std::make_unique<ScratchFolder>("shared");
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      folder.reset();
      _exit(0);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_TRUE(Exists(folder->Path()));
}

/*
 * Run by the next test in a program of its own: folders left by a fork-style and a re-run
 * death test's child, and by a forked child that exits without clean-up.
 */
TEST(ScratchFolderChildren, DISABLED_LeaveFolders)
{
   ScratchFolder mine("parent");
   GTEST_FLAG_SET(death_test_style, "fast");
   EXPECT_DEATH(
      {
         ScratchFolder left("fastchild");
         abort();
      },
      "");
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         ScratchFolder left("rerunchild");
         abort();
      },
      "");
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      new ScratchFolder("forkedchild");
      _exit(0);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   /* The re-run child passes through "parent" again on its way to the death statement. */
   std::multiset<std::string> left;
   for (const fs::directory_entry &e : fs::directory_iterator(fs::path(mine.Path()).parent_path())) {
      const std::string name = e.path().filename();
      left.insert(name.substr(0, name.rfind('-')));
   }
   EXPECT_EQ(left, (std::multiset<std::string>{"fastchild", "forkedchild", "parent", "parent",
                                               "rerunchild"}));
}

/*
 * Run by the next test with TMPDIR inside a private folder: a folder for other users that
 * another user reaches, its path written to $OMBREL_TEST_OUTPUT.
 */
TEST(ScratchFolderChildren, DISABLED_HandFolderToAnotherUser)
{
   ScratchFolder folder("others", ombrel_test::ScratchReach::OtherUsers);
   std::ofstream(getenv("OMBREL_TEST_OUTPUT")) << folder.Path();
   EXPECT_TRUE(OthersCanPassTo(folder.Path())) << folder.Path();
   if (geteuid() != 0) {
      return;
   }
   EXPECT_EXIT(
      {
         struct stat st;
         _exit(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                       stat(folder.Path().c_str(), &st) == 0
                  ? 0
                  : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

/* Run with the tests' temporary folder under a private one (a 0700 home, a mktemp -d). */
TEST(ScratchFolderChildren, FoldersForOtherUsersAreReachableUnderAPrivateTmpdir)
{
   char self[PATH_MAX];
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   ASSERT_GT(n, 0);
   self[n] = '\0';
   ScratchFolder tmpdir("private"), output("output");   /* mode 0700: others cannot enter */
   std::string command =
      "env -u OMBREL_TEST_SCRATCH_ROOT -u OMBREL_TEST_SCRATCH_ROOT_FOR_ALL TMPDIR='" +
      tmpdir.Path() + "' OMBREL_TEST_OUTPUT='" + output / "path" + "' '" + self +
      "' --gtest_filter=ScratchFolderChildren.DISABLED_HandFolderToAnotherUser" +
      " --gtest_also_run_disabled_tests >'" + output / "log" + "' 2>&1";
   int status = system(command.c_str());
   std::stringstream log, path;
   log << std::ifstream(output / "log").rdbuf();
   path << std::ifstream(output / "path").rdbuf();
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log.str();
   EXPECT_NE(log.str().find("[  PASSED  ] 1 test"), std::string::npos) << log.str();
   ASSERT_FALSE(path.str().empty()) << log.str();
   /* The folder and the root made for it went with the program. */
   EXPECT_FALSE(Exists(path.str()));
   EXPECT_FALSE(Exists(fs::path(path.str()).parent_path()));
   EXPECT_TRUE(fs::is_empty(tmpdir.Path())) << log.str();
}

TEST(ScratchFolderChildren, WhatChildrenLeaveGoesWithTheProgram)
{
   char self[PATH_MAX];
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   ASSERT_GT(n, 0);
   self[n] = '\0';
   ScratchFolder tmpdir("tmpdir"), output("output");
   std::string command = "env -u OMBREL_TEST_SCRATCH_ROOT TMPDIR='" + tmpdir.Path() + "' '" +
                         self + "' --gtest_filter=ScratchFolderChildren.DISABLED_LeaveFolders" +
                         " --gtest_also_run_disabled_tests >'" + output / "log" + "' 2>&1";
   int status = system(command.c_str());
   std::stringstream log;
   log << std::ifstream(output / "log").rdbuf();
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log.str();
   EXPECT_NE(log.str().find("[  PASSED  ] 1 test"), std::string::npos) << log.str();
   EXPECT_TRUE(fs::is_empty(tmpdir.Path())) << log.str();
}

}  // namespace

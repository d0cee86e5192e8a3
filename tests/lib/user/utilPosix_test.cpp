/*
 * Exercises Util_GetSafeTmpDir and Util_MakeSafeTempFile against real directories. SetUp works out
 * the preferred name, base/torvan-user; a test arranges what already exists under that name and
 * then runs a body through InChild, which treats an empty string as success and other text as the
 * failed check. CheckNumbered recognises the fallback, the preferred name with a decimal suffix.
 * What a child does to the file system outlives it, so a test that starts several children clears
 * the preferred name between them.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "util.h"
#include "support/scratchFolder.h"

namespace {

/*
 * The safe directory is remembered for the whole process, so every case runs in a child
 * of its own with TMPDIR pointing at a new folder. A child reports a failed check on
 * stderr and exits with 1.
 */
class SafeTmpDirTest : public ::testing::Test {
protected:
   // Builds the expected name from the effective user. A user ann gives base/torvan-ann; an id
   // 1234 without a password entry gives base/torvan-uid-1234.
   void SetUp() override
   {
      base_ = scratch.Path();
      chmod(base_.c_str(), 01777);   // other users of the uid case must be able to write
      struct passwd *pw = getpwuid(geteuid());
      user_ = pw != NULL ? pw->pw_name : "uid-" + std::to_string(geteuid());
      first_ = base_ + "/torvan-" + user_;
   }

   // The body returns text instead of using EXPECT macros, because a failure recorded in the child
   // would not reach the parent's results. Only the exit code decides: the empty pattern matches
   // whatever is on stderr. _exit ends the child without running exit handlers.
   void InChild(const std::function<std::string()> &body)
   {
      EXPECT_EXIT(
         {
            setenv("TMPDIR", base_.c_str(), 1);
            std::string err = body();
            if (!err.empty()) {
               fprintf(stderr, "CHECK FAILED: %s\n", err.c_str());
               _exit(1);
            }
            _exit(0);
         },
         ::testing::ExitedWithCode(0), "");
   }

   // Copies the answer before freeing it. NULL becomes "<NULL>", which equals no expected path, so
   // a failed call is reported as a mismatch and does not crash the child.
   static std::string Take()
   {
      char *dir = Util_GetSafeTmpDir(FALSE);
      std::string s = dir != NULL ? dir : "<NULL>";
      free(dir);
      return s;
   }

   // lstat reports a link itself, not its target. The mask keeps the set-id and sticky bits, so
   // 02700 differs from 0700, and -1 for a missing path equals no mode. Messages print the value
   // in decimal: 0755 reads 493.
   static int ModeOf(const std::string &path)
   {
      struct stat st;
      return lstat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
   }

   /* "" when dir is base/torvan-user-<decimal> with mode 0700. */
   std::string CheckNumbered(const std::string &dir) const
   {
      // The size test is needed because the digit search finds nothing to object to when the name
      // ends right after the dash.
      std::string prefix = first_ + "-";
      if (dir.rfind(prefix, 0) != 0 || dir.size() == prefix.size() ||
          dir.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
         return "not a numbered candidate: " + dir;
      }
      if (ModeOf(dir) != 0700) {
         return "numbered directory mode " + std::to_string(ModeOf(dir));
      }
      return "";
   }

   /* Reached by the other users some cases become. */
   ombrel_test::ScratchFolder scratch{"safetmp", ombrel_test::ScratchReach::OtherUsers};
   std::string base_;
   std::string user_;
   std::string first_;
};

TEST_F(SafeTmpDirTest, CreatesThePrivateDirectoryAndKeepsIt)
{
   InChild([this]() -> std::string {
      umask(0777);   // the answer must be usable whatever the umask
      std::string dir = Take();
      if (dir != first_) {
         return "first call gave " + dir;
      }
      if (ModeOf(dir) != 0700) {
         return "mode " + std::to_string(ModeOf(dir));
      }
      // The directory now exists and the umask is still 0777; the answer must stay the same path,
      // not become a numbered one.
      if (Take() != dir) {
         return "second call differs";
      }
      return "";
   });
}

TEST_F(SafeTmpDirTest, ReusesOnlyAnExactlyPrivateDirectory)
{
   struct Case {
      const char *what;
      int mode;
      bool reused;
   } cases[] = {
      {"0700", 0700, true},
      {"set-group-id is ignored", 02700, true},
      {"0755", 0755, false},
      {"0770", 0770, false},
      {"0600", 0600, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(mkdir(first_.c_str(), 0700), 0);
      // mkdir filters its mode through the umask, so chmod sets the exact bits of the case.
      ASSERT_EQ(chmod(first_.c_str(), c.mode), 0);
      InChild([&]() -> std::string {
         std::string dir = Take();
         if (c.reused) {
            return dir == first_ ? "" : "not reused: " + dir;
         }
         // A wrong mode must lead to a numbered directory, and the existing one must keep its
         // bits: turning 0755 into 0700 would also fail here.
         std::string err = CheckNumbered(dir);
         if (err.empty() && ModeOf(first_) != c.mode) {
            err = "the wrong-mode directory was changed";
         }
         return err;
      });
      // Frees the preferred name for the next case, and fails if the child left something inside.
      // Numbered directories of earlier cases remain in the base folder.
      ASSERT_EQ(rmdir(first_.c_str()), 0);
   }
}

TEST_F(SafeTmpDirTest, NeverTrustsALinkOrAStrangersDirectory)
{
   // The target has the right owner and mode, so the link itself is the only ground for refusing
   // the name.
   std::string target = base_ + "/elsewhere";
   ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
   ASSERT_EQ(symlink(target.c_str(), first_.c_str()), 0);
   InChild([this]() { return CheckNumbered(Take()); });
   ASSERT_EQ(unlink(first_.c_str()), 0);

   if (geteuid() != 0) {
      GTEST_SKIP() << "a directory of another owner needs the super user";
   }
   ASSERT_EQ(mkdir(first_.c_str(), 0700), 0);
   // The mode is the accepted 0700, which leaves the foreign owner as the only difference.
   ASSERT_EQ(chown(first_.c_str(), 54321, 54321), 0);
   InChild([this]() { return CheckNumbered(Take()); });
}

TEST_F(SafeTmpDirTest, ReplacesARememberedDirectoryThatWentAway)
{
   InChild([this]() -> std::string {
      std::string dir = Take();
      // With a link now at the remembered path, returning it unchecked would fail CheckNumbered,
      // and so would choosing the preferred name again.
      if (rmdir(dir.c_str()) != 0 || symlink("/", dir.c_str()) != 0) {
         return "could not replace " + dir;
      }
      return CheckNumbered(Take());
   });
}

TEST_F(SafeTmpDirTest, UserWithoutPasswordEntryGetsNumericName)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "switching to an unknown user needs the super user";
   }
   InChild([this]() -> std::string {
      const uid_t stranger = 54329;
      if (getpwuid(stranger) != NULL) {
         return "";   // the id exists here after all; nothing to show
      }
      // The group goes first: once the user id is given up, the process may no longer change its
      // group.
      if (setresgid(stranger, stranger, stranger) != 0 ||
          setresuid(stranger, stranger, stranger) != 0) {
         return "could not become the stranger";
      }
      std::string want = base_ + "/torvan-uid-" + std::to_string(stranger);
      std::string dir = Take();
      return dir == want ? "" : "gave " + dir;
   });
}

TEST_F(SafeTmpDirTest, SafeTempFileLandsInThePrivateDirectory)
{
   InChild([this]() -> std::string {
      char *path = NULL;
      int fd = Util_MakeSafeTempFile("tag", &path);
      if (fd < 0 || path == NULL) {
         return "no file";
      }
      close(fd);
      std::string p = path;
      free(path);
      // Only the start of the path is compared, since the rest of the file name is left to the
      // function.
      std::string want = first_ + "/tag";
      if (p.rfind(want, 0) != 0) {
         return "file at " + p;
      }
      char *abs = NULL;
      // An absolute tag is used where it points, so the file must appear in the base folder and
      // not under the private directory.
      std::string absTag = base_ + "/direct";
      fd = Util_MakeSafeTempFile(absTag.c_str(), &abs);
      std::string a = abs != NULL ? abs : "";
      free(abs);
      if (fd < 0 || a.rfind(absTag, 0) != 0) {
         return "absolute tag gave " + a;
      }
      close(fd);
      return "";
   });
}

}  // namespace

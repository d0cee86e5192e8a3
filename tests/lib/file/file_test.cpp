/*
 * File and path utilities: path text, absolute paths, directory hierarchies and trees
 * (links not followed), unlinking through links, temporary names, free space of paths that
 * do not exist yet, copying with preset answers, moving, and size limits.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file.h"
#include "file/fileInt.h"
#include "msg.h"
#include "support/reportedFileSystem.h"
#include "support/scratchFolder.h"

namespace {

namespace fs = std::filesystem;

// Owns the C string it is given: copies it and frees the original, so a test can compare a
// returned string in one expression without leaking it. A null pointer becomes the text "<null>",
// because building a std::string from null is undefined; the comparison then fails readably
// instead of crashing.
std::string
Take(char *s)
{
   std::string copy = s != nullptr ? s : "<null>";
   free(s);
   return copy;
}

// Gives each test a scratch folder of its own and puts back the state of the process that the
// tests change: current directory, reported file system type and pending messages.
class FileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Path() builds on dir, so it is of use only once SetUp has run.
      dir = scratch.Path();
      char cwd[4096];
      ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
      oldCwd = cwd;
      // Several tests search the pending messages or expect none, so they have to start from an
      // empty list.
      Msg_Reset(FALSE);
   }

   // Runs even when a test body returned early from a failed ASSERT, which is why the shared state
   // is restored here and not at the end of the tests. It also runs before the members are
   // destroyed, so the process has already left the scratch folder by then.
   void TearDown() override
   {
      ombrel_test::SetReportedFileSystemType(0);
      (void)!chdir(oldCwd.c_str());
      Msg_Reset(FALSE);
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }

   // Truncates what is there. The stream is a temporary, destroyed at the end of the statement, so
   // the content is flushed and the file closed before the caller goes on. A failed open goes
   // unreported.
   static void WriteFile(const std::string &path, const std::string &content)
   {
      std::ofstream(path, std::ios::binary) << content;
   }

   // A file that cannot be opened reads as an empty string, the same as an empty file, so tests
   // that care about absence ask fs::exists as well.
   static std::string ReadFile(const std::string &path)
   {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
   }

   ombrel_test::ScratchFolder scratch{"file-test"};
   std::string dir;
   std::string oldCwd;
};

TEST(FilePathText, SplitAndPathNameCases)
{
   // The two functions differ in the directory part: File_SplitName keeps its trailing slash,
   // File_GetPathName drops exactly one. So "/b" gives "/" and "", and "a//b" gives "a//" and
   // "a/".
   struct Case {
      const char *path;
      const char *splitDir;
      const char *pathDir;
      const char *base;
   } cases[] = {
      {"/a/b", "/a/", "/a", "b"},
      {"/b", "/", "", "b"},
      {"b", "", "", "b"},
      {"a/b/", "a/b/", "a/b", ""},
      {"a//b", "a//", "a/", "b"},
      {"", "", "", ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      char *volume = nullptr, *d = nullptr, *base = nullptr;
      // The same variables serve both calls; that works because Take has freed each string before
      // the next call overwrites the pointer.
      File_SplitName(c.path, &volume, &d, &base);
      EXPECT_EQ(Take(volume), "");
      EXPECT_EQ(Take(d), c.splitDir);
      EXPECT_EQ(Take(base), c.base);
      File_GetPathName(c.path, &d, &base);
      EXPECT_EQ(Take(d), c.pathDir);
      EXPECT_EQ(Take(base), c.base);
   }
   // A null output pointer means that the part is not wanted.
   char *only = nullptr;
   File_GetPathName("/x/y", nullptr, &only);
   EXPECT_EQ(Take(only), "y");
   File_SplitName("/x/y", nullptr, &only, nullptr);
   EXPECT_EQ(Take(only), "/x/");
   EXPECT_EQ(File_FindLastSlash("noslash"), nullptr);
}

TEST(FilePathText, ReplaceExtensionCases)
{
   // count says how many old extensions follow. The first one that ends the name is replaced; if
   // none does, the new extension is appended. The match is case-sensitive, and a dot in a folder
   // name does not count: "a.b/c" with ".b" becomes "a.b/c.d".
   struct Case {
      const char *path;
      const char *newExt;
      uint32 count;
      const char *old1;
      const char *old2;
      const char *result;
   } cases[] = {
      {"disk.vmdk", ".tmp", 1, ".vmdk", nullptr, "disk.tmp"},
      {"disk.vmdk", ".tmp", 1, ".dsk", nullptr, "disk.vmdk.tmp"},
      {"disk.vmdk", ".tmp", 2, ".dsk", ".vmdk", "disk.tmp"},
      {"disk.VMDK", ".tmp", 1, ".vmdk", nullptr, "disk.VMDK.tmp"},
      {"a.b/c", ".d", 1, ".b", nullptr, "a.b/c.d"},
      {"noext", ".d", 0, nullptr, nullptr, "noext.d"},
      {"/d/x.tar.gz", ".zip", 1, ".gz", nullptr, "/d/x.tar.zip"},
   };
   for (const Case &c : cases) {
      // Both old extensions are passed in each case; those beyond count are surplus variadic
      // arguments, which C permits.
      EXPECT_EQ(Take(File_ReplaceExtension(c.path, c.newExt, c.count, c.old1, c.old2)), c.result)
         << c.path;
   }
}

// The first call breaks the rule with the new extension, the second with an old one. The pattern
// takes any line number, so edits to the library do not upset the test.
TEST(FilePathTextDeathTest, ExtensionsMustBeginWithADot)
{
   EXPECT_DEATH(free(File_ReplaceExtension("a.b", "c", 0)), "ASSERT lib/file/file:[0-9]+");
   EXPECT_DEATH(free(File_ReplaceExtension("a.b", ".c", 1, "b")), "ASSERT lib/file/file:[0-9]+");
}

TEST(FilePathText, AbsoluteAndCaselessPathTests)
{
   EXPECT_TRUE(Util_IsAbsolutePath("/a"));
   EXPECT_FALSE(Util_IsAbsolutePath("a/b"));
   EXPECT_FALSE(Util_IsAbsolutePath(""));
   // Null is simply not absolute here, whereas the comparison below asserts on it.
   EXPECT_FALSE(Util_IsAbsolutePath(nullptr));
   EXPECT_TRUE(Util_PathEqualNoCase("/Vm/Disk.HDD", "/vm/disk.hdd"));
   EXPECT_FALSE(Util_PathEqualNoCase("/vm/disk", "/vm/disk2"));
   EXPECT_DEATH(Util_PathEqualNoCase(nullptr, "a"), "ASSERT lib/file/filePosix:[0-9]+");
}

TEST_F(FileTest, FullPathCases)
{
   fs::create_directories(Path("a/b"));
   ASSERT_EQ(symlink("a", Path("ln").c_str()), 0);
   // The relative cases resolve against the current directory. The expected texts build on what
   // File_Cwd answers and not on dir, which could spell the same folder differently, for instance
   // through a link.
   ASSERT_EQ(chdir(dir.c_str()), 0);
   char *cwdRaw = File_Cwd(nullptr);
   std::string cwd = Take(cwdRaw);
   struct Case {
      const char *path;
      std::string full;
   } cases[] = {
      {"a//b", cwd + "/a/b"},            /* exists: resolved, runs of "/" collapsed */
      {"ln/b", cwd + "/a/b"},            /* exists: the link is resolved */
      {"nope//z/", cwd + "/nope/z/"},    /* missing: the joined text stays */
      {"/p//q/", "/p/q/"},               /* absolute: only collapsed */
      {"/x/../y", "/x/../y"},
      {"", cwd},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Take(File_FullPath(c.path)), c.full) << c.path;
   }
   // Null is treated like the empty path: both give the current directory.
   EXPECT_EQ(Take(File_FullPath(nullptr)), cwd);
}

TEST_F(FileTest, DirectoryHierarchyCreatesMissingParents)
{
   fs::create_directories(Path("a"));
   EXPECT_TRUE(File_CreateDirectoryHierarchy(Path("a/b/c").c_str()));
   EXPECT_TRUE(File_IsDirectory(Path("a/b").c_str()));
   EXPECT_TRUE(File_IsDirectory(Path("a/b/c").c_str()));
   EXPECT_TRUE(File_CreateDirectoryHierarchy(Path("a/b/c/").c_str())) << "existing is fine";
   EXPECT_TRUE(File_CreateDirectoryHierarchy(""));
   EXPECT_TRUE(File_CreateDirectoryHierarchy(nullptr));

   WriteFile(Path("file"), "");
   // A regular file blocks the way both as a parent and, in the next check, as the last component;
   // only an existing directory counts as success.
   EXPECT_FALSE(File_CreateDirectoryHierarchy(Path("file/sub").c_str()));
   EXPECT_FALSE(File_CreateDirectoryHierarchy(Path("file").c_str()));
}

TEST_F(FileTest, DirectoryTreeDeleteRemovesLinksWithoutFollowingThem)
{
   // The files outside the tree are what a deletion that followed links would destroy. The links
   // cover an absolute one to a file, one to a directory below the top level, a relative one and
   // one whose target is missing.
   fs::create_directories(Path("outside/inner"));
   WriteFile(Path("outside/keep"), "keep");
   WriteFile(Path("outside/inner/keep2"), "keep");
   fs::create_directories(Path("tree/sub/deeper"));
   WriteFile(Path("tree/file"), "x");
   WriteFile(Path("tree/sub/deeper/file"), "x");
   ASSERT_EQ(symlink(Path("outside/keep").c_str(), Path("tree/fileLink").c_str()), 0);
   ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/sub/dirLink").c_str()), 0);
   ASSERT_EQ(symlink("../outside/inner/keep2", Path("tree/relLink").c_str()), 0);
   ASSERT_EQ(symlink(Path("missing").c_str(), Path("tree/dangling").c_str()), 0);

   EXPECT_TRUE(File_DeleteDirectoryTree(Path("tree").c_str()));
   // symlink_status looks at the name itself. Plain fs::exists follows links and would report a
   // remaining dangling link as gone.
   EXPECT_FALSE(fs::exists(fs::symlink_status(Path("tree"))));
   EXPECT_EQ(ReadFile(Path("outside/keep")), "keep");
   EXPECT_EQ(ReadFile(Path("outside/inner/keep2")), "keep");

   // Deleting what is not there counts as success, so callers need not check first.
   EXPECT_TRUE(File_DeleteDirectoryTree(Path("tree").c_str())) << "missing path";

   /* A link given as the tree itself is removed as a link. */
   ASSERT_EQ(symlink(Path("outside").c_str(), Path("top").c_str()), 0);
   EXPECT_TRUE(File_DeleteDirectoryTree(Path("top").c_str()));
   EXPECT_FALSE(fs::exists(fs::symlink_status(Path("top"))));
   EXPECT_EQ(ReadFile(Path("outside/keep")), "keep");
}

TEST_F(FileTest, UnlinkOfALinkDeletesItsTargetResolvedBesideTheLink)
{
   fs::create_directories(Path("links"));
   fs::create_directories(Path("cwd"));
   WriteFile(Path("links/target"), "t");
   // The link holds the bare text "target". Resolved against the current directory it would name
   // this decoy; resolved beside the link it names links/target, the one that must go.
   WriteFile(Path("cwd/target"), "decoy");
   ASSERT_EQ(symlink("target", Path("links/rel").c_str()), 0);
   ASSERT_EQ(chdir(Path("cwd").c_str()), 0);

   EXPECT_EQ(File_Unlink(Path("links/rel").c_str()), 0);
   EXPECT_FALSE(fs::exists(Path("links/target")));
   // Both the target and the link itself are removed.
   EXPECT_FALSE(fs::exists(fs::symlink_status(Path("links/rel"))));
   EXPECT_EQ(ReadFile(Path("cwd/target")), "decoy");

   /* A target longer than 1023 bytes is read whole. */
   std::string deep = Path("links");
   // Six components of 200 characters, each with its slash, add 1206 bytes, enough to pass 1023
   // whatever the scratch path is. Each component stays below the usual limit of 255 bytes for one
   // name.
   for (int i = 0; i < 6; i++) {
      deep += "/" + std::string(200, (char)('a' + i));
   }
   fs::create_directories(deep);
   std::string longTarget = deep + "/t";
   ASSERT_GT(longTarget.size(), 1023u);
   WriteFile(longTarget, "t");
   ASSERT_EQ(symlink(longTarget.c_str(), Path("links/long").c_str()), 0);
   EXPECT_EQ(File_Unlink(Path("links/long").c_str()), 0);
   EXPECT_FALSE(fs::exists(longTarget));

   ASSERT_EQ(symlink(Path("gone").c_str(), Path("links/dangling").c_str()), 0);
   EXPECT_EQ(File_Unlink(Path("links/dangling").c_str()), 0) << "missing target is ignored";
   EXPECT_FALSE(fs::exists(fs::symlink_status(Path("links/dangling"))));

   // Cleared first, so that the ENOENT seen afterwards must come from this call.
   // File_UnlinkIfExists turns the same situation into success.
   errno = 0;
   EXPECT_EQ(File_Unlink(Path("absent").c_str()), -1);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(File_UnlinkIfExists(Path("absent").c_str()), 0);
}

TEST_F(FileTest, TemporaryNamesCountUpPastExistingOnes)
{
   WriteFile(Path("x0"), "");
   WriteFile(Path("x1"), "");
   char *name = nullptr;
   // The number is appended to the given prefix and counts from 0: x0 and x1 are taken, so x2 is
   // created. The caller gets an open descriptor and a name it must free.
   int fd = File_MakeTemp(Path("x").c_str(), &name);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(std::string(name), Path("x2"));
   struct stat st;
   ASSERT_EQ(stat(name, &st), 0);
   // The mask strips the file type bits, leaving the permissions: the owner alone may read and
   // write.
   EXPECT_EQ(st.st_mode & 07777, 0600u);
   EXPECT_EQ(write(fd, "ok", 2), 2);
   close(fd);
   free(name);

   // A pointer that is neither null nor valid shows that failure really sets the output to null
   // and does not just leave it untouched.
   name = reinterpret_cast<char *>(1);
   EXPECT_EQ(File_MakeTempEx(Path("no/dir").c_str(), "t", &name), -1);
   EXPECT_EQ(name, nullptr);
   // The message names the path that was tried, with the first number already appended.
   EXPECT_NE(std::string(Msg_GetPending()).find(Path("no/dir") + "/t0"), std::string::npos);
}

TEST_F(FileTest, TemporaryDirectorySkipsUnusableCandidates)
{
   const char *old = getenv("TMPDIR");
   // Copied at once, because setenv may invalidate the text that getenv returned. Afterwards old
   // serves only to tell an unset variable from an empty one.
   std::string saved = old != nullptr ? old : "";
   WriteFile(Path("notadir"), "");
   // A regular file and a missing path are passed over for "/var/tmp/", which ends in a slash; a
   // usable folder comes back exactly as given, without one.
   struct Case {
      std::string tmpdir;
      std::string expected;
   } cases[] = {
      {Path("notadir"), "/var/tmp/"},
      {Path("missing"), "/var/tmp/"},
      {dir, dir},
   };
   for (const Case &c : cases) {
      setenv("TMPDIR", c.tmpdir.c_str(), 1);
      // EXPECT and not ASSERT: a mismatch must not leave the function before TMPDIR is restored.
      EXPECT_EQ(Take(File_GetTmpDir(FALSE)), c.expected) << c.tmpdir;
   }
   if (old != nullptr) {
      setenv("TMPDIR", saved.c_str(), 1);
   } else {
      unsetenv("TMPDIR");
   }
}

/*
 * Runs as the unprivileged user 65534 (group 65534) in a child process; answers the number
 * of the first failing case plus one, or 0.
 */
int
JudgeDirectoriesAsNobody(const std::string &dir)
{
   // Usable means that both write and search are granted; read does not matter, as 0733 shows.
   // Only one class of bits is consulted, in the order owner, group, others.
   struct Case {
      mode_t mode;
      uid_t owner;
      gid_t group;
      Bool usable;
   } cases[] = {
      {0755, 0, 0, FALSE},
      {0777, 0, 0, TRUE},
      {0733, 0, 0, TRUE},
      {0776, 0, 0, FALSE},         /* write without search */
      {0770, 0, 65534, TRUE},      /* group member */
      {0707, 0, 65534, FALSE},     /* a member is judged by the group bits alone */
      {0700, 65534, 0, TRUE},      /* owner */
      {0077, 65534, 65534, FALSE}, /* the owner is judged by the owner bits alone */
   };
   int n = 0;
   for (const Case &c : cases) {
      std::string d = dir + "/d" + std::to_string(n);
      // The owner and the exact mode are set after creation because mkdir's mode is filtered by
      // the umask. Giving folders to other users needs root; without it the child ends with 100.
      if (mkdir(d.c_str(), 0700) != 0 || chown(d.c_str(), c.owner, c.group) != 0 ||
          chmod(d.c_str(), c.mode) != 0) {
         return 100;
      }
      n++;
   }
   // The order matters: once the user ID is dropped the process may no longer change its groups.
   // The supplementary groups are emptied so that none inherited from root can grant access, and
   // setting real, effective and saved IDs leaves no way back.
   if (setgroups(0, NULL) != 0 || setresgid(65534, 65534, 65534) != 0 ||
       setresuid(65534, 65534, 65534) != 0) {
      return 101;
   }
   for (int i = 0; i < n; i++) {
      std::string d = dir + "/d" + std::to_string(i);
      // Despite its name, the function is held here to the full answer, whether this user can
      // write into and search the folder.
      if (FileIsGroupMember(d.c_str()) != cases[i].usable) {
         return i + 1;
      }
   }
   /* A temporary folder the user cannot write into is passed over. */
   setenv("TMPDIR", (dir + "/d0").c_str(), 1);
   char *tmp = File_GetTmpDir(FALSE);
   Bool fellBack = tmp != NULL && strcmp(tmp, "/var/tmp/") == 0;
   free(tmp);
   // The codes 50, 100 and 101 lie beyond the case numbers 1 to 8, so the exit code alone tells
   // what failed.
   return fellBack ? 0 : 50;
}

TEST_F(FileTest, WritableAndSearchableJudgedByTheMatchingPermissionClass)
{
   ombrel_test::ScratchFolder shared("file-test", ombrel_test::ScratchReach::OtherUsers);
   // The unprivileged child must be able to pass through this folder to reach the ones inside it.
   ASSERT_EQ(chmod(shared.Path().c_str(), 0755), 0);
   // EXPECT_EXIT runs the statement in a child process, so dropping privileges there does not
   // affect the later tests.
   EXPECT_EXIT(_exit(JudgeDirectoriesAsNobody(shared.Path())), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileTest, FreeSpaceOfAPathThatDoesNotExistYet)
{
   struct statvfs vfs;
   ASSERT_EQ(statvfs(dir.c_str(), &vfs), 0);
   // Block counts are in units of f_frsize. The cast comes before the multiplication so that it is
   // done in 64 bits.
   uint64 capacity = (uint64)vfs.f_frsize * vfs.f_blocks;
   // f_bavail leaves out the blocks reserved for root, so it is the space an ordinary user can
   // fill.
   uint64 freeBytes = (uint64)vfs.f_frsize * vfs.f_bavail;

   std::string missing = Path("not/yet");
   EXPECT_EQ(File_GetCapacity(missing.c_str()), capacity);
   uint64 reported = File_GetFreeSpace(missing.c_str());
   // All bits set is the error answer; it has to be excluded before the value is used in
   // arithmetic.
   ASSERT_NE(reported, (uint64)-1);
   /* Others write to this volume meanwhile; a wrong unit or volume is far off. */
   uint64 slack = 256ULL << 20;
   // The smaller value is subtracted from the larger, since an unsigned difference the other way
   // round would wrap to a huge number.
   EXPECT_LT(reported > freeBytes ? reported - freeBytes : freeBytes - reported, slack);

   char *device = File_GetMountDevice(missing.c_str());
   char *existing = File_GetMountDevice(dir.c_str());
   // Take turns null into the same text for both paths, so without this check two failures would
   // compare as equal.
   ASSERT_NE(existing, nullptr);
   EXPECT_EQ(Take(device), Take(existing));
}

TEST_F(FileTest, CopyWithPresetAnswers)
{
   // The answer matters only when the destination exists: with no file in the way, even the cancel
   // answer copies.
   struct Case {
      bool destExists;
      int answer;
      Bool ok;
      const char *destAfter;
   } cases[] = {
      {false, FILE_ANSWER_CANCEL, TRUE, "source"},
      {true, FILE_ANSWER_CANCEL, FALSE, "old"},
      {true, FILE_ANSWER_OVERWRITE, TRUE, "source"},
      {true, FILE_ANSWER_RETRY, FALSE, "old"},  /* would retry for ever: ends as cancel */
   };
   std::string source = Path("source");
   std::string content(5000, 's');
   // Replaces the first six characters, so the length stays 5000. In the table "source" stands for
   // this whole content, which is compared in full.
   content.replace(0, 6, "source");
   WriteFile(source, content);
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << "exists " << c.destExists << " answer " << c.answer);
      // A fresh destination for each case, so no case sees the result of another.
      std::string dest = Path("dest" + std::to_string(n++));
      if (c.destExists) {
         WriteFile(dest, "old");
      }
      EXPECT_EQ(File_CopyFromNameToName(source.c_str(), dest.c_str(), c.answer), c.ok);
      std::string after = ReadFile(dest);
      EXPECT_EQ(after, std::string(c.destAfter) == "source" ? content : c.destAfter);
      EXPECT_FALSE(Msg_HasPending()) << "cancel is silent";
   }
}

/*
 * Child process: the console question is written to standard output (kept in a file here)
 * and answered from standard input, here at its end.
 */
int
CopyAskingTheUser(const std::string &dir)
{
   std::string shown = dir + "/question.txt";
   // With /dev/null as standard input the question meets end of file at once, which must count as
   // cancel.
   if (freopen("/dev/null", "r", stdin) == NULL || freopen(shown.c_str(), "w", stdout) == NULL) {
      return 100;
   }
   std::string source = dir + "/asked-source";
   std::string dest = dir + "/asked-dest";
   std::ofstream(source) << "new";
   std::ofstream(dest) << "old";
   if (File_CopyFromNameToName(source.c_str(), dest.c_str(), FILE_ANSWER_ASK)) {
      return 1;
   }
   std::ifstream in(dest);
   std::string after((std::istreambuf_iterator<char>(in)), {});
   // Output to a file is normally buffered in full, so the question may still be in memory;
   // without the flush the read below could miss it.
   fflush(stdout);
   std::ifstream question(shown);
   std::string asked((std::istreambuf_iterator<char>(question)), {});
   if (asked.find("The file '" + dest + "' already exists.") == std::string::npos) {
      return 3;
   }
   // Each failure has its own exit code: 100 for the setup, 1 for a copy that reported success, 3
   // for a question not shown and 2 for a changed destination.
   return after == "old" ? 0 : 2;
}

TEST_F(FileTest, AskedQuestionDefaultsToCancel)
{
   EXPECT_EXIT(_exit(CopyAskingTheUser(dir)), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileTest, FailedCopiesReportAndLeaveNoNewFile)
{
   EXPECT_FALSE(File_CopyFromNameToName(Path("missing").c_str(), Path("d1").c_str(),
                                        FILE_ANSWER_OVERWRITE));
   EXPECT_NE(std::string(Msg_GetPending()).find("Unable to open the '" + Path("missing")),
             std::string::npos);
   EXPECT_FALSE(fs::exists(Path("d1")));
   // Clears the first failure's message so that the next search can only find the new one.
   Msg_Reset(FALSE);

   /* A directory opens for reading but cannot be read: the copy fails after the create. */
   fs::create_directories(Path("adir"));
   EXPECT_FALSE(File_CopyFromNameToName(Path("adir").c_str(), Path("d2").c_str(),
                                        FILE_ANSWER_OVERWRITE));
   EXPECT_NE(std::string(Msg_GetPending()).find("Read error"), std::string::npos);
   EXPECT_FALSE(fs::exists(Path("d2"))) << "new empty file left behind";

   // The source can be opened as before, but the destination's parent is missing, so the failure
   // now comes at the create step, before anything is read.
   EXPECT_FALSE(File_CopyFromNameToName(Path("adir").c_str(), Path("no/dir/d3").c_str(),
                                        FILE_ANSWER_OVERWRITE));
   EXPECT_NE(std::string(Msg_GetPending()).find("Unable to create a new"), std::string::npos);
}

TEST_F(FileTest, MoveRenamesOrCopiesAcrossVolumes)
{
   WriteFile(Path("a"), "moved");
   WriteFile(Path("b"), "overwritten");
   // An existing destination is overwritten without a question.
   EXPECT_TRUE(File_Move(Path("a").c_str(), Path("b").c_str()));
   EXPECT_EQ(ReadFile(Path("b")), "moved");
   EXPECT_FALSE(fs::exists(Path("a")));

   struct stat here, shm;
   // A plain rename cannot cross file systems, so the second half needs a folder on another
   // device. Where there is none the test ends as skipped, with the first half already checked.
   if (stat("/dev/shm", &shm) != 0 || stat(dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
      GTEST_SKIP() << "no second volume to move across";
   }
   // The process ID keeps test runs at the same time apart. This file lies outside the scratch
   // folder, hence the unlink at the end.
   std::string other = "/dev/shm/file-test-" + std::to_string(getpid());
   EXPECT_TRUE(File_Move(Path("b").c_str(), other.c_str()));
   EXPECT_EQ(ReadFile(other), "moved");
   EXPECT_FALSE(fs::exists(Path("b")));
   unlink(other.c_str());
}

TEST_F(FileTest, FileSizeLimitsOfTheVolume)
{
   /* Below 2 GiB nothing is asked, not even whether the folder exists. */
   EXPECT_TRUE(File_SupportsFileSize(Path("no/such/file").c_str(), 0x7FFFFFFF));

   ombrel_test::SetReportedFileSystemType(0x4d44); /* msdos */
   WriteFile(Path("existing"), "");
   // On this file system type the largest file is one byte short of 4 GiB, so the two sizes on
   // either side of that limit are tried.
   EXPECT_TRUE(File_SupportsFileSize(Path("existing").c_str(), (1ULL << 32) - 1));
   EXPECT_FALSE(File_SupportsFileSize(Path("existing").c_str(), 1ULL << 32));
   // A file that does not exist yet is judged by the volume it would be created on.
   EXPECT_FALSE(File_SupportsFileSize(Path("new.vmdk").c_str(), 1ULL << 32));
   EXPECT_FALSE(File_SupportsLargeFiles(Path("new.vmdk").c_str()));
   for (const auto &e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".vmBigFileTest"), std::string::npos)
         << "probe file left behind";
   }
   // Zero ends the pretence, so the last check depends on the real volume under the scratch folder
   // accepting files of 1 TiB.
   ombrel_test::SetReportedFileSystemType(0);
   EXPECT_TRUE(File_SupportsFileSize(Path("new.vmdk").c_str(), 1ULL << 40));
}

TEST_F(FileTest, ListingAndTests)
{
   EXPECT_TRUE(File_IsEmptyDirectory(dir.c_str()));
   WriteFile(Path("f"), "12345");
   fs::create_directories(Path("d"));
   ASSERT_EQ(symlink("f", Path("l").c_str()), 0);

   char **names = nullptr;
   // The caller owns the array and each name in it: Take frees the names, and the array itself is
   // freed after the loop.
   ASSERT_EQ(File_ListDirectory(dir.c_str(), &names), 3);
   std::vector<std::string> got;
   for (int i = 0; i < 3; i++) {
      got.push_back(Take(names[i]));
   }
   free(names);
   // Directory order is unspecified, so the names are sorted before comparing.
   std::sort(got.begin(), got.end());
   EXPECT_EQ(got, (std::vector<std::string>{"d", "f", "l"}));
   EXPECT_EQ(File_ListDirectory(Path("none").c_str(), nullptr), -1);

   // File_IsFile follows links and File_IsSymLink does not, so the link "l" to a regular file
   // answers yes to both.
   struct Case {
      std::string path;
      Bool isFile, isDir, isLink, exists;
   } cases[] = {
      {Path("f"), TRUE, FALSE, FALSE, TRUE},
      {Path("d"), FALSE, TRUE, FALSE, TRUE},
      {Path("l"), TRUE, FALSE, TRUE, TRUE},
      {Path("none"), FALSE, FALSE, FALSE, FALSE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(File_IsFile(c.path.c_str()), c.isFile);
      EXPECT_EQ(File_IsDirectory(c.path.c_str()), c.isDir);
      EXPECT_EQ(File_IsSymLink(c.path.c_str()), c.isLink);
      EXPECT_EQ(File_Exists(c.path.c_str()), c.exists);
   }
   EXPECT_FALSE(File_IsEmptyDirectory(dir.c_str()));
   // The size is in bytes; a missing file and a null path both give -1, which keeps them apart
   // from an empty file's 0.
   EXPECT_EQ(File_GetSize(Path("f").c_str()), 5);
   EXPECT_EQ(File_GetSize(Path("none").c_str()), -1);
   EXPECT_EQ(File_GetSize(nullptr), -1);
   EXPECT_FALSE(File_IsRemote(dir.c_str()));
}

/*
 * Only a regular file is opened for reading, and nothing else may hold the open: a FIFO
 * without a writer would block a plain open for ever (the alarm turns such a regression into
 * a failure instead of a hang).
 */
TEST_F(FileTest, OpenRegularForReadRefusesWhatIsNoFileAtOnce)
{
   WriteFile(Path("f"), "12345");
   ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
   fs::create_directories(Path("d"));
   ASSERT_EQ(symlink("f", Path("toFile").c_str()), 0);
   ASSERT_EQ(symlink("fifo", Path("toFifo").c_str()), 0);
   // Links are followed before the kind is judged, so each link fares as its target does. A
   // directory has its own error, EISDIR, while a FIFO or a device gives EINVAL.
   struct Case {
      std::string path;
      int err;   /* 0: opened */
   } cases[] = {
      {Path("f"), 0},
      {Path("toFile"), 0},
      {Path("fifo"), EINVAL},
      {Path("toFifo"), EINVAL},
      {"/dev/null", EINVAL},
      {Path("d"), EISDIR},
      {Path("none"), ENOENT},
   };
   alarm(20);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      errno = 0;
      int fd = File_OpenRegularForRead(c.path.c_str());
      if (c.err != 0) {
         EXPECT_EQ(fd, -1);
         EXPECT_EQ(errno, c.err);
         continue;
      }
      ASSERT_GE(fd, 0);
      // The descriptor handed out must be in blocking mode, whatever was needed to open it without
      // waiting, and must not leak into programs started later.
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      // Zero-filled and longer than the five bytes read, so the text is terminated for the string
      // comparison.
      char buf[8] = {};
      EXPECT_EQ(read(fd, buf, sizeof buf), 5);
      EXPECT_STREQ(buf, "12345");
      close(fd);
   }
   // Cancels the alarm; a pending one would kill the process during some later test.
   alarm(0);
}

TEST_F(FileTest, SameFileByInode)
{
   WriteFile(Path("a"), "");
   WriteFile(Path("b"), "");
   // A hard link is a second name for the same inode, while "b" has equal content but an inode of
   // its own.
   ASSERT_EQ(link(Path("a").c_str(), Path("hard").c_str()), 0);
   EXPECT_TRUE(File_IsSameFile(Path("a").c_str(), Path("hard").c_str()));
   EXPECT_FALSE(File_IsSameFile(Path("a").c_str(), Path("b").c_str()));
   EXPECT_FALSE(File_IsSameFile(Path("a").c_str(), Path("none").c_str()));
   // Equal path texts are the same file even though nothing exists under that name.
   EXPECT_TRUE(File_IsSameFile("none", "none"));
}

TEST_F(FileTest, ReplaceCarriesPermissionsOver)
{
   WriteFile(Path("old"), "old");
   WriteFile(Path("new"), "new");
   // The two modes differ, so the final check shows which file the permissions came from: the
   // result has the new content with the old file's 0640.
   chmod(Path("old").c_str(), 0640);
   chmod(Path("new").c_str(), 0600);
   EXPECT_TRUE(File_Replace(Path("old").c_str(), Path("new").c_str()));
   EXPECT_EQ(ReadFile(Path("old")), "new");
   EXPECT_FALSE(fs::exists(Path("new")));
   struct stat st;
   ASSERT_EQ(stat(Path("old").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0640u);

   // With no replacement file the call already fails while carrying the permissions over, and the
   // message names that step.
   EXPECT_FALSE(File_Replace(Path("old").c_str(), Path("absent").c_str()));
   EXPECT_NE(std::string(Msg_GetPending()).find("Failed to duplicate file permissions"),
             std::string::npos);
}

TEST_F(FileTest, SearchPathCases)
{
   fs::create_directories(Path("base/sub"));
   fs::create_directories(Path("abs"));
   WriteFile(Path("base/here.txt"), "");
   WriteFile(Path("base/sub/insub.txt"), "");
   WriteFile(Path("abs/inabs.txt"), "");
   std::string base = Path("base");
   // Entries are separated by semicolons, and a relative one such as "sub" is taken from the base
   // folder, not from the current directory.
   std::string search = "sub;" + Path("abs") + ";.";
   struct Case {
      const char *file;
      bool found;
      std::string result;
   } cases[] = {
      {"here.txt", true, base + "/here.txt"},
      {"elsewhere/insub.txt", true, base + "/sub/insub.txt"},
      {"inabs.txt", true, Path("abs/inabs.txt")},
      {"nowhere.txt", false, ""},
   };
   for (const Case &c : cases) {
      char *result = nullptr;
      EXPECT_EQ(File_FindFileInSearchPath(c.file, search.c_str(), base.c_str(), &result) != 0,
                c.found)
         << c.file;
      // The result is taken, and so freed, only when a file was found.
      if (c.found) {
         EXPECT_EQ(Take(result), c.result);
      }
   }
}

TEST_F(FileTest, TimesRoundTripInNtUnits)
{
   std::string path = Path("t");
   WriteFile(path, "");
   /* 2001-09-09 01:46:40.5 UTC. */
   int64 nt = (int64)1000000000 * 10000000 + 5000000 + 116444736000000000LL;
   // NT times count units of 100 ns from 1601. Here 1000000000 s give 10^16 units, the half second
   // 5000000 more, and the offset to 1970 makes it 126444736005000000. The order is created,
   // accessed, written, changed; -1 stands for a time that is not given.
   EXPECT_TRUE(File_SetTimes(path.c_str(), -1, nt, nt, -1));
   int64 created, accessed, written, changed;
   ASSERT_TRUE(File_GetTimes(path.c_str(), &created, &accessed, &written, &changed));
   // No creation time is reported, and -1 says so.
   EXPECT_EQ(created, -1);
   EXPECT_EQ(accessed, nt);
   EXPECT_EQ(written, nt);
   // The system itself sets the change time when the other times are altered, so it is the present
   // moment and later than the 2001 value.
   EXPECT_GT(changed, nt);
   // This function answers in whole Unix seconds; the half second is dropped.
   EXPECT_EQ(File_GetModTime(path.c_str()), 1000000000);
   EXPECT_FALSE(File_GetTimes(Path("none").c_str(), &created, &accessed, &written, &changed));
   // written still held the earlier time, so -1 shows that a failed call overwrites its outputs.
   EXPECT_EQ(written, -1);
}

}  // namespace

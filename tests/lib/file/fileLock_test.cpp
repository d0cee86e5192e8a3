#include "fileLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/fileLockInt.h"
#include "log.h"
#include "misc/machineIDInt.h"
#include "support/scratchFolder.h"
#include "uuid/uuidInt.h"

namespace {

void
Quiet(const char *, va_list)
{
}

/* Names in a folder, sorted. */
std::vector<std::string>
List(const std::string &dir)
{
   std::vector<std::string> names;
   DIR *d = opendir(dir.c_str());
   if (d == NULL) {
      return names;
   }
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.push_back(e->d_name);
      }
   }
   closedir(d);
   std::sort(names.begin(), names.end());
   return names;
}

std::string
ReadFile(const std::string &path)
{
   std::string data;
   int fd = open(path.c_str(), O_RDONLY);
   if (fd < 0) {
      return data;
   }
   char buf[4096];
   ssize_t n;
   while ((n = read(fd, buf, sizeof buf)) > 0) {
      data.append(buf, n);
   }
   close(fd);
   return data;
}

void
WriteFile(const std::string &path, const std::string &data)
{
   int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
   close(fd);
}

/* A 512-byte member record as the lock writes it. */
std::string
Record(const std::string &text)
{
   std::string r = text;
   r.resize(512, '\0');
   return r;
}

/* The type fields ("S"/"X") of every member file of a lock directory. */
std::vector<std::string>
MemberTypes(const std::string &lockDir)
{
   std::vector<std::string> types;
   for (const std::string &name : List(lockDir)) {
      if (name[0] != 'M') {
         continue;
      }
      std::string text = ReadFile(lockDir + "/" + name).c_str();
      char id[600], pid[64], type[8];
      unsigned number;
      if (sscanf(text.c_str(), "%599s %63s %u %7s", id, pid, &number, type) == 4) {
         types.push_back(type);
      }
   }
   std::sort(types.begin(), types.end());
   return types;
}

/*
 * A second process that takes a lock, reports the result over a pipe, holds the lock until
 * told to go (or for holdMs), then unlocks, or exits without unlocking when asked to die.
 */
class LockHolder {
public:
   LockHolder(const std::string &path, Bool shared, int holdMs = -1, Bool dieHolding = FALSE)
   {
      /* A holder that died leaves the pipe without a reader. */
      signal(SIGPIPE, SIG_IGN);
      int up[2], down[2];
      if (pipe(up) != 0 || pipe(down) != 0) {
         ADD_FAILURE() << "pipe";
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         close(up[0]);
         close(down[1]);
         int res = FileLock_Lock(path.c_str(), shared, 0);
         char c = (char)res;
         (void)!write(up[1], &c, 1);
         if (dieHolding) {
            _exit(0);
         }
         if (holdMs >= 0) {
            usleep(holdMs * 1000);
         } else {
            (void)!read(down[0], &c, 1);
         }
         _exit(FileLock_Unlock(path.c_str()) == 0 ? 0 : 1);
      }
      close(up[1]);
      close(down[0]);
      toChild_ = down[1];
      char c = 0;
      result_ = read(up[0], &c, 1) == 1 ? c : -100;
      close(up[0]);
   }

   ~LockHolder() { Release(); }

   int result() const { return result_; }
   pid_t pid() const { return pid_; }

   /* Lets the holder unlock and waits for it; its exit status (0: unlocked). */
   int Release()
   {
      if (pid_ <= 0) {
         return -1;
      }
      char c = 'g';
      (void)!write(toChild_, &c, 1);
      close(toChild_);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }

private:
   pid_t pid_ = -1;
   int toChild_ = -1;
   int result_ = -100;
};

class FileLockTest : public testing::Test {
protected:
   void SetUp() override
   {
      dir_ = scratch.Path();
      path_ = dir_ + "/disk.vmdk";
      lockDir_ = path_ + ".lck";
      WriteFile(path_, "data");
      Log_RegisterHandlers(Quiet, Quiet);
   }

   void TearDown() override
   {
      Log_RegisterHandlers(NULL, NULL);
   }

   /* A foreign member file in the lock directory. */
   void Plant(const std::string &name, const std::string &content)
   {
      mkdir(lockDir_.c_str(), 0777);
      WriteFile(lockDir_ + "/" + name, content);
   }

   ombrel_test::ScratchFolder scratch{"fileLockTest"};
   std::string dir_, path_, lockDir_;
};

long
ElapsedMs(std::chrono::steady_clock::time_point since)
{
   return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST_F(FileLockTest, MemberFileIsTheExact512ByteRecord)
{
   ASSERT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
   std::vector<std::string> names = List(lockDir_);
   ASSERT_EQ(names.size(), 1u);
   EXPECT_TRUE(std::regex_match(names[0], std::regex("M[0-9]{5}\\.lck")));

   std::string record = ReadFile(lockDir_ + "/" + names[0]);
   ASSERT_EQ(record.size(), 512u);
   uint64 created = FileLockProcessCreationTime(getpid());
   EXPECT_NE(created, 0u);
   std::string text = std::string(FileLockGetMachineID()) + " " + std::to_string(getpid()) +
                      " 1 X pc=" + std::to_string(created);
   EXPECT_EQ(record, Record(text));
   EXPECT_EQ(std::string(FileLockGetMachineID()).rfind("uuid=", 0), 0u);
   EXPECT_EQ(std::string(FileLockGetMachineID()).find(' '), std::string::npos);

   EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
   struct stat st;
   EXPECT_NE(stat(lockDir_.c_str(), &st), 0);  /* the last leaver removes the directory */
   EXPECT_EQ(FileLock_Unlock(path_.c_str()), -EDOM);
}

TEST_F(FileLockTest, SharedWithSharedIsGrantedAtOnce)
{
   LockHolder other(path_, TRUE);
   ASSERT_EQ(other.result(), 1);
   auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
   EXPECT_LT(ElapsedMs(start), 1000);
   EXPECT_EQ(MemberTypes(lockDir_), (std::vector<std::string>{"S", "S"}));
   EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
   EXPECT_EQ(other.Release(), 0);
   EXPECT_TRUE(List(lockDir_).empty());
}

TEST_F(FileLockTest, ExclusiveAgainstAHolderTimesOutAndLeavesNoMember)
{
   LockHolder other(path_, TRUE);
   ASSERT_EQ(other.result(), 1);

   auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 0);
   EXPECT_LT(ElapsedMs(start), 500);
   EXPECT_EQ(MemberTypes(lockDir_), std::vector<std::string>{"S"});

   start = std::chrono::steady_clock::now();
   EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 2500), 0);
   long waited = ElapsedMs(start);
   EXPECT_GE(waited, 2500);  /* 21 x 100 ms, then 200 and 300 ms: 2600 ms */
   EXPECT_LT(waited, 3500);
   EXPECT_EQ(MemberTypes(lockDir_), std::vector<std::string>{"S"});
   EXPECT_EQ(FileLock_Unlock(path_.c_str()), -ENOENT);
   EXPECT_EQ(other.Release(), 0);
}

TEST_F(FileLockTest, WaiterGetsTheLockWhenTheHolderLeaves)
{
   LockHolder other(path_, FALSE, 400);
   ASSERT_EQ(other.result(), 1);
   auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 5000), 1);
   EXPECT_GE(ElapsedMs(start), 300);
   EXPECT_EQ(other.Release(), 0);
   EXPECT_EQ(MemberTypes(lockDir_), std::vector<std::string>{"S"});
   EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
}

TEST_F(FileLockTest, MembersOfDeadOrReplacedOwnersAreRemoved)
{
   LockHolder dead(path_, FALSE, -1, TRUE);
   ASSERT_EQ(dead.result(), 1);
   EXPECT_EQ(dead.Release(), 0);  /* exited without unlocking */
   ASSERT_EQ(MemberTypes(lockDir_), std::vector<std::string>{"X"});

   /* A live process whose start time differs from the record: its id was reused. */
   LockHolder live(dir_ + "/other", TRUE);
   ASSERT_EQ(live.result(), 1);
   Plant("M00007.lck", Record(std::string(FileLockGetMachineID()) + " " +
                              std::to_string(live.pid()) + " 1 X pc=12345"));

   EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
   EXPECT_EQ(MemberTypes(lockDir_), std::vector<std::string>{"X"});
   EXPECT_EQ(List(lockDir_).size(), 1u);
   EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
}

TEST_F(FileLockTest, MembersOfOtherHostsAreWaitedForNeverRemoved)
{
   std::string foreign =
      Record("uuid=00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff 1 1 X pc=1");
   Plant("M00001.lck", foreign);
   auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 300), 0);
   EXPECT_GE(ElapsedMs(start), 300);
   EXPECT_EQ(List(lockDir_), std::vector<std::string>{"M00001.lck"});
   EXPECT_EQ(ReadFile(lockDir_ + "/M00001.lck"), foreign);
}

namespace {

std::string
Take(char *s)
{
   std::string out = s;
   free(s);
   return out;
}

/* The id of a process that has exited. */
pid_t
GoneProcess()
{
   pid_t child = fork();
   if (child == 0) {
      _exit(0);
   }
   waitpid(child, NULL, 0);
   return child;
}

}  // namespace

/*
 * Two hosts with one host name on one volume, without a system machine ID: only their
 * hardware IDs tell them apart, in both forms of the machine ID.
 */
TEST_F(FileLockTest, HostsThatDifferOnlyInTheHardwareIDAreTwoHosts)
{
   const uint32 hash = MachineIDHostNameHash("build-host");
   const uint64 hwHere = 0x00003c2b1a0908ull;
   const uint64 hwThere = 0x00003c2b1a0909ull;
   auto uuidForm = [&](uint64 hw) {
      return Take(FileLockMachineIDFromUUID(Take(UUIDFromMachineID(hash, hw)).c_str()));
   };
   auto oldForm = [&](uint64 hw) { return Take(FileLockOldMachineIDFrom(hash, hw)); };
   const struct {
      const char *form;
      std::string here, there;
   } forms[] = {
      {"host UUID", uuidForm(hwHere), uuidForm(hwThere)},
      {"old style", oldForm(hwHere), oldForm(hwThere)},
   };
   const std::string self = std::to_string(getpid());
   const std::string gone = std::to_string(GoneProcess());
   for (const auto &f : forms) {
      SCOPED_TRACE(f.form);
      ASSERT_NE(f.here, f.there);
      EXPECT_EQ(f.here.find(' '), std::string::npos);

      /* The other host's member: its process id means nothing here, so it is waited for. */
      const std::string theirs = Record(f.there + " " + gone + " 1 X pc=1");
      Plant("M00001.lck", theirs);
      EXPECT_EQ(FileLockIntrinsic(f.here.c_str(), self.c_str(), NULL, path_.c_str(), TRUE, 300),
                0);
      EXPECT_EQ(List(lockDir_), std::vector<std::string>{"M00001.lck"});
      EXPECT_EQ(ReadFile(lockDir_ + "/M00001.lck"), theirs);

      /* The same member written by this host: its owner is gone, so it is removed. */
      Plant("M00001.lck", Record(f.here + " " + gone + " 1 X pc=1"));
      EXPECT_EQ(FileLockIntrinsic(f.here.c_str(), self.c_str(), NULL, path_.c_str(), TRUE, 300),
                1);
      EXPECT_EQ(MemberTypes(lockDir_), std::vector<std::string>{"X"});
      EXPECT_EQ(List(lockDir_).size(), 1u);
      EXPECT_EQ(FileUnlockIntrinsic(f.here.c_str(), self.c_str(), path_.c_str()), 0);
   }
}

TEST_F(FileLockTest, MalformedMembersAndInvalidNamesAreRemoved)
{
   const std::string id = FileLockGetMachineID();
   const struct {
      const char *name;
      std::string content;
   } cases[] = {
      {"M00001.lck", std::string(511, 'a')},
      {"M00002.lck", std::string(513, 'a')},
      {"M00003.lck", Record(id + " 1 1 Z")},
      {"M00004.lck", Record(id + " 1")},
      {"M00005.lck", Record(id + " 1 x1 X")},
      {"M00006.lck", std::string(512, 'b')},  /* no terminating zero, no blanks */
      {"M1234.lck", Record(id + " 1 1 X")},
      {"foo", "x"},
      {"M000012.lck", Record(id + " 1 1 X")},
   };
   for (const auto &c : cases) {
      Plant(c.name, c.content);
   }
   EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
   EXPECT_EQ(MemberTypes(lockDir_), std::vector<std::string>{"X"});
   EXPECT_EQ(List(lockDir_).size(), 1u);
   EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
}

TEST_F(FileLockTest, PlantedLinkIsNotFollowed)
{
   /* Every possible entry-file name points at a file the locker must not touch. */
   std::string victim = dir_ + "/victim";
   WriteFile(victim, "precious");
   mkdir(lockDir_.c_str(), 0777);
   char name[32];
   for (unsigned n = 0; n <= 0xFFFF; n++) {
      snprintf(name, sizeof name, "/E%05u.lck", n);
      ASSERT_EQ(symlink(victim.c_str(), (lockDir_ + name).c_str()), 0);
   }
   int res = FileLock_Lock(path_.c_str(), FALSE, 0);
   EXPECT_LT(res, 0);
   EXPECT_EQ(ReadFile(victim), "precious");
   struct stat st;
   snprintf(name, sizeof name, "/E%05u.lck", 0u);
   ASSERT_EQ(lstat((lockDir_ + name).c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
   EXPECT_TRUE(MemberTypes(lockDir_).empty());
}

TEST_F(FileLockTest, EdgeAnswers)
{
   /* An old-style lock file where the directory belongs. */
   WriteFile(lockDir_, "old");
   EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 0);
   unlink(lockDir_.c_str());

   std::string longPath = "/" + std::string(1008, 'a');
   EXPECT_EQ(FileLock_Lock(longPath.c_str(), TRUE, 0), -ENAMETOOLONG);

   /* A lock directory holding only someone else's member. */
   LockHolder other(path_, TRUE);
   ASSERT_EQ(other.result(), 1);
   EXPECT_EQ(FileLock_Unlock(path_.c_str()), -ENOENT);
   EXPECT_EQ(other.Release(), 0);

   /* One member: the locked file itself may be deleted. */
   ASSERT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
   EXPECT_EQ(FileLock_DeleteLockedFile(path_.c_str()), 0);
   struct stat st;
   EXPECT_NE(stat(path_.c_str(), &st), 0);
   EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
}

TEST(FileLockOwner, ValidityChecks)
{
   std::string self = std::to_string(getpid());
   std::string pc = "pc=" + std::to_string(FileLockProcessCreationTime(getpid()));
   EXPECT_TRUE(FileLockValidOwner(self.c_str(), pc.c_str()));
   EXPECT_TRUE(FileLockValidOwner(self.c_str(), NULL));
   EXPECT_TRUE(FileLockValidOwner(self.c_str(), "other=1"));
   EXPECT_FALSE(FileLockValidOwner(self.c_str(), "pc=1"));
   EXPECT_TRUE(FileLockValidOwner("notanumber", NULL));   /* assumed valid */
   EXPECT_TRUE(FileLockValidOwner(self.c_str(), "pc=x"));  /* assumed valid */

   pid_t child = fork();
   if (child == 0) {
      _exit(0);
   }
   waitpid(child, NULL, 0);
   EXPECT_FALSE(FileLockValidOwner(std::to_string(child).c_str(), NULL));
}

TEST(FileLockOwner, MachineIDMatching)
{
   const char *own = FileLockGetMachineID();
   const char *old = FileLockOldMachineID();
   EXPECT_EQ(strlen(old), 16u);
   EXPECT_TRUE(FileLockMachineIDMatch(own, own));
   EXPECT_FALSE(FileLockMachineIDMatch(own, "uuid=ff"));
   EXPECT_TRUE(FileLockMachineIDMatch(own, old));   /* same hardware ID */
   EXPECT_FALSE(FileLockMachineIDMatch(own, "AAAAAAAAAAAAAAAB"));
   EXPECT_FALSE(FileLockMachineIDMatch(own, "short"));
   EXPECT_TRUE(FileLockMachineIDMatch(old, old));
   EXPECT_FALSE(FileLockMachineIDMatch(old, own));
}

TEST_F(FileLockTest, StaleEntryDirectoryDelaysThenIsRemoved)
{
   /* A competitor that crashed while choosing its number left all three of its entries. */
   mkdir(lockDir_.c_str(), 0777);
   mkdir((lockDir_ + "/D00042.lck").c_str(), 0777);
   Plant("E00042.lck", "partial");
   Plant("M00042.lck", Record("uuid=ff 1 1 X"));

   auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
   long waited = ElapsedMs(start);
   EXPECT_GE(waited, 8000);
   EXPECT_LT(waited, 10000);
   EXPECT_EQ(List(lockDir_).size(), 1u);
   EXPECT_EQ(MemberTypes(lockDir_), std::vector<std::string>{"X"});
   EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
}

namespace {

const uid_t kOtherUser = 65534;

/*
 * Run by the tests below in a process of another user: writes the host UUID and the lock
 * machine ID this process computes and its user id to $OMBREL_TEST_OUTPUT, one a line, and,
 * when $OMBREL_TEST_LOCK names a file, the answers of an exclusive lock of it without
 * waiting and of its unlock.
 */
TEST(FileLockChildren, DISABLED_ReportIdentityAndLock)
{
   Log_RegisterHandlers(Quiet, Quiet);
   std::ofstream out(getenv("OMBREL_TEST_OUTPUT"));
   out << Take(UUID_GetHostUUID()) << "\n"
       << FileLockGetMachineID() << "\n"
       << geteuid() << "\n";
   const char *lock = getenv("OMBREL_TEST_LOCK");
   if (lock != NULL) {
      int locked = FileLock_Lock(lock, FALSE, 0);
      out << locked << " " << (locked == 1 ? FileLock_Unlock(lock) : 0) << "\n";
   }
   Log_RegisterHandlers(NULL, NULL);
}

/*
 * Runs the report above as user 65534 in a fresh program of its own (nothing computed by
 * this process carries over); answers its lines, or fails the test.
 */
std::vector<std::string>
ReportOfAnotherUser(const ombrel_test::ScratchFolder &shared, const std::string &lock)
{
   std::vector<std::string> lines;
   char self[PATH_MAX];
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   if (n <= 0) {
      ADD_FAILURE() << "no path of this program";
      return lines;
   }
   self[n] = '\0';
   const std::string output = shared / "report", log = shared / "log";
   pid_t child = fork();
   if (child == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd >= 0) {
         dup2(fd, 1);
         dup2(fd, 2);
      }
      setenv("OMBREL_TEST_OUTPUT", output.c_str(), 1);
      if (!lock.empty()) {
         setenv("OMBREL_TEST_LOCK", lock.c_str(), 1);
      }
      unsetenv("OMBREL_TEST_SCRATCH_ROOT");
      unsetenv("OMBREL_TEST_SCRATCH_ROOT_FOR_ALL");
      if (setgroups(0, NULL) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
          setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
         _exit(120);
      }
      execl(self, self, "--gtest_filter=FileLockChildren.DISABLED_ReportIdentityAndLock",
            "--gtest_also_run_disabled_tests", (char *)NULL);
      _exit(121);
   }
   int status = 0;
   waitpid(child, &status, 0);
   std::stringstream text;
   text << std::ifstream(log).rdbuf();
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the other user's run failed (" << status << "):\n" << text.str();
      return lines;
   }
   std::ifstream in(output);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

}  // namespace

/*
 * One host, one identity: a process of another user names this host as a root process
 * does, so each finds the other's members to be this host's.
 */
TEST_F(FileLockTest, EveryUserComputesTheSameHostIdentity)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "acting as another user needs root";
   }
   ombrel_test::ScratchFolder shared("fileLockUsers", ombrel_test::ScratchReach::OtherUsers);
   ASSERT_EQ(0, chmod(shared.Path().c_str(), 0777));
   const std::vector<std::string> theirs = ReportOfAnotherUser(shared, "");
   ASSERT_EQ(3u, theirs.size());
   ASSERT_EQ(std::to_string(kOtherUser), theirs[2]);
   EXPECT_EQ(Take(UUID_GetHostUUID()), theirs[0]);
   EXPECT_EQ(std::string(FileLockGetMachineID()), theirs[1]);
}

/* A root run that died holding a lock leaves a member that a user's run cleans up. */
TEST_F(FileLockTest, MemberOfADeadRootProcessIsCleanedByAUsersLock)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "acting as another user needs root";
   }
   ombrel_test::ScratchFolder shared("fileLockUsers", ombrel_test::ScratchReach::OtherUsers);
   ASSERT_EQ(0, chmod(shared.Path().c_str(), 0777));
   const std::string path = shared / "disk.vmdk";
   WriteFile(path, "data");
   LockHolder dead(path, FALSE, -1, TRUE);
   ASSERT_EQ(1, dead.result());
   EXPECT_EQ(0, dead.Release());   /* exited without unlocking */
   ASSERT_EQ(std::vector<std::string>{"X"}, MemberTypes(path + ".lck"));

   const std::vector<std::string> theirs = ReportOfAnotherUser(shared, path);
   ASSERT_EQ(4u, theirs.size());
   ASSERT_EQ(std::to_string(kOtherUser), theirs[2]);
   EXPECT_EQ("1 0", theirs[3]) << "the dead root member was taken for another host's";
   EXPECT_TRUE(List(path + ".lck").empty());
}

TEST(FileLockDevice, LockStaleRetakeAndRefusedNames)
{
   if (access("/var/lock", W_OK) != 0) {
      GTEST_SKIP() << "/var/lock is not writable";
   }
   Log_RegisterHandlers(Quiet, Quiet);
   std::string device = "ombrelTest" + std::to_string(getpid());
   std::string lockFile = "/var/lock/LCK.." + device;

   ASSERT_EQ(FileLock_LockDevice(device.c_str()), 1);
   EXPECT_EQ(ReadFile(lockFile),
             std::to_string(getpid()) + " " + FileLockGetMachineID() + "\n");
   EXPECT_EQ(FileLock_LockDevice(device.c_str()), 0);  /* held by a live owner: us */
   EXPECT_TRUE(FileLock_UnlockDevice(device.c_str()));
   EXPECT_FALSE(FileLock_UnlockDevice(device.c_str()));

   /* A lock file of a process that has gone is taken over. */
   pid_t child = fork();
   if (child == 0) {
      _exit(0);
   }
   waitpid(child, NULL, 0);
   WriteFile(lockFile, std::to_string(child) + " " + FileLockGetMachineID() + "\n");
   EXPECT_EQ(FileLock_LockDevice(device.c_str()), 1);
   EXPECT_EQ(ReadFile(lockFile).rfind(std::to_string(getpid()) + " ", 0), 0u);
   EXPECT_TRUE(FileLock_UnlockDevice(device.c_str()));

   /* A name that would leave the lock folder is refused before anything is created. */
   EXPECT_EQ(FileLock_LockDevice("../ombrelEscape"), -1);
   EXPECT_FALSE(FileLock_UnlockDevice("../ombrelEscape"));
   struct stat st;
   EXPECT_NE(stat("/var/ombrelEscape", &st), 0);
   Log_RegisterHandlers(NULL, NULL);
}

/*
 * The lock-directory protocol: Lamport's bakery algorithm over a directory of small files.
 *
 * Invariants:
 *  1. The lock directory "P.lck" exists while any entry is in it; whoever leaves it empty
 *     removes it (rmdir fails harmlessly while it is not empty).
 *  2. A competitor holds "D<N>.lck" while it chooses its number, so nobody decides against
 *     a number still being chosen; a waiting scan never looks at members while one exists.
 *  3. A member record appears whole: written as "E<N>.lck", then renamed to "M<N>.lck".
 *  4. Entry names are drawn at random and the entry directory is created with mkdir, whose
 *     atomicity makes N unique; the entry file can therefore never exist already, and is
 *     created exclusively without following links.
 *  5. A competitor that gives up (time-out or error) removes its own member file first.
 */

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file.h"
#include "fileInt.h"
#include "fileLock.h"
#include "fileLockInt.h"
#include "log.h"
#include "str.h"
#include "strutil.h"
#include "checks.h"

namespace {

const uint32 kEntryStaleMs = 8000;
// Serves both as the sleep between passes and as the amount added to an entry's age, so the two
// stay in step.
const uint32 kScanSleepMs = 200;
// Keeps each usleep argument at 900000 microseconds or less, since some systems reject one million
// and more.
const uint32 kSleepSliceMs = 900;

/* The draw of entry numbers; a race between threads only repeats a draw, which mkdir sorts out. */
uint32 gRandomState = 0;

// Zero continues the scan; any other answer ends it and becomes its result. For the competitor's
// own record, member and own are the same object.
typedef int (*ScanCallback)(const char *lockDir, LockValues *member, LockValues *own);

std::string
Join(const char *dir, const std::string &name)
{
   std::string path = dir;
   path += "/";
   path += name;
   return path;
}

// Number 42 with kind 'M' gives "M00042.lck". The drawn numbers are at most 65535, so five digits
// suffice and names of one kind sort like their numbers.
std::string
EntryName(char kind, uint32 n)
{
   char buf[16];
   Str_Sprintf(buf, sizeof buf, "%c%05u.lck", kind, n);
   return buf;
}

void
SleepMs(uint32 ms)
{
   while (ms > 0) {
      uint32 slice = std::min(ms, kSleepSliceMs);
      usleep(slice * 1000);
      ms -= slice;
   }
}

/* mkdir with mode 0777 regardless of the umask, without touching the process umask. */
int
MakeDirectory(const char *path)
{
   if (mkdir(path, 0777) != 0) {
      // Returns the errno itself; callers treat EEXIST as an ordinary outcome and not as a
      // failure.
      return errno;
   }
   (void)chmod(path, 0777);
   return 0;
}

// The checks run left to right and stop at the first mismatch, so a short name is not read past
// its end: "M12.lck" fails at the dot.
Bool
IsValidName(const char *name)
{
   if (name[0] != 'D' && name[0] != 'E' && name[0] != 'M') {
      return FALSE;
   }
   for (int i = 1; i <= 5; i++) {
      if (name[i] < '0' || name[i] > '9') {
         return FALSE;
      }
   }
   return strcmp(name + 6, ".lck") == 0;
}

int
RemoveLockingFile(const char *lockDir, const char *fileName)
{
   std::string path = Join(lockDir, fileName);
   // A file that is already gone counts as removed, because another competitor's scan may have
   // deleted it first.
   if (unlink(path.c_str()) == 0 || errno == ENOENT) {
      return 0;
   }
   int err = errno;
   Warning("FILE: %s of '%s' failed: %s\n", "RemoveLockingFile", path.c_str(), strerror(err));
   return err;
}

/* Names of one competitor's entries. */
struct EntryNames {
   std::string member;      /* "M<N>.lck" */
   std::string entryDir;    /* L/D<N>.lck */
   std::string entryFile;   /* L/E<N>.lck */
   std::string memberPath;  /* L/M<N>.lck */
};

// On 0 the caller owns the entry directory in names and must remove it. EAGAIN means that a
// regular file occupies the lock path.
int
CreateEntryDirectory(const char *machineID, const char *executionID, const char *lockDir,
                     EntryNames *names)
{
   for (;;) {
      struct stat st;
      // Looked at again after each attempt to create it, because a competitor that leaves may
      // remove the empty directory at any moment. EEXIST just means that another one created it
      // first.
      if (stat(lockDir, &st) != 0) {
         int err = errno;
         if (err != ENOENT) {
            Warning("FILE: %s lock directory '%s' stat failure: %s\n", "CreateEntryDirectory",
                    lockDir, strerror(err));
            return err;
         }
         err = MakeDirectory(lockDir);
         if (err != 0 && err != EEXIST) {
            Warning("FILE: %s lock directory '%s' creation failure: %s\n",
                    "CreateEntryDirectory", lockDir, strerror(err));
            return err;
         }
         continue;
      }
      if (S_ISDIR(st.st_mode)) {
         break;
      }
      if (S_ISREG(st.st_mode)) {
         Log("FILE: %s: '%s' exists; an old style lock file?\n", "CreateEntryDirectory",
             lockDir);
         // FileLockIntrinsic turns this into 0, lock not obtained, at once and without using the
         // waiting time.
         return EAGAIN;
      }
      // Something that is neither directory nor regular file is removed, and the loop then creates
      // the directory.
      if (unlink(lockDir) != 0) {
         Warning("FILE: %s: '%s' exists and is not a directory.\n", "CreateEntryDirectory",
                 lockDir);
         return ENOTDIR;
      }
   }

   // Seeded from both IDs so that different processes tend to draw different numbers. The cast
   // through signed char gives the same sum whether plain char is signed or not.
   if (gRandomState == 0) {
      for (const char *p = machineID; *p != '\0'; p++) {
         gRandomState += (uint32)(int32)(signed char)*p;
      }
      for (const char *p = executionID; *p != '\0'; p++) {
         gRandomState += (uint32)(int32)(signed char)*p;
      }
   }

   for (;;) {
      // The multiplication wraps at 32 bits, as intended for such a generator. From state 1 the
      // next state is 1015568748; shifted right by 8 and masked to 16 bits it gives entry number
      // 34905.
      gRandomState = gRandomState * 1664525u + 1013904223u;
      uint32 n = (gRandomState >> 8) & 0xFFFF;

      names->member = EntryName('M', n);
      names->entryDir = Join(lockDir, EntryName('D', n));
      names->entryFile = Join(lockDir, EntryName('E', n));
      names->memberPath = Join(lockDir, names->member);

      // A successful mkdir reserves the number against others that are choosing now.
      int err = MakeDirectory(names->entryDir.c_str());
      if (err == 0) {
         struct stat st;
         // An earlier competitor gives up its entry directory once its member file exists, so the
         // number may still be in use there. Only a missing member file makes it free; otherwise
         // the reservation is dropped and another number drawn.
         if (stat(names->memberPath.c_str(), &st) != 0 && errno == ENOENT) {
            return 0;
         }
         if (errno != ENOENT) {
            Log("FILE: %s stat() of '%s': %s\n", "CreateEntryDirectory",
                names->memberPath.c_str(), strerror(errno));
         }
         (void)rmdir(names->entryDir.c_str());
         continue;
      }
      if (err == EEXIST) {
         continue;
      }
      Warning("FILE: %s lock directory '%s' creation failure: %s\n", "CreateEntryDirectory",
              names->entryDir.c_str(), strerror(err));
      *names = EntryNames();
      return err;
   }
}

// Takes over fd and closes it on each path. On failure the caller removes whatever entry or member
// file is left.
int
CreateMemberFile(int fd, const LockValues *own, const EntryNames *names)
{
   char record[FILELOCK_DATA_SIZE];
   // Zeros fill the rest of the fixed-size record and end its text for the reader. The fields are
   // machine ID, execution ID, number, type and payload, split at blanks by FileLockMemberValues;
   // without a payload only a trailing blank remains.
   memset(record, 0, sizeof record);
   /* One byte is kept for the terminating zero; a longer record is fatal. */
   Str_Sprintf(record, sizeof record, "%s %s %u %s %s", own->machineID.c_str(),
               own->executionID.c_str(), own->lamportNumber, own->lockType.c_str(),
               own->hasPayload ? own->payload.c_str() : "");

   const char *entry = names->entryFile.c_str();
   ssize_t n = write(fd, record, sizeof record);
   int err = 0;
   if (n < 0) {
      err = errno;
      Warning("FILE: %s write of '%s' failed: %s\n", "CreateMemberFile", entry, strerror(err));
      close(fd);
      return err;
   }
   if (n != (ssize_t)sizeof record) {
      Warning("FILE: %s write length issue on '%s': %zd and %zd\n", "CreateMemberFile", entry,
              n, (ssize_t)sizeof record);
      close(fd);
      return EIO;
   }
   // Some file systems, NFS among them, report a failed write only at close, so the record is not
   // published before close succeeds.
   if (close(fd) != 0) {
      err = errno;
      Warning("FILE: %s close of '%s' failed: %s\n", "CreateMemberFile", entry, strerror(err));
      return err;
   }
   if (rename(entry, names->memberPath.c_str()) != 0) {
      err = errno;
      Warning("FILE: %s rename of '%s' to '%s' failed: %s\n", "CreateMemberFile", entry,
              names->memberPath.c_str(), strerror(err));
      // These checks only feed the log with which of the two names is missing; err already holds
      // the result.
      struct stat st;
      if (stat(entry, &st) != 0) {
         Log("FILE: %s stat() of '%s': %s\n", "CreateMemberFile", entry, strerror(errno));
      }
      if (stat(names->memberPath.c_str(), &st) != 0) {
         Log("FILE: %s stat() of '%s': %s\n", "CreateMemberFile", names->memberPath.c_str(),
             strerror(errno));
      }
      return err;
   }
   return 0;
}

/* One pass over the lock directory; 0, a callback's answer or an errno. */
int
ScanDirectory(const char *lockDir, ScanCallback callback, LockValues *own, Bool cleanUp)
{
   char **names = NULL;
   int count = File_ListDirectory(lockDir, &names);
   if (count < 0) {
      Log("FILE: %s: Could not read the directory '%s'.\n", "ScanDirectory", lockDir);
      // Stands for an unreadable directory. An unlock whose lock directory cannot be listed
      // therefore answers -EDOM and not -ENOENT.
      return EDOM;
   }

   // Members are only collected in the first loop, because an entry directory that forbids looking
   // at them may come later in the listing.
   std::vector<std::string> members;
   int err = 0;
   for (int i = 0; i < count; i++) {
      const char *name = names[i];
      // After an error the loop goes on just to free the remaining names.
      if (err == 0) {
         if (!IsValidName(name)) {
            Log("FILE: %s discarding file '%s%s%s'; invalid file name.\n", "ScanDirectory",
                lockDir, "/", name);
            err = RemoveLockingFile(lockDir, name);
         } else if (name[0] == 'D') {
            // Only the waiting scan tracks entry directories. The other scans may run while the
            // caller holds its own, and would wait for themselves.
            if (cleanUp) {
               auto it = std::find_if(own->activeEntries.begin(), own->activeEntries.end(),
                                      [&](const FileLockActiveEntry &e) { return e.name == name; });
               if (it == own->activeEntries.end()) {
                  own->activeEntries.push_back({name, 0, TRUE});
               } else {
                  it->marked = TRUE;
               }
            }
         } else if (name[0] == 'M') {
            members.push_back(name);
         }
      }
      free(names[i]);
   }
   free(names);
   if (err != 0) {
      return err;
   }
   // Somebody is still choosing a number. The 0 together with the non-empty list makes Scanner
   // sleep and try again.
   if (!own->activeEntries.empty()) {
      return 0;
   }

   for (const std::string &name : members) {
      // The own record is not read back from disk. While memberName is empty, as in the number,
      // unlock and count scans, this matches nothing and each member is read from its file.
      if (name == own->memberName) {
         err = callback(lockDir, own, own);
         if (err != 0) {
            return err;
         }
         continue;
      }
      LockValues member;
      err = FileLockMemberValues(lockDir, name.c_str(), &member);
      // The owner released it after the listing, or it was malformed and has just been removed.
      if (err == ENOENT) {
         continue;
      }
      if (err != 0) {
         return err;
      }
      // The process can be checked only on its own host. Discarding the records of dead owners
      // keeps a crash from blocking the lock for good.
      if (FileLockMachineIDMatch(own->machineID.c_str(), member.machineID.c_str()) &&
          !FileLockValidOwner(member.executionID.c_str(),
                              member.hasPayload ? member.payload.c_str() : NULL)) {
         Log("FILE: %s discarding file '%s%s%s'; invalid executionID.\n", "ScanDirectory",
             lockDir, "/", name.c_str());
         err = RemoveLockingFile(lockDir, name.c_str());
         if (err != 0) {
            return err;
         }
         continue;
      }
      err = callback(lockDir, &member, own);
      if (err != 0) {
         return err;
      }
   }
   return 0;
}

// Repeats the pass until no entry directory is left or an error or callback answer ends it. With
// cleanUp FALSE the list stays empty, so a single pass is made.
int
Scanner(const char *lockDir, ScanCallback callback, LockValues *own, Bool cleanUp)
{
   int err;
   for (;;) {
      err = ScanDirectory(lockDir, callback, own, cleanUp);
      if (err != 0 || own->activeEntries.empty()) {
         break;
      }
      auto &list = own->activeEntries;
      for (auto it = list.begin(); it != list.end();) {
         // Not seen in the last pass, so that competitor has finished choosing or given up.
         if (!it->marked) {
            it = list.erase(it);
         } else if (it->ageMs <= kEntryStaleMs) {
            it->ageMs += kScanSleepMs;
            // Cleared so that the next pass must see the entry again to keep it.
            it->marked = FALSE;
            ++it;
         } else {
            Log("FILE: %s discarding %s data from '%s'.\n", "Scanner", it->name.c_str(),
                lockDir);
            // The suffix stays on: "D00042.lck" leaves "00042.lck". The directory is removed last,
            // so nobody can reserve the number while its old files are still being deleted.
            std::string digits = it->name.substr(1);
            (void)unlink(Join(lockDir, "M" + digits).c_str());
            (void)unlink(Join(lockDir, "E" + digits).c_str());
            (void)rmdir(Join(lockDir, it->name).c_str());
            it = list.erase(it);
         }
      }
      // Reached even when the list has just become empty, since the members were not looked at in
      // this pass and need another one.
      SleepMs(kScanSleepMs);
   }
   // After an error, entries may still be listed; own must not carry them into another scan.
   own->activeEntries.clear();
   return err;
}

/* Ahead of own: a smaller number, or the same number and a smaller member name. */
Bool
IsAhead(const LockValues *member, const LockValues *own)
{
   if (member->lamportNumber != own->lamportNumber) {
      return member->lamportNumber < own->lamportNumber;
   }
   // Member names are unique, so the order is total and two competitors cannot each wait for the
   // other. With equal numbers, "M00010.lck" goes before "M00020.lck".
   return strcmp(member->memberName.c_str(), own->memberName.c_str()) < 0;
}

/* The wait before the k-th look (1-based) at one older member. */
uint32
WaitStep(uint32 k)
{
   // Looks 1 to 21 wait 100 ms each, look 22 waits 200 ms, look 40 waits 2000 ms, and all later
   // ones stay there. The first 40 looks add up to 23 seconds.
   if (k <= 21) {
      return 100;
   }
   if (k <= 40) {
      return 100 * (k - 20);
   }
   return 2000;
}

// Waits until this one member is no longer in the way: 0 when it is gone or does not conflict,
// EAGAIN when the time is used up. The scan calls it for one member after another.
int
WaitForPossession(const char *lockDir, LockValues *member, LockValues *own)
{
   if (!IsAhead(member, own)) {
      return 0;
   }
   // Two shared locks do not exclude each other; if either side is exclusive, the later one waits.
   if (member->lockType != "X" && own->lockType != "X") {
      return 0;
   }
   Bool thisHost = FileLockMachineIDMatch(own->machineID.c_str(), member->machineID.c_str());
   std::string path = Join(lockDir, member->memberName);

   for (uint32 k = 1;; k++) {
      // waitTime lives in own and so adds up over all members waited for. It is tested before each
      // sleep and may overshoot: a limit of 250 sleeps three times 100 ms and gives up at 300. A
      // limit of 0 gives up without sleeping.
      if (own->msecMaxWaitTime == 0 ||
          (own->msecMaxWaitTime != FILELOCK_WAIT_FOREVER &&
           own->waitTime > own->msecMaxWaitTime)) {
         return EAGAIN;
      }
      uint32 step = WaitStep(k);
      own->waitTime += step;
      SleepMs(step);

      struct stat st;
      if (stat(path.c_str(), &st) != 0) {
         // The member file has disappeared, which is how its owner releases the lock.
         if (errno == ENOENT) {
            errno = 0;
            return 0;
         }
         return errno;
      }
      // Checked after each sleep, because the owner may die while we wait and would then never
      // remove its file.
      if (thisHost && !FileLockValidOwner(member->executionID.c_str(),
                                          member->hasPayload ? member->payload.c_str() : NULL)) {
         Warning("FILE: %s discarding file '%s'; invalid executionID.\n", "WaitForPossession",
                 path.c_str());
         // A successful removal gives 0, so the scan goes on as if the owner had released the
         // lock.
         return RemoveLockingFile(lockDir, member->memberName.c_str());
      }
   }
}

int
LamportMaxCallback(const char *, LockValues *member, LockValues *own)
{
   // Starts from 0, and FileLockIntrinsic adds one afterwards: members with 3 and 7 give 7, so the
   // newcomer takes 8.
   own->lamportNumber = std::max(own->lamportNumber, member->lamportNumber);
   return 0;
}

int
UnlockMemberCallback(const char *lockDir, LockValues *member, LockValues *own)
{
   // Both IDs must agree, since the same process id can exist on another host.
   if (FileLockMachineIDMatch(own->machineID.c_str(), member->machineID.c_str()) &&
       member->executionID == own->executionID) {
      int err = RemoveLockingFile(lockDir, member->memberName.c_str());
      if (err != 0) {
         return err;
      }
      // Counts the removed records here; FileUnlockIntrinsic reads 0 as nothing found.
      own->lamportNumber++;
   }
   return 0;
}

int
MemberCountCallback(const char *, LockValues *, LockValues *own)
{
   // The number is only a tally in this scan. Each surviving member counts, whoever owns it.
   own->lamportNumber++;
   return 0;
}

void
RemoveProblematic(const char *path)
{
   Warning("FILE: %s removing problematic lock file '%s'\n", "FileLockMemberValues", path);
   (void)unlink(path);
}

}  // namespace

int
FileLockMemberValues(const char *lockDir, const char *fileName, LockValues *values)
{
   // Set before any check; WaitForPossession later builds the path from it.
   values->memberName = fileName;
   std::string path = Join(lockDir, fileName);

   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      int err = errno;
      // A missing file is normal when a competitor releases between the listing and this open, so
      // it is not warned about.
      if (err != ENOENT) {
         Warning("FILE: %s open failure on '%s': %s\n", "FileLockMemberValues", path.c_str(),
                 strerror(err));
      }
      return err;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      int err = errno;
      Warning("FILE: %s fstat failure on '%s': %s\n", "FileLockMemberValues", path.c_str(),
              strerror(err));
      close(fd);
      return err;
   }
   // Records are completed before they are renamed to their member name, so another size marks a
   // broken one. It is removed and reported as vanished, which lets the scan continue.
   if (st.st_size != FILELOCK_DATA_SIZE) {
      Warning("FILE: %s file '%s': size %lld, required size %zd\n", "FileLockMemberValues",
              path.c_str(), (long long)st.st_size, (ssize_t)FILELOCK_DATA_SIZE);
      close(fd);
      RemoveProblematic(path.c_str());
      return ENOENT;
   }

   /* One byte more than the record, so that a record without a zero still ends. */
   char buffer[FILELOCK_DATA_SIZE + 1];
   ssize_t n = read(fd, buffer, FILELOCK_DATA_SIZE);
   int err = errno;
   close(fd);
   if (n < 0) {
      Warning("FILE: %s read failure on '%s': %s\n", "FileLockMemberValues", path.c_str(),
              strerror(err));
      return err;
   }
   if (n != FILELOCK_DATA_SIZE) {
      Warning("FILE: %s read length issue on '%s': %zd and %zd\n", "FileLockMemberValues",
              path.c_str(), n, (ssize_t)FILELOCK_DATA_SIZE);
      // The size was right a moment ago, so a short read is an error and the file is kept.
      return EIO;
   }
   buffer[FILELOCK_DATA_SIZE] = '\0';

   std::vector<std::string> fields;
   char *save = NULL;
   // The text ends at the first zero, so the padding takes no part. Repeated blanks count as one
   // separator, and text behind the fifth field is ignored.
   for (char *tok = strtok_r(buffer, " ", &save); tok != NULL && fields.size() < 5;
        tok = strtok_r(NULL, " ", &save)) {
      fields.push_back(tok);
   }
   // Only the fifth field, the payload, may be absent.
   if (fields.size() < 4) {
      Warning("FILE: %s mandatory argument %u is missing!\n", "FileLockMemberValues",
              (unsigned)fields.size());
      RemoveProblematic(path.c_str());
      return ENOENT;
   }
   unsigned int number;
   char extra;
   // The extra character catches trailing text: "12" converts one item and passes, while "12x"
   // converts two and is refused.
   if (sscanf(fields[2].c_str(), "%u%c", &number, &extra) != 1) {
      Warning("FILE: %s Lamport number conversion error\n", "FileLockMemberValues");
      RemoveProblematic(path.c_str());
      return ENOENT;
   }
   if (fields[3] != "S" && fields[3] != "X") {
      Warning("FILE: %s unknown lock type '%s'\n", "FileLockMemberValues", fields[3].c_str());
      RemoveProblematic(path.c_str());
      return ENOENT;
   }
   // Filled in only after all checks have passed, so on failure these fields keep their earlier
   // values.
   values->machineID = fields[0];
   values->executionID = fields[1];
   values->lamportNumber = number;
   values->lockType = fields[3];
   values->hasPayload = fields.size() >= 5;
   values->payload = values->hasPayload ? fields[4] : std::string();
   return 0;
}

// Reserves an entry number, opens the entry file, takes a number above those of all members,
// publishes the record and then waits for those ahead. This order matters: others must see either
// the entry directory or the finished member.
int
FileLockIntrinsic(const char *machineID, const char *executionID, const char *payload,
                  const char *pathName, Bool exclusive, uint32 maxWaitMs)
{
   VERIFY(machineID != NULL);
   VERIFY(executionID != NULL);
   VERIFY(pathName != NULL);

   LockValues own;
   own.machineID = machineID;
   own.executionID = executionID;
   own.hasPayload = payload != NULL;
   own.payload = payload != NULL ? payload : "";
   own.lockType = exclusive ? "X" : "S";
   own.lamportNumber = 0;
   own.waitTime = 0;
   own.msecMaxWaitTime = maxWaitMs;

   // The 15 are ".lck", "/" and a ten-character entry name. A path of 1008 characters just fits
   // the 1023 limit; 1009 is refused.
   if (strlen(pathName) + 15 > 1023) {
      return -ENAMETOOLONG;
   }
   std::string lockDir = std::string(pathName) + ".lck";
   const char *dir = lockDir.c_str();

   EntryNames names;
   int err = CreateEntryDirectory(machineID, executionID, dir, &names);
   if (err == EACCES || err == EROFS) {
      // Where no lock directory can be written, a shared lock is granted without any record, so it
      // does not hold back others.
      if (!exclusive) {
         Warning("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockIntrinsic", "S",
                 pathName);
         return 1;
      }
      return -err;
   }
   if (err == EAGAIN) {
      return 0;
   }
   if (err != 0) {
      return -err;
   }

   // Opened while the entry directory is held; CreateMemberFile later takes over the descriptor.
   // If this fails, the entry directory must go before the lock directory, which can be removed
   // only when empty.
   int fd = FileIOPosixOpen(names.entryFile.c_str(),
                            O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0) {
      err = errno;
      (void)rmdir(names.entryDir.c_str());
      (void)rmdir(dir);
      return -err;
   }

   // FALSE because our own entry directory still exists.
   err = Scanner(dir, LamportMaxCallback, &own, FALSE);
   if (err != 0) {
      close(fd);
      (void)unlink(names.entryFile.c_str());
      (void)rmdir(names.entryDir.c_str());
      (void)rmdir(dir);
      return -err;
   }
   own.lamportNumber++;
   // Set only now, so that the next scan recognizes our record and does not wait for it.
   own.memberName = names.member;

   // The entry directory is removed only after the member file is in place. Removed earlier, it
   // would let others decide without seeing our number.
   err = CreateMemberFile(fd, &own, &names);
   (void)rmdir(names.entryDir.c_str());
   if (err != 0) {
      (void)unlink(names.entryFile.c_str());
      (void)unlink(names.memberPath.c_str());
      (void)rmdir(dir);
      return -err;
   }

   // Returns 0 once each member ahead of us has gone or does not conflict. Later arrivals need no
   // look, as they take higher numbers.
   err = Scanner(dir, WaitForPossession, &own, TRUE);
   if (err == 0) {
      return 1;
   }
   /* Whatever ended the wait, a member left behind would block everyone after us. */
   int removeErr = unlink(names.memberPath.c_str()) == 0 ? 0 : errno;
   (void)rmdir(dir);
   // Running out of time is reported as 0, not as an error, unless our own record could not be
   // removed.
   if (err == EAGAIN) {
      return removeErr != 0 ? -removeErr : 0;
   }
   return -err;
}

int
FileUnlockIntrinsic(const char *machineID, const char *executionID, const char *pathName)
{
   VERIFY(machineID != NULL);
   VERIFY(executionID != NULL);
   VERIFY(pathName != NULL);

   LockValues own;
   own.machineID = machineID;
   own.executionID = executionID;
   own.lamportNumber = 0;
   std::string lockDir = std::string(pathName) + ".lck";

   int err = Scanner(lockDir.c_str(), UnlockMemberCallback, &own, FALSE);
   // The scan went well but no record belonged to this owner, so there was no lock to release.
   if (err == 0 && own.lamportNumber == 0) {
      err = ENOENT;
   }
   if (err == 0) {
      (void)rmdir(lockDir.c_str());
      return 0;
   }
   Log("FILE: %s failure on '%s': %s\n", "FileUnlockIntrinsic", pathName, strerror(err));
   (void)rmdir(lockDir.c_str());
   return -err;
}

// Holds an entry directory during the count, so that waiting scans of others do not reach a
// decision before the file is deleted.
int
FileLockHackTVX(const char *machineID, const char *executionID, const char *pathName)
{
   std::string lockDir = std::string(pathName) + ".lck";
   const char *dir = lockDir.c_str();
   EntryNames names;
   int err = CreateEntryDirectory(machineID, executionID, dir, &names);
   if (err != 0) {
      return -err;
   }

   LockValues own;
   own.machineID = machineID;
   own.executionID = executionID;
   own.lamportNumber = 0;
   // memberName is empty here, so the caller's own record is read and counted like any other.
   err = Scanner(dir, MemberCountCallback, &own, FALSE);
   if (err != 0) {
      Warning("FILE: %s clean-up failure for '%s': %s\n", "FileLockHackTVX", pathName,
              strerror(err));
      (void)rmdir(names.entryDir.c_str());
      (void)rmdir(dir);
      return -err;
   }
   // A count of one is taken to be the caller's own record. With more, others still use the file
   // and it stays; the answer is 0 in both cases. The member record is kept, so the lock still has
   // to be released.
   if (own.lamportNumber == 1) {
      (void)unlink(pathName);
   }
   (void)rmdir(names.entryDir.c_str());
   (void)rmdir(dir);
   return 0;
}

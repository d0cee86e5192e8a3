/*
 * The public advisory-lock calls, the checks that tell a live owner from a dead one, the
 * host identity written into member files, and device locks in "/var/lock".
 */

#include <fcntl.h>
#include <strings.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base64.h"
#include "file.h"
#include "fileInt.h"
#include "fileLock.h"
#include "fileLockInt.h"
#include "id.h"
#include "log.h"
#include "str.h"
#include "strutil.h"
#include "util_alloc.h"
#include "uuid.h"
#include "checks.h"

namespace {

// The lock file and its temporary file both live here, because link(2) cannot join names on
// different file systems.
const char *const kDeviceLockDir = "/var/lock";

/* Published once per process with compare-and-swap; a loser frees its own copy. */
std::atomic<char *> gMachineID{NULL};
// Kept apart from gMachineID: a host whose own ID has the UUID form still needs its old-style ID
// to match older records.
std::atomic<char *> gOldMachineID{NULL};

// Zero means not set; FileLockGetPid then asks the system.
int gProcessID = 0;

/* Runs fn with the calling thread's super-user rights, keeping fn's errno. */
template <typename Fn>
auto
AsSuperUser(Fn fn)
{
   // The earlier state is put back afterwards, so a caller that already ran as root keeps its
   // rights.
   Bool wasSuper = geteuid() == 0;
   Id_SetSuperUser(TRUE);
   auto result = fn();
   // Switching rights back makes calls of its own that may change errno, and callers such as
   // FileLockIsValidProcess decide by fn's errno.
   int err = errno;
   Id_SetSuperUser(wasSuper);
   errno = err;
   return result;
}

// Takes over mine, which must be a heap text. The returned pointer may differ from mine, so
// callers must use the result and must not free it.
const char *
Publish(std::atomic<char *> *slot, char *mine)
{
   // A failed exchange stores the slot's current value in expected, which is then the winner's
   // text.
   char *expected = NULL;
   if (!slot->compare_exchange_strong(expected, mine)) {
      free(mine);
      return expected;
   }
   return mine;
}

/* Turns every from in s into to. */
void
Replace(char *s, char from, char to)
{
   for (; *s != '\0'; s++) {
      if (*s == from) {
         *s = to;
      }
   }
}

// Undoes the "/" to "-" swap and accepts exactly 12 bytes: 4 of host-name hash, then 8 of hardware
// ID. On failure out is left unset.
Bool
DecodeOldID(const char *text, uint8 out[12])
{
   char *copy = Util_SafeStrdup(text);
   Replace(copy, '-', '/');
   uint8 *bytes = NULL;
   size_t len = 0;
   Bool ok = Base64_EasyDecode(copy, &bytes, &len) && len == 12;
   if (ok) {
      memcpy(out, bytes, 12);
   }
   free(bytes);
   free(copy);
   return ok;
}

// The two ID forms cannot be confused: 12 bytes encode to 16 Base64 characters without padding, so
// an old-style ID has no "=".
Bool
StartsWithUUID(const char *id)
{
   return strncmp(id, "uuid=", 5) == 0;
}

std::string
ExecutionID(void)
{
   char buf[32];
   Str_Sprintf(buf, sizeof buf, "%d", FileLockGetPid());
   return buf;
}

/* Lines of /proc/stat: the boot time in seconds since 1970. */
Bool
BootTime(uint64 *seconds)
{
   FILE *f = fopen("/proc/stat", "re");
   if (f == NULL) {
      return FALSE;
   }
   char line[512];
   Bool found = FALSE;
   // A line longer than the buffer arrives in pieces; each piece is tried, and those that do not
   // begin with "btime" are passed over.
   while (fgets(line, sizeof line, f) != NULL) {
      unsigned long long v;
      if (sscanf(line, "btime %llu", &v) == 1) {
         *seconds = v;
         found = TRUE;
         break;
      }
   }
   fclose(f);
   return found;
}

/* Field 22 of /proc/<pid>/stat: clock ticks from boot to the start of the process. */
Bool
StartTicks(int pid, uint64 *ticks)
{
   char path[64];
   Str_Sprintf(path, sizeof path, "/proc/%d/stat", pid);
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return FALSE;
   }
   char buf[2048];
   ssize_t n = read(fd, buf, sizeof buf - 1);
   // close may overwrite the errno of read.
   int err = errno;
   close(fd);
   if (n <= 0) {
      // An empty read sets no errno, so EIO stands in for the caller's warning.
      errno = n < 0 ? err : EIO;
      return FALSE;
   }
   buf[n] = '\0';
   /* The command name (field 2) may hold blanks and parentheses; it ends at the last ')'. */
   const char *p = strrchr(buf, ')');
   if (p == NULL) {
      errno = EINVAL;
      return FALSE;
   }
   p++;
   /* Fields 3 to 21 come first. */
   for (int field = 3; field <= 21; field++) {
      // Each round skips the blanks and then one field, so 19 rounds end just behind field 21. On
      // a short text both loops stop at the final zero and the sscanf below fails.
      while (*p == ' ') {
         p++;
      }
      while (*p != ' ' && *p != '\0') {
         p++;
      }
   }
   unsigned long long v;
   if (sscanf(p, " %llu", &v) != 1) {
      errno = EINVAL;
      return FALSE;
   }
   *ticks = v;
   return TRUE;
}

/* Device locks: the first line of an existing lock file, "%d %999s". */
enum DeviceLockState { DEVICE_HELD, DEVICE_STALE, DEVICE_GONE, DEVICE_ERROR };

// Decides what an existing lock file means after a create failed with EEXIST. An unreadable or
// malformed first line counts as stale, so the caller removes the file, while a failure to open it
// is an error.
DeviceLockState
CheckExistingDeviceLock(const char *lockFile)
{
   FILE *f = AsSuperUser([&] { return fopen(lockFile, "re"); });
   if (f == NULL) {
      // The owner may have released the lock between the failed create and this open.
      if (errno == ENOENT) {
         return DEVICE_GONE;
      }
      Warning("FILE: Failed to open existing lock file %s (%s).\n", lockFile, strerror(errno));
      return DEVICE_ERROR;
   }
   char line[1000];
   Bool read = fgets(line, sizeof line, f) != NULL;
   int err = errno;
   fclose(f);
   if (!read) {
      Log("FILE: Failed to read line from lock file %s (%s).\n", lockFile, strerror(err));
      return DEVICE_STALE;
   }
   int pid;
   char id[1000];
   if (sscanf(line, "%d %999s", &pid, id) != 2) {
      Log("FILE: Badly formatted lock file %s.\n", lockFile);
      return DEVICE_STALE;
   }
   // A process id means something only on the host that wrote it. A file from another host
   // therefore counts as held, without probing any local process.
   if (strcmp(id, FileLockGetMachineID()) != 0 || FileLockIsValidProcess(pid)) {
      return DEVICE_HELD;
   }
   return DEVICE_STALE;
}

/*
 * The device name becomes part of a path that is created and removed with super-user
 * rights, so it must not be able to leave the lock folder.
 */
Bool
IsPlainDeviceName(const char *deviceName)
{
   // The length limit keeps both paths inside their 1024-byte buffers. A name of ".." needs no
   // test, since it only yields the file name "LCK....".
   if (deviceName[0] == '\0' || strchr(deviceName, '/') != NULL ||
       strlen(deviceName) > 255) {
      Warning("FILE: Refusing device lock name '%s'.\n", deviceName);
      return FALSE;
   }
   return TRUE;
}

// The text must go out in one write; a short count is a failure and is not continued.
Bool
WriteAll(int fd, const std::string &content)
{
   ssize_t n = write(fd, content.data(), content.size());
   return n == (ssize_t)content.size();
}

}  // namespace

int
FileLockGetPid(void)
{
   // Asked afresh on each call, so a forked child gets its own id unless one was set.
   return gProcessID > 0 ? gProcessID : (int)getpid();
}

char *
FileLockOldMachineIDFrom(uint32 hostNameHash, uint64 hardwareId)
{
   uint8 raw[12];
   // Lowest byte first whatever the host's byte order: hash 0x11223344 becomes 44 33 22 11.
   for (int i = 0; i < 4; i++) {
      raw[i] = (uint8)(hostNameHash >> (8 * i));
   }
   for (int i = 0; i < 8; i++) {
      raw[4 + i] = (uint8)(hardwareId >> (8 * i));
   }
   char *encoded = NULL;
   if (!Base64_EasyEncode(raw, sizeof raw, &encoded)) {
      // A failed encoding is treated as running out of memory, so callers never get NULL.
      ASSERT_MEM_ALLOC(NULL);
   }
   Replace(encoded, '/', '-');
   return encoded;
}

char *
FileLockMachineIDFromUUID(const char *hostUUID)
{
   ASSERT(hostUUID != NULL);
   char *id = Str_Asprintf(NULL, "uuid=%s", hostUUID);
   ASSERT_MEM_ALLOC(id);
   // Blanks separate the fields of member and device lock records; one inside the ID would split
   // it in two.
   Replace(id, ' ', '-');
   return id;
}

const char *
FileLockOldMachineID(void)
{
   char *id = gOldMachineID.load();
   if (id != NULL) {
      return id;
   }
   uint32 hash;
   uint64 hardwareId;
   Hostinfo_MachineID(&hash, &hardwareId);
   // Two threads may both compute the ID; Publish keeps one copy and frees the other.
   return Publish(&gOldMachineID, FileLockOldMachineIDFrom(hash, hardwareId));
}

const char *
FileLockGetMachineID(void)
{
   char *id = gMachineID.load();
   if (id != NULL) {
      return id;
   }
   char *uuid = UUID_GetHostUUID();
   char *mine;
   if (uuid != NULL) {
      mine = FileLockMachineIDFromUUID(uuid);
      free(uuid);
   } else {
      // Copied because Publish may free its argument, which must not be the text already published
      // in the other slot.
      mine = Util_SafeStrdup(FileLockOldMachineID());
   }
   return Publish(&gMachineID, mine);
}

// IDs of the same form are compared as texts. A UUID-style ownID against an old-style otherID
// falls back to the hardware ID, and an old-style ownID never matches a UUID.
Bool
FileLockMachineIDMatch(const char *ownID, const char *otherID)
{
   if (StartsWithUUID(ownID)) {
      if (StartsWithUUID(otherID)) {
         return strcmp(ownID + 5, otherID + 5) == 0;
      }
      uint8 own[12];
      uint8 other[12];
      // The old-style ID comes from the running host and not from ownID, so ownID must be this
      // host's ID for the mixed comparison to mean anything.
      if (!DecodeOldID(FileLockOldMachineID(), own)) {
         Warning("%s: unexpected decode problem #1 (%s)\n", "OldMachineIDMatch",
                 FileLockOldMachineID());
         return FALSE;
      }
      if (!DecodeOldID(otherID, other)) {
         Warning("%s: unexpected decode problem #2 (%s)\n", "OldMachineIDMatch", otherID);
         // An ID that cannot be decoded counts as another host, and the scans do not discard
         // another host's records for a dead owner.
         return FALSE;
      }
      /* Only the hardware ID: the host name may have changed since the file was written. */
      return memcmp(own + 4, other + 4, 8) == 0;
   }
   return !StartsWithUUID(otherID) && strcmp(ownID, otherID) == 0;
}

Bool
FileLockIsValidProcess(int pid)
{
   // Signal 0 delivers nothing and only tests for the process; EPERM still proves that it exists.
   int ret = AsSuperUser([&] { return kill((pid_t)pid, 0); });
   if (ret == 0 || errno == EPERM) {
      return TRUE;
   }
   if (errno == ESRCH) {
      return FALSE;
   }
   Log("FILE: %s Unexpected errno (%d), assuming valid.\n", "IsValidProcess", errno);
   // FALSE lets callers delete a lock, so it is given for ESRCH alone.
   return TRUE;
}

uint64
FileLockProcessCreationTime(int pid)
{
   uint64 boot = 0;
   uint64 ticks = 0;
   if (!StartTicks(pid, &ticks) || !BootTime(&boot)) {
      Warning("FILE: %s sysctl for pid %d failed: %s\n", "ProcessCreationTime", pid,
              strerror(errno));
      // Zero tells FileLockValidOwner that the time is no evidence either way.
      return 0;
   }
   long hz = sysconf(_SC_CLK_TCK);
   if (hz <= 0) {
      hz = 100;
   }
   // Multiplying first keeps fractions of a second: boot 1700000000, 250 ticks and 100 ticks per
   // second give 1700000002500000.
   return boot * 1000000ull + ticks * 1000000ull / (uint64)hz;
}

// Answers FALSE only if the process is gone or its start time differs from the recorded one.
// Whatever cannot be parsed or found out leaves the owner valid, because a wrong FALSE would break
// a live lock.
Bool
FileLockValidOwner(const char *executionID, const char *payload)
{
   int32 pid;
   if (!StrUtil_StrToInt(&pid, executionID)) {
      Warning("FILE: %s pid conversion error on %s. Assuming valid.\n", "FileLockValidOwner",
              executionID);
      return TRUE;
   }
   if (!FileLockIsValidProcess(pid)) {
      return FALSE;
   }
   if (payload == NULL || strncmp(payload, "pc=", 3) != 0) {
      return TRUE;
   }
   const char *digits = payload + 3;
   char *end = NULL;
   // strtoull reports overflow through errno, which a success does not reset.
   errno = 0;
   unsigned long long recorded = strtoull(digits, &end, 10);
   // Testing the first character rejects the leading blanks and signs that strtoull would accept,
   // as in "pc=-5".
   if (*digits < '0' || *digits > '9' || end == digits || *end != '\0' || errno != 0) {
      Warning("FILE: %s payload conversion error on %s. Assuming valid.\n",
              "FileLockValidOwner", payload);
      return TRUE;
   }
   uint64 now = FileLockProcessCreationTime(pid);
   // Process ids are reused, so a live pid with another start time is a different process. Zero on
   // either side means unknown and proves nothing.
   if (recorded != 0 && now != 0 && recorded != now) {
      return FALSE;  /* the process id was reused */
   }
   return TRUE;
}

namespace {

/* Locks are named by absolute path and owned by this process's execution ID. */
template <typename Fn>
int
WithLockIdentity(const char *path, Fn fn)
{
   ASSERT(path != NULL);
   // The absolute path is freed as soon as fn returns, so fn must not keep it.
   char *full = File_FullPath(path);
   if (full == NULL) {
      return -EINVAL;
   }
   std::string executionID = ExecutionID();
   int res = fn(full, executionID.c_str());
   free(full);
   return res;
}

}  // namespace

// Answers 1 when the lock is taken, 0 when it is not obtained in time, or a negated errno. The
// payload records this process's start time, so that later checks can notice a reused process id.
int
FileLock_Lock(const char *path, Bool shared, uint32 maxWaitMs)
{
   return WithLockIdentity(path, [&](const char *full, const char *executionID) {
      char payload[64];
      Str_Sprintf(payload, sizeof payload, "pc=%" PRIu64,
                  FileLockProcessCreationTime(FileLockGetPid()));
      return FileLockIntrinsic(FileLockGetMachineID(), executionID, payload, full, !shared,
                               maxWaitMs);
   });
}

// Removes each record on this path that carries this host and execution ID, so one call ends all
// locks the process holds there.
int
FileLock_Unlock(const char *path)
{
   return WithLockIdentity(path, [](const char *full, const char *executionID) {
      return FileUnlockIntrinsic(FileLockGetMachineID(), executionID, full);
   });
}

// The caller should hold the lock: the file goes only if exactly one member record exists, and the
// record's owner is not compared. The lock itself stays and still needs FileLock_Unlock.
int
FileLock_DeleteLockedFile(const char *path)
{
   return WithLockIdentity(path, [](const char *full, const char *executionID) {
      return FileLockHackTVX(FileLockGetMachineID(), executionID, full);
   });
}

// Set the id before taking locks: unlocking compares execution IDs, so a change in between leaves
// the earlier records unmatched.
void
FileLock_SetProcessID(void *, int pid, Bool)
{
   gProcessID = pid;
}

// Answers 1 when taken, 0 when held (also when this process is the holder) and -1 on error. Each
// round tries to create the lock file; if it exists, its owner is judged, and a stale or vanished
// file leads to another round.
int
FileLock_LockDevice(const char *deviceName)
{
   ASSERT(deviceName != NULL);
   if (!IsPlainDeviceName(deviceName)) {
      return -1;
   }
   char lockFile[1024];
   char tempFile[1024];
   Str_Sprintf(lockFile, sizeof lockFile, "%s/LCK..%s", kDeviceLockDir, deviceName);
   Str_Sprintf(tempFile, sizeof tempFile, "%s/LTMP..%s.t%05d", kDeviceLockDir, deviceName,
               FileLockGetPid());
   char content[1100];
   Str_Sprintf(content, sizeof content, "%d %s\n", FileLockGetPid(), FileLockGetMachineID());
   std::string text = content;

   for (;;) {
      struct statfs sfs;
      Bool useLink = FALSE;
      if (AsSuperUser([&] { return statfs(kDeviceLockDir, &sfs); }) != 0) {
         // Not fatal: useLink stays FALSE and the lock file is created directly.
         Log("FILE: Bad statfs using %s (%s).\n", lockFile, strerror(errno));
      } else {
         const char *fs = FileFsTypeName(&sfs);
         if (strcasecmp(fs, "hfs") == 0 || strcasecmp(fs, "nfs") == 0 ||
             strcasecmp(fs, "ufs") == 0) {
            // With linking, the text is complete in the temporary file before the lock name
            // appears, so no reader finds a half-written lock.
            useLink = TRUE;
         } else if (strcasecmp(fs, "smbfs") != 0 && strcasecmp(fs, "afpfs") != 0) {
            Log("FILE: Unknown filesystem '%s'. Using non-linking file locking.\n", fs);
         }
      }

      Bool taken = FALSE;
      if (useLink) {
         /* A temporary file left by a crash of an earlier attempt of this process id. */
         (void)AsSuperUser([&] { return unlink(tempFile); });
         int fd = AsSuperUser([&] {
            return open(tempFile, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0444);
         });
         if (fd < 0) {
            Log("FILE: Failed to create new lock file %s (%s).\n", tempFile, strerror(errno));
            return -1;
         }
         Bool written = WriteAll(fd, text);
         int werr = errno;
         close(fd);
         if (!written) {
            Warning("FILE: Failed to write to new lock file %s (%s).\n", tempFile,
                    strerror(werr));
            (void)AsSuperUser([&] { return unlink(tempFile); });
            return -1;
         }
         // link fails with EEXIST if the name is taken, which makes test and capture one step. The
         // content outlives the removal of the temporary name.
         int ret = AsSuperUser([&] { return link(tempFile, lockFile); });
         int linkErr = errno;
         if (AsSuperUser([&] { return unlink(tempFile); }) != 0) {
            Warning("FILE: Failed to remove temporary lock file %s (%s).\n", tempFile,
                    strerror(errno));
         }
         if (ret == 0) {
            return 1;
         }
         if (linkErr != EEXIST) {
            return -1;
         }
         taken = TRUE;
      } else {
         int fd = AsSuperUser([&] {
            return open(lockFile, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644);
         });
         if (fd < 0) {
            int err = errno;
            Log("FILE: Failed to create new lock file %s (%s).\n", lockFile, strerror(err));
            if (err != EEXIST) {
               return -1;
            }
            // EEXIST is the one failure that means somebody holds the name, so the owner is
            // examined next.
            taken = TRUE;
         } else {
            Bool written = WriteAll(fd, text);
            int werr = errno;
            close(fd);
            if (!written) {
               Warning("FILE: Failed to write to new lock file %s (%s).\n", lockFile,
                       strerror(werr));
               return -1;
            }
            return 1;
         }
      }

      ASSERT(taken);
      switch (CheckExistingDeviceLock(lockFile)) {
      case DEVICE_HELD:
         return 0;
      case DEVICE_ERROR:
         return -1;
      case DEVICE_GONE:
         // Continues the outer loop, not the switch: the file vanished, so creation is tried
         // again.
         continue;
      case DEVICE_STALE:
         Log("FILE: Found a previous instance of lock file '%s'. It will be removed "
             "automatically.\n", lockFile);
         if (AsSuperUser([&] { return unlink(lockFile); }) != 0) {
            Warning("FILE: Failed to remove stale lock file %s (%s).\n", lockFile,
                    strerror(errno));
            return -1;
         }
         // Removing the stale file does not take the lock; the next round still has to win the
         // create.
         continue;
      }
   }
}

// The owner recorded in the file is not compared, so only the holder may call this.
Bool
FileLock_UnlockDevice(const char *deviceName)
{
   ASSERT(deviceName != NULL);
   if (!IsPlainDeviceName(deviceName)) {
      return FALSE;
   }
   char lockFile[1024];
   Str_Sprintf(lockFile, sizeof lockFile, "%s/LCK..%s", kDeviceLockDir, deviceName);
   if (AsSuperUser([&] { return unlink(lockFile); }) != 0) {
      Log("FILE: Cannot remove lock file %s (%s).\n", lockFile, strerror(errno));
      return FALSE;
   }
   return TRUE;
}

/*
 * The process log.
 *
 * Invariants:
 *  1. Nothing is written while the log is not enabled or fd is negative; before the first
 *     start enabled is FALSE, so early Log calls reach no file.
 *  2. While the log has a file, fd keeps its number: a rotation or a switch puts the new
 *     file in its place with dup2, so the number handed out earlier stays valid.
 *  3. A message is formatted once into kMessageSize bytes and then only written as text.
 *  4. Log_Exit forgets names and path but keeps fd open and enabled set: lines logged by
 *     late clean-up still reach the file.
 *  5. The desktop application logs from its main thread and from the converter's worker, so
 *     every read or change of logState happens under logLock, and a line is written, a file
 *     switched, rotated, reset or removed as a whole. The lock is recursive because the
 *     header, renumbering failures and a panic on the way out log while it is held. It is the
 *     innermost lock: nothing called while holding it takes a lock that its holder may log
 *     under (the computed name, which may make the per-user temporary folder, is formed
 *     outside it). Handlers run and standard error is written outside it.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "config.h"
#include "file.h"
#include "hostinfo.h"
#include "log.h"
#include "logInt.h"
#include "msg.h"
#include "productState.h"
#include "str.h"
#include "url.h"
#include "util.h"
#include "util_alloc.h"
#include "checks.h"
#include "vthread.h"

namespace {

constexpr size_t kMessageSize = 4096;
constexpr size_t kPrefixSize = 64;
constexpr size_t kNameSize = 1025;
constexpr size_t kCopyBlock = 16384;
constexpr uint64 kUsPerSecond = 1000000;
constexpr uint64 kThrottleWindowUs = 5 * kUsPerSecond;
constexpr uint64 kThrottledWindowUs = 60 * kUsPerSecond;

struct LogState {
   int fd = -1;
   Bool quietWarnings = FALSE;
   LogBasicFunc logHandler = NULL;
   LogBasicFunc warningHandler = NULL;
   char *path = NULL;
   char *appName = NULL;
   char *appVersion = NULL;
   Bool initialized = FALSE;
   Bool enabled = FALSE;
   Bool append = FALSE;
   Bool timeStamp = FALSE;
   Bool milliseconds = FALSE;
   Bool threadName = FALSE;
   int keep = -1;
   Bool alwaysKeep = FALSE;
   Bool inTempDir = FALSE;
   Bool midLine = FALSE;
   int keepOld = 0;
   Bool fastRotation = FALSE;
   char *directory = NULL;
   Bool throttled = FALSE;
   uint32 throttleThreshold = 0;
   uint32 throttleBytesPerSec = 0;
   uint64 bytesLogged = 0;
   uint64 lastCheckTime = 0;
   uint64 bytesAtLastCheck = 0;
   uint64 fileBytes = 0;
   uint64 rotateSize = 0;
   Bool rotating = FALSE;
};

LogState logState;

/* Static and never destroyed: lines logged by exit handlers still find it usable. */
pthread_mutex_t logLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

class LogGuard {
public:
   LogGuard() { Lock(); }
   ~LogGuard()
   {
      if (held_) {
         Unlock();
      }
   }
   LogGuard(const LogGuard &) = delete;
   LogGuard &operator=(const LogGuard &) = delete;

   void Lock()
   {
      pthread_mutex_lock(&logLock);
      held_ = true;
   }
   void Unlock()
   {
      held_ = false;
      pthread_mutex_unlock(&logLock);
   }

private:
   bool held_ = false;
};

uint64
SystemTime(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_REALTIME, &ts);
   return (uint64)ts.tv_sec * kUsPerSecond + (uint64)ts.tv_nsec / 1000;
}

LogTimeSource timeSource = SystemTime;

const char *
OrEmpty(const char *s)
{
   return s != NULL ? s : "";
}

ssize_t
WriteFully(int fd, const struct iovec *vec, int count)
{
   struct iovec local[2];
   ASSERT(count <= 2);
   memcpy(local, vec, sizeof local[0] * (size_t)count);
   ssize_t total = 0;
   int first = 0;
   while (first < count) {
      ssize_t n = writev(fd, local + first, count - first);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return total > 0 ? total : -1;
      }
      total += n;
      while (first < count && (size_t)n >= local[first].iov_len) {
         n -= (ssize_t)local[first].iov_len;
         first++;
      }
      if (first < count) {
         local[first].iov_base = (char *)local[first].iov_base + n;
         local[first].iov_len -= (size_t)n;
      }
   }
   return total;
}

/* Month names are fixed: the log reads the same whatever the user's locale. */
size_t
BuildPrefix(char *prefix)
{
   static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
   size_t len = 0;
   prefix[0] = '\0';

   if (logState.timeStamp) {
      uint64 now = timeSource();
      time_t seconds = (time_t)(now / kUsPerSecond);
      struct tm tm;
      if (localtime_r(&seconds, &tm) != NULL) {
         int n = snprintf(prefix, kPrefixSize - 4, "%s %02d %02d:%02d:%02d: ",
                          months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
         len = n > 0 ? MIN((size_t)n, kPrefixSize - 5) : 0;
         if (logState.milliseconds && len > 1) {
            len -= 2;
            n = snprintf(prefix + len, kPrefixSize - len, ".%03d: ",
                         (int)((now % kUsPerSecond) / 1000));
            len += n > 0 ? (size_t)n : 0;
         }
      }
   }
   if (logState.threadName) {
      const char *name = VThread_CurName();
      size_t room = kPrefixSize - 2 - len - 2;   /* "| " and the NUL within 64 bytes */
      size_t nameLen = MIN(strlen(name), room);
      memcpy(prefix + len, name, nameLen);
      len += nameLen;
      prefix[len++] = '|';
      prefix[len++] = ' ';
      prefix[len] = '\0';
   }
   return len;
}

/* Whether something is written; *replacement is set when the throttle marker goes in its place. */
Bool
ThrottleAllows(size_t len, const char **replacement)
{
   *replacement = NULL;
   logState.bytesLogged += len;
   if (logState.bytesLogged < logState.throttleThreshold) {
      return TRUE;
   }

   uint64 now = timeSource();
   uint64 window = logState.throttled ? kThrottledWindowUs : kThrottleWindowUs;

   if (logState.lastCheckTime > now) {
      logState.lastCheckTime = now;
      logState.bytesAtLastCheck = logState.bytesLogged;
      return !logState.throttled;
   }
   uint64 elapsed = now - logState.lastCheckTime;
   if (elapsed <= window) {
      return !logState.throttled;
   }

   uint64 rate = (logState.bytesLogged - logState.bytesAtLastCheck) / (elapsed / kUsPerSecond);
   Bool pass;
   if (rate > logState.throttleBytesPerSec) {
      Bool wasThrottled = logState.throttled;
      logState.throttled = TRUE;
      if (!wasThrottled) {
         *replacement = "\n<<< Log Throttled >>>\n";
      }
      pass = !wasThrottled;
   } else {
      logState.throttled = FALSE;
      pass = TRUE;
   }
   logState.lastCheckTime = now;
   logState.bytesAtLastCheck = logState.bytesLogged;
   return pass;
}

void WriteHeader(void);
void BackupByRenumber(const char *path, int keep, Bool fast);
int OpenLogFile(const char *path);

void
Rotate(void)
{
   logState.rotating = TRUE;
   ASSERT(logState.path != NULL);
   ASSERT(logState.fd >= 0);

   if (logState.keepOld > 0) {
      BackupByRenumber(logState.path, logState.keepOld, logState.fastRotation);
   }
   int newFd = OpenLogFile(logState.path);
   if (newFd < 0) {
      Msg_Append(MSGID(log.switchFailed)
                 "Unable to open log file \"%s\". Check your configuration to make sure that "
                 "the path specified for the log file is valid, and that you have write "
                 "privileges in this directory.\n",
                 logState.path);
      close(logState.fd);
      logState.fd = -1;
   } else {
      dup2(newFd, logState.fd);
      close(newFd);
      logState.fileBytes = 0;
      WriteHeader();
   }
   logState.rotating = FALSE;
}

void
WriteText(const char *text)
{
   if (!logState.enabled || logState.fd < 0) {
      return;
   }
   size_t textLen = strlen(text);
   if (logState.throttleBytesPerSec != 0) {
      const char *replacement;
      if (!ThrottleAllows(textLen, &replacement)) {
         return;
      }
      if (replacement != NULL) {
         text = replacement;
         textLen = strlen(text);
      }
   }

   char prefix[kPrefixSize];
   size_t prefixLen = BuildPrefix(prefix);

   const char *line = text;
   const char *end = text + textLen;
   while (line < end) {
      const char *newline = (const char *)memchr(line, '\n', (size_t)(end - line));
      size_t lineLen = newline != NULL ? (size_t)(newline - line) + 1 : (size_t)(end - line);
      struct iovec vec[2];
      int count = 0;
      if (!logState.midLine && prefixLen > 0) {
         vec[count].iov_base = prefix;
         vec[count].iov_len = prefixLen;
         count++;
      }
      vec[count].iov_base = const_cast<char *>(line);
      vec[count].iov_len = lineLen;
      count++;
      ssize_t n = WriteFully(logState.fd, vec, count);
      if (n > 0) {
         logState.fileBytes += (uint64)n;
      }
      logState.midLine = line[lineLen - 1] != '\n';
      line += lineLen;
   }

   if (logState.rotateSize != 0 && logState.fileBytes > logState.rotateSize &&
       !logState.rotating) {
      Rotate();
   }
}

void
WriteHeader(void)
{
   char *host = Hostinfo_CachedHostName();
   Log("Log for %s pid=%d version=%s build=%s option=%s\n", OrEmpty(logState.appName),
       (int)getpid(), OrEmpty(logState.appVersion), "build-70999", "BETA");
   Log("Hostname=%s\n", host != NULL ? host : "(Unknown)");
   free(host);
}

/*
 * O_NOFOLLOW keeps a symbolic link planted at the log path from redirecting the open (and
 * the O_CREAT) to its target; the lstat check below then names the refusal.
 */
int
OpenLogFile(const char *path)
{
   int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
   if (fd < 0) {
      int err = errno;
      struct stat lst;
      if (err == ELOOP && lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
         Msg_Append(MSGID(log.openIsLink) "Log file '%s' is a symbolic link.\n", path);
      } else {
         Msg_Append(MSGID(log.openFailed) "Cannot open/create log file '%s': %s\n", path,
                    strerror(err));
      }
      return -1;
   }

   struct stat fst;
   struct stat lst;
   if (fstat(fd, &fst) != 0) {
      Msg_Append(MSGID(log.openFstatFailed) "Cannot fstat file %s: '%s'\n", path,
                 strerror(errno));
   } else if (lstat(path, &lst) != 0) {
      Msg_Append(MSGID(log.openLstatFailed) "Cannot stat file %s: '%s'\n", path,
                 strerror(errno));
   } else if (S_ISLNK(lst.st_mode)) {
      Msg_Append(MSGID(log.openIsLink) "Log file '%s' is a symbolic link.\n", path);
   } else if (fst.st_dev != lst.st_dev || fst.st_ino != lst.st_ino) {
      Msg_Append(MSGID(log.openChanged) "Log file '%s' has changed.\n", path);
   } else {
      return fd;
   }
   close(fd);
   return -1;
}

uint64
FileSize(int fd, Bool logFailure)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      if (logFailure) {
         Log("LOG fstat failed: %s\n", strerror(errno));
      }
      return 0;
   }
   return (uint64)st.st_size;
}

/* Splits path into base and extension; the extension starts at the last "." of the file name. */
void
SplitExtension(const char *path, char **base, const char **ext)
{
   const char *slash = strrchr(path, '/');
   const char *dot = strrchr(slash != NULL ? slash + 1 : path, '.');
   if (dot == NULL) {
      dot = path + strlen(path);
   }
   *ext = dot;
   *base = Util_SafeStrndup(path, (size_t)(dot - path));
}

char *
CopyName(const char *base, int number, const char *ext)
{
   char *name = Str_Asprintf(NULL, "%s-%d%s", base, number, ext);
   ASSERT_MEM_ALLOC(name);
   return name;
}

/* A missing source is no failure: not every numbered copy exists. */
void
RenameLogged(const char *from, const char *to, Bool fast)
{
   if (rename(from, to) != 0 && errno != ENOENT) {
      if (fast) {
         Log("LogBackupByRenumber: failed to rename %s -> %s failed: %s\n", from, to,
             strerror(errno));
      } else {
         Log("LOG failed to rename %s -> %s failed: %s\n", from, to, strerror(errno));
      }
   }
}

void
BackupPlain(const char *base, const char *ext, const char *path, int keep)
{
   char *oldest = CopyName(base, keep - 1, ext);
   if (unlink(oldest) != 0) {
      Log("LOG failed to remove %s failed: %s\n", oldest, strerror(errno));
   }
   free(oldest);

   for (int n = keep - 1; n >= 1; n--) {
      char *from = CopyName(base, n - 1, ext);
      char *to = CopyName(base, n, ext);
      RenameLogged(from, to, FALSE);
      free(from);
      free(to);
   }
   char *first = CopyName(base, 0, ext);
   RenameLogged(path, first, FALSE);
   free(first);
}

/* Reads the number of a copy "<name>-<n>..." the way sscanf's "%d" reads it. */
Bool
CopyNumber(const char *entry, const char *name, int *number)
{
   size_t nameLen = strlen(name);
   if (strncmp(entry, name, nameLen) != 0 || entry[nameLen] != '-') {
      return FALSE;
   }
   return sscanf(entry + nameLen + 1, "%d", number) == 1;
}

void
BackupFast(const char *base, const char *ext, const char *path, int keep)
{
   char *full = File_FullPath(base);
   if (full == NULL) {
      Log("LogBackupByRenumber: failed to get full path for '%s'.\n", base);
      return;
   }
   char *dir = NULL;
   char *name = NULL;
   File_GetPathName(full, &dir, &name);
   free(full);
   if (dir == NULL || name == NULL) {
      Log("LogBackupByRenumber: failed to get base dir for path '%s'.\n", base);
      free(dir);
      free(name);
      return;
   }

   char **entries = NULL;
   int numEntries = File_ListDirectory(dir[0] != '\0' ? dir : "/", &entries);
   if (numEntries < 0) {
      Log("LogBackupByRenumber: failed to read the directory '%s'.\n", dir);
      free(dir);
      free(name);
      return;
   }

   int count = 0;
   unsigned int largest = 0;
   unsigned int smallest = 0;
   for (int i = 0; i < numEntries; i++) {
      int number;
      if (CopyNumber(entries[i], name, &number)) {
         if (count == 0 || (unsigned int)number > largest) {
            largest = (unsigned int)number;
         }
         if (count == 0 || (unsigned int)number < smallest) {
            smallest = (unsigned int)number;
         }
         count++;
      }
      free(entries[i]);
   }
   free(entries);

   char *next = Str_Asprintf(NULL, "%s/%s-%d%s", dir, name, count > 0 ? (int)(largest + 1) : 1,
                             ext);
   ASSERT_MEM_ALLOC(next);
   RenameLogged(path, next, TRUE);
   free(next);

   if (count >= keep) {
      char *oldest = Str_Asprintf(NULL, "%s/%s-%d%s", dir, name, (int)smallest, ext);
      ASSERT_MEM_ALLOC(oldest);
      if (unlink(oldest) != 0) {
         Log("LogBackupByRenumber: failed to remove %s failed: %s\n", oldest, strerror(errno));
      }
      free(oldest);
   }
   free(dir);
   free(name);
}

void
BackupByRenumber(const char *path, int keep, Bool fast)
{
   char *base;
   const char *ext;
   SplitExtension(path, &base, &ext);
   if (fast) {
      BackupFast(base, ext, path, keep);
   } else {
      BackupPlain(base, ext, path, keep);
   }
   free(base);
}

void
ResetState(void)
{
   logState.initialized = FALSE;
   logState.rotateSize = 0;
   free(logState.path);
   logState.path = NULL;
   free(logState.directory);
   logState.directory = NULL;
   free(logState.appName);
   logState.appName = NULL;
   free(logState.appVersion);
   logState.appVersion = NULL;
   LogExitHook();
}

/*
 * The same file reached through two names: equal sizes may be chance, so one byte is
 * appended through the old descriptor and the sizes compared again.
 */
Bool
SameFile(int oldFd, int newFd)
{
   uint64 oldSize = FileSize(oldFd, FALSE);
   if (oldSize != FileSize(newFd, FALSE)) {
      return FALSE;
   }
   if (write(oldFd, "\n", 1) != 1) {
      return FALSE;
   }
   Bool same = FileSize(oldFd, FALSE) == FileSize(newFd, FALSE);
   if (ftruncate(oldFd, (off_t)oldSize) != 0) {
      /* The stray newline stays; harmless in a text log. */
   }
   return same;
}

/* Copies the old log into the new file; FALSE with one pending message. */
Bool
CopyContents(int oldFd, int newFd, const char *oldPath, const char *newPath)
{
   if (!logState.append && ftruncate(newFd, 0) != 0) {
      Msg_Append(MSGID(log.copyFtruncateFailed) "Cannot truncate log file '%s': %s\n", newPath,
                 strerror(errno));
      return FALSE;
   }
   if (lseek(oldFd, 0, SEEK_SET) != 0) {
      Msg_Append(MSGID(log.copyLseekFailed) "Cannot seek to start of file '%s': %s\n", oldPath,
                 strerror(errno));
      return FALSE;
   }
   char *block = (char *)Util_SafeMalloc(kCopyBlock);
   Bool ok = TRUE;
   for (;;) {
      ssize_t n = read(oldFd, block, kCopyBlock);
      if (n == 0) {
         break;
      }
      if (n < 0 || write(newFd, block, (size_t)n) != n) {
         Msg_Append(MSGID(log.copyWriteFailed) "Write error copying data to '%s': %s\n",
                    newPath, n < 0 || errno != 0 ? strerror(errno) : "short write");
         ok = FALSE;
         break;
      }
   }
   free(block);
   return ok;
}

void
SwitchFailed(const char *newPath, const char *oldPath)
{
   Msg_Append(MSGID(log.switchFailed)
              "Unable to open log file \"%s\". Check your configuration to make sure that the "
              "path specified for the log file is valid, and that you have write privileges "
              "in this directory.\n",
              newPath);
   if (oldPath != NULL) {
      Msg_Append(MSGID(log.switchFailedHasOldFile) "The current log file is still '%s'.\n",
                 oldPath);
   }
}

void
TakePath(const char *path, Bool inTempDir)
{
   char *copy = Util_SafeStrdup(path);
   free(logState.path);
   logState.path = copy;
   URL_SetAppendParam(URL_PARAM_LOGFILE, logState.path);
   logState.inTempDir = inTempDir;
}

/*
 * A computed name: from the setting, the log directory (a copy, or NULL), or the per-user
 * temporary folder. Called without logLock: making the temporary folder takes its own lock
 * and may warn while holding it.
 */
char *
ComputeName(const char *configKey, const char *suffix, const char *directory, Bool *inTempDir)
{
   *inTempDir = FALSE;
   if (configKey != NULL) {
      char *fromConfig = Config_GetPathName(NULL, "%s", configKey);
      if (fromConfig != NULL) {
         return fromConfig;
      }
   }

   const char *dash = suffix[0] != '\0' ? "-" : "";
   char name[kNameSize];
   if (directory != NULL) {
      Str_Sprintf(name, sizeof name, "%s%s%s%s.log", directory, "/torvan", dash,
                  suffix);
   } else {
      char *tmp = Util_GetSafeTmpDir(TRUE);
      if (tmp == NULL) {
         Panic("Cannot get temporary directory for log file.\n");
      }
      Str_Sprintf(name, sizeof name, "%s%s%s%s-$USER-$PID.log", tmp, "/torvan", dash, suffix);
      free(tmp);
      *inTempDir = TRUE;
   }
   char *expanded = Util_ExpandString(name);
   if (expanded == NULL) {
      Msg_Reset(TRUE);
      Panic("Cannot get log file name.\n");
   }
   return expanded;
}

}  // namespace

void
LogSetTimeSource(LogTimeSource source)
{
   LogGuard guard;
   timeSource = source != NULL ? source : SystemTime;
}

Bool
Log_InitEx(char *path, const char *configKey, const char *suffix, const char *appName,
           const char *appVersion, Bool enabled, Bool append, int keepOld,
           uint32 throttleThreshold, uint32 throttleBytesPerSec, Bool newFile,
           uint32 rotateSize)
{
   Bool inTempDir = FALSE;
   char *name = path;
   if (name == NULL && configKey != NULL) {
      char *directory = NULL;
      {
         LogGuard guard;
         ASSERT(!logState.initialized);
         if (logState.directory != NULL) {
            directory = Util_SafeStrdup(logState.directory);
         }
      }
      name = ComputeName(configKey, suffix != NULL ? suffix : "", directory, &inTempDir);
      free(directory);
   }

   LogGuard guard;
   ASSERT(!logState.initialized);
   LogInitHook();

   /*
    * A log reset by Log_Exit still holds its descriptor; a new start begins a new file, so
    * the stale one is closed rather than treated as an open log.
    */
   if (logState.path == NULL && logState.fd >= 0) {
      close(logState.fd);
      logState.fd = -1;
   }

   free(logState.appName);
   free(logState.appVersion);
   logState.appName = Util_SafeStrdup(appName);
   logState.appVersion = Util_SafeStrdup(appVersion);

   logState.keep = Config_GetTriState(-1, "log.keep");
   logState.enabled = enabled;
   logState.append = append;
   logState.timeStamp = Config_GetBool(TRUE, "log.timeStamp");
   logState.milliseconds = Config_GetBool(TRUE, "log.millisec");
   logState.threadName = Config_GetBool(TRUE, "log.threadName");
   logState.fastRotation = FALSE;
   logState.keepOld = keepOld;
   logState.throttleThreshold = throttleThreshold;
   logState.throttleBytesPerSec = throttleBytesPerSec;
   logState.throttled = FALSE;
   logState.bytesLogged = 0;
   logState.lastCheckTime = 0;
   logState.bytesAtLastCheck = 0;
   logState.rotateSize = rotateSize;
   logState.rotating = FALSE;
   logState.midLine = FALSE;
   logState.fileBytes = 0;

   if (name == NULL) {
      logState.initialized = TRUE;
      return TRUE;
   }

   Bool switched = Log_SwitchFile(name, inTempDir, newFile);
   free(name);
   if (!switched) {
      ResetState();
      return FALSE;
   }
   logState.initialized = TRUE;
   return TRUE;
}

Bool
Log_InitWithConfig(char *path, const char *configKey, const char *suffix, const char *appName,
                   const char *appVersion)
{
   uint32 rotateSize = (uint32)Config_GetLong(0, "log.rotateSize");
   uint32 bytesPerSec = (uint32)Config_GetLong(0, "log.throttleBytesPerSec");
   uint32 threshold = (uint32)Config_GetLong(1000000, "log.throttleThreshold");
   int keepOld = (int)Config_GetLong(3, "log.keepold");
   Bool append = Config_GetBool(FALSE, "log.append");
   Bool enabled = Config_GetBool(TRUE, "logging");
   Bool newFile = path == NULL;

   return Log_InitEx(path, configKey, suffix, appName, appVersion, enabled, append, keepOld,
                     threshold, bytesPerSec, newFile, rotateSize);
}

Bool
Log_Init(char *path, const char *configKey, const char *suffix)
{
   return Log_InitWithConfig(path, configKey, suffix, ProductState_GetName(),
                             ProductState_GetVersion());
}

void
Log_Exit(void)
{
   LogGuard guard;
   ResetState();
}

Bool
Log_SwitchFile(const char *path, Bool inTempDir, Bool newFile)
{
   ASSERT(path != NULL);
   LogGuard guard;
   if (!logState.enabled) {
      return TRUE;
   }

   Bool hasFile = logState.path != NULL && logState.fd >= 0;
   if (logState.path != NULL && strcmp(logState.path, path) == 0) {
      TakePath(path, inTempDir);
      logState.fileBytes = logState.fd >= 0 ? FileSize(logState.fd, TRUE) : 0;
      return TRUE;
   }

   /*
    * A file still at the path after the renumbering could not be kept as a copy (a
    * read-only folder, say): it is appended to, never emptied, so no earlier log is lost.
    */
   Bool mayEmpty = newFile && !logState.append;
   if (logState.keepOld > 0 && !inTempDir && newFile && !logState.append) {
      BackupByRenumber(path, logState.keepOld, logState.fastRotation);
      struct stat st;
      if (lstat(path, &st) == 0) {
         mayEmpty = FALSE;
      }
   }

   if (newFile && !logState.append && hasFile && rename(logState.path, path) == 0) {
      TakePath(path, inTempDir);
      logState.fileBytes = FileSize(logState.fd, TRUE);
      return TRUE;
   }

   int newFd = OpenLogFile(path);
   if (newFd < 0) {
      SwitchFailed(path, hasFile ? logState.path : NULL);
      return FALSE;
   }

   if (!hasFile) {
      ASSERT(logState.fd == -1);
      logState.fd = newFd;
      if (mayEmpty && ftruncate(logState.fd, 0) != 0) {
         /* Old text stays ahead of the header; losing the log altogether would be worse. */
      }
      logState.midLine = FALSE;
   } else {
      Bool copied = FALSE;
      if (newFile) {
         if (SameFile(logState.fd, newFd)) {
            close(newFd);
            TakePath(path, inTempDir);
            logState.fileBytes = FileSize(logState.fd, TRUE);
            return TRUE;
         }
         if (!CopyContents(logState.fd, newFd, logState.path, path)) {
            close(newFd);
            if (unlink(path) != 0) {
               Msg_Append(MSGID(log.switchUnlinkFailed) "Failed to remove log file '%s': %s\n",
                          path, strerror(errno));
            }
            SwitchFailed(path, logState.path);
            return FALSE;
         }
         copied = TRUE;
      }
      ASSERT(logState.fd >= 0);
      dup2(newFd, logState.fd);
      close(newFd);
      if (copied && unlink(logState.path) != 0) {
         Warning("Failed to unlink log file '%s': %s\n", logState.path, strerror(errno));
      }
   }

   TakePath(path, inTempDir);
   logState.fileBytes = FileSize(logState.fd, TRUE);
   if (!hasFile) {
      /*
       * Written once the path is taken: an appended file already beyond the rotate size
       * rotates on the header's first line, and rotating needs the path.
       */
      WriteHeader();
   }
   return TRUE;
}

/* The message is formatted before the lock is taken and the handler runs without it. */
void
LogV(const char *fmt, va_list args)
{
   LogGuard guard;
   LogBasicFunc handler = logState.logHandler;
   Bool enabled = logState.enabled;
   guard.Unlock();
   if (handler != NULL) {
      handler(fmt, args);
      return;
   }
   if (!enabled) {
      return;
   }
   char buf[kMessageSize];
   if (vsnprintf(buf, sizeof buf, fmt, args) < 0) {
      return;
   }
   guard.Lock();
   WriteText(buf);
}

void
WarningV(const char *fmt, va_list args)
{
   LogGuard guard;
   LogBasicFunc handler = logState.warningHandler;
   guard.Unlock();
   if (handler != NULL) {
      handler(fmt, args);
      return;
   }
   char buf[kMessageSize];
   if (vsnprintf(buf, sizeof buf, fmt, args) < 0) {
      return;
   }
   guard.Lock();
   WriteText(buf);
   Bool quiet = logState.quietWarnings;
   guard.Unlock();
   if (!quiet) {
      struct iovec vec = {buf, strlen(buf)};
      WriteFully(STDERR_FILENO, &vec, 1);
   }
}

void
Log(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogV(fmt, args);
   va_end(args);
}

void
Warning(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   WarningV(fmt, args);
   va_end(args);
}

void
Log_String(const char *text)
{
   ASSERT(text != NULL);
   LogGuard guard;
   WriteText(text);
}

const char *
Log_GetFileName(void)
{
   LogGuard guard;
   return logState.path;
}

void
Log_SetAlwaysKeep(Bool alwaysKeep)
{
   LogGuard guard;
   logState.alwaysKeep = alwaysKeep;
}

void
Log_DisableThrottling(void)
{
   LogGuard guard;
   logState.throttleBytesPerSec = 0;
}

void
Log_SetQuietWarning(Bool quiet)
{
   LogGuard guard;
   logState.quietWarnings = quiet;
}

Bool
Log_GetQuietWarning(void)
{
   LogGuard guard;
   return logState.quietWarnings;
}

void
Log_RegisterHandlers(LogBasicFunc logHandler, LogBasicFunc warningHandler)
{
   LogGuard guard;
   logState.logHandler = logHandler;
   logState.warningHandler = warningHandler;
}

void
Log_SetDirectory(const char *dir)
{
   LogGuard guard;
   free(logState.directory);
   logState.directory = NULL;
   if (dir != NULL) {
      logState.directory = strdup(dir);
      ASSERT_MEM_ALLOC(logState.directory);
   }
}

Bool
Log_RemoveFile(Bool force)
{
   LogGuard guard;
   if (!logState.initialized) {
      Log("LOG trying to remove log file when not initialized.\n");
      return TRUE;
   }

   Bool remove;
   if (force) {
      remove = TRUE;
   } else if (logState.alwaysKeep || logState.keep == 1) {
      remove = FALSE;
   } else if (logState.keep == 0) {
      remove = TRUE;
   } else {
      remove = logState.inTempDir;
   }
   if (!remove) {
      return TRUE;
   }

   ASSERT(logState.path != NULL);
   Log("LOG removing %s.\n", logState.path);
   if (logState.fd >= 0) {
      close(logState.fd);
      logState.fd = -1;
   }
   Bool ok = unlink(logState.path) == 0;
   free(logState.path);
   logState.path = NULL;
   return ok;
}

void
Log_BackupOldFiles(const char *path)
{
   ASSERT(path != NULL);
   LogGuard guard;
   int keepOld = (int)Config_GetLong(3, "log.keepold");
   if (keepOld > 0) {
      BackupByRenumber(path, keepOld, Config_GetBool(FALSE, "log.fastRotation"));
   }
}

void
LogBackupByRenumber(const char *path, int keep, Bool fast)
{
   ASSERT(path != NULL);
   LogGuard guard;
   BackupByRenumber(path, keep, fast);
}

/*
 * The per-user private temporary directory.
 *
 * The directory is trusted only while it is a real directory (not a link) owned by the
 * effective user; a new one must be made by us with mode 0700 or found with exactly that
 * mode, because another user who can write into it could plant or read our files.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "log.h"
#include "str.h"
#include "syncMutex.h"
#include "util.h"
#include "uuid.h"
#include "checks.h"

namespace {

// Finds or makes one private temporary directory per process and creates temporary files in it.
// Util_MakeSafeTempFile asks Util_GetSafeTmpDir for the directory unless the tag is an absolute
// path, and that call runs FindSafeTmpDir under a lock, because the remembered path in safeTmpDir
// is shared by all threads. The search tries a fixed name for the user first, then names with a
// random number, until TakeCandidate accepts one.
constexpr int kMaxRandomCandidates = 250;

SyncMutex *safeTmpLock = NULL;
char *safeTmpDir = NULL;

Bool
IsUsableCachedDir(const char *path)
{
   struct stat st;
   // lstat does not follow a link, so a link put in place of the directory fails S_ISDIR. Only the
   // owner's bits are compared: 0700 passes, 0500 does not.
   return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
          (st.st_mode & S_IRWXU) == S_IRWXU;
}

/* Made by us just now, or already there with the exact private mode. */
Bool
TakeCandidate(const char *path)
{
   if (mkdir(path, 0700) == 0) {
      // A restrictive umask must not leave the owner without access.
      (void)chmod(path, 0700);
      return TRUE;
   }
   // Only an existing path is worth a closer look; after any other error the caller moves on to
   // the next name.
   if (errno != EEXIST) {
      return FALSE;
   }
   struct stat st;
   // The set-group-ID bit is ignored since a new directory can inherit it from its parent: 02700
   // passes, 0750 and 01700 do not.
   return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
          (st.st_mode & 07777 & ~S_ISGID) == 0700;
}

char *
UtilGetUserName(uid_t uid)
{
   char buf[128];
   struct passwd pw;
   struct passwd *res = NULL;
   int err = getpwuid_r(uid, &pw, buf, sizeof buf, &res);
   if (err == ERANGE || err == ENOMEM) {
      Warning("UtilGetUserName: Not enough memory.\n");
      return NULL;
   }
   if (err != 0 || res == NULL) {
      Warning("UtilGetUserName: Unable to retrieve the username associated with user ID %u.\n",
              (unsigned)uid);
      return NULL;
   }
   // pw_name points into buf on this stack frame, so the caller gets a heap copy to free.
   return strdup(res->pw_name);
}

char *
FindSafeTmpDir(Bool usePreference)
{
   // The remembered path is checked again on each call, as the directory may have been removed or
   // replaced since; if so, the search starts afresh.
   if (safeTmpDir != NULL) {
      if (IsUsableCachedDir(safeTmpDir)) {
         return Util_SafeStrdup(safeTmpDir);
      }
      free(safeTmpDir);
      safeTmpDir = NULL;
   }

   char *base = File_GetTmpDir(usePreference);
   if (base == NULL) {
      Warning("Util_GetSafeTmpDir: File_GetUnsafeTmpDir failed.\n");
      return NULL;
   }
   uid_t uid = geteuid();
   char *user = UtilGetUserName(uid);
   if (user == NULL) {
      Warning("Util_GetSafeTmpDir: UtilGetUserName failed, using numeric ID as username "
              "instead.\n");
      user = Str_Asprintf(NULL, "uid-%d", (int)uid);
      if (user == NULL) {
         Warning("Util_GetSafeTmpDir: Str_Asprintf error.\n");
         free(base);
         return NULL;
      }
   }

   char *result = NULL;
   char *candidate = Str_Asprintf(NULL, "%s/%s-%s", base, "torvan", user);
   if (candidate == NULL) {
      Warning("Util_GetSafeTmpDir: Out of memory error.\n");
   }
   for (int tries = 0; candidate != NULL; tries++) {
      if (TakeCandidate(candidate)) {
         // The cache keeps candidate itself, so the caller gets a separate copy that it may free.
         safeTmpDir = candidate;
         result = Util_SafeStrdup(candidate);
         break;
      }
      // Try 0 is the fixed name, so 250 random names follow it and 251 candidates are tested in
      // all.
      if (tries == kMaxRandomCandidates) {
         Warning("Util_GetSafeTmpDir: Failed to create a safe temporary directory, path "
                 "\"%s\". The maximum number of attempts was exceeded.\n", candidate);
         free(candidate);
         break;
      }
      free(candidate);
      candidate = NULL;
      uint32 number;
      if (!Random_Crypto(sizeof number, &number)) {
         Warning("Util_GetSafeTmpDir: Call to Random_Crypto failed.\n");
         break;
      }
      candidate = Str_Asprintf(NULL, "%s/%s-%s-%u", base, "torvan", user, number);
      if (candidate == NULL) {
         Warning("Util_GetSafeTmpDir: Out of memory error.\n");
      }
   }
   free(user);
   free(base);
   return result;
}

}  // namespace


char *
Util_GetSafeTmpDir(Bool usePreference)
{
   SyncMutex *lock = SyncMutex_CreateSingleton(&safeTmpLock);
   SyncMutex_Lock(lock);
   char *dir = FindSafeTmpDir(usePreference);
   SyncMutex_Unlock(lock);
   return dir;
}


int
Util_MakeSafeTempFile(const char *tag, char **path)
{
   *path = NULL;
   char *dir;
   char *base;
   if (tag != NULL && tag[0] == '/') {
      const char *slash = strrchr(tag, '/');
      // "/a/b/c" splits into the directory "/a/b" and the base name "c".
      dir = Util_SafeStrndup(tag, slash - tag);
      base = Util_SafeStrdup(slash + 1);
   } else {
      dir = Util_GetSafeTmpDir(TRUE);
      if (dir == NULL) {
         return -1;
      }
      base = Util_SafeStrdup(tag != NULL ? tag : "torvan");
   }
   int fd = File_MakeTempEx(dir, base, path);
   free(dir);
   free(base);
   return fd;
}

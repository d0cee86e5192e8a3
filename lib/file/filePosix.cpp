/*
 * POSIX half of the file utilities: everything that asks the system about a path.
 */
#include "file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fileInt.h"
#include "log.h"
#include "msg.h"
#include "platform/diskarb/diskArb.h"
#include "timeutil.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

// One row of the table that maps a statfs magic number to a type name and a local flag. Lookups
// compare magic with f_type cut to 32 bits, so a new row needs the 32-bit value of the magic.
struct FsType {
   unsigned long magic;
   const char *name;
   Bool local;
};

/* statfs f_type magic numbers (linux/magic.h) under the names file-system checks use. */
const FsType fsTypes[] = {
   {0x4d44, "msdos", TRUE},        /* FAT12/16/32 (msdos and vfat) */
   {0x2011BAB0, "exfat", TRUE},
   {0x00011954, "ufs", TRUE},
   {0x6969, "nfs", FALSE},
   {0x517B, "smbfs", FALSE},
   {0xFF534D42, "smbfs", FALSE},  /* cifs */
   {0xFE534D42, "smbfs", FALSE},  /* smb2 */
   {0x564c, "ncpfs", FALSE},
   {0x5346414F, "afs", FALSE},
   {0x00C36400, "ceph", FALSE},
   {0x73757245, "coda", FALSE},
   {0x01021997, "9p", FALSE},
   {0xEF53, "ext4", TRUE},         /* ext2, ext3 and ext4 share the magic */
   {0x58465342, "xfs", TRUE},
   {0x9123683E, "btrfs", TRUE},
   {0x2FC12FC1, "zfs", TRUE},
   {0xF2F52010, "f2fs", TRUE},
   {0x3153464a, "jfs", TRUE},
   {0x52654973, "reiserfs", TRUE},
   {0x5346544e, "ntfs", TRUE},
   {0x4244, "hfs", TRUE},
   {0x482b, "hfsplus", TRUE},
   {0x9660, "cd9660", TRUE},
   {0x15013346, "udf", TRUE},
   {0x01021994, "tmpfs", TRUE},
   {0x858458f6, "ramfs", TRUE},
   {0x794c7630, "overlay", TRUE},
   {0x73717368, "squashfs", TRUE},
   {0x65735546, "fuse", TRUE},
   {0x9fa0, "proc", TRUE},
   {0x62656572, "sysfs", TRUE},
};

// Follows symbolic links, so a link reports the type of what it points at. A failed stat gives 0,
// which equals none of the S_IF constants, so the callers that test for a directory, regular file
// or character device answer FALSE for a missing path.
mode_t
FileGetModeType(const char *path)
{
   ASSERT(path != NULL);
   struct stat st;
   // Masking keeps the type bits alone: mode 0100644 becomes 0100000, which is S_IFREG.
   return stat(path, &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

/* Drops the last component: "/a/b" gives "/a", "/a" gives "/", "a" gives "". */
void
DropLastComponent(std::string &p)
{
   // Trailing slashes go first, or "/a/b/" would lose an empty component and stay at "/a/b". The
   // size test keeps a lone "/" intact.
   while (p.size() > 1 && p.back() == '/') {
      p.pop_back();
   }
   size_t pos = p.rfind('/');
   if (pos == std::string::npos) {
      p.clear();
   } else if (pos == 0) {
      // The root is its own parent, so a loop that climbs with this function has to stop at "/" by
      // itself.
      p = "/";
   } else {
      p.resize(pos);
   }
}

/* The whole target of a link, however long; FALSE with errno. */
Bool
ReadLinkTarget(const char *path, std::string *target)
{
   std::vector<char> buf(256);
   for (;;) {
      ssize_t n = readlink(path, buf.data(), buf.size());
      if (n < 0) {
         return FALSE;
      }
      // readlink neither terminates the text nor reports truncation, so a completely filled buffer
      // counts as cut off. A 256-byte target fills the first buffer, is read again with 512 bytes
      // and then accepted.
      if ((size_t)n < buf.size()) {
         target->assign(buf.data(), (size_t)n);
         return TRUE;
      }
      buf.resize(buf.size() * 2);
   }
}

}  // namespace

// The result is a string constant from the table, or "unknown", and must not be freed.
const char *
FileFsTypeName(const struct statfs *sfs)
{
   for (const FsType &t : fsTypes) {
      // Where f_type is a signed 32-bit field, 0xFF534D42 would widen to a value with all upper
      // bits set and miss its row. Going through uint32 first keeps the low 32 bits alone.
      if ((unsigned long)(uint32)sfs->f_type == t.magic) {
         return t.name;
      }
   }
   return "unknown";
}

Bool
FileFsIsLocal(const struct statfs *sfs)
{
   for (const FsType &t : fsTypes) {
      if ((unsigned long)(uint32)sfs->f_type == t.magic) {
         return t.local;
      }
   }
   // A type without a row counts as local, so a network file system missing from the table is not
   // seen as remote.
   return TRUE;
}

uint64
FileFsBlockBytes(const struct statfs *sfs, uint64 blocks)
{
   // Block counts from statfs are in fragment units, so f_frsize is preferred and f_bsize stands
   // in when it is zero. With a unit of 4096, 1000 blocks give 4096000 bytes.
   uint64 unit = sfs->f_frsize != 0 ? (uint64)sfs->f_frsize : (uint64)sfs->f_bsize;
   return unit * blocks;
}

const char *
Err_ErrnoText(int errorNumber)
{
   /* No translated errno table exists on this platform. */
   return strerror(errorNumber);
}

// Reads errno at the moment of the call, so it has to run before anything else that may change
// errno.
const char *
Err_ErrString(void)
{
   return Err_ErrnoText(errno);
}

Bool
File_IsDirectory(const char *path)
{
   return FileGetModeType(path) == S_IFDIR;
}

Bool
File_IsFile(const char *path)
{
   return FileGetModeType(path) == S_IFREG;
}

// Returns a blocking, close-on-exec descriptor that the caller closes, or -1 with errno set. A
// directory gives EISDIR and other non-regular files give EINVAL.
int
File_OpenRegularForRead(const char *path)
{
   ASSERT(path != NULL);
   // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
   // checked.
   int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
   if (fd < 0) {
      return -1;
   }
   struct stat st;
   int flags = -1;
   int failure = 0;
   // The type is taken from the open descriptor rather than from the path, so it describes the
   // very file that was opened even if the path is replaced meanwhile.
   if (fstat(fd, &st) != 0 || (flags = fcntl(fd, F_GETFL)) < 0) {
      failure = errno;
   } else if (!S_ISREG(st.st_mode)) {
      failure = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
   } else if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      failure = errno;
   }
   if (failure != 0) {
      // close may overwrite errno, so the reason is kept in failure and put back afterwards.
      close(fd);
      errno = failure;
      return -1;
   }
   return fd;
}

Bool
File_IsCharDevice(const char *path)
{
   return FileGetModeType(path) == S_IFCHR;
}

// Uses lstat to look at the link itself, so a dangling link still gives TRUE, while the type
// checks built on stat would see nothing there.
Bool
File_IsSymLink(const char *path)
{
   ASSERT(path != NULL);
   struct stat st;
   return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// A directory that cannot be read lists as -1, not 0, and is therefore not reported as empty.
Bool
File_IsEmptyDirectory(const char *path)
{
   return File_IsDirectory(path) && File_ListDirectory(path, NULL) == 0;
}

Bool
File_Exists(const char *path)
{
   ASSERT(path != NULL);
   return FileIO_Access(path, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

Bool
File_IsFullPath(const char *path)
{
   ASSERT(path != NULL);
   return path[0] == '/';
}


// Accepts NULL and answers FALSE for it, where File_IsFullPath asserts.
Bool
Util_IsAbsolutePath(const char *path)
{
   return path != NULL && path[0] == '/';
}


Bool
Util_PathEqualNoCase(const char *a, const char *b)
{
   ASSERT(a != NULL && b != NULL);
   return strcasecmp(a, b) == 0;
}

Bool
File_IsRemote(const char *path)
{
   ASSERT(path != NULL);
   struct statfs sfs;
   if (statfs(path, &sfs) != 0) {
      Log("File_IsRemote: statfs(%s) failed: %s\n", path, Err_ErrString());
      // A path that cannot be examined is treated as remote. This is the opposite default to an
      // unknown file system type, which counts as local.
      return TRUE;
   }
   return !FileFsIsLocal(&sfs);
}

/*
 * The same inode on the same device. The device number stands for the mount device:
 * mounted-from names such as "tmpfs" are shared by unrelated volumes here.
 */
Bool
File_IsSameFile(const char *path1, const char *path2)
{
   ASSERT(path1 != NULL && path2 != NULL);
   // Equal strings match without touching the disk, even when nothing exists at that path. Two
   // different strings match when both can be examined and lead to one inode.
   if (strcmp(path1, path2) == 0) {
      return TRUE;
   }
   struct stat st1, st2;
   if (stat(path1, &st1) != 0 || stat(path2, &st2) != 0) {
      return FALSE;
   }
   return st1.st_ino == st2.st_ino && st1.st_dev == st2.st_dev;
}

// A non-empty drive merely causes a warning and does not change the result. The caller frees the
// returned string; on failure the result is NULL with the errno of getcwd.
char *
File_Cwd(const char *drive)
{
   if (drive != NULL && drive[0] != '\0') {
      Warning("Drive letter %s on Linux?\n", drive);
   }
   char buf[PATH_MAX];
   if (getcwd(buf, sizeof buf) == NULL) {
      // The message and log calls below may change errno, so it is saved for both texts and for
      // the caller.
      int saved = errno;
      Msg_Append(MSGID(filePosix.getcwd) "Unable to retrieve the current working directory: "
                 "%s. Please check if the directory has been deleted or unmounted.\n",
                 Err_ErrnoText(saved));
      Warning("%s:%d getcwd() failed: %s\n", "lib/file/filePosix", __LINE__,
              Err_ErrnoText(saved));
      errno = saved;
      return NULL;
   }
   return Util_SafeStrdup(buf);
}

char *
Posix_RealPath(const char *path)
{
   ASSERT(path != NULL);
   char *resolved = realpath(path, NULL);
   if (resolved == NULL) {
      return NULL;
   }
   char *copy = Util_SafeStrdup(resolved);
   free(resolved);
   return copy;
}

// An absolute path keeps its symbolic links and ".." parts and just has repeated slashes
// collapsed. A relative path is joined to the working directory and resolved if it exists. NULL or
// an empty path means the working directory itself. The caller frees the result.
char *
File_FullPath(const char *path)
{
   std::string full;
   if (path != NULL && path[0] == '/') {
      full = path;
   } else {
      char *cwd = File_Cwd(NULL);
      if (cwd == NULL) {
         return NULL;
      }
      if (path == NULL || path[0] == '\0') {
         full = cwd;
      } else {
         char joined[PATH_MAX];
         int n = snprintf(joined, sizeof joined, "%s/%s", cwd, path);
         // snprintf returns the length it needed, so a value at or above the buffer size means the
         // joined path was cut.
         if (n < 0 || (size_t)n >= sizeof joined) {
            Warning("File_FullPath: Couldn't snprintf\n");
            free(cwd);
            return NULL;
         }
         char *real = Posix_RealPath(joined);
         // realpath fails for a file that does not exist yet; the joined text is then used
         // unresolved. Either way full holds its own copy, so real can be freed next, and free
         // accepts NULL.
         full = real != NULL ? real : joined;
         free(real);
      }
      free(cwd);
   }

   std::string collapsed;
   collapsed.reserve(full.size());
   for (char c : full) {
      // Skips a slash that follows a slash: "/a//b///c" becomes "/a/b/c". A single trailing slash
      // stays.
      if (c == '/' && !collapsed.empty() && collapsed.back() == '/') {
         continue;
      }
      collapsed += c;
   }
   return Util_SafeStrdup(collapsed.c_str());
}

// Returns the number of entries without "." and "..", or -1 with errno. The array is written on
// success alone; the caller frees the strings and then the array. A NULL names asks for the count.
int
File_ListDirectory(const char *path, char ***names)
{
   ASSERT(path != NULL);
   DIR *dir = opendir(path);
   if (dir == NULL) {
      return -1;
   }
   std::vector<std::string> list;
   Bool failed = FALSE;
   for (;;) {
      // readdir returns NULL both at the end and on an error. Clearing errno before the call is
      // what tells the two apart.
      errno = 0;
      struct dirent *entry = readdir(dir);
      if (entry == NULL) {
         failed = errno != 0;
         break;
      }
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
         continue;
      }
      list.emplace_back(entry->d_name);
   }
   // closedir may change errno, so the readdir error is saved before it.
   int saved = errno;
   closedir(dir);
   if (failed) {
      errno = saved;
      return -1;
   }
   if (names != NULL) {
      // One extra zeroed slot ends the array with NULL: three names take four slots.
      char **array = (char **)Util_SafeCalloc(list.size() + 1, sizeof(char *));
      for (size_t i = 0; i < list.size(); i++) {
         array[i] = Util_SafeStrdup(list[i].c_str());
      }
      *names = array;
   }
   return (int)list.size();
}

Bool
File_CreateDirectory(const char *path)
{
   ASSERT(path != NULL);
   // The umask reduces the 0777 mode. Missing parents are not created, and an existing path gives
   // FALSE.
   return mkdir(path, 0777) == 0;
}

Bool
File_DeleteEmptyDirectory(const char *path)
{
   ASSERT(path != NULL);
   return rmdir(path) == 0;
}

// For a symbolic link this removes the file it points at and then the link. One level is followed:
// if the target is itself a link, that second link is removed and its own target stays.
int
File_Unlink(const char *path)
{
   ASSERT(path != NULL);
   FileIOBeforeChange();
   struct stat st;
   if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target;
      if (!ReadLinkTarget(path, &target)) {
         return -1;
      }
      if (!target.empty() && target[0] != '/') {
         /* Relative targets are relative to the link's folder, not to our cwd. */
         const char *slash = strrchr(path, '/');
         if (slash != NULL) {
            // The length includes the slash, so the link "/a/link" with target "b" gives "/a/b". A
            // path without a slash lies in the working directory, where the relative target is
            // already right.
            target = std::string(path, (size_t)(slash - path) + 1) + target;
         }
      }
      // A dangling link is no obstacle, so ENOENT is ignored here. Another failure returns before
      // the link is removed, which leaves it pointing at the file that remains.
      if (unlink(target.c_str()) != 0 && errno != ENOENT) {
         return -1;
      }
   }
   return unlink(path) == 0 ? 0 : -1;
}

// A path that is already gone counts as success; other failures pass through with errno from
// File_Unlink.
int
File_UnlinkIfExists(const char *path)
{
   int res = File_Unlink(path);
   return (res != 0 && errno == ENOENT) ? 0 : res;
}

Bool
File_Replace(const char *oldFile, const char *newFile)
{
   ASSERT(oldFile != NULL && newFile != NULL);
   struct stat st;
   // The mode is copied before the rename, so the new content does not appear under the old name
   // with other permissions. If oldFile does not exist, stat fails, chmod is skipped and the
   // rename simply creates it.
   if (stat(oldFile, &st) == 0 && chmod(newFile, st.st_mode & 07777) != 0) {
      Msg_Append(MSGID(filePosix.replaceChmodFailed) "Failed to duplicate file permissions "
                 "from \"%s\" to \"%s\": %s\n", oldFile, newFile, Err_ErrString());
      return FALSE;
   }
   FileIOBeforeChange();
   // rename swaps the name in one step, so a reader finds the old or the new file. Both paths must
   // be on the same file system.
   if (rename(newFile, oldFile) != 0) {
      Msg_Append(MSGID(filePosix.replaceRenameFailed) "Failed to rename \"%s\" to \"%s\": %s\n",
                 newFile, oldFile, Err_ErrString());
      return FALSE;
   }
   /*
    * The rename lasts once its folder is on disk. It has happened either way, so a folder
    * that cannot be synced does not turn it into a failure.
    */
   char *folder = NULL;
   File_GetPathName(oldFile, &folder, NULL);
   // A name without a folder part refers to the working directory, hence ".".
   int dirFd = open(folder != NULL && folder[0] != '\0' ? folder : ".",
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   free(folder);
   if (dirFd >= 0) {
      FileIOBeforeChange();
      (void)fsync(dirFd);
      (void)close(dirFd);
   }
   return TRUE;
}

// Despite the name, this tells whether the effective user may create entries in the directory: it
// needs both the write and the search bit of the class that applies. Anything that is not a
// directory gives FALSE.
Bool
FileIsGroupMember(const char *path)
{
   ASSERT(path != NULL);
   struct stat st;
   if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return FALSE;
   }
   uid_t uid = geteuid();
   if (uid == 0) {
      return TRUE;
   }
   mode_t need;
   // One class applies, as in the kernel's own mode check: an owner is judged by the owner bits
   // even if the group or other bits would allow more.
   if (st.st_uid == uid) {
      need = S_IWUSR | S_IXUSR;
   } else {
      Bool member = getegid() == st.st_gid;
      if (!member) {
         std::vector<gid_t> groups;
         for (;;) {
            int n = getgroups(0, NULL);
            if (n < 0) {
               Warning("FileIsGroupMember: Couldn't getgroups\n");
               break;
            }
            // The spare slot keeps the size above zero, since a size of zero would query the count
            // again instead of filling the array.
            groups.resize((size_t)n + 1);
            int got = getgroups((int)groups.size(), groups.data());
            if (got >= 0) {
               groups.resize((size_t)got);
               break;
            }
            // EINVAL means the group list grew between the two calls, so the loop asks for the
            // count again.
            if (errno != EINVAL) {
               Warning("FileIsGroupMember: Couldn't getgroups\n");
               // resize filled the vector with zeros; left in place they would match a directory
               // whose group is 0.
               groups.clear();
               break;
            }
         }
         for (gid_t g : groups) {
            if (g == st.st_gid) {
               member = TRUE;
               break;
            }
         }
      }
      need = member ? (S_IWGRP | S_IXGRP) : (S_IWOTH | S_IXOTH);
   }
   // Both bits must be present. For a group member need is 030: mode 0775 passes, while 0755
   // leaves 010 and fails.
   return (st.st_mode & need) == need;
}

// Tries dir/base0, dir/base1 and so on until a name is free. On success the caller owns both the
// descriptor and the path string; on failure path stays NULL and errno is set.
int
File_MakeTempEx(const char *dir, const char *base, char **path)
{
   ASSERT(dir != NULL && base != NULL && path != NULL);
   *path = NULL;
   for (unsigned n = 0;; n++) {
      std::string name = std::string(dir) + "/" + base + std::to_string(n);
      // O_EXCL makes the check and the creation one step, so two processes cannot end up with the
      // same file. Mode 0600 limits it to its owner.
      int fd = FileIOPosixOpen(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
      if (fd >= 0) {
         *path = Util_SafeStrdup(name.c_str());
         return fd;
      }
      // A taken name is the one error worth another number; with others, such as a missing folder,
      // the loop would not end.
      if (errno != EEXIST) {
         int saved = errno;
         Msg_Append(MSGID(file.maketemp.openFailed) "Failed to create temporary file \"%s\": %s.\n",
                    name.c_str(), Err_ErrnoText(saved));
         errno = saved;
         return -1;
      }
   }
}

// Climbs to the nearest existing ancestor, so the volume of a file not yet created can be queried.
// If just "/a" exists, "/a/b/c" is answered by "/a". The path must be absolute: a relative one
// would shrink to an empty string, fail with ENOENT and loop forever.
Bool
FileStatfsExisting(const char *absolutePath, struct statfs *sfs)
{
   ASSERT(absolutePath != NULL && absolutePath[0] == '/');
   std::string p = absolutePath;
   while (statfs(p.c_str(), sfs) != 0) {
      if (errno != ENOENT || p == "/") {
         return FALSE;
      }
      DropLastComponent(p);
   }
   return TRUE;
}

namespace {

// Failure is reported as (uint64)-1, the largest value, so callers must test for it before
// comparing sizes.
uint64
VolumeBytes(const char *path, Bool capacity)
{
   const char *fn = capacity ? "File_GetCapacity" : "File_GetFreeSpace";
   char *full = File_FullPath(path);
   if (full == NULL) {
      Warning("%s: Couldn't statfs\n", fn);
      return (uint64)-1;
   }
   struct statfs sfs;
   Bool ok = FileStatfsExisting(full, &sfs);
   free(full);
   if (!ok) {
      Warning("%s: Couldn't statfs\n", fn);
      return (uint64)-1;
   }
   // f_bavail leaves out the blocks reserved for root, so the free figure is what an ordinary user
   // can still write.
   return FileFsBlockBytes(&sfs, capacity ? (uint64)sfs.f_blocks : (uint64)sfs.f_bavail);
}

}  // namespace

uint64
File_GetCapacity(const char *path)
{
   return VolumeBytes(path, TRUE);
}

uint64
File_GetFreeSpace(const char *path)
{
   return VolumeBytes(path, FALSE);
}

// Climbs on any stat error, unlike FileStatfsExisting, which climbs on ENOENT alone. NULL means
// that statfs failed or no mount source was found; otherwise the caller frees the string.
char *
FileMountDeviceOf(const char *path)
{
   ASSERT(path != NULL);
   std::string p = path;
   struct stat st;
   while (!p.empty() && p != "/" && stat(p.c_str(), &st) != 0) {
      DropLastComponent(p);
   }
   // A relative path with no existing component shrinks to nothing, and the working directory then
   // stands for it.
   if (p.empty()) {
      p = path[0] == '/' ? "/" : ".";
   }
   struct statfs sfs;
   if (statfs(p.c_str(), &sfs) != 0) {
      return NULL;
   }
   std::string source = DiskArb_MountSourceOf(p.c_str());
   return source.empty() ? NULL : Util_SafeStrdup(source.c_str());
}

char *
File_GetMountDevice(const char *path)
{
   return FileMountDeviceOf(path);
}

// Reports a link's own times in NT format. All four outputs are -1 on failure, and createTime
// stays -1 on success too, because struct stat carries no creation time.
Bool
File_GetTimes(const char *path, int64 *createTime, int64 *accessTime, int64 *writeTime,
              int64 *changeTime)
{
   ASSERT(path != NULL);
   ASSERT(createTime != NULL && accessTime != NULL && writeTime != NULL && changeTime != NULL);
   *createTime = *accessTime = *writeTime = *changeTime = -1;
   struct stat st;
   if (lstat(path, &st) != 0) {
      Log("FILE: error stating file \"%s\": %s\n", path, Err_ErrString());
      return FALSE;
   }
   *accessTime = (int64)TimeUtil_UnixTimeToNtTime((int32)st.st_atim.tv_sec,
                                                   (int32)st.st_atim.tv_nsec);
   *writeTime = (int64)TimeUtil_UnixTimeToNtTime((int32)st.st_mtim.tv_sec,
                                                  (int32)st.st_mtim.tv_nsec);
   *changeTime = (int64)TimeUtil_UnixTimeToNtTime((int32)st.st_ctim.tv_sec,
                                                   (int32)st.st_ctim.tv_nsec);
   return TRUE;
}

// The creation and change times are accepted but ignored. An access or write time of zero or less
// means that the current value is kept.
Bool
File_SetTimes(const char *path, int64, int64 accessTime, int64 writeTime, int64)
{
   ASSERT(path != NULL);
   struct stat st;
   if (lstat(path, &st) != 0) {
      Log("FILE: error stating file \"%s\": %s\n", path, Err_ErrString());
      return FALSE;
   }
   // utimes sets both times together, so the array starts with the current ones. Nanoseconds are
   // cut to microseconds: 123456789 becomes 123456.
   struct timeval times[2];
   times[0].tv_sec = st.st_atim.tv_sec;
   times[0].tv_usec = st.st_atim.tv_nsec / 1000;
   times[1].tv_sec = st.st_mtim.tv_sec;
   times[1].tv_usec = st.st_mtim.tv_nsec / 1000;
   TimeUtilUnixTime t;
   if (accessTime > 0) {
      (void)TimeUtil_NtTimeToUnixTime(&t, (uint64)accessTime);
      times[0].tv_sec = t.seconds;
      times[0].tv_usec = t.nanoseconds / 1000;
   }
   if (writeTime > 0) {
      (void)TimeUtil_NtTimeToUnixTime(&t, (uint64)writeTime);
      times[1].tv_sec = t.seconds;
      times[1].tv_usec = t.nanoseconds / 1000;
   }
   if (utimes(path, times) != 0) {
      Log("FILE: utimes error on file \"%s\": %s\n", path, Err_ErrString());
      return FALSE;
   }
   return TRUE;
}

// Returns seconds since the epoch, following links, or -1 if the file cannot be examined.
int64
File_GetModTime(const char *path)
{
   ASSERT(path != NULL);
   struct stat st;
   return stat(path, &st) == 0 ? (int64)st.st_mtime : -1;
}

char *
File_GetModTimeString(const char *path)
{
   int64 t = File_GetModTime(path);
   return t == -1 ? NULL : TimeUtil_UnixTimeToString((time_t)t);
}

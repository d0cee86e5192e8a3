/*
 * File and path utilities: tests on paths, splitting and joining, absolute paths, temporary
 * files, copying, moving and deleting files and directory trees, sizes and free space, file
 * times, errno texts and the disk-arbitration calls for devices.
 *
 * Conventions:
 *  - Returned strings and arrays are heap copies that the caller frees (free()); a failed
 *    allocation of one is fatal.
 *  - Bool results are TRUE on success; calls answering -1 or NULL leave errno from the
 *    failing system call.
 *  - A NULL path where a path is required is fatal.
 *  - Paths are POSIX paths with "/" as the only separator.
 *  - User-visible failures of copying, replacing, temporary files and the current directory
 *    are appended as pending user messages (Msg_Append) for the caller to post.
 */
#pragma once

#include "fileIO.h"
#include "basicTypes.h"

/* errno texts: valid until the next call (one static buffer shared by all threads). */
const char *Err_ErrnoText(int errorNumber);
const char *Err_ErrString(void);  /* Err_ErrnoText(errno) */

/* Tests on a path (FALSE when the path cannot be examined). Symbolic links are followed,
 * except by File_IsSymLink. */
Bool File_IsDirectory(const char *path);
Bool File_IsFile(const char *path);
Bool File_IsEmptyDirectory(const char *path);
Bool File_IsCharDevice(const char *path);
Bool File_IsSymLink(const char *path);
Bool File_Exists(const char *path);
Bool File_IsFullPath(const char *path);    /* begins with "/" */
Bool Util_IsAbsolutePath(const char *path); /* begins with "/"; FALSE for NULL */
Bool Util_PathEqualNoCase(const char *a, const char *b); /* both non-NULL (fatal otherwise) */
Bool File_IsRemote(const char *path);      /* TRUE also when the volume cannot be asked */
/* Equal strings, or the same inode on the same mount device. */
Bool File_IsSameFile(const char *path1, const char *path2);

/* Opens an existing regular file for reading (close-on-exec) without waiting on the way: a
 * FIFO, socket or device in its place is refused at once (-1, errno EINVAL; a folder gives
 * EISDIR) instead of holding the caller until a peer turns up. Answers the descriptor, in
 * blocking mode, or -1 with errno. */
int File_OpenRegularForRead(const char *path);

/* Path text. */
const char *File_FindLastSlash(const char *path);  /* last "/" in path, or NULL */
/* volume is always ""; directory keeps its trailing "/" ("" without one); base is the rest.
 * Each output may be NULL. */
void File_SplitName(const char *path, char **volume, char **directory, char **base);
/* As File_SplitName, with one trailing "/" removed from directory: "/a/b" gives "/a" and
 * "b"; "/b" gives "" and "b". Each output may be NULL. */
void File_GetPathName(const char *path, char **directory, char **base);
/* Cuts the text from the last "." of path when it equals one of the count old extensions
 * (all beginning with "."), then appends newExtension (beginning with "."). The last "." of
 * a directory name is not an extension. */
char *File_ReplaceExtension(const char *path, const char *newExtension, uint32 count, ...);
/* The current directory, or NULL with a pending user message. drive is ignored. */
char *File_Cwd(const char *drive);
/* Absolute form: absolute input stays (only runs of "/" collapse); relative input is joined
 * to the current directory and resolved with realpath(3) when it exists. NULL or "" gives
 * the current directory. NULL on failure. */
char *File_FullPath(const char *path);
char *Posix_RealPath(const char *path);     /* realpath(3) copy, or NULL */
/* Looks for file (absolute, or below directory), then for its base name in every element of
 * the ";"-separated searchPath. result (may be NULL) receives the full path found. */
Bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *directory,
                               char **result);

/* Directories. */
/* Number of entries without "." and "..", or -1. names (may be NULL) receives a heap array of
 * heap names (an empty array for an empty directory). */
int File_ListDirectory(const char *path, char ***names);
Bool File_CreateDirectory(const char *path);            /* mkdir 0777 (umask applies) */
Bool File_DeleteEmptyDirectory(const char *path);       /* rmdir */
/* Creates every missing directory of path; NULL or "" answers TRUE. */
Bool File_CreateDirectoryHierarchy(const char *path);
/* Removes path and everything below it; a missing path answers TRUE. Symbolic links in the
 * tree are removed as links, never followed and their targets never touched. Goes on after a
 * failing entry; TRUE only when everything was removed. */
Bool File_DeleteDirectoryTree(const char *path);

/* Deleting, moving, replacing. */
/* 0 or -1/errno. A symbolic link's target (resolved against the link's folder) is deleted
 * first, a missing target being ignored; then the link itself. */
int File_Unlink(const char *path);
int File_UnlinkIfExists(const char *path);  /* as File_Unlink; a missing path answers 0 */
/* rename(2), else copy (overwriting) and delete the source. */
Bool File_Move(const char *from, const char *to);
/* Gives newFile the permissions of oldFile (when it exists) and renames it over oldFile. */
Bool File_Replace(const char *oldFile, const char *newFile);

/* Copying. presetAnswer for an existing destination: -1 asks the user (Msg_Question),
 * 0 Retry, 1 Overwrite, 2 Cancel. A preset Retry that finds the file still there ends as
 * Cancel rather than retrying for ever. */
enum {
   FILE_ANSWER_ASK = -1,
   FILE_ANSWER_RETRY = 0,
   FILE_ANSWER_OVERWRITE = 1,
   FILE_ANSWER_CANCEL = 2,
};
Bool File_CopyFromFdToFd(FileIOHandle *src, FileIOHandle *dst);
/* Creates path for writing (access plus the write bit) without replacing an existing file
 * unless the answer is Overwrite. Answers FILEIO_CANCELLED for Cancel. */
FileIOResult File_CreatePrompt(FileIOHandle *fd, const char *path, FileIOAccess access,
                               int presetAnswer);
/* Cancel answers FALSE with no message. A copy that fails after the destination was newly
 * created removes it again. */
Bool File_CopyFromFdToName(FileIOHandle *src, const char *dstName, int presetAnswer);
Bool File_CopyFromNameToName(const char *srcName, const char *dstName, int presetAnswer);

/* Temporary files and directories. */
/* Creates "dir/base<n>" for n = 0, 1, ... (mode 0600, exclusive); answers the open read-write
 * descriptor and the name in *path, or -1 with a pending user message. */
int File_MakeTempEx(const char *dir, const char *base, char **path);
/* An absolute tag is split into directory and base; otherwise File_GetTmpDir(TRUE) and the
 * tag (or "torvan"). */
int File_MakeTemp(const char *tag, char **path);
/* First writable and searchable directory of: preference "tmpDirectory" (usePreference),
 * $TMPDIR, "/var/tmp/", "/tmp", "~", the current directory, "/". NULL when none fits. */
char *File_GetTmpDir(Bool usePreference);

/* Sizes and volumes. */
int64 File_GetSize(const char *path);    /* size of the file, or -1 (also for NULL) */
/* Whether the file system of path can hold a file of size bytes; TRUE below 2 GiB. */
Bool File_SupportsFileSize(const char *path, uint64 size);
Bool File_SupportsLargeFiles(const char *path);   /* 4 GiB */
/* Volume capacity and space available to the user, in bytes; (uint64)-1 on failure. A path
 * that does not exist yet is judged by its nearest existing ancestor. */
uint64 File_GetCapacity(const char *path);
uint64 File_GetFreeSpace(const char *path);
/* The device the volume of path is mounted from (nearest existing ancestor), or NULL. */
char *File_GetMountDevice(const char *path);

/* Times, in 100-nanosecond units since 1601. createTime is never known here (-1). */
Bool File_GetTimes(const char *path, int64 *createTime, int64 *accessTime, int64 *writeTime,
                   int64 *changeTime);
/* Access and write times greater than 0 are set; the others are ignored. */
Bool File_SetTimes(const char *path, int64 createTime, int64 accessTime, int64 writeTime,
                   int64 changeTime);
int64 File_GetModTime(const char *path);          /* seconds since 1970, or -1 */
char *File_GetModTimeString(const char *path);    /* NULL when unknown */

/* Statistics: this module keeps none, so nothing is printed. */
typedef void (*FileStatsPrintFn)(void *context, const char *fmt, ...);
void File_DumpStats(void *context, FileStatsPrintFn print);

/*
 * Disk arbitration. bsdName is a device name as "sdb1", with or without "/dev/".
 */
enum {
   FILEMACOS_UNMOUNT_SUCCESS = 0,
   FILEMACOS_UNMOUNT_NOT_MOUNTED = 1,
   FILEMACOS_UNMOUNT_FAILED = 2,
};
/* Unmounts every volume mounted from the device or, for a whole disk, its partitions
 * (force: detach lazily when busy), then ejects it when asked; the eject's outcome does not
 * change the answer. bsdName may also be the path of any node of the device. When one
 * volume cannot be unmounted, the others are mounted again and the answer is
 * FILEMACOS_UNMOUNT_FAILED; so is it for a device that cannot be resolved. What was
 * unmounted is remembered for FileMacos_MountDevAsyncNoResult. */
int FileMacos_UnmountDev(const char *bsdName, Bool force, Bool eject);
/* Mounts again, at the same points with the same options, the volumes that
 * FileMacos_UnmountDev unmounted from the device (asSuperUser: with the super user's rights
 * while mounting); no result. Volumes this process did not unmount are never mounted. */
void FileMacos_MountDevAsyncNoResult(const char *bsdName, Bool asSuperUser);
/* TRUE when a volume of the device (or, for a whole disk, of its partitions) is mounted. */
Bool FileMacos_HasMountedVolumes(const char *bsdName);
/* TRUE when the whole disk under the volume of path is removable or attached through USB,
 * FireWire or Thunderbolt. */
Bool FileMacos_IsOnExternalDevice(const char *path);
/* TRUE when the volume of path lies on a loop-mounted sparse image file. */
Bool FileMacos_IsOnSparseDiskImage(const char *path);
/* "<size> <media name>" of the device, or NULL when either is unknown. */
char *FileMacos_GetDeviceDescription(const char *bsdName);

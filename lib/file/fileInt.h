/*
 * Calls shared between the file modules (file I/O, path utilities and the advisory locks);
 * not for use outside lib/file.
 */
#pragma once

#include <sys/types.h>
#include <sys/vfs.h>

#include "fileIO.h"
#include "basicTypes.h"

/*
 * Opens path like open(2) (descriptor or -1 with errno). A write or create through a
 * symbolic link, on NFS, or where the folder's file system cannot be asked, is done by a
 * child process that passes the descriptor back over a socket pair; every other open is a
 * plain open(2).
 */
int FileIOPosixOpen(const char *path, int flags, mode_t mode);

/* ENOENT, EACCES, EEXIST and ENAMETOOLONG to their results; everything else FILEIO_ERROR. */
FileIOResult FileIOErrnoToResult(int error);

/*
 * The name of a file system from statfs(2)'s f_type ("msdos", "nfs", "ufs", "ext4", ...;
 * "unknown" for types not in the table) and whether it is local.
 */
const char *FileFsTypeName(const struct statfs *sfs);
Bool FileFsIsLocal(const struct statfs *sfs);
/* Counts one change to a file and ends the process at the crash point (FileIO_SetCrashPoint). */
void FileIOBeforeChange(void);

/* Bytes of the volume: f_frsize (or f_bsize where that is 0) times the block count. */
uint64 FileFsBlockBytes(const struct statfs *sfs, uint64 blocks);

/*
 * statfs(2) of absolutePath, or of its nearest existing ancestor while the path does not
 * exist. absolutePath must begin with "/".
 */
Bool FileStatfsExisting(const char *absolutePath, struct statfs *sfs);

/* The directory exists and the effective user may write into it and search it. */
Bool FileIsGroupMember(const char *path);

/* The device the volume of path is mounted from, judged at the nearest existing ancestor. */
char *FileMountDeviceOf(const char *path);

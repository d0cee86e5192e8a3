/*
 * Portable half of the file utilities: path text, directory trees, copying and moving,
 * temporary files, sizes.
 */
#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "fileInt.h"
#include "log.h"
#include "msg.h"
#include "preference.h"
#include "util.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

// Splits and builds path text, creates and removes directory trees, copies and moves files, and
// finds places for temporary files. Copying is layered: the name-to-name copy opens the source,
// the handle-to-name copy creates the destination through CreatePrompt, and the handle-to-handle
// copy moves the data in blocks of this many bytes. File_Move falls back on that chain when a
// rename fails, and File_SupportsFileSize builds on File_MakeTemp. Strings handed out are new and
// belong to the caller, except the pointer from File_FindLastSlash, which points into its
// argument.
const size_t copyBlockSize = 1024;

/* The shown text of a file I/O result, for the argument of a user message. */
std::string
ResultText(FileIOResult result)
{
   // The English text stands in when no message string is found. Returning a std::string lets
   // callers pass c_str() straight into Msg_Append, as the temporary lives until that call ends.
   char *text = Msg_GetString(FileIO_MsgError(result));
   std::string copy = text != NULL ? text : FileIO_ErrorEnglish(result);
   free(text);
   return copy;
}

/*
 * File_CreatePrompt, also telling whether the file it opened is new (so that a failed copy
 * can take it away again).
 */
FileIOResult
CreatePrompt(FileIOHandle *fd, const char *path, FileIOAccess access, int presetAnswer,
             Bool *createdNew)
{
   static const char *const labels[] = {
      BUTTONID(file.create.retry) "Retry",
      BUTTONID(file.create.overwrite) "Overwrite",
      BUTTONID(cancel) "Cancel",
      NULL,
   };
   // The first attempt refuses an existing file, so nothing is emptied before an answer allows it.
   // With a preset answer of overwrite, the first open reports that the file exists, the action
   // becomes FILEIO_OPEN_CREATE_EMPTY, and the second open returns with createdNew still FALSE.
   FileIOOpenAction action = FILEIO_OPEN_CREATE_SAFE;
   access |= FILEIO_OPEN_ACCESS_WRITE;
   *createdNew = FALSE;

   for (;;) {
      FileIOResult result = FileIO_Open(fd, path, access, action);
      // Only the "exists" result leads to a question; success and all other errors go straight
      // back to the caller.
      if (result != FILEIO_OPEN_ERROR_EXIST) {
         *createdNew = result == FILEIO_SUCCESS && action == FILEIO_OPEN_CREATE_SAFE;
         return result;
      }
      int answer = presetAnswer;
      if (answer == FILE_ANSWER_ASK) {
         answer = Msg_Question(labels, FILE_ANSWER_CANCEL,
                               MSGID(File.CreatePrompt.question)
                               "The file '%s' already exists.\n"
                               "To overwrite the content of the file, select Overwrite.\n"
                               "To retry the operation after you have moved the file to "
                               "another location, select Retry.\n"
                               "To cancel the operation, select Cancel.\n", path);
      } else if (answer == FILE_ANSWER_RETRY) {
         /* Nobody moves the file between two automatic tries: retrying would never end. */
         answer = FILE_ANSWER_CANCEL;
      }
      switch (answer) {
      case FILE_ANSWER_RETRY:
         action = FILEIO_OPEN_CREATE_SAFE;
         break;
      case FILE_ANSWER_OVERWRITE:
         action = FILEIO_OPEN_CREATE_EMPTY;
         break;
      // Cancel and any unexpected answer end here, with no file opened.
      default:
         return FILEIO_CANCELLED;
      }
   }
}

}  // namespace

const char *
File_FindLastSlash(const char *path)
{
   ASSERT(path != NULL);
   // The result points into path and is NULL when there is no slash.
   return strrchr(path, '/');
}

// The directory part keeps its slash: "/a/b.txt" gives dirLen 3, "/a/" and "b.txt", while "b.txt"
// alone gives "" and "b.txt". Joining the two parts therefore restores the path. The volume is an
// empty string here, and a NULL out parameter skips that part.
void
File_SplitName(const char *path, char **volume, char **directory, char **base)
{
   ASSERT(path != NULL);
   const char *slash = strrchr(path, '/');
   size_t dirLen = slash != NULL ? (size_t)(slash - path) + 1 : 0;
   if (volume != NULL) {
      *volume = Util_SafeStrdup("");
   }
   if (directory != NULL) {
      *directory = Util_SafeStrndup(path, dirLen);
   }
   if (base != NULL) {
      *base = Util_SafeStrdup(path + dirLen);
   }
}

void
File_GetPathName(const char *path, char **directory, char **base)
{
   char *dir = NULL;
   File_SplitName(path, NULL, &dir, base);
   size_t len = strlen(dir);
   // One trailing slash is cut, so "/a/b" gives "/a". For "/b" the directory becomes "", which
   // still yields "/b" when a caller adds a slash and the name.
   if (len > 0 && dir[len - 1] == '/') {
      dir[len - 1] = '\0';
   }
   if (directory != NULL) {
      *directory = dir;
   } else {
      free(dir);
   }
}

// The variable arguments are count old extensions, each with its dot. Given ".vmdk" as old and
// ".vhd" as new, "disk.vmdk" becomes "disk.vhd", but "disk.raw" becomes "disk.raw.vhd", because an
// extension that is not listed is kept and the new one appended.
char *
File_ReplaceExtension(const char *path, const char *newExtension, uint32 count, ...)
{
   ASSERT(path != NULL);
   ASSERT(newExtension != NULL && newExtension[0] == '.');

   const char *dot = strrchr(path, '.');
   const char *slash = strrchr(path, '/');
   // A dot before the last slash belongs to a directory, as in "/a.d/disk", and must not be taken
   // for an extension.
   if (dot != NULL && slash != NULL && dot < slash) {
      dot = NULL;
   }
   size_t keep = strlen(path);
   va_list args;
   va_start(args, count);
   for (uint32 i = 0; i < count; i++) {
      const char *old = va_arg(args, const char *);
      ASSERT(old != NULL && old[0] == '.');
      if (dot != NULL && strcmp(dot, old) == 0) {
         keep = (size_t)(dot - path);
      }
   }
   va_end(args);

   std::string result(path, keep);
   result += newExtension;
   return Util_SafeStrdup(result.c_str());
}

Bool
File_FindFileInSearchPath(const char *file, const char *searchPath, const char *directory,
                          char **result)
{
   ASSERT(file != NULL && searchPath != NULL && directory != NULL);
   // The name is first tried as given, with its own directory part; the search path below is tried
   // with the base name only.
   std::string candidate = File_IsFullPath(file) ? std::string(file)
                                                 : std::string(directory) + "/" + file;
   Bool found = File_Exists(candidate.c_str());
   if (!found) {
      char *base = NULL;
      File_GetPathName(file, NULL, &base);
      std::string list = searchPath;
      size_t start = 0;
      // The comparison includes the end so that an empty last element is still visited. For "a;b"
      // the elements start at 0 and 2, then start becomes 4, past the size of 3, and the loop
      // ends.
      while (!found && start <= list.size()) {
         size_t end = list.find(';', start);
         if (end == std::string::npos) {
            end = list.size();
         }
         std::string element = list.substr(start, end - start);
         start = end + 1;
         if (!element.empty() && element[0] == '/') {
            candidate = element + "/" + base;
         } else if (strcasecmp(element.c_str(), ".") == 0) {
            candidate = std::string(directory) + "/" + base;
         } else {
            // Relative elements are taken below directory, not below the current directory. An
            // empty element also lands here and amounts to directory itself.
            candidate = std::string(directory) + "/" + element + "/" + base;
         }
         found = File_Exists(candidate.c_str());
      }
      free(base);
   }
   // *result is written only on success, so a caller must not read it after FALSE.
   if (found && result != NULL) {
      *result = File_FullPath(candidate.c_str());
   }
   return found;
}

Bool
File_CreateDirectoryHierarchy(const char *path)
{
   if (path == NULL || path[0] == '\0') {
      return TRUE;
   }
   std::string prefix = path;
   // Starting at 1 skips a leading slash, so no empty prefix is tried. For "/a/b/c" the loop
   // handles "/a" and "/a/b", and the last statement handles the full path.
   for (size_t i = 1; i < prefix.size(); i++) {
      if (prefix[i] != '/') {
         continue;
      }
      std::string part = prefix.substr(0, i);
      /* A racing creator counts as success. */
      if (!File_IsDirectory(part.c_str()) && !File_CreateDirectory(part.c_str()) &&
          !File_IsDirectory(part.c_str())) {
         return FALSE;
      }
   }
   return File_IsDirectory(path) || File_CreateDirectory(path) || File_IsDirectory(path);
}

Bool
File_DeleteDirectoryTree(const char *path)
{
   ASSERT(path != NULL);
   struct stat st;
   // lstat is used so that a symbolic link is seen as a link instead of being followed. A path
   // that does not exist counts as already deleted.
   if (lstat(path, &st) != 0) {
      return errno == ENOENT;
   }
   if (S_ISLNK(st.st_mode)) {
      /* A link is removed itself; what it points to is not part of the tree. */
      return unlink(path) == 0;
   }
   char **names = NULL;
   int count = File_ListDirectory(path, &names);
   if (count < 0) {
      return FALSE;
   }
   Bool ok = TRUE;
   // One failure does not stop the loop: the remaining entries are still deleted and every name is
   // freed.
   for (int i = 0; i < count; i++) {
      std::string entry = std::string(path) + "/" + names[i];
      free(names[i]);
      struct stat est;
      if (lstat(entry.c_str(), &est) == 0 && S_ISDIR(est.st_mode)) {
         // The recursive call stands before ok, since the other order would skip the subtree after
         // an earlier failure.
         ok = File_DeleteDirectoryTree(entry.c_str()) && ok;
      } else if (unlink(entry.c_str()) != 0) {
         /* Plain unlink: File_Unlink would also delete a link's target. */
         ok = FALSE;
      }
   }
   free(names);
   // Removing the directory is attempted even after a failed entry, but the result is then FALSE
   // in any case.
   return File_DeleteEmptyDirectory(path) && ok;
}

Bool
File_Move(const char *from, const char *to)
{
   ASSERT(from != NULL && to != NULL);
   FileIOBeforeChange();
   // Rename replaces an existing target in one step. It cannot cross file systems, which is a case
   // the copy below covers.
   if (rename(from, to) == 0) {
      return TRUE;
   }
   // The overwrite answer is preset because a rename would have replaced the target without asking
   // too.
   if (!File_CopyFromNameToName(from, to, FILE_ANSWER_OVERWRITE)) {
      return FALSE;
   }
   /* The source goes only once its copy is on disk. */
   FileIOHandle copy;
   FileIO_Invalidate(&copy);
   Bool synced = FileIO_Open(&copy, to, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                             FILEIO_OPEN) == FILEIO_SUCCESS &&
                 FileIO_Sync(&copy) == 0;
   // The handle was invalidated before the open, so this test tells whether there is anything to
   // close. A failed close also counts as not synced.
   if (FileIO_IsValid(&copy)) {
      synced = FileIO_Close(&copy) == 0 && synced;
   }
   // Without a confirmed copy the source stays and the copy is removed. errno is kept across that
   // removal so that the caller sees the cause.
   if (!synced) {
      int saved = errno;
      (void)File_Unlink(to);
      errno = saved;
      return FALSE;
   }
   (void)File_Unlink(from);
   // The result of removing the source is not examined, so TRUE means that the target is complete.
   return TRUE;
}

Bool
File_CopyFromFdToFd(FileIOHandle *src, FileIOHandle *dst)
{
   ASSERT(src != NULL && dst != NULL);
   char buf[copyBlockSize];
   for (;;) {
      size_t got = 0;
      FileIOResult r = FileIO_Read(src, buf, sizeof buf, &got);
      // End of file is no error here, because the last block may arrive together with it. If the
      // third read of a 2500-byte file returns 452 bytes and the end-of-file result, those bytes
      // are written before the loop ends.
      if (r != FILEIO_SUCCESS && r != FILEIO_READ_ERROR_EOF) {
         Msg_Append(MSGID(File.CopyFromFdToFd.read.failure) "Read error: %s.\n\n",
                    ResultText(r).c_str());
         return FALSE;
      }
      FileIOResult w = FileIO_Write(dst, buf, got, NULL);
      if (w != FILEIO_SUCCESS) {
         Msg_Append(MSGID(File.CopyFromFdToFd.write.failure) "Write error: %s.\n\n",
                    ResultText(w).c_str());
         return FALSE;
      }
      if (r == FILEIO_READ_ERROR_EOF) {
         return TRUE;
      }
   }
}

FileIOResult
File_CreatePrompt(FileIOHandle *fd, const char *path, FileIOAccess access, int presetAnswer)
{
   // Callers of the public form do not learn whether the file is new; the copy below needs that
   // and calls CreatePrompt directly.
   Bool createdNew;
   return CreatePrompt(fd, path, access, presetAnswer, &createdNew);
}

Bool
File_CopyFromFdToName(FileIOHandle *src, const char *dstName, int presetAnswer)
{
   ASSERT(src != NULL && dstName != NULL);
   FileIOHandle dst;
   FileIO_Invalidate(&dst);
   Bool createdNew = FALSE;
   // Access 0 is enough, as CreatePrompt adds write access itself.
   FileIOResult r = CreatePrompt(&dst, dstName, 0, presetAnswer, &createdNew);
   // Cancelling gives FALSE without a message, unlike the failures below.
   if (r == FILEIO_CANCELLED) {
      return FALSE;
   }
   if (r != FILEIO_SUCCESS) {
      Msg_Append(MSGID(File.CopyFromFdToName.create.failure)
                 "Unable to create a new '%s' file: %s.\n\n", dstName, ResultText(r).c_str());
      return FALSE;
   }
   Bool ok = File_CopyFromFdToFd(src, &dst);
   // The close is checked even after a failed copy, because errors of earlier writes can show up
   // only there.
   if (FileIO_Close(&dst) != 0) {
      Msg_Append(MSGID(File.CopyFromFdToName.close.failure) "Unable to close the '%s' file: %s.\n\n",
                 dstName, Err_ErrString());
      ok = FALSE;
   }
   // Only a file this call created is removed; an existing file that was being overwritten stays,
   // whatever it now holds.
   if (!ok && createdNew) {
      /* A failed copy leaves no half-made new file behind. */
      int saved = errno;
      (void)unlink(dstName);
      errno = saved;
   }
   return ok;
}

Bool
File_CopyFromNameToName(const char *srcName, const char *dstName, int presetAnswer)
{
   ASSERT(srcName != NULL && dstName != NULL);
   FileIOHandle src;
   FileIO_Invalidate(&src);
   // The source is opened first, so a missing or unreadable source leaves the destination
   // untouched.
   FileIOResult r = FileIO_Open(&src, srcName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      Msg_Append(MSGID(File.CopyFromNameToName.open.failure)
                 "Unable to open the '%s' file for read access: %s.\n\n", srcName,
                 ResultText(r).c_str());
      return FALSE;
   }
   Bool ok = File_CopyFromFdToName(&src, dstName, presetAnswer);
   if (FileIO_Close(&src) != 0) {
      Msg_Append(MSGID(File.CopyFromNameToName.close.failure)
                 "Unable to close the '%s' file: %s.\n\n", srcName, Err_ErrString());
      ok = FALSE;
   }
   return ok;
}

int
File_MakeTemp(const char *tag, char **path)
{
   ASSERT(path != NULL);
   *path = NULL;
   char *dir = NULL;
   char *base = NULL;
   // A full path such as "/a/x" puts the file in "/a" with base "x"; any other tag is used only as
   // the base name inside the temporary directory.
   if (tag != NULL && File_IsFullPath(tag)) {
      File_GetPathName(tag, &dir, &base);
   } else {
      dir = File_GetTmpDir(TRUE);
      if (dir == NULL) {
         return -1;
      }
      base = Util_SafeStrdup(tag != NULL ? tag : "torvan");
   }
   int fd = File_MakeTempEx(dir, base, path);
   // errno is saved so that the frees cannot disturb the cause of a failure.
   int saved = errno;
   free(dir);
   free(base);
   errno = saved;
   return fd;
}

char *
File_GetTmpDir(Bool usePreference)
{
   // Candidates are tried in slot order: the preference if asked for, TMPDIR, the two fixed
   // temporary directories, the home directory, the current directory, the root. An unset source
   // keeps its slot with present FALSE. All seven slots are used only with usePreference, so the
   // arrays must grow with any added candidate.
   std::string candidates[7];
   Bool present[7] = {};
   int n = 0;
   if (usePreference) {
      char *pref = Preference_GetString(NULL, "tmpDirectory");
      if (pref != NULL) {
         candidates[n] = pref;
         present[n] = TRUE;
         free(pref);
      }
      n++;
   }
   const char *env = getenv("TMPDIR");
   if (env != NULL) {
      candidates[n] = env;
      present[n] = TRUE;
   }
   n++;
   candidates[n] = "/var/tmp/";
   present[n++] = TRUE;
   candidates[n] = "/tmp";
   present[n++] = TRUE;
   candidates[n] = "~";
   present[n++] = TRUE;
   int cwdIndex = n++;
   candidates[n] = "/";
   present[n++] = TRUE;

   for (int i = 0; i < n; i++) {
      // The current directory is looked up only when the earlier candidates have failed; if it
      // cannot be found, the root is still tried.
      if (i == cwdIndex) {
         char *cwd = File_Cwd(NULL);
         if (cwd == NULL) {
            continue;
         }
         candidates[i] = cwd;
         present[i] = TRUE;
         free(cwd);
      }
      if (!present[i]) {
         continue;
      }
      char *expanded = Util_ExpandString(candidates[i].c_str());
      // The first expanded path that FileIsGroupMember accepts goes to the caller, who frees it;
      // rejected ones are freed here.
      if (expanded != NULL && FileIsGroupMember(expanded)) {
         return expanded;
      }
      free(expanded);
   }
   Warning("File_GetTmpDir: Couldn't get a temporary directory\n");
   return NULL;
}

int64
File_GetSize(const char *path)
{
   if (path == NULL) {
      return -1;
   }
   FileIOHandle fd;
   FileIO_Invalidate(&fd);
   if (FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
      return -1;
   }
   int64 size = FileIO_GetSize(&fd);
   // Closing may change errno, so the value left by the size query is put back for a caller that
   // gets -1.
   int saved = errno;
   (void)FileIO_Close(&fd);
   errno = saved;
   return size;
}

Bool
File_SupportsFileSize(const char *path, uint64 size)
{
   ASSERT(path != NULL);
   // Sizes up to 2147483647 bytes fit a signed 32-bit offset and are accepted without touching the
   // disk.
   if (size <= 0x7FFFFFFFULL) {
      return TRUE;
   }
   // An existing file is asked through its own handle. If it cannot be opened, the probe in its
   // directory decides instead.
   if (File_IsFile(path)) {
      FileIOHandle fd;
      FileIO_Invalidate(&fd);
      if (FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) == FILEIO_SUCCESS) {
         Bool supported = FileIO_SupportsFileSize(&fd, size);
         (void)FileIO_Close(&fd);
         return supported;
      }
   }

   // The full path gives even a bare name a directory: with /work as the current directory,
   // "disk.vmdk" leads to the tag "/work/.vmBigFileTest". As that tag is a full path,
   // File_MakeTemp puts the probe beside the target and not in the temporary directory, which may
   // be on another file system.
   char *full = File_FullPath(path);
   if (full == NULL) {
      return FALSE;
   }
   char *dir = NULL;
   File_GetPathName(full, &dir, NULL);
   free(full);
   std::string tag = std::string(dir) + "/.vmBigFileTest";
   free(dir);

   char *probe = NULL;
   int desc = File_MakeTemp(tag.c_str(), &probe);
   if (desc < 0) {
      return FALSE;
   }
   // The descriptor is wrapped so that the same size query serves both branches; from here it is
   // closed through the handle.
   FileIOHandle fd = FileIO_CreateFromFd(desc, O_RDWR);
   Bool supported = FileIO_SupportsFileSize(&fd, size);
   (void)FileIO_Close(&fd);
   (void)File_Unlink(probe);
   free(probe);
   return supported;
}

Bool
File_SupportsLargeFiles(const char *path)
{
   // The size asked for is 4294967296 bytes, which is above the shortcut limit, so the file or a
   // probe is really examined.
   return File_SupportsFileSize(path, 1ULL << 32);
}

void
File_DumpStats(void *, FileStatsPrintFn)
{
   /* The file module keeps no statistics on this platform. */
}

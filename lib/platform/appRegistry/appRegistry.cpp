/*
 * The application registry: the applications folders searched for bundle identifiers.
 */
#include <dirent.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform_appRegistry.h"
#include "platform_bundle.h"
#include "platform_host.h"
#include "util_alloc.h"

// Finds an application bundle by its identifier and starts a bundle's executable on a document.
// The search builds a list of folders, walks the sorted entries of one folder after another and
// opens candidates as bundles until an identifier matches, so folder order and then name order
// decide between duplicates. The two entry points share no state, and the path that the search
// returns belongs to the caller.
extern char **environ;

namespace {

std::vector<std::string>
ApplicationFolders()
{
   // A non-empty environment list replaces the default folders instead of adding to them.
   std::vector<std::string> folders;
   const char *env = getenv(PLATFORM_APP_REGISTRY_PATH_ENV);
   if (env != NULL && env[0] != '\0') {
      std::string list = env;
      size_t start = 0;
      // The bound is inclusive because start may equal the size after a trailing colon. Empty
      // pieces are dropped: "/a::/b" gives "/a" and "/b".
      while (start <= list.size()) {
         size_t colon = list.find(':', start);
         if (colon == std::string::npos) {
            colon = list.size();
         }
         if (colon > start) {
            folders.push_back(list.substr(start, colon - start));
         }
         start = colon + 1;
      }
      return folders;
   }
   if (char *home = PlatformHost_HomeDir()) {
      folders.push_back(std::string(home) + "/Applications");
      free(home);
   }
   folders.push_back(PLATFORM_APP_REGISTRY_MACHINE_DIR);
   return folders;
}

std::vector<std::string>
SortedEntries(const std::string &folder)
{
   std::vector<std::string> names;
   DIR *dir = opendir(folder.c_str());
   if (dir == NULL) {
      return names;
   }
   while (struct dirent *entry = readdir(dir)) {
      if (entry->d_name[0] != '.') {
         names.push_back(entry->d_name);
      }
   }
   closedir(dir);
   // readdir promises no order; sorting makes the winner among bundles with the same identifier
   // repeatable.
   std::sort(names.begin(), names.end());
   return names;
}

}  // namespace


char *
PlatformAppRegistry_FindBundle(const char *identifier)
{
   if (identifier == NULL || identifier[0] == '\0') {
      return NULL;
   }
   for (const std::string &folder : ApplicationFolders()) {
      for (const std::string &name : SortedEntries(folder)) {
         std::string path = folder + "/" + name;
         struct stat st;
         if (stat((path + "/Info.plist").c_str(), &st) != 0) {
            continue;
         }
         /* A broken bundle is skipped: another one may still carry the identifier. */
         PlatformBundle *bundle = PlatformBundle_Open(path.c_str(), NULL);
         if (bundle == NULL) {
            continue;
         }
         const char *id = PlatformBundle_InfoString(bundle, "CFBundleIdentifier");
         bool match = id != NULL && strcasecmp(id, identifier) == 0;
         // The comparison is finished before the close, which frees the property list that id was
         // read from.
         PlatformBundle_Close(bundle);
         if (match) {
            return Util_SafeStrdup(path.c_str());
         }
      }
   }
   return NULL;
}


Bool
PlatformAppRegistry_OpenDocument(const char *bundlePath, const char *documentPath,
                                 pid_t *child)
{
   PlatformBundle *bundle = PlatformBundle_Open(bundlePath, NULL);
   char *exe = bundle != NULL ? PlatformBundle_ExecutablePath(bundle) : NULL;
   // Closing NULL does nothing, and exe is a string of its own that outlives the bundle.
   PlatformBundle_Close(bundle);
   if (exe == NULL) {
      errno = ENOENT;
      return FALSE;
   }
   char *argv[] = {exe, const_cast<char *>(documentPath), NULL};
   pid_t pid = 0;
   int err = posix_spawn(&pid, exe, NULL, NULL, argv, environ);
   free(exe);
   if (err != 0) {
      // posix_spawn returns its error number and need not set errno, so the number is handed on
      // here.
      errno = err;
      return FALSE;
   }
   if (child != NULL) {
      *child = pid;
   }
   return TRUE;
}

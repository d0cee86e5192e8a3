/*
 * The user's and the machine's Library folders, the home and the Documents folder.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform_host.h"
#include "util_alloc.h"

namespace {

// Works out per-user and machine-wide folders from environment variables, the password database
// and the user-dirs file, in a fixed order of preference. The home folder is found first where a
// default Library or Documents path has to be built on it. Results are strings the caller must
// free, and NULL means that no home folder could be found. No folder is created or checked for
// existence.
const char *
NonEmptyEnv(const char *name)
{
   const char *v = getenv(name);
   return v != NULL && v[0] != '\0' ? v : NULL;
}

/* dir (taken over and freed; NULL gives NULL) with subPath appended. */
char *
JoinPath(char *dir, const char *subPath)
{
   // With nothing to append, dir itself goes back to the caller, still owned and without an added
   // slash.
   if (dir == NULL || subPath == NULL || subPath[0] == '\0') {
      return dir;
   }
   std::string path(dir);
   free(dir);
   // A slash already there is not doubled: "/a/" and "b" give "/a/b", as do "/a" and "b".
   if (path.empty() || path.back() != '/') {
      path += '/';
   }
   path += subPath;
   return Util_SafeStrdup(path.c_str());
}

/*
 * XDG_DOCUMENTS_DIR from the user-dirs file. Its values are shell-quoted and may only
 * begin with "$HOME/" or "/" (the file's own rule); anything else is ignored.
 */
Bool
ReadUserDirsDocuments(const std::string &home, std::string *out)
{
   std::string file;
   if (const char *cfg = NonEmptyEnv("XDG_CONFIG_HOME")) {
      file = cfg;
   } else {
      file = home + "/.config";
   }
   file += "/user-dirs.dirs";
   FILE *f = fopen(file.c_str(), "re");
   if (f == NULL) {
      return FALSE;
   }
   Bool found = FALSE;
   char line[4096];
   // The first acceptable value ends the search; a refused one does not, and out stays untouched
   // until a value is accepted.
   while (!found && fgets(line, sizeof line, f) != NULL) {
      const char *p = line;
      while (*p == ' ' || *p == '\t') {
         p++;
      }
      // The opening quote is part of the key, so an unquoted value is passed over.
      static const char key[] = "XDG_DOCUMENTS_DIR=\"";
      if (strncmp(p, key, sizeof key - 1) != 0) {
         continue;
      }
      p += sizeof key - 1;
      // The last quote on the line closes the value, which lets escaped quotes stand inside it.
      const char *end = strrchr(p, '"');
      if (end == NULL) {
         continue;
      }
      std::string value(p, end - p);
      std::string unquoted;
      for (size_t i = 0; i < value.size(); i++) {
         if (value[i] == '\\' && i + 1 < value.size()) {
            i++;
         }
         unquoted += value[i];
      }
      // substr(5) drops "$HOME" but keeps the slash: with home "/home/u", "$HOME/Docs" becomes
      // "/home/u/Docs".
      if (unquoted.rfind("$HOME/", 0) == 0) {
         *out = home + unquoted.substr(5);
         found = TRUE;
      } else if (unquoted == "$HOME") {
         *out = home;
         found = TRUE;
      } else if (!unquoted.empty() && unquoted[0] == '/') {
         *out = unquoted;
         found = TRUE;
      }
   }
   fclose(f);
   return found;
}

}  // namespace


char *
PlatformHost_HomeDir(void)
{
   if (const char *home = NonEmptyEnv("HOME")) {
      return Util_SafeStrdup(home);
   }
   char buf[4096];
   struct passwd pw;
   struct passwd *res = NULL;
   // getpwuid_r can return 0 and still find no user, which shows as a NULL res. The strings in pw
   // live in buf, so the folder must be copied before returning.
   if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != NULL &&
       res->pw_dir != NULL && res->pw_dir[0] != '\0') {
      return Util_SafeStrdup(res->pw_dir);
   }
   return NULL;
}


// The override variable names the Library folder itself and is taken as it is; the fixed suffix is
// added only to the XDG or home-based folder.
char *
PlatformHost_UserLibraryDir(void)
{
   if (const char *lib = NonEmptyEnv(PLATFORM_HOST_USER_LIBRARY_ENV)) {
      return Util_SafeStrdup(lib);
   }
   std::string base;
   if (const char *data = NonEmptyEnv("XDG_DATA_HOME")) {
      base = data;
   } else {
      char *home = PlatformHost_HomeDir();
      if (home == NULL) {
         return NULL;
      }
      base = std::string(home) + "/.local/share";
      free(home);
   }
   base += "/torvan/Library";
   return Util_SafeStrdup(base.c_str());
}


char *
PlatformHost_MachineLibraryDir(void)
{
   const char *lib = NonEmptyEnv(PLATFORM_HOST_MACHINE_LIBRARY_ENV);
   return Util_SafeStrdup(lib != NULL ? lib : PLATFORM_HOST_MACHINE_LIBRARY_DEFAULT);
}


char *
PlatformHost_UserLibraryPath(const char *subPath)
{
   return JoinPath(PlatformHost_UserLibraryDir(), subPath);
}


char *
PlatformHost_MachineLibraryPath(const char *subPath)
{
   return JoinPath(PlatformHost_MachineLibraryDir(), subPath);
}


// The home folder is needed even when user-dirs gives an absolute path, so NULL is answered
// without one.
char *
PlatformHost_DocumentsDir(void)
{
   char *home = PlatformHost_HomeDir();
   if (home == NULL) {
      return NULL;
   }
   std::string homeDir(home);
   free(home);
   std::string docs;
   if (!ReadUserDirsDocuments(homeDir, &docs)) {
      docs = homeDir + "/Documents";
   }
   return Util_SafeStrdup(docs.c_str());
}

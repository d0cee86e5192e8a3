/*
 * Bundles: a folder, its Info.plist and its Resources.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "platform_bundle.h"
#include "platform_host.h"
#include "util_alloc.h"

// Opens a folder as a bundle, reads its Info.plist and resolves resources, executables and
// localized texts inside it. PlatformBundle_Open produces the object that the other calls work on,
// and closing it releases the property list and the string tables loaded so far. String tables are
// loaded on first use and cached in the bundle under its own lock. One process-wide main bundle is
// opened lazily under a separate lock and is kept alive even after its path is changed.
struct PlatformBundle {
   std::string path;
   PlatformPlist *info = NULL;
   // Guards tables only; path and info stay as they are once PlatformBundle_Open has returned.
   std::mutex tablesLock;
   std::map<std::string, PlatformStringTable *> tables;   /* NULL: missing or malformed */

   ~PlatformBundle()
   {
      PlatformPlist_Free(info);
      for (auto &entry : tables) {
         if (entry.second != NULL) {
            PlatformStringTable_Free(entry.second);
         }
      }
   }
};

namespace {

// Guards mainPath, mainBundle and formerMains together.
std::mutex mainLock;
std::string mainPath;
PlatformBundle *mainBundle = NULL;
/* Main bundles replaced by PlatformBundle_SetMainPath: callers may still hold them. */
std::vector<std::unique_ptr<PlatformBundle>> formerMains;

// Accepts a single path component, so that a path built from it names a direct entry of the
// folder: "a/b", ".", ".." and the empty name are refused.
bool
SafeName(const char *name)
{
   return name != NULL && name[0] != '\0' && strchr(name, '/') == NULL &&
          strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

char *
ExistingPath(const std::string &path, bool executable)
{
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      return NULL;
   }
   // A folder with search permission also passes X_OK, hence the test for a regular file.
   if (executable && (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)) {
      return NULL;
   }
   return Util_SafeStrdup(path.c_str());
}

}  // namespace


PlatformBundle *
PlatformBundle_Open(const char *path, char **detail)
{
   if (detail != NULL) {
      *detail = NULL;
   }
   struct stat st;
   if (path == NULL || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (detail != NULL) {
         *detail = Util_SafeStrdup((std::string(path != NULL ? path : "(null)") +
                                    ": not a folder").c_str());
      }
      return NULL;
   }
   auto bundle = std::make_unique<PlatformBundle>();
   bundle->path = path;
   // "/Apps/Foo.app//" becomes "/Apps/Foo.app", while a lone "/" is kept.
   while (bundle->path.size() > 1 && bundle->path.back() == '/') {
      bundle->path.pop_back();
   }
   std::string infoPath = bundle->path + "/Info.plist";
   PlatformPlistError err = PlatformPlist_ReadFile(infoPath.c_str(), &bundle->info, detail);
   // A folder without Info.plist is still a bundle, with an empty dictionary. The call succeeds,
   // so the error text of the reader is dropped again.
   if (err == PLATFORM_PLIST_NOT_FOUND) {
      free(detail != NULL ? *detail : NULL);
      if (detail != NULL) {
         *detail = NULL;
      }
      bundle->info = PlatformPlist_NewDict();
   } else if (err != PLATFORM_PLIST_OK) {
      // From here on an early return destroys the half-built bundle through its unique_ptr.
      return NULL;
   } else if (PlatformPlist_Type(bundle->info) != PLATFORM_PLIST_DICT) {
      if (detail != NULL) {
         *detail = Util_SafeStrdup((infoPath + ": not a dictionary").c_str());
      }
      return NULL;
   }
   return bundle.release();
}


void
PlatformBundle_Close(PlatformBundle *bundle)
{
   delete bundle;
}


PlatformBundle *
PlatformBundle_Main(void)
{
   std::lock_guard<std::mutex> guard(mainLock);
   // A failed opening leaves mainBundle NULL, so the next call tries again.
   if (mainBundle == NULL) {
      std::string path = mainPath;
      if (path.empty()) {
         char *exe = PlatformHost_ExecutablePath();
         if (exe == NULL) {
            return NULL;
         }
         path = exe;
         free(exe);
         size_t slash = path.rfind('/');
         // "/opt/app/bin/tool" makes "/opt/app/bin" the main bundle folder.
         path = slash == std::string::npos ? "." : path.substr(0, slash);
      }
      char *why = NULL;
      mainBundle = PlatformBundle_Open(path.c_str(), &why);
      if (mainBundle == NULL) {
         Warning("PlatformBundle_Main: %s\n", why != NULL ? why : path.c_str());
      }
      free(why);
   }
   return mainBundle;
}


void
PlatformBundle_SetMainPath(const char *path)
{
   std::lock_guard<std::mutex> guard(mainLock);
   // NULL goes back to the folder of the executable. The new path takes effect at the next
   // PlatformBundle_Main, which finds no open bundle.
   mainPath = path != NULL ? path : "";
   if (mainBundle != NULL) {
      formerMains.emplace_back(mainBundle);
      mainBundle = NULL;
   }
}


const char *
PlatformBundle_Path(const PlatformBundle *bundle)
{
   return bundle->path.c_str();
}


const PlatformPlist *
PlatformBundle_InfoDictionary(const PlatformBundle *bundle)
{
   return bundle->info;
}


const char *
PlatformBundle_InfoString(const PlatformBundle *bundle, const char *key)
{
   return PlatformPlist_DictGetString(bundle->info, key);
}


char *
PlatformBundle_ResourcePath(const PlatformBundle *bundle, const char *name, const char *type)
{
   std::string file = name != NULL ? name : "";
   if (type != NULL && type[0] != '\0') {
      file += std::string(".") + type;
   }
   // The check comes after the suffix is joined, so a slash in type is caught as well as one in
   // name.
   if (!SafeName(file.c_str())) {
      return NULL;
   }
   return ExistingPath(bundle->path + "/Resources/" + file, false);
}


char *
PlatformBundle_ExecutablePath(const PlatformBundle *bundle)
{
   // A NULL name is refused by the callee, so it needs no check here.
   return PlatformBundle_AuxiliaryExecutablePath(
      bundle, PlatformBundle_InfoString(bundle, "CFBundleExecutable"));
}


char *
PlatformBundle_AuxiliaryExecutablePath(const PlatformBundle *bundle, const char *name)
{
   if (!SafeName(name)) {
      return NULL;
   }
   return ExistingPath(bundle->path + "/" + name, true);
}


const char *
PlatformBundle_LocalizedString(PlatformBundle *bundle, const char *key,
                               const char *defaultText, const char *table)
{
   std::string name = table != NULL && table[0] != '\0' ? table : PLATFORM_BUNDLE_MAIN_TABLE;
   const PlatformStringTable *strings = NULL;
   {
      // The lock is held while loading, so two threads cannot load the same table twice. The
      // lookup further down needs no lock, since a loaded table is not changed and stays in the
      // map until the bundle is closed.
      std::lock_guard<std::mutex> guard(bundle->tablesLock);
      auto it = bundle->tables.find(name);
      if (it == bundle->tables.end()) {
         PlatformStringTable *loaded = NULL;
         if (SafeName(name.c_str())) {
            std::string path = bundle->path + "/Resources/" + name + ".strings";
            char *why = NULL;
            if (access(path.c_str(), F_OK) == 0) {
               loaded = PlatformStringTable_Load(path.c_str(), &why);
               if (loaded == NULL) {
                  Warning("PlatformBundle_LocalizedString: %s\n", why);
               }
            }
            free(why);
         }
         // A failure is cached as NULL too: the file is not tried again, and a malformed table is
         // reported once per bundle.
         it = bundle->tables.emplace(name, loaded).first;
      }
      strings = it->second;
   }
   const char *text = strings != NULL ? PlatformStringTable_Lookup(strings, key) : NULL;
   if (text != NULL) {
      return text;
   }
   // An empty default counts as none. The result may be the caller's own defaultText or key, so it
   // lives no longer than those do.
   return defaultText != NULL && defaultText[0] != '\0' ? defaultText : key;
}

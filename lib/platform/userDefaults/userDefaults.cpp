/*
 * User defaults kept in one property list per domain.
 */
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "file.h"
#include "log.h"
#include "platform_host.h"
#include "platform_userDefaults.h"
#include "util_alloc.h"

// Reads a domain's property list into memory, answers typed lookups from it and writes it back
// only when asked. Open builds the path and loads the file, setters change the dictionary in
// memory, and Reload replaces it from the file, dropping unsaved changes. A lookup tries the
// stored values, then the registered defaults, which Save leaves out. One mutex guards both
// dictionaries; path and readOnly stay fixed after Open and are read without it.
struct PlatformUserDefaults {
   std::string path;
   Bool readOnly = FALSE;
   mutable std::mutex lock;
   PlatformPlist *values = NULL;       /* what the file holds, with changes not yet saved */
   PlatformPlist *registered = NULL;

   ~PlatformUserDefaults()
   {
      PlatformPlist_Free(values);
      PlatformPlist_Free(registered);
   }
};

namespace {

// Puts an empty dictionary in values when the file is missing, unreadable or holds another type.
// It takes no lock itself: Reload already holds the mutex, which is not recursive, and Open calls
// it before anyone else has the object.
void
Load(PlatformUserDefaults *defaults)
{
   PlatformPlist_Free(defaults->values);
   defaults->values = NULL;
   if (!defaults->path.empty()) {
      char *why = NULL;
      PlatformPlistError err =
         PlatformPlist_ReadFile(defaults->path.c_str(), &defaults->values, &why);
      if (err == PLATFORM_PLIST_OK && PlatformPlist_Type(defaults->values) != PLATFORM_PLIST_DICT) {
         PlatformPlist_Free(defaults->values);
         defaults->values = NULL;
         Log("PlatformUserDefaults: %s is not a dictionary; read as empty\n",
             defaults->path.c_str());
      } else if (err != PLATFORM_PLIST_OK && err != PLATFORM_PLIST_NOT_FOUND) {
         Log("PlatformUserDefaults: %s; read as empty\n", why);
      }
      free(why);
   }
   if (defaults->values == NULL) {
      defaults->values = PlatformPlist_NewDict();
   }
}

// The result points into one of the dictionaries, so use it only while holding the lock. A stored
// value hides the registered one whatever its type: a stored integer makes GetString answer NULL
// even if a string is registered.
const PlatformPlist *
Lookup(const PlatformUserDefaults *defaults, const char *key)
{
   const PlatformPlist *value = PlatformPlist_DictGet(defaults->values, key);
   return value != NULL ? value : PlatformPlist_DictGet(defaults->registered, key);
}

Bool
BoolFromText(const char *text)
{
   static const char *const yes[] = {"YES", "Y", "TRUE", "T"};
   for (const char *word : yes) {
      if (strcasecmp(text, word) == 0) {
         return TRUE;
      }
   }
   char *end = NULL;
   long long number = strtoll(text, &end, 10);
   // "12" gives TRUE and "0" gives FALSE; "1x" gives FALSE because end stops at the x instead of
   // the terminator.
   return end != text && *end == '\0' && number != 0;
}

// Callers give value away and must not free it: a read-only object frees it here, otherwise it is
// handed to the dictionary.
Bool
Set(PlatformUserDefaults *defaults, const char *key, PlatformPlist *value)
{
   if (defaults->readOnly) {
      PlatformPlist_Free(value);
      return FALSE;
   }
   std::lock_guard<std::mutex> guard(defaults->lock);
   PlatformPlist_DictSet(defaults->values, key, value);
   return TRUE;
}

}  // namespace


PlatformUserDefaults *
PlatformUserDefaults_Open(const char *domain, Bool readOnly)
{
   // The domain becomes a single file name under Preferences, so a slash, which would start
   // another folder, is refused along with the two dot names.
   if (domain == NULL || domain[0] == '\0' || strchr(domain, '/') != NULL ||
       strcmp(domain, ".") == 0 || strcmp(domain, "..") == 0) {
      return NULL;
   }
   auto *defaults = new PlatformUserDefaults;
   defaults->readOnly = readOnly;
   defaults->registered = PlatformPlist_NewDict();
   std::string sub = std::string("Preferences/") + domain + ".plist";
   // Without a library path the object still works in memory: path stays empty, Load skips reading
   // and Save fails.
   if (char *path = PlatformHost_UserLibraryPath(sub.c_str())) {
      defaults->path = path;
      free(path);
   }
   Load(defaults);
   return defaults;
}


// Does not save: changes made since the last Save are lost, and the text from
// PlatformUserDefaults_Path goes with the object.
void
PlatformUserDefaults_Close(PlatformUserDefaults *defaults)
{
   delete defaults;
}


const char *
PlatformUserDefaults_Path(const PlatformUserDefaults *defaults)
{
   return defaults->path.c_str();
}


void
PlatformUserDefaults_RegisterDefaults(PlatformUserDefaults *defaults, const PlatformPlist *dict)
{
   std::lock_guard<std::mutex> guard(defaults->lock);
   for (size_t i = 0; i < PlatformPlist_Count(dict); i++) {
      const char *key = PlatformPlist_DictKey(dict, i);
      if (key != NULL) {
         // A copy goes in because dict stays the caller's, while the destructor frees registered.
         PlatformPlist_DictSet(defaults->registered, key,
                               PlatformPlist_Copy(PlatformPlist_DictValue(dict, i)));
      }
   }
}


Bool
PlatformUserDefaults_HasKey(const PlatformUserDefaults *defaults, const char *key)
{
   std::lock_guard<std::mutex> guard(defaults->lock);
   return Lookup(defaults, key) != NULL;
}


// Tries the types in turn, so an integer 2 or a real 0.5 counts as TRUE; a missing key or a value
// of another type answers FALSE.
Bool
PlatformUserDefaults_GetBool(const PlatformUserDefaults *defaults, const char *key)
{
   std::lock_guard<std::mutex> guard(defaults->lock);
   const PlatformPlist *value = Lookup(defaults, key);
   Bool flag = FALSE;
   int64 number = 0;
   double real = 0;
   if (PlatformPlist_Boolean(value, &flag)) {
      return flag;
   }
   if (PlatformPlist_Integer(value, &number)) {
      return number != 0;
   }
   if (PlatformPlist_Real(value, &real)) {
      return real != 0;
   }
   if (value != NULL && PlatformPlist_Type(value) == PLATFORM_PLIST_STRING) {
      return BoolFromText(PlatformPlist_String(value));
   }
   return FALSE;
}


int64
PlatformUserDefaults_GetInteger(const PlatformUserDefaults *defaults, const char *key)
{
   std::lock_guard<std::mutex> guard(defaults->lock);
   const PlatformPlist *value = Lookup(defaults, key);
   int64 number = 0;
   Bool flag = FALSE;
   if (PlatformPlist_Integer(value, &number)) {
      return number;
   }
   if (PlatformPlist_Boolean(value, &flag)) {
      return flag ? 1 : 0;
   }
   if (value != NULL && PlatformPlist_Type(value) == PLATFORM_PLIST_STRING) {
      // Text is read as far as it forms a number: "12abc" gives 12 and "abc" gives 0, whereas
      // GetBool wants the whole text to be a number.
      return strtoll(PlatformPlist_String(value), NULL, 10);
   }
   return 0;
}


char *
PlatformUserDefaults_GetString(const PlatformUserDefaults *defaults, const char *key)
{
   std::lock_guard<std::mutex> guard(defaults->lock);
   const PlatformPlist *value = Lookup(defaults, key);
   if (value == NULL || PlatformPlist_Type(value) != PLATFORM_PLIST_STRING) {
      return NULL;
   }
   // Duplicated under the lock, as a later set or reload may free the stored text; the caller
   // frees the copy.
   return Util_SafeStrdup(PlatformPlist_String(value));
}


Bool
PlatformUserDefaults_SetBool(PlatformUserDefaults *defaults, const char *key, Bool value)
{
   return Set(defaults, key, PlatformPlist_NewBoolean(value));
}


Bool
PlatformUserDefaults_SetInteger(PlatformUserDefaults *defaults, const char *key, int64 value)
{
   return Set(defaults, key, PlatformPlist_NewInteger(value));
}


Bool
PlatformUserDefaults_SetString(PlatformUserDefaults *defaults, const char *key,
                               const char *value)
{
   return Set(defaults, key, PlatformPlist_NewString(value));
}


// Only the stored value goes, so a registered default shows through again. TRUE means the object
// is writable, not that the key was there.
Bool
PlatformUserDefaults_Remove(PlatformUserDefaults *defaults, const char *key)
{
   if (defaults->readOnly) {
      return FALSE;
   }
   std::lock_guard<std::mutex> guard(defaults->lock);
   (void)PlatformPlist_DictRemove(defaults->values, key);
   return TRUE;
}


Bool
PlatformUserDefaults_Save(PlatformUserDefaults *defaults)
{
   if (defaults->readOnly || defaults->path.empty()) {
      errno = defaults->readOnly ? EROFS : ENOENT;
      return FALSE;
   }
   // Held through the write so that no setter changes values while the file is being written.
   std::lock_guard<std::mutex> guard(defaults->lock);
   std::string folder = defaults->path.substr(0, defaults->path.rfind('/'));
   if (!File_IsDirectory(folder.c_str()) && !File_CreateDirectoryHierarchy(folder.c_str())) {
      return FALSE;
   }
   PlatformPlistError err = PlatformPlist_WriteFile(defaults->path.c_str(), defaults->values);
   if (err != PLATFORM_PLIST_OK) {
      Log("PlatformUserDefaults: %s not saved: %s\n", defaults->path.c_str(),
          PlatformPlist_ErrorText(err));
      if (err == PLATFORM_PLIST_UNWRITABLE) {
         // Set after Log so that logging cannot overwrite it.
         errno = EINVAL;
      }
      return FALSE;
   }
   return TRUE;
}


void
PlatformUserDefaults_Reload(PlatformUserDefaults *defaults)
{
   std::lock_guard<std::mutex> guard(defaults->lock);
   Load(defaults);
}

/*
 * Device registry readers and the standard user folders.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "platform_host.h"
#include "str.h"
#include "util.h"
#include "checks.h"


// The caller's numberType decides how much is written: value must point to an int64 for
// PLATFORM_REGISTRY_SINT64 and to an int32 otherwise. It is left untouched when the property is
// absent or not a number.
Bool
UtilMacOS_GetNumberProperty(const PlatformRegistryEntry *entry, const char *key,
                            PlatformRegistryNumberType numberType, void *value)
{
   PlatformRegistryValue v;
   if (!PlatformRegistry_GetProperty(entry, key, &v) || v.kind != PLATFORM_REGISTRY_NUMBER) {
      return FALSE;
   }
   // The registry fixes each property's type; a mismatch is a caller bug.
   ASSERT(v.numberType == numberType);
   if (numberType == PLATFORM_REGISTRY_SINT64) {
      *(int64 *)value = v.number;
   } else {
      *(int32 *)value = (int32)v.number;
   }
   return TRUE;
}


// FALSE means the property is absent or not a boolean; the property's own value arrives through
// value, so both must be looked at.
Bool
UtilMacOS_GetBoolProperty(const PlatformRegistryEntry *entry, const char *key, Bool *value)
{
   PlatformRegistryValue v;
   if (!PlatformRegistry_GetProperty(entry, key, &v) || v.kind != PLATFORM_REGISTRY_BOOLEAN) {
      return FALSE;
   }
   *value = v.boolean;
   return TRUE;
}


char *
UtilMacOS_GetStringProperty(const PlatformRegistryEntry *entry, const char *key)
{
   PlatformRegistryValue v;
   if (!PlatformRegistry_GetProperty(entry, key, &v) || v.kind != PLATFORM_REGISTRY_STRING) {
      return NULL;
   }
   // The caller owns this copy and can keep it after releasing the entry, as
   // UtilMacOS_GetPhysicalInterconnect does.
   return Util_SafeStrdup(v.string);
}


// Turns an array of entries into one match object. The kind selects the field that is read: 0 for
// string, 1 for number, 2 for boolean.
PlatformRegistryMatch *
UtilMacOS_CreateMatchDict(const UtilMacOSMatchEntry *entries, int count)
{
   ASSERT(entries != NULL);
   PlatformRegistryMatch *match = PlatformRegistry_NewMatch();
   ASSERT(match != NULL);
   for (int i = 0; i < count; i++) {
      const UtilMacOSMatchEntry *e = &entries[i];
      PlatformRegistryValue v = {};
      switch (e->kind) {
      case 0:
         v.kind = PLATFORM_REGISTRY_STRING;
         v.string = e->string;
         break;
      case 1:
         v.kind = PLATFORM_REGISTRY_NUMBER;
         v.numberType = e->numberType;
         // The number is held by pointer, so numberType must agree with the width of the variable
         // it points to.
         v.number = e->numberType == PLATFORM_REGISTRY_SINT64 ? *(const int64 *)e->number
                                                              : *(const int32 *)e->number;
         break;
      case 2:
         v.kind = PLATFORM_REGISTRY_BOOLEAN;
         v.boolean = e->boolean;
         break;
      default:
         NOT_IMPLEMENTED();
      }
      PlatformRegistry_MatchAdd(match, e->name, &v);
   }
   return match;
}


PlatformRegistryIterator *
UtilMacOS_FindServices(const char *name, const char *value)
{
   // Kind 0 makes this a string match, so the number and boolean fields are only fillers.
   UtilMacOSMatchEntry entry = {name, 0, value, PLATFORM_REGISTRY_SINT32, NULL, FALSE};
   PlatformRegistryIterator *it = PlatformRegistry_FindMatching(UtilMacOS_CreateMatchDict(&entry, 1));
   if (it == NULL) {
      Log("UtilMacOS: Didn't find any object with %s=%s. (%#x)\n", name, value, errno);
   }
   return it;
}


// Returns a fresh copy with or without the prefix, so the caller can free it either way.
// "/dev/disk0" gives "disk0", and "/dev/" alone trips the assertion.
char *
UtilMacOS_StripDevPrefix(const char *path)
{
   ASSERT(path != NULL);
   if (strncmp(path, "/dev/", 5) == 0) {
      ASSERT(path[5] != '\0');
      return Util_SafeStrdup(path + 5);
   }
   return Util_SafeStrdup(path);
}


PlatformRegistryEntry *
UtilMacOS_ServiceForBSDName(const char *devicePath)
{
   char *name = UtilMacOS_StripDevPrefix(devicePath);
   PlatformRegistryIterator *it = UtilMacOS_FindServices("BSD Name", name);
   // Only the first match is used. The entry is returned after the iterator is released, and the
   // caller must release it.
   PlatformRegistryEntry *entry = PlatformRegistry_Next(it);
   PlatformRegistry_ReleaseIterator(it);
   free(name);
   return entry;
}


// Climbs from the device towards the root until an ancestor has the property. The device's own
// entry is not tested, because each round moves to the parent first. NULL means that no ancestor
// had it.
char *
UtilMacOS_GetPhysicalInterconnect(const char *devicePath)
{
   PlatformRegistryEntry *entry = UtilMacOS_ServiceForBSDName(devicePath);
   char *found = NULL;
   while (entry != NULL && found == NULL) {
      PlatformRegistryEntry *parent = PlatformRegistry_Parent(entry);
      // The child is let go only after its parent has been fetched from it, so one entry is held
      // at a time.
      PlatformRegistry_ReleaseEntry(entry);
      entry = parent;
      if (entry != NULL) {
         found = UtilMacOS_GetStringProperty(entry, "Physical Interconnect");
      }
   }
   // At this point entry is either the ancestor that matched or NULL after passing the root.
   PlatformRegistry_ReleaseEntry(entry);
   return found;
}


char *
UtilMacOS_GetDocumentsDir(void)
{
   char *docs = PlatformHost_DocumentsDir();
   struct stat st;
   // A folder that is reported but can't be reached by stat counts as none. Only existence is
   // tested, not whether it is a directory.
   if (docs != NULL && stat(docs, &st) != 0) {
      free(docs);
      return NULL;
   }
   return docs;
}


// Only builds the path below the documents folder and doesn't create or check it. The caller frees
// the result, which is NULL when there is no documents folder.
char *
UtilMacOS_GetDefaultVMDir(void)
{
   char *docs = UtilMacOS_GetDocumentsDir();
   if (docs == NULL) {
      return NULL;
   }
   char *dir = Str_Asprintf(NULL, "%s/%s", docs, "Virtual Machines.localized");
   free(docs);
   return dir;
}

/*
 * The disk database: a singly linked list of key/value texts, newest first.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ddb.h"
#include "log.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

#define LGPFX "DISKLIB-DDB   : "

namespace {

// Each entry owns its key and value, both separate heap strings.
struct DDBEntry {
   char *key;
   char *value;
   DDBEntry *next;
};

} // namespace

// The handle points to this cell rather than to an entry, so adding at the front never changes the
// caller's handle.
struct DDBCell {
   DDBEntry *first;
};

namespace {

DDBEntry *
FindEntry(DDB ddb, const char *key)
{
   for (DDBEntry *e = ddb->first; e != NULL; e = e->next) {
      if (strcmp(e->key, key) == 0) {
         return e;
      }
   }
   return NULL;
}

} // namespace

DDB
DDB_New(void)
{
   // Zeroed memory makes first NULL, which is the empty list.
   return (DDB)Util_SafeCalloc(1, sizeof(DDBCell));
}

void
DDB_Free(DDB ddb)
{
   ASSERT(ddb != NULL);
   DDBEntry *e = ddb->first;
   while (e != NULL) {
      // The link must be read before the entry holding it is freed.
      DDBEntry *next = e->next;
      free(e->key);
      free(e->value);
      free(e);
      e = next;
   }
   free(ddb);
}

char *
DDB_Get(DDB ddb, const char *key)
{
   ASSERT(ddb != NULL && key != NULL);
   const DDBEntry *e = FindEntry(ddb, key);
   return e != NULL ? Util_SafeStrdup(e->value) : NULL;
}

Bool
DDB_GetInt(DDB ddb, const char *key, int *value)
{
   ASSERT(ddb != NULL && key != NULL && value != NULL);
   const DDBEntry *e = FindEntry(ddb, key);
   // A value such as "16abc" yields 16; an empty or non-numeric one yields FALSE and leaves *value
   // as it was.
   return e != NULL && sscanf(e->value, "%d", value) == 1;
}

char **
DDB_GetKeys(DDB ddb)
{
   ASSERT(ddb != NULL);
   size_t n = 0;
   for (const DDBEntry *e = ddb->first; e != NULL; e = e->next) {
      n++;
   }
   // The extra zeroed slot is the NULL terminator, so two keys take three slots.
   char **keys = (char **)Util_SafeCalloc(n + 1, sizeof *keys);
   size_t i = 0;
   for (const DDBEntry *e = ddb->first; e != NULL; e = e->next) {
      keys[i++] = Util_SafeStrdup(e->key);
   }
   return keys;
}

void
DDB_Set(DDB ddb, const char *key, const char *format, ...)
{
   ASSERT(ddb != NULL && key != NULL && format != NULL);

   va_list args;
   va_start(args, format);
   char *value = Str_Vasprintf(NULL, format, args);
   va_end(args);
   ASSERT_MEM_ALLOC(value);

   DDBEntry *e = FindEntry(ddb, key);
   if (e != NULL) {
      if (strcmp(e->value, value) != 0) {
         Log(LGPFX "\"%s\" = \"%s\" (was \"%s\")\n", key, value, e->value);
      }
      // The new text replaces the old one even when they are equal, so the entry takes ownership
      // of it on this path and nothing leaks.
      free(e->value);
      e->value = value;
      return;
   }
   e = (DDBEntry *)Util_SafeMalloc(sizeof *e);
   e->key = Util_SafeStrdup(key);
   e->value = value;
   e->next = ddb->first;
   ddb->first = e;
}

void
DDB_Dump(DDB ddb)
{
   ASSERT(ddb != NULL);
   for (const DDBEntry *e = ddb->first; e != NULL; e = e->next) {
      Log(LGPFX "%20s = '%s'\n", e->key, e->value);
   }
}

/*
 * The configuration dictionary in memory: records, loading, typed access, merging,
 * iteration and logging. Writing back and encryption live in dictionaryFile.cpp.
 */

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "cryptoKey.h"
#include "dictionaryInt.h"
#include "dictll.h"
#include "dynbuf.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "str.h"
#include "util.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

// Keeps named settings in a list in the order they were added, with a case-blind hash index for
// lookup and a second list of the raw text lines they came from. Loaded values start as untyped
// text; the first typed read or write parses them and fixes their type. A read of a missing name
// stores the caller's default as a level 1 entry, which later calls treat as not set. Once the
// dictionary has a key safe, entries marked plaintext are hidden from ordinary reads and need the
// plaintext flag. Lists, index and entry count must change together.
constexpr uint32 kIndexBuckets = 512;
constexpr size_t kNameSize = 1024;
constexpr size_t kNumberSize = 32;

struct FormattedName {
   char text[kNameSize];
};

// Expands a name into a fixed buffer. When the formatter reports failure, the last byte is forced
// to zero, so callers still get a terminated name of at most 1023 characters.
PRINTF_DECL(2, 0) void
FormatName(FormattedName *name, const char *fmt, va_list args)
{
   ASSERT(fmt != NULL);
   if (Str_Vsnprintf(name->text, sizeof name->text, fmt, args) < 0) {
      name->text[sizeof name->text - 1] = '\0';
   }
}

// Declares the buffer and fills it from the variable arguments of the enclosing function, so it
// works only in a variadic function whose last named parameter is passed as fmt.
#define DICT_NAME(name, fmt)             \
   FormattedName name;                   \
   do {                                  \
      va_list nameArgs;                  \
      va_start(nameArgs, fmt);           \
      FormatName(&name, fmt, nameArgs);  \
      va_end(nameArgs);                  \
   } while (0)

// Tells whether value.text is the live member and owned by the entry. Code that frees or copies a
// value must ask this first, since for other types the member holds no pointer.
Bool
HoldsText(DictionaryParamType type)
{
   return type == DICTIONARY_PARAM_UNTYPED || type == DICTIONARY_PARAM_STRING;
}

// An entry is hidden only if all three hold: the dictionary has a key safe, the entry is marked
// plaintext, and the caller did not pass the plaintext flag. Without a key safe nothing is hidden.
Bool
IsHidden(const Dictionary *dict, const DictionaryEntry *entry, int flags)
{
   return dict->keySafe != NULL && entry->plaintext && (flags & DICTIONARY_FLAG_PLAINTEXT) == 0;
}

DictionaryEntry *
FindVisible(const Dictionary *dict, const char *name, int flags)
{
   DictionaryEntry *entry = DictionaryFind(dict, name);
   return entry != NULL && IsHidden(dict, entry, flags) ? NULL : entry;
}

void
FreeEntry(DictionaryEntry *entry)
{
   if (HoldsText(entry->type)) {
      free(entry->value.text);
   }
   free(entry->cachedText);
   free(entry->name);
   free(entry);
}

// Takes over the text in value but copies name. The name must not be in the index yet, in any
// letter case, or the assertion fails; callers therefore look it up first.
DictionaryEntry *
NewEntry(Dictionary *dict, const char *name, DictionaryParamType type, DictionaryValue value,
         int level)
{
   auto *entry = static_cast<DictionaryEntry *>(Util_SafeCalloc(1, sizeof(DictionaryEntry)));
   entry->name = Util_SafeStrdup(name);
   entry->type = type;
   entry->value = value;
   // Only the low four bits of the level are kept, so levels run from 0 to 15.
   entry->level = level & 0xF;
   if (dict->lastEntry == NULL) {
      dict->firstEntry = entry;
   } else {
      dict->lastEntry->next = entry;
   }
   dict->lastEntry = entry;
   dict->numEntries++;
   Bool inserted = Hash_Insert(dict->index, entry->name, entry);
   ASSERT(inserted);
   return entry;
}

void
RebuildIndex(Dictionary *dict)
{
   Hash_Clear(dict->index);
   for (DictionaryEntry *entry = dict->firstEntry; entry != NULL; entry = entry->next) {
      Bool inserted = Hash_Insert(dict->index, entry->name, entry);
      ASSERT(inserted);
   }
}

// Empties entries, lines and the hidden slot but leaves the keys alone. The index goes first, so
// it never points at freed entries.
void
ClearContents(Dictionary *dict)
{
   ASSERT(dict != NULL);
   Hash_Clear(dict->index);
   for (DictionaryEntry *entry = dict->firstEntry; entry != NULL;) {
      DictionaryEntry *next = entry->next;
      FreeEntry(entry);
      entry = next;
   }
   for (DictionaryLine *line = dict->firstLine; line != NULL;) {
      DictionaryLine *next = line->next;
      free(line->text);
      free(line);
      line = next;
   }
   dict->firstEntry = dict->lastEntry = NULL;
   dict->firstLine = dict->lastLine = NULL;
   dict->numEntries = 0;
   if (HoldsText(dict->hiddenType)) {
      free(dict->hiddenValue.text);
   }
   // NULL with an untyped type makes the slot look like an empty text, so the next free of it does
   // nothing.
   dict->hiddenValue.text = NULL;
   dict->hiddenType = DICTIONARY_PARAM_UNTYPED;
}

/* ---- Conversion of text into typed values ---- */

const char *const kTrueWords[] = {"true", "t", "yes", "y", "on"};
const char *const kFalseWords[] = {"false", "f", "no", "n", "off"};
const char *const kDefaultWords[] = {"default", "dontcare", "auto"};

Bool
IsWord(const char *text, const char *const *words, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      if (strcasecmp(text, words[i]) == 0) {
         return TRUE;
      }
   }
   return FALSE;
}

/* 1 true, 0 false, -1 not a Bool word. */
int
ParseBoolWord(const char *text)
{
   // An empty text counts as true, so a name given with an empty value switches a Bool on.
   if (*text == '\0' || strcmp(text, "1") == 0 || IsWord(text, kTrueWords, ARRAYSIZE(kTrueWords))) {
      return 1;
   }
   if (strcmp(text, "0") == 0 || IsWord(text, kFalseWords, ARRAYSIZE(kFalseWords))) {
      return 0;
   }
   return -1;
}

/*
 * The value is 32-bit on every host: numbers in the signed range are taken as they are,
 * numbers up to the unsigned 32-bit range wrap to their signed form (4294967295 is -1),
 * anything beyond is refused -- also on a 64-bit host, whose long would hold it.
 */
int32
ParseLong(const char *text, const char *name)
{
   errno = 0;
   char *end = NULL;
   // Base 0 lets the text choose its own base: "0x10" is 16 and "010" is 8. An empty text gives 0
   // without a message, since end then already points at the terminator.
   long long parsed = strtoll(text, &end, 0);
   Bool overflow = errno == ERANGE || parsed > (long long)UINT32_MAX || parsed < INT32_MIN;
   if (overflow) {
      // The substitute depends on the side of the overflow: 5000000000 becomes -1 and -3000000000
      // becomes INT32_MIN.
      int32 used = parsed < 0 ? INT32_MIN : -1;
      Msg_Post(MSG_ERROR,
               MSGID(dictionary.integerTooBig)
               "Value \"%s\" for variable \"%s\" is too large. Using value \"%d\".\n",
               text, name, used);
      return used;
   }
   // Going through uint32 does the wrap: 3000000000 becomes -1294967296.
   int32 value = parsed > INT32_MAX ? (int32)(uint32)parsed : (int32)parsed;
   // Trailing characters are reported, but the number read so far is used: "12abc" gives 12.
   if (*end != '\0') {
      Msg_Post(MSG_ERROR,
               MSGID(dictionary.notInteger)
               "Value \"%s\" for variable \"%s\" is not a valid integer value. "
               "Using value \"%d\".\n",
               text, name, value);
   }
   return value;
}

/* Turns text (may be NULL for strings) into a value of type; the result owns its text. */
DictionaryValue
ParseValue(const char *text, const char *name, DictionaryParamType type)
{
   DictionaryValue value;
   value.text = NULL;
   // Non-text types see NULL as an empty text, which makes a Bool or tristate true and a number
   // zero.
   const char *safeText = text == NULL ? "" : text;

   switch (type) {
   case DICTIONARY_PARAM_UNTYPED:
   case DICTIONARY_PARAM_STRING:
      value.text = text == NULL ? NULL : Util_SafeStrdup(text);
      break;
   case DICTIONARY_PARAM_BOOL: {
      int word = ParseBoolWord(safeText);
      if (word < 0) {
         Msg_Post(MSG_ERROR,
                  MSGID(dictionary.notBoolean)
                  "Value \"%s\" for variable \"%s\" is not a valid boolean value. "
                  "Using value \"%s\".\n",
                  safeText, name, "FALSE");
      }
      // Both 0 and -1 end up as FALSE, so an unknown word gives the value named in the message.
      value.boolValue = word == 1;
      break;
   }
   case DICTIONARY_PARAM_LONG:
      value.longValue = ParseLong(safeText, name);
      break;
   case DICTIONARY_PARAM_DOUBLE: {
      char *end = NULL;
      value.doubleValue = strtod(safeText, &end);
      if (*end != '\0') {
         Msg_Post(MSG_ERROR,
                  MSGID(dictionary.notFloat)
                  "Value \"%s\" for variable \"%s\" is not a valid floating-point value. "
                  "Using value \"%f\".\n",
                  safeText, name, value.doubleValue);
      }
      break;
   }
   case DICTIONARY_PARAM_TRISTATE: {
      int word = ParseBoolWord(safeText);
      // ParseBoolWord uses -1 for "no such word", and the tristate uses -1 for "default". The word
      // list is what separates the two; an unknown word is turned into 0 below.
      if (word < 0 && IsWord(safeText, kDefaultWords, ARRAYSIZE(kDefaultWords))) {
         word = -1;
      } else if (word < 0) {
         Msg_Post(MSG_ERROR,
                  MSGID(dictionary.notTristate)
                  "Value \"%s\" for variable \"%s\" is not a valid tristate value. "
                  "Using value \"%s\".\n",
                  safeText, name, "FALSE");
         word = 0;
      }
      value.longValue = word;
      break;
   }
   default:
      NOT_REACHED();
   }
   return value;
}

/* The first typed access fixes an untyped entry's type for good. */
void
ConvertEntry(DictionaryEntry *entry, DictionaryParamType type)
{
   ASSERT(entry->type == DICTIONARY_PARAM_UNTYPED);
   if (type == DICTIONARY_PARAM_UNTYPED) {
      return;
   }
   /*
    * A bad value is posted, and posting reads settings; typing the entry first makes such a
    * read of this very entry see a zero value instead of converting it again, endlessly.
    */
   char *text = entry->value.text;
   // The old text is taken out of the entry before it is parsed and freed after, so that neither a
   // nested read nor the new value can refer to it.
   entry->value.text = NULL;
   entry->value.doubleValue = 0;
   entry->type = type;
   DictionaryValue parsed = ParseValue(text, entry->name, type);
   if (HoldsText(type)) {
      free(entry->value.text);
   }
   entry->value = parsed;
   free(text);
}

DictionaryParamType
CheckedType(int flags)
{
   int type = flags & DICTIONARY_TYPE_MASK;
   if (type < DICTIONARY_PARAM_UNTYPED || type > DICTIONARY_PARAM_TRISTATE) {
      NOT_REACHED();
   }
   // Callers strip the flags they accept before calling; what is left is masked and must be a
   // known type.
   return static_cast<DictionaryParamType>(type);
}

/* A copy of *pValue as a value of type (texts are copied). */
DictionaryValue
CopyValue(const void *pValue, DictionaryParamType type)
{
   DictionaryValue value;
   value.text = NULL;
   switch (type) {
   case DICTIONARY_PARAM_UNTYPED:
   case DICTIONARY_PARAM_STRING: {
      // For texts pValue is the address of a char pointer, not the text itself, which is why
      // callers pass &value or &defaultValue.
      const char *text = *static_cast<const char *const *>(pValue);
      value.text = text == NULL ? NULL : Util_SafeStrdup(text);
      break;
   }
   case DICTIONARY_PARAM_BOOL:
      value.boolValue = *static_cast<const Bool *>(pValue);
      break;
   case DICTIONARY_PARAM_LONG:
   case DICTIONARY_PARAM_TRISTATE:
      value.longValue = *static_cast<const int32 *>(pValue);
      break;
   case DICTIONARY_PARAM_DOUBLE:
      value.doubleValue = *static_cast<const double *>(pValue);
      break;
   default:
      NOT_REACHED();
   }
   return value;
}

Bool
SameValue(const DictionaryValue &a, const DictionaryValue &b, DictionaryParamType type)
{
   switch (type) {
   case DICTIONARY_PARAM_UNTYPED:
   case DICTIONARY_PARAM_STRING:
      // NULL equals only NULL, so a change between NULL and an empty text counts as a real one.
      if (a.text == NULL || b.text == NULL) {
         return a.text == b.text;
      }
      return strcmp(a.text, b.text) == 0;
   case DICTIONARY_PARAM_BOOL:
      return a.boolValue == b.boolValue;
   case DICTIONARY_PARAM_LONG:
   case DICTIONARY_PARAM_TRISTATE:
      return a.longValue == b.longValue;
   case DICTIONARY_PARAM_DOUBLE:
      return a.doubleValue == b.doubleValue; /* NaN never equals: counts as a change */
   default:
      NOT_REACHED();
   }
}

/*
 * Gives an existing entry a new value (owned by this call). type UNTYPED means a text that
 * a typed entry parses into its own type. Marks the entry modified only on a real change.
 */
void
AssignValue(DictionaryEntry *entry, DictionaryValue value, DictionaryParamType type)
{
   if (type != DICTIONARY_PARAM_UNTYPED && entry->type == DICTIONARY_PARAM_UNTYPED) {
      // The old value is brought to the new type first so that the two can be compared: an untyped
      // "yes" set to Bool TRUE is no change.
      ConvertEntry(entry, type);
   } else if (type == DICTIONARY_PARAM_UNTYPED && entry->type != DICTIONARY_PARAM_UNTYPED) {
      // A typed entry keeps its type: text "0x10" given to a LONG entry is stored as 16. The text
      // was owned by this call, so it is freed once parsed.
      DictionaryValue parsed = ParseValue(value.text, entry->name, entry->type);
      free(value.text);
      value = parsed;
      type = entry->type;
   }
   // A typed value of another type than the entry's is a caller error; there is no conversion
   // between two fixed types.
   ASSERT(entry->type == type);
   if (!SameValue(entry->value, value, type)) {
      entry->modified = TRUE;
   }
   if (HoldsText(type)) {
      free(entry->value.text);
   }
   entry->value = value;
}

/*
 * Dictionary_Get of a name whose entry is hidden by visibility: a second entry of that
 * name cannot exist, so the default is handed out from the dictionary's own slot, which
 * the next such call replaces.
 */
void *
GetHidden(Dictionary *dict, const void *pDefault, DictionaryParamType type)
{
   // The old text is freed by the slot's old type, before the type is overwritten. A pointer from
   // an earlier hidden read of a text is dead from here on.
   if (HoldsText(dict->hiddenType)) {
      free(dict->hiddenValue.text);
   }
   dict->hiddenValue = CopyValue(pDefault, type);
   dict->hiddenType = type;
   return &dict->hiddenValue;
}

// Returns the address of the stored value, which the callers cast to the type they asked for. The
// storage belongs to the dictionary and lasts until the entry is removed or the contents are
// cleared, or, for a hidden entry, until the next hidden read.
void *
GetValue(Dictionary *dict, const void *pDefault, int flags, const char *name)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(name != NULL);
   DictionaryParamType type = CheckedType(flags & ~DICTIONARY_FLAG_PLAINTEXT);
   DictionaryEntry *entry = DictionaryFind(dict, name);
   if (entry != NULL && IsHidden(dict, entry, flags)) {
      return GetHidden(dict, pDefault, type);
   }
   if (entry != NULL) {
      if (entry->type == DICTIONARY_PARAM_UNTYPED) {
         ConvertEntry(entry, type);
      } else {
         // Once fixed, the type must match at each read. This includes untyped reads: they fail on
         // an entry that already has a type, where Dictionary_GetAsString works.
         ASSERT_BUG(kDictionaryBug, entry->type == type);
      }
   } else {
      // Even a plain read can therefore grow the dictionary. Level 1 marks the value as a default,
      // and the plaintext mark follows the flags of this first read.
      entry = NewEntry(dict, name, type, CopyValue(pDefault, type), 1);
      entry->plaintext = (flags & DICTIONARY_FLAG_PLAINTEXT) != 0;
   }
   return &entry->value;
}

// Writes pay no heed to visibility, so a hidden entry is found and changed too. Level becomes 0,
// which turns a stored default into a set value.
void
SetValue(Dictionary *dict, const void *pValue, int flags, const char *name)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(name != NULL);
   DictionaryParamType type =
      CheckedType(flags & ~(DICTIONARY_FLAG_PLAINTEXT | DICTIONARY_FLAG_HEADER));
   DictionaryEntry *entry = DictionaryFind(dict, name);
   if (entry != NULL) {
      // The copy is made before AssignValue frees the old value, so pValue may point at this
      // entry's own text.
      AssignValue(entry, CopyValue(pValue, type), type);
      entry->level = 0;
   } else {
      entry = NewEntry(dict, name, type, CopyValue(pValue, type), 0);
   }
   // The mark is only added here: a later write without the flag leaves a plaintext entry
   // plaintext.
   if (flags & DICTIONARY_FLAG_PLAINTEXT) {
      entry->plaintext = TRUE;
   }
   // A header value is not marked modified for the write as such, though AssignValue has already
   // marked an existing entry whose value really changed. Other writes mark it even if the value
   // is the same.
   if (flags & DICTIONARY_FLAG_HEADER) {
      entry->header = TRUE;
   } else {
      entry->modified = TRUE;
   }
}

/* The text form for reading and iteration; numbers go through the entry's cached text. */
const char *
EntryText(DictionaryEntry *entry)
{
   char number[kNumberSize];
   switch (entry->type) {
   case DICTIONARY_PARAM_UNTYPED:
   case DICTIONARY_PARAM_STRING:
      return entry->value.text;
   case DICTIONARY_PARAM_BOOL:
      return entry->value.boolValue ? "true" : "false";
   case DICTIONARY_PARAM_TRISTATE:
      return entry->value.longValue == -1 ? "default"
             : entry->value.longValue == 0 ? "false"
                                           : "true";
   case DICTIONARY_PARAM_LONG:
      Str_Sprintf(number, sizeof number, "%d", entry->value.longValue);
      break;
   case DICTIONARY_PARAM_DOUBLE:
      // %g keeps six significant digits, so 3.14159265 reads as "3.14159".
      Str_Sprintf(number, sizeof number, "%g", entry->value.doubleValue);
      break;
   default:
      NOT_REACHED();
   }
   // The text is made anew at each call, so a changed number never shows an old cached text.
   free(entry->cachedText);
   entry->cachedText = Util_SafeStrdup(number);
   return entry->cachedText;
}

Bool
IsSecretName(const char *name)
{
   size_t length = strlen(name);
   // Case does not matter, and something must stand before the suffix: "disk.KEY" matches, ".key"
   // alone does not.
   return strcasecmp(name, "dataFileKey") == 0 ||
          (length > 4 && strcasecmp(name + length - 4, ".key") == 0);
}

/* ---- Loading ---- */

/* A repeated name fails the load but reading goes on; a syntax or read error stops it. */
Bool
ReadStream(Dictionary *dict, FILE *file, const char *displayName, int level)
{
   // loadPath is set only while a stream is being read, so this also catches a second load started
   // inside the first.
   ASSERT(dict->loadPath == NULL);
   dict->loadPath = displayName;
   dict->lineNumber = 0;

   Bool ok = TRUE;
   for (;;) {
      char *line = NULL;
      char *name = NULL;
      char *value = NULL;
      int result = DictLL_ReadEntry(file, &line, &name, &value);
      if (result == DICTLL_READ_EOF) {
         break;
      }
      if (result == DICTLL_READ_ERROR) {
         Msg_Append(MSGID(dictionary.read.readError) "File \"%s\" line %d: %s.\n",
                    displayName, dict->lineNumber, Err_ErrString());
         ok = FALSE;
         break;
      }
      // Counted before the line is added, so messages number lines from 1. A read error above
      // reports the number of lines read so far.
      dict->lineNumber++;
      // Hands over line, name and value, so nothing is freed in this loop.
      DictionaryAddResult added =
         DictionaryAddLine(dict, line, name, value, level, TRUE, FALSE);
      if (added == DICTIONARY_ADD_REPEATED) {
         ok = FALSE;
      } else if (added == DICTIONARY_ADD_SYNTAX_ERROR) {
         ok = FALSE;
         break;
      }
   }

   // The path is only borrowed from the caller and must not be kept after the return.
   dict->loadPath = NULL;
   dict->lineNumber = 0;
   return ok;
}

// Checks the path before it clears anything: if stat or fopen fails, the old contents and keys are
// still there. Once reading has begun, a failure leaves what was read up to then. The name "-"
// reads standard input, which is not closed.
Bool
LoadFile(Dictionary *dict, const char *path, int level, Bool clear)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(path != NULL);

   if (strcmp(path, "-") == 0) {
      if (clear) {
         Dictionary_Clear(dict);
      }
      return ReadStream(dict, stdin, "<stdin>", level);
   }

   struct stat st;
   if (stat(path, &st) != 0) {
      Msg_Append(MSGID(dictionary.load.statFailed)
                 "Unable to get information about file \"%s\": %s.\n",
                 path, Err_ErrString());
      return FALSE;
   }
   // On POSIX systems fopen may open a directory for reading and fail only at the first read; this
   // gives a clear message instead.
   if (S_ISDIR(st.st_mode)) {
      Msg_Append(MSGID(dictionary.load.isDirectory) "\"%s\" is a directory.\n", path);
      return FALSE;
   }
   FILE *file = fopen(path, "r");
   if (file == NULL) {
      Msg_Append(MSGID(dictionary.load.openFailed) "Cannot open file \"%s\": %s.\n", path,
                 Err_ErrString());
      return FALSE;
   }
   if (clear) {
      Dictionary_Clear(dict);
   }
   Bool ok = ReadStream(dict, file, path, level);
   fclose(file);
   return ok;
}

// Writes name, zero byte, a flag byte, and, if there is a text, the text with its zero byte. Name
// "a" with value "true" takes 2 + 1 + 5 = 8 bytes; with a NULL text it takes 3 bytes, the flag
// being 1. Nothing to pack gives a NULL buffer and size 0.
void
PackEntries(Dictionary *dict, Bool changedOnly, char **buf, size_t *size)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(buf != NULL && size != NULL);
   DynBuf packed;
   DynBuf_Init(&packed);
   for (DictionaryEntry *entry = dict->firstEntry; entry != NULL; entry = entry->next) {
      // Only untouched defaults are left out: an entry of any other level is packed even if it is
      // not modified.
      if (changedOnly && !entry->modified && entry->level == 1) {
         continue;
      }
      const char *text = EntryText(entry);
      const char present = 0;
      const char absent = 1;
      Bool ok = DynBuf_Append(&packed, entry->name, strlen(entry->name) + 1);
      if (text == NULL) {
         ok = ok && DynBuf_Append(&packed, &absent, 1);
      } else {
         ok = ok && DynBuf_Append(&packed, &present, 1) &&
              DynBuf_Append(&packed, text, strlen(text) + 1);
      }
      ASSERT_MEM_ALLOC(ok);
   }
   *size = DynBuf_GetSize(&packed);
   *buf = *size == 0 ? NULL : static_cast<char *>(DynBuf_Detach(&packed));
   DynBuf_Destroy(&packed);
}

} // namespace

/* ---- Shared with the file writer ---- */

DictionaryEntry *
DictionaryFind(const Dictionary *dict, const char *name)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(name != NULL);
   void *found = NULL;
   return Hash_Lookup(dict->index, name, &found) ? static_cast<DictionaryEntry *>(found)
                                                 : NULL;
}

// Copies text and links the line at the chosen end. The new line belongs to no entry until the
// caller connects them.
DictionaryLine *
DictionaryNewLine(Dictionary *dict, const char *text, Bool atFront)
{
   auto *line = static_cast<DictionaryLine *>(Util_SafeCalloc(1, sizeof(DictionaryLine)));
   line->text = Util_SafeStrdup(text);
   if (atFront) {
      line->next = dict->firstLine;
      dict->firstLine = line;
      // The first line of an empty list is also its last; without this a later append would
      // overwrite firstLine and lose it.
      if (dict->lastLine == NULL) {
         dict->lastLine = line;
      }
   } else {
      if (dict->lastLine == NULL) {
         dict->firstLine = line;
      } else {
         dict->lastLine->next = line;
      }
      dict->lastLine = line;
   }
   return line;
}

// Takes ownership of line, name and value whatever the result. The first definition of a name
// wins: a repeat keeps its line of text but drops its value and is tied to no entry.
DictionaryAddResult
DictionaryAddLine(Dictionary *dict, char *line, char *name, char *value, int level,
                  Bool report, Bool keepBadLines)
{
   const char *where = dict->loadPath == NULL ? "<string>" : dict->loadPath;
   DictionaryAddResult result = DICTIONARY_ADD_OK;
   DictionaryLine *record = NULL;

   if (name != NULL) {
      if (DictionaryFind(dict, name) != NULL) {
         if (report) {
            Msg_Append(MSGID(dictionary.alreadyDefined)
                       "File \"%s\" line %d: Variable \"%s\" is already defined.\n",
                       where, dict->lineNumber, name);
         }
         record = DictionaryNewLine(dict, line, FALSE);
         result = DICTIONARY_ADD_REPEATED;
      } else {
         DictionaryValue text;
         text.text = value;
         // The text now belongs to the new entry; clearing the pointer makes the free at the end
         // do nothing.
         value = NULL;
         record = DictionaryNewLine(dict, line, FALSE);
         record->entry = NewEntry(dict, name, DICTIONARY_PARAM_UNTYPED, text, level);
         // Line and entry point at each other, so whoever removes one must deal with the other, as
         // DictionaryRemove does.
         record->entry->line = record;
      }
   } else {
      const char *first = DictLL_SkipClass(line, DictLL_BlankClass);
      // Blank lines and comments are kept as lines. A bad line is kept only on request, and still
      // gives the syntax error result.
      if (*first == '\0' || *first == '#' || keepBadLines) {
         DictionaryNewLine(dict, line, FALSE);
      }
      if (*first != '\0' && *first != '#') {
         if (report) {
            Msg_Append(MSGID(dictionary.read.syntaxError) "File \"%s\" line %d: Syntax error.\n",
                       where, dict->lineNumber);
         }
         result = DICTIONARY_ADD_SYNTAX_ERROR;
      }
   }
   free(line);
   free(name);
   free(value);
   return result;
}

// Lines go before entries, because a line is matched through the name of its entry. The name must
// be the caller's own string, as the scan goes on comparing with it after the entry is freed.
// Lines with no entry, such as comments and repeats, stay.
void
DictionaryRemove(Dictionary *dict, const char *name)
{
   DictionaryLine *prevLine = NULL;
   for (DictionaryLine *line = dict->firstLine; line != NULL;) {
      DictionaryLine *next = line->next;
      if (line->entry != NULL && strcasecmp(line->entry->name, name) == 0) {
         if (prevLine == NULL) {
            dict->firstLine = next;
         } else {
            prevLine->next = next;
         }
         if (dict->lastLine == line) {
            dict->lastLine = prevLine;
         }
         free(line->text);
         free(line);
      } else {
         prevLine = line;
      }
      line = next;
   }

   DictionaryEntry *prevEntry = NULL;
   for (DictionaryEntry *entry = dict->firstEntry; entry != NULL;) {
      DictionaryEntry *next = entry->next;
      if (strcasecmp(entry->name, name) == 0) {
         if (prevEntry == NULL) {
            dict->firstEntry = next;
         } else {
            prevEntry->next = next;
         }
         if (dict->lastEntry == entry) {
            dict->lastEntry = prevEntry;
         }
         FreeEntry(entry);
         dict->numEntries--;
      } else {
         prevEntry = entry;
      }
      entry = next;
   }
   // Until this runs the index still refers to the freed entry, so no lookup may come in between.
   RebuildIndex(dict);
}

// With keySafe NULL, IsHidden no longer hides anything, so plaintext entries show up in ordinary
// reads again.
void
DictionaryDropKeys(Dictionary *dict)
{
   KeySafe_Destroy(dict->keySafe);
   dict->keySafe = NULL;
   CryptoKey_Free(dict->key);
   dict->key = NULL;
}

/* ---- Life cycle ---- */

Dictionary *
Dictionary_Create(void)
{
   auto *dict = static_cast<Dictionary *>(Util_SafeCalloc(1, sizeof(Dictionary)));
   // HASH_ISTRING_KEY makes names equal without regard to case, in line with the strcasecmp in
   // DictionaryRemove.
   dict->index = Hash_Alloc(kIndexBuckets, HASH_ISTRING_KEY, NULL);
   return dict;
}

void
Dictionary_Free(Dictionary *dict)
{
   if (dict == NULL) {
      return;
   }
   // Clearing needs the index, so the index is freed after it.
   Dictionary_Clear(dict);
   Hash_Free(dict->index);
   free(dict);
}

// Drops the keys as well, so a dictionary cleared this way no longer counts as encrypted;
// Dictionary_ClearKeepKeys keeps them.
void
Dictionary_Clear(Dictionary *dict)
{
   ClearContents(dict);
   DictionaryDropKeys(dict);
}

void
Dictionary_ClearKeepKeys(Dictionary *dict)
{
   ClearContents(dict);
}

Bool
Dictionary_Load(Dictionary *dict, const char *path, int level)
{
   return LoadFile(dict, path, level, TRUE);
}

Bool
Dictionary_Append(Dictionary *dict, const char *path, int level)
{
   return LoadFile(dict, path, level, FALSE);
}

Bool
Dictionary_LoadFromString(Dictionary *dict, const char *text, int level, Bool append)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   if (!append) {
      Dictionary_Clear(dict);
   }
   // NULL is an empty text and succeeds; without append the old contents are gone by now.
   if (text == NULL) {
      return TRUE;
   }
   ASSERT(dict->loadPath == NULL);
   dict->lineNumber = 0;

   Bool ok = TRUE;
   const char *pos = text;
   while (*pos != '\0') {
      const char *lf = strchr(pos, '\n');
      size_t length = lf == NULL ? strlen(pos) : (size_t)(lf - pos);
      size_t lineLength = length;
      // A carriage return is cut only in front of a line feed. For "a = 1\r\nb = 2" length is 6,
      // lineLength is 5, and pos moves on by 7.
      if (lf != NULL && lineLength > 0 && pos[lineLength - 1] == '\r') {
         lineLength--;
      }
      char *line = NULL;
      char *name = NULL;
      char *value = NULL;
      if (lineLength == 0) {
         line = Util_SafeStrdup("");
      } else {
         DictLL_ParseLine(pos, lineLength, &line, &name, &value);
      }
      dict->lineNumber++;
      DictionaryAddResult added = DictionaryAddLine(dict, line, name, value, level, TRUE, FALSE);
      // As with files, a syntax error stops the load and a repeated name only fails it; what was
      // added before stays.
      if (added == DICTIONARY_ADD_SYNTAX_ERROR) {
         ok = FALSE;
         break;
      }
      if (added == DICTIONARY_ADD_REPEATED) {
         ok = FALSE;
      }
      pos += length + (lf != NULL ? 1 : 0);
   }
   dict->lineNumber = 0;
   return ok;
}

KeySafe *
Dictionary_GetKeySafe(const Dictionary *dict)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   return dict->keySafe;
}

/* ---- Reading ---- */

Bool
Dictionary_IsDefined(Dictionary *dict, const char *name)
{
   // A default stored by an earlier read counts as defined. After Dictionary_GetLong on a missing
   // name this is true, and so is Dictionary_NotSet.
   return FindVisible(dict, name, 0) != NULL;
}

Bool
Dictionary_NotSet(Dictionary *dict, const char *name)
{
   DictionaryEntry *entry = FindVisible(dict, name, 0);
   return entry == NULL || entry->level == 1;
}

void *
Dictionary_Get(Dictionary *dict, const void *pDefault, int flags, const char *name)
{
   return GetValue(dict, pDefault, flags, name);
}

// Returns a copy that the caller must free, or NULL if the stored text is NULL. The default too is
// stored as a copy, so the caller keeps its own.
char *
Dictionary_GetString(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   char *value =
      *static_cast<char **>(GetValue(dict, &defaultValue, DICTIONARY_PARAM_STRING, name.text));
   return value == NULL ? NULL : Util_SafeStrdup(value);
}

Bool
Dictionary_GetBool(Dictionary *dict, Bool defaultValue, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   return *static_cast<Bool *>(GetValue(dict, &defaultValue, DICTIONARY_PARAM_BOOL, name.text));
}

int32
Dictionary_GetLong(Dictionary *dict, int32 defaultValue, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   return *static_cast<int32 *>(GetValue(dict, &defaultValue, DICTIONARY_PARAM_LONG, name.text));
}

double
Dictionary_GetDouble(Dictionary *dict, double defaultValue, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   return *static_cast<double *>(
      GetValue(dict, &defaultValue, DICTIONARY_PARAM_DOUBLE, name.text));
}

// Unlike the string getter this lends the stored text itself, which must not be freed and dies
// when the entry's value is replaced. The entry stays untyped and can still take any type later.
const char *
Dictionary_GetUntyped(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   return *static_cast<char **>(
      GetValue(dict, &defaultValue, DICTIONARY_PARAM_UNTYPED, name.text));
}

// The plaintext flag opens hidden entries to this read but does not demand one: an entry without
// the mark is returned too. If the name is missing, the stored default is marked plaintext.
char *
Dictionary_GetPlainString(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   char *value = *static_cast<char **>(GetValue(
      dict, &defaultValue, DICTIONARY_PARAM_STRING | DICTIONARY_FLAG_PLAINTEXT, name.text));
   return value == NULL ? NULL : Util_SafeStrdup(value);
}

Bool
Dictionary_GetPlainBool(Dictionary *dict, Bool defaultValue, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   return *static_cast<Bool *>(GetValue(
      dict, &defaultValue, DICTIONARY_PARAM_BOOL | DICTIONARY_FLAG_PLAINTEXT, name.text));
}

int32
Dictionary_GetPlainLong(Dictionary *dict, int32 defaultValue, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   return *static_cast<int32 *>(GetValue(
      dict, &defaultValue, DICTIONARY_PARAM_LONG | DICTIONARY_FLAG_PLAINTEXT, name.text));
}

// Changes neither the type nor the set of entries, unlike the typed getters. Returns NULL for a
// missing or hidden name and also for a NULL text. The result belongs to the dictionary.
const char *
Dictionary_GetAsString(Dictionary *dict, const char *name)
{
   DictionaryEntry *entry = FindVisible(dict, name, 0);
   return entry == NULL ? NULL : EntryText(entry);
}

char *
Dictionary_GetEnum(Dictionary *dict, const char *defaultValue, const char *const *choices,
                   const char *fmt, ...)
{
   ASSERT(dict != NULL && choices != NULL && fmt != NULL);
   // choices must end with a NULL pointer. The comparison is exact, so letter case counts.
   auto allowed = [choices](const char *text) {
      for (const char *const *choice = choices; *choice != NULL; choice++) {
         if (strcmp(*choice, text) == 0) {
            return TRUE;
         }
      }
      return FALSE;
   };
   ASSERT(defaultValue == NULL || *defaultValue == '\0' || allowed(defaultValue));

   DICT_NAME(name, fmt);
   // The finished name is passed through "%s", so a percent sign in it is not read as a format.
   char *value = Dictionary_GetString(dict, defaultValue, "%s", name.text);
   // NULL and empty values pass without being in the list. A bad value is only replaced in the
   // result; the entry keeps it, and the next call posts again.
   if (value == NULL || *value == '\0' || allowed(value)) {
      return value;
   }
   if (defaultValue == NULL) {
      Msg_Post(MSG_ERROR,
               MSGID(dictionary.notEnumAndNoDefault)
               "Value \"%s\" for variable \"%s\" is not a valid value.\n",
               value, name.text);
      free(value);
      return NULL;
   }
   Msg_Post(MSG_ERROR,
            MSGID(dictionary.notEnum)
            "Value \"%s\" for variable \"%s\" is not a valid value. Using value \"%s\".\n",
            value, name.text, defaultValue);
   free(value);
   return Util_SafeStrdup(defaultValue);
}

// Hands each entry to cb with its text, which may be NULL, and an index that counts from 0 over
// the reported entries only. Returns how many were reported. Hidden entries are not left out.
int
Dictionary_Iterate(Dictionary *dict, DictionaryIterateFunc cb, void *data,
                   Bool includeDefaults)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(cb != NULL);
   int count = 0;
   for (DictionaryEntry *entry = dict->firstEntry; entry != NULL; entry = entry->next) {
      if (entry->level == 1 && !includeDefaults) {
         continue;
      }
      // The next pointer is read after the callback, so the callback must not remove the current
      // entry. Entries it adds go to the end of the list and are reached as well, subject to the
      // same level test.
      cb(entry->name, EntryText(entry), count, data);
      count++;
   }
   return count;
}

int
Dictionary_NumEntries(const Dictionary *dict)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   // Counts stored defaults too, so the number can rise through reads alone.
   return dict->numEntries;
}

Bool
Dictionary_IsDirty(const Dictionary *dict)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   for (const DictionaryEntry *entry = dict->firstEntry; entry != NULL; entry = entry->next) {
      if (entry->modified) {
         return TRUE;
      }
   }
   return FALSE;
}

/*
 * Key values are masked whether or not the file is encrypted: a clear file may still
 * carry a key, and the log is no place for it.
 */
void
Dictionary_Log(Dictionary *dict)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   for (DictionaryEntry *entry = dict->firstEntry; entry != NULL; entry = entry->next) {
      if (entry->level == 1) {
         continue;
      }
      // Tested by name before the value is touched, so no type of value can slip past the mask.
      if (IsSecretName(entry->name)) {
         Log("DICT %25s = <not printed>\n", entry->name);
         continue;
      }
      switch (entry->type) {
      case DICTIONARY_PARAM_BOOL:
         Log("DICT %25s = %s\n", entry->name, entry->value.boolValue ? "TRUE" : "FALSE");
         break;
      case DICTIONARY_PARAM_LONG:
      case DICTIONARY_PARAM_TRISTATE:
         Log("DICT %25s = %i\n", entry->name, entry->value.longValue);
         break;
      case DICTIONARY_PARAM_DOUBLE:
         Log("DICT %25s = %g\n", entry->name, entry->value.doubleValue);
         break;
      // Covers untyped and string entries. NULL is logged as an empty text, since %s must not be
      // given NULL.
      default:
         Log("DICT %25s = %s\n", entry->name,
             entry->value.text == NULL ? "" : entry->value.text);
         break;
      }
   }
}

/* ---- Changing ---- */

void
Dictionary_Set(Dictionary *dict, const void *pValue, int flags, const char *name)
{
   SetValue(dict, pValue, flags, name);
}

// The address of the parameter is passed because CopyValue expects a pointer to the char pointer;
// the text is copied and the caller keeps its own.
void
Dictionary_SetString(Dictionary *dict, const char *value, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   SetValue(dict, &value, DICTIONARY_PARAM_STRING, name.text);
}

void
Dictionary_SetBool(Dictionary *dict, Bool value, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   SetValue(dict, &value, DICTIONARY_PARAM_BOOL, name.text);
}

void
Dictionary_SetLong(Dictionary *dict, int32 value, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   SetValue(dict, &value, DICTIONARY_PARAM_LONG, name.text);
}

void
Dictionary_SetDouble(Dictionary *dict, double value, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   SetValue(dict, &value, DICTIONARY_PARAM_DOUBLE, name.text);
}

void
Dictionary_SetUntyped(Dictionary *dict, const char *value, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   SetValue(dict, &value, DICTIONARY_PARAM_UNTYPED, name.text);
}

void
Dictionary_SetPlainString(Dictionary *dict, const char *value, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   SetValue(dict, &value, DICTIONARY_PARAM_STRING | DICTIONARY_FLAG_PLAINTEXT, name.text);
}

void
Dictionary_SetPlainBool(Dictionary *dict, Bool value, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   SetValue(dict, &value, DICTIONARY_PARAM_BOOL | DICTIONARY_FLAG_PLAINTEXT, name.text);
}

void
Dictionary_SetPlainLong(Dictionary *dict, int32 value, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   SetValue(dict, &value, DICTIONARY_PARAM_LONG | DICTIONARY_FLAG_PLAINTEXT, name.text);
}

// Splits at the first equals sign and trims nothing: "a=b=c" gives name "a" and value "b=c". With
// no equals sign the value is empty. The returned entry still belongs to the dictionary.
DictionaryEntry *
Dictionary_AddFromString(Dictionary *dict, const char *text, int level, Bool errorIfDefined,
                         Bool markModified)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(text != NULL);
   const char *equals = strchr(text, '=');
   char *name = equals == NULL ? Util_SafeStrdup(text)
                               : Util_SafeStrndup(text, (size_t)(equals - text));
   DictionaryValue value;
   value.text = Util_SafeStrdup(equals == NULL ? "" : equals + 1);

   DictionaryEntry *entry = DictionaryFind(dict, name);
   // Any existing entry counts as defined here, even a default that a read has stored.
   if (entry != NULL && errorIfDefined) {
      Msg_Post(MSG_ERROR, MSGID(dictionary.alreadyDefined.string)
               "Variable \"%s\" is already defined.\n", name);
      free(value.text);
      free(name);
      return NULL;
   }
   if (entry != NULL) {
      // The value is passed as untyped text, so an entry with a fixed type parses it into that
      // type. AssignValue takes over the text, so only name is freed below.
      AssignValue(entry, value, DICTIONARY_PARAM_UNTYPED);
      entry->level = level & 0xF;
   } else {
      entry = NewEntry(dict, name, DICTIONARY_PARAM_UNTYPED, value, level);
   }
   if (markModified) {
      entry->modified = TRUE;
   }
   free(name);
   return entry;
}

DictionaryEntry *
Dictionary_DefineFromString(Dictionary *dict, const char *text)
{
   return Dictionary_AddFromString(dict, text, 2, TRUE, FALSE);
}

DictionaryEntry *
Dictionary_SetFromString(Dictionary *dict, const char *text)
{
   return Dictionary_AddFromString(dict, text, 0, FALSE, TRUE);
}

// Makes an unchanged value count as set by the user: a default goes from level 1 to 0, so
// Dictionary_NotSet turns false. A missing name is ignored.
void
Dictionary_Touch(Dictionary *dict, const char *name)
{
   DictionaryEntry *entry = DictionaryFind(dict, name);
   if (entry != NULL) {
      entry->modified = TRUE;
      entry->level = 0;
   }
}

void
Dictionary_Unset(Dictionary *dict, const char *name)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(name != NULL);
   DictionaryRemove(dict, name);
}

void
Dictionary_Unsetf(Dictionary *dict, const char *fmt, ...)
{
   DICT_NAME(name, fmt);
   Dictionary_Unset(dict, name.text);
}

// Untyped matches are converted to type first, and entries fixed to another type are skipped
// silently. An empty prefix matches all names.
void
Dictionary_SetAllWithPrefix(Dictionary *dict, const char *prefix, DictionaryParamType type,
                            const void *pValue)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(prefix != NULL && pValue != NULL);
   size_t prefixLength = strlen(prefix);
   for (DictionaryEntry *entry = dict->firstEntry; entry != NULL; entry = entry->next) {
      if (strncmp(entry->name, prefix, prefixLength) != 0) {
         continue;
      }
      if (entry->type == DICTIONARY_PARAM_UNTYPED) {
         ConvertEntry(entry, type);
      }
      if (entry->type != type) {
         continue;
      }
      if (HoldsText(type)) {
         // The old text is freed before the new one is copied, so pValue must not refer to the
         // text of a matching entry.
         free(entry->value.text);
      }
      entry->value = CopyValue(pValue, type);
      entry->modified = TRUE;
      entry->level = 0;
   }
}

// Copies values from src into dst by name. If dst has a key safe, new names come only from the
// clear part of an encrypted src. Both sides may have entries converted on the way, so src is not
// read-only here.
void
Dictionary_Merge(Dictionary *dst, Dictionary *src)
{
   ASSERT_BUG(kDictionaryBug, dst != NULL && src != NULL);
   Bool dstEncrypted = dst->keySafe != NULL;
   Bool srcEncrypted = src->keySafe != NULL;
   for (DictionaryEntry *from = src->firstEntry; from != NULL; from = from->next) {
      // The plaintext mark means something only beside a key safe, so in an unencrypted src no
      // entry counts as clear part.
      Bool fromClearPart = srcEncrypted && from->plaintext;
      DictionaryEntry *to = DictionaryFind(dst, from->name);
      if (to == NULL) {
         if (dstEncrypted && !fromClearPart) {
            continue;
         }
         DictionaryValue copy = HoldsText(from->type) ? CopyValue(&from->value.text, from->type)
                                                      : from->value;
         to = NewEntry(dst, from->name, from->type, copy, 0);
         to->plaintext = dstEncrypted && fromClearPart;
         continue;
      }
      if (to->type == DICTIONARY_PARAM_UNTYPED && from->type != DICTIONARY_PARAM_UNTYPED) {
         // The untyped side takes the type of the other, so that "5" in one and LONG 5 in the
         // other compare as equal numbers. Two different fixed types are left alone with a
         // warning.
         ConvertEntry(to, from->type);
      } else if (from->type == DICTIONARY_PARAM_UNTYPED && to->type != DICTIONARY_PARAM_UNTYPED) {
         ConvertEntry(from, to->type);
      }
      if (to->type != from->type) {
         Warning("type mismatch updating %s -- not changing\n", from->name);
         continue;
      }
      // A plaintext entry of an encrypted dst is readable without the keys, so it takes values
      // only from another clear part.
      if (dstEncrypted && to->plaintext && !fromClearPart) {
         continue;
      }
      // Texts are copied, as AssignValue takes ownership and src must keep its own.
      AssignValue(to, HoldsText(from->type) ? CopyValue(&from->value.text, from->type)
                                            : from->value,
                  to->type);
      to->level = 0;
      to->modified = TRUE;
   }
}

void
Dictionary_PackAll(Dictionary *dict, char **buf, size_t *size)
{
   PackEntries(dict, FALSE, buf, size);
}

void
Dictionary_PackChanged(Dictionary *dict, char **buf, size_t *size)
{
   PackEntries(dict, TRUE, buf, size);
}

/* ---- Other ---- */

char *
Dictionary_DeriveFileName(Dictionary *dict, const char *path, const char *key,
                          const char *subKey)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(path != NULL && key != NULL);
   char *name = subKey == NULL ? Str_Asprintf(NULL, "%s", key)
                               : Str_Asprintf(NULL, "%s.%s", key, subKey);
   if (name == NULL) {
      Warning("Dictionary_DeriveFileName couldn't alloc dict name\n");
      return NULL;
   }
   // With NULL as default, a missing name is stored as a level 1 entry with a NULL text.
   char *value = Dictionary_GetString(dict, NULL, "%s", name);
   free(name);
   if (value == NULL || *value == '\0') {
      free(value);
      return NULL;
   }
   char *derived = Util_DeriveFileName(path, value, NULL);
   free(value);
   if (derived == NULL || *derived == '\0') {
      Warning("Dictionary_DeriveFileName couldn't get filename\n");
      free(derived);
      return NULL;
   }
   return derived;
}

Bool
Dictionary_MakeExecutable(const char *path)
{
   ASSERT(path != NULL);
   struct stat st;
   if (stat(path, &st) != 0) {
      Log("Cannot stat configuration file %s: %s\n", path, Err_ErrString());
      return FALSE;
   }
   // Drops the file type bits, which are no part of a chmod mode, and keeps the set-user,
   // set-group and sticky bits.
   mode_t mode = st.st_mode & 07777;
   // Each class that may read may also execute afterwards: 0644 becomes 0755 and 0600 becomes
   // 0700.
   if (mode & S_IRUSR) {
      mode |= S_IXUSR;
   }
   if (mode & S_IRGRP) {
      mode |= S_IXGRP;
   }
   if (mode & S_IROTH) {
      mode |= S_IXOTH;
   }
   if (chmod(path, mode) != 0) {
      Log("Cannot change mode of file %s: %s\n", path, Err_ErrString());
      return FALSE;
   }
   return TRUE;
}

/*
 * The configuration dictionary: the contents of one configuration file.
 *
 * A dictionary holds named values (names compare without regard to case) in the order
 * they were created, together with every line of the loaded file in file order, so that
 * the file can be written back with its comments, order and untouched lines unchanged
 * (Dictionary_ExportToBuffer, Dictionary_Write). Loaded values are untyped text and take a
 * type on their first typed read or set, which they keep for good; reading or setting an
 * entry with another type afterwards is a broken invariant (fatal).
 *
 * Levels: 0 set by the program, 1 a default recorded by a read that found nothing, 2 and
 * above loaded from a file at that level. Only the low 4 bits are kept (18 becomes 2).
 *
 * A typed read of a missing name records the default as a level-1 entry; such an entry
 * counts as not set (Dictionary_NotSet), is not iterated or logged unless asked, and is
 * never written to a file.
 *
 * Encrypted files keep their body in the entries "encryption.keySafe" and
 * "encryption.data" until Dictionary_Unlock opens them; entries of the clear part are then
 * marked plaintext. While the dictionary holds a key safe, plaintext entries are seen only
 * by calls that pass DICTIONARY_FLAG_PLAINTEXT (the Plain getters and setters).
 *
 * Failures of loads and writes are left as pending user messages (msg.h) and answered with
 * FALSE; values that do not parse are posted as errors and replaced by a fixed value.
 * Misuse (a NULL dictionary or name, a type mismatch) is fatal through Panic. Strings
 * handed out are new heap blocks the caller frees with free() unless a call says
 * otherwise. No lock: one thread at a time per dictionary.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"

struct Dictionary;
struct DictionaryEntry;
struct KeySafe;
struct KeyLocatorState;
struct UserRing;

typedef enum DictionaryParamType {
   DICTIONARY_PARAM_UNTYPED = 0,  /* value: char *, the text as read */
   DICTIONARY_PARAM_STRING = 1,   /* value: char *, owned, may be NULL */
   DICTIONARY_PARAM_BOOL = 2,     /* value: Bool */
   DICTIONARY_PARAM_LONG = 3,     /* value: int32 */
   DICTIONARY_PARAM_DOUBLE = 4,   /* value: double */
   DICTIONARY_PARAM_TRISTATE = 5, /* value: int32, 0, 1 or -1 for default */
} DictionaryParamType;

/* Flags of Dictionary_Get and Dictionary_Set: the low bits are the type. */
#define DICTIONARY_FLAG_HEADER 0x1000
#define DICTIONARY_FLAG_PLAINTEXT 0x2000
#define DICTIONARY_TYPE_MASK 0x0fff

/* ---- Life cycle and files ---- */

/* A new empty dictionary; running out of memory is fatal. */
struct Dictionary *Dictionary_Create(void);

/* Clears and frees the dictionary (NULL is allowed). */
void Dictionary_Free(struct Dictionary *dict);

/* Drops all entries and lines, destroys the key safe and frees the key. */
void Dictionary_Clear(struct Dictionary *dict);

/* The same, but the key safe and key stay. */
void Dictionary_ClearKeepKeys(struct Dictionary *dict);

/*
 * Clears the dictionary and reads the file at path ("-" reads standard input) at level.
 * FALSE, with pending messages, when the file cannot be stat'ed ("msg.dictionary.load.
 * statFailed"), is a folder (".isDirectory") or cannot be opened (".openFailed") -- the
 * dictionary is then unchanged -- or when a name repeats ("msg.dictionary.alreadyDefined";
 * the first value wins, the repeated line stays as text), a line is not well formed
 * ("msg.dictionary.read.syntaxError"; reading stops, the line is dropped) or reading fails
 * ("msg.dictionary.read.readError"). What was read before a failure stays loaded.
 */
[[nodiscard]] Bool Dictionary_Load(struct Dictionary *dict, const char *path, int level);

/* As Dictionary_Load, without clearing first. */
[[nodiscard]] Bool Dictionary_Append(struct Dictionary *dict, const char *path, int level);

/*
 * As Dictionary_Load (or Append when append is set) from text in memory, LF or CR LF line
 * ends. A NULL text gives TRUE.
 */
[[nodiscard]] Bool Dictionary_LoadFromString(struct Dictionary *dict, const char *text,
                                             int level, Bool append);

/* The key safe, owned by the dictionary, or NULL. */
struct KeySafe *Dictionary_GetKeySafe(const struct Dictionary *dict);

/* ---- Reading ---- */

/* TRUE when a visible entry of that name exists. */
Bool Dictionary_IsDefined(struct Dictionary *dict, const char *name);

/* TRUE when no visible entry exists or it is only a recorded default (level 1). */
Bool Dictionary_NotSet(struct Dictionary *dict, const char *name);

/*
 * The address of the entry's value (see DictionaryParamType for what it holds), owned by
 * the dictionary. flags: the wanted type, optionally DICTIONARY_FLAG_PLAINTEXT. An untyped
 * entry is converted to the wanted type; a missing one is created from *pDefault (a
 * string default is copied; for strings pDefault points to a const char *) as a recorded
 * default. A typed entry read with another type is fatal.
 */
void *Dictionary_Get(struct Dictionary *dict, const void *pDefault, int flags,
                     const char *name);

/* Typed getters; the name is printf-style (formatted into 1024 bytes). */
char *Dictionary_GetString(struct Dictionary *dict, const char *defaultValue,
                           const char *fmt, ...) PRINTF_DECL(3, 4); /* a new copy or NULL */
Bool Dictionary_GetBool(struct Dictionary *dict, Bool defaultValue, const char *fmt, ...)
   PRINTF_DECL(3, 4);
int32 Dictionary_GetLong(struct Dictionary *dict, int32 defaultValue, const char *fmt, ...)
   PRINTF_DECL(3, 4);
double Dictionary_GetDouble(struct Dictionary *dict, double defaultValue, const char *fmt,
                            ...) PRINTF_DECL(3, 4);
/* The raw text, owned by the dictionary (not a copy). */
const char *Dictionary_GetUntyped(struct Dictionary *dict, const char *defaultValue,
                                  const char *fmt, ...) PRINTF_DECL(3, 4);
char *Dictionary_GetPlainString(struct Dictionary *dict, const char *defaultValue,
                                const char *fmt, ...) PRINTF_DECL(3, 4);
Bool Dictionary_GetPlainBool(struct Dictionary *dict, Bool defaultValue, const char *fmt,
                             ...) PRINTF_DECL(3, 4);
int32 Dictionary_GetPlainLong(struct Dictionary *dict, int32 defaultValue, const char *fmt,
                              ...) PRINTF_DECL(3, 4);

/*
 * The visible entry's value as text ("true"/"false", "%d", "%g", "false"/"true"/"default",
 * or the text), or NULL when there is none. Owned by the dictionary: a number's text stays
 * valid until the next such call for the same entry or until the entry is freed.
 */
const char *Dictionary_GetAsString(struct Dictionary *dict, const char *name);

/*
 * The string value checked against the NULL-ended list of allowed values (compared
 * exactly). defaultValue must be NULL, empty or allowed. A value that is not allowed is
 * posted as an error and gives a copy of the default (NULL without one). New string.
 */
char *Dictionary_GetEnum(struct Dictionary *dict, const char *defaultValue,
                         const char *const *choices, const char *fmt, ...) PRINTF_DECL(4, 5);

typedef void (*DictionaryIterateFunc)(const char *name, const char *value, int index,
                                      void *data);

/*
 * Calls cb for every entry in entry order with its text form (as Dictionary_GetAsString;
 * NULL for a NULL string) and a running index from 0; recorded defaults only with
 * includeDefaults. Returns the number of calls.
 */
int Dictionary_Iterate(struct Dictionary *dict, DictionaryIterateFunc cb, void *data,
                       Bool includeDefaults);

int Dictionary_NumEntries(const struct Dictionary *dict);

/* TRUE when some entry is marked modified. */
Bool Dictionary_IsDirty(const struct Dictionary *dict);

/*
 * Logs every entry but recorded defaults as "DICT %25s = <value>". Values of "dataFileKey"
 * and of names ending in ".key" are logged as "<not printed>".
 */
void Dictionary_Log(struct Dictionary *dict);

/* ---- Changing ---- */

/*
 * Sets the entry's value from *pValue (for strings a const char *; the text is copied) and
 * its level to 0, creating it when missing. flags: the type (DICTIONARY_PARAM_UNTYPED: a
 * text parsed into the entry's type), DICTIONARY_FLAG_PLAINTEXT marks the entry plaintext,
 * DICTIONARY_FLAG_HEADER marks it a header entry; without the header flag the entry is
 * marked modified (also when the value stays the same), so it is written back formatted.
 */
void Dictionary_Set(struct Dictionary *dict, const void *pValue, int flags, const char *name);

void Dictionary_SetString(struct Dictionary *dict, const char *value, const char *fmt, ...)
   PRINTF_DECL(3, 4);
void Dictionary_SetBool(struct Dictionary *dict, Bool value, const char *fmt, ...)
   PRINTF_DECL(3, 4);
void Dictionary_SetLong(struct Dictionary *dict, int32 value, const char *fmt, ...)
   PRINTF_DECL(3, 4);
void Dictionary_SetDouble(struct Dictionary *dict, double value, const char *fmt, ...)
   PRINTF_DECL(3, 4);
void Dictionary_SetUntyped(struct Dictionary *dict, const char *value, const char *fmt, ...)
   PRINTF_DECL(3, 4);
void Dictionary_SetPlainString(struct Dictionary *dict, const char *value, const char *fmt,
                               ...) PRINTF_DECL(3, 4);
void Dictionary_SetPlainBool(struct Dictionary *dict, Bool value, const char *fmt, ...)
   PRINTF_DECL(3, 4);
void Dictionary_SetPlainLong(struct Dictionary *dict, int32 value, const char *fmt, ...)
   PRINTF_DECL(3, 4);

/*
 * Adds "name=value" text (no "=": an empty value) at level. When the name exists: with
 * errorIfDefined posts "msg.dictionary.alreadyDefined.string", changes nothing and
 * returns NULL; otherwise sets the value as text and gives the entry the level. With
 * markModified the entry is marked modified. Returns the entry (owned by the dictionary).
 */
struct DictionaryEntry *Dictionary_AddFromString(struct Dictionary *dict, const char *text,
                                                 int level, Bool errorIfDefined,
                                                 Bool markModified);
/* Level 2, error if defined, not marked. */
struct DictionaryEntry *Dictionary_DefineFromString(struct Dictionary *dict, const char *text);
/* Level 0, replace, marked. */
struct DictionaryEntry *Dictionary_SetFromString(struct Dictionary *dict, const char *text);

/* Marks the entry modified and sets its level to 0. */
void Dictionary_Touch(struct Dictionary *dict, const char *name);

/* Removes the entry of that name and its line. */
void Dictionary_Unset(struct Dictionary *dict, const char *name);
void Dictionary_Unsetf(struct Dictionary *dict, const char *fmt, ...) PRINTF_DECL(2, 3);

/*
 * Gives every entry whose name begins with prefix (case-sensitive) and whose type is type
 * (untyped entries are converted first) a copy of *pValue; those are marked modified and
 * get level 0.
 */
void Dictionary_SetAllWithPrefix(struct Dictionary *dict, const char *prefix,
                                 DictionaryParamType type, const void *pValue);

/*
 * Copies the source's entries into the destination: existing names get the source value
 * (level 0, marked modified), unless the types disagree (warned, left alone); new names
 * are added at level 0, not marked. An encrypted destination takes only plaintext entries
 * of an encrypted source into its own plaintext entries or as new ones.
 */
void Dictionary_Merge(struct Dictionary *dst, struct Dictionary *src);

/*
 * The entries as packed records: name NUL, then 0 and the text form and NUL, or 1 when it
 * has none. PackChanged takes only entries that are modified or not a recorded default.
 * *buf is a new block (NULL with *size 0 when nothing is chosen).
 */
void Dictionary_PackAll(struct Dictionary *dict, char **buf, size_t *size);
void Dictionary_PackChanged(struct Dictionary *dict, char **buf, size_t *size);

/* ---- Other ---- */

/*
 * The string value of "key.subKey" (or "key") turned into a file name in the folder of
 * path (Util_DeriveFileName); NULL when missing, empty or not derivable. New string.
 */
char *Dictionary_DeriveFileName(struct Dictionary *dict, const char *path, const char *key,
                                const char *subKey);

/* Adds execute permission to each class that may read the file; failures are logged. */
Bool Dictionary_MakeExecutable(const char *path);

/* ---- Writing and encryption ---- */

/*
 * The file image as one new buffer ending with a NUL byte (*size counts it): the loaded
 * lines in file order, unchanged unless their entry was changed by the program (then
 * 'name = "value"'), then the new entries after one empty line. With encrypt and a key
 * safe, the body goes into "encryption.keySafe" and "encryption.data" lines, behind the
 * leading comments, header and plaintext entries. FALSE (outs NULL and 0) on failure.
 */
[[nodiscard]] Bool Dictionary_ExportToBuffer(struct Dictionary *dict, Bool encrypt,
                                             char **buf, size_t *size);

/*
 * Exports (encrypted when keyed) and writes the image to path. The image goes to a
 * temporary file in the same folder that then replaces path, so a failed write leaves the
 * old file intact. FALSE with a pending message ("msg.dictionary.export", ".open",
 * ".write", ".close") on failure.
 */
[[nodiscard]] Bool Dictionary_Write(struct Dictionary *dict, const char *path);

/* The same through file I/O; file I/O failures also warn "File I/O error: <text>". */
[[nodiscard]] Bool Dictionary_WriteFileIO(struct Dictionary *dict, const char *path);

/*
 * Makes the file begin with the NULL-ended header lines: unless the lines already start
 * with all of them in order, all of them are put before the existing lines.
 */
void Dictionary_EnsureHeader(const char *const *header, struct Dictionary *dict);

/* Puts "#!interpreter" first unless the first line begins with "#!" (then FALSE). */
Bool Dictionary_AddInterpreterLine(struct Dictionary *dict, const char *interpreter);

/* TRUE with a key safe, or when "encryption.data" and "encryption.keySafe" are defined. */
Bool Dictionary_IsEncrypted(struct Dictionary *dict);

/* TRUE when the file loads and the loaded dictionary is encrypted. */
Bool Dictionary_IsFileEncrypted(const char *path);

/*
 * Opens an encrypted dictionary with the key material (either may be NULL): TRUE when it
 * is open afterwards (also when it was never encrypted or already unlocked); FALSE when
 * no key input is given or the key safe, the Base64 text or the MAC do not open it. The
 * body entries are loaded at level; on failure the key material is dropped and the
 * dictionary stays locked.
 */
[[nodiscard]] Bool Dictionary_Unlock(struct Dictionary *dict, struct KeyLocatorState *state,
                                     struct UserRing *ring, int level);

/* Dictionary_Load, then Dictionary_Unlock; TRUE only when both succeed. */
[[nodiscard]] Bool Dictionary_LoadAndUnlock(struct Dictionary *dict, const char *path,
                                            struct KeyLocatorState *state,
                                            struct UserRing *ring, int level);

/*
 * Drops the current key; with a ring seals a new "AES-128" key for it, without one the
 * dictionary is written in clear from now on. A dictionary that is still locked (never
 * unlocked) answers FALSE and changes nothing, so its encrypted contents stay intact.
 */
[[nodiscard]] Bool Dictionary_Rekey(struct Dictionary *dict, struct UserRing *ring);

/*
 * Gives dst a copy of src's key safe and a reference to its key, dropping dst's own. On
 * failure dst holds neither and the result is FALSE.
 */
[[nodiscard]] Bool Dictionary_CopyEncryption(struct Dictionary *dst, struct Dictionary *src);

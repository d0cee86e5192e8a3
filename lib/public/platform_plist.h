/*
 * Property lists in their XML form: the information file of a bundle and the user-defaults
 * files are read and written through here.
 *
 * A value is a node of one type; arrays and dictionaries own the values inside them, and a
 * tree is freed through its root. Everything read is untrusted: a file larger than
 * PLATFORM_PLIST_MAX_BYTES, nesting deeper than PLATFORM_PLIST_MAX_DEPTH, an unknown
 * element, an integer that does not fit 64 bits or a dictionary key without its value
 * gives PLATFORM_PLIST_MALFORMED (or TOO_LARGE) and a text that says where, never a
 * partial tree. Entity references other than the five predefined ones are refused, and no
 * document type or network resource is ever loaded.
 *
 * Strings handed out by the getters belong to the tree; texts returned through detail are
 * heap strings the caller frees with free().
 */
#pragma once

#include "basicTypes.h"

#define PLATFORM_PLIST_MAX_BYTES (16u << 20)
#define PLATFORM_PLIST_MAX_DEPTH 64

typedef struct PlatformPlist PlatformPlist;

typedef enum PlatformPlistType {
   PLATFORM_PLIST_STRING,
   PLATFORM_PLIST_INTEGER,
   PLATFORM_PLIST_REAL,
   PLATFORM_PLIST_BOOLEAN,
   PLATFORM_PLIST_DATE,      /* kept as its text */
   PLATFORM_PLIST_DATA,      /* kept as its Base64 text */
   PLATFORM_PLIST_ARRAY,
   PLATFORM_PLIST_DICT,
} PlatformPlistType;

typedef enum PlatformPlistError {
   PLATFORM_PLIST_OK = 0,
   PLATFORM_PLIST_NOT_FOUND,   /* no such file */
   PLATFORM_PLIST_IO,          /* the file cannot be read or written (errno kept) */
   PLATFORM_PLIST_TOO_LARGE,
   PLATFORM_PLIST_MALFORMED,
   PLATFORM_PLIST_UNWRITABLE,  /* a string XML cannot carry (a control character) */
} PlatformPlistError;

/* An English sentence for err; never NULL. */
const char *PlatformPlist_ErrorText(PlatformPlistError err);

/*
 * Parses a whole file or buffer. On success *root is the top value (free it). On failure
 * *root is NULL and, when detail is not NULL, *detail says what is wrong (free it).
 */
[[nodiscard]] PlatformPlistError PlatformPlist_ReadFile(const char *path, PlatformPlist **root,
                                                        char **detail);
[[nodiscard]] PlatformPlistError PlatformPlist_ReadMemory(const char *bytes, size_t length,
                                                          PlatformPlist **root, char **detail);

/*
 * Writes root to path through a temporary file in the same folder, renamed into place
 * once it is whole and flushed, so a reader sees the old file or the new one. errno tells
 * why an IO failure happened.
 */
[[nodiscard]] PlatformPlistError PlatformPlist_WriteFile(const char *path,
                                                         const PlatformPlist *root);

/* Makes new values (free each one that is not put into a container). */
PlatformPlist *PlatformPlist_NewString(const char *text);
PlatformPlist *PlatformPlist_NewInteger(int64 value);
PlatformPlist *PlatformPlist_NewReal(double value);
PlatformPlist *PlatformPlist_NewBoolean(Bool value);
PlatformPlist *PlatformPlist_NewArray(void);
PlatformPlist *PlatformPlist_NewDict(void);
PlatformPlist *PlatformPlist_Copy(const PlatformPlist *value);
void PlatformPlist_Free(PlatformPlist *value);

PlatformPlistType PlatformPlist_Type(const PlatformPlist *value);

/* The text of a string, date or data value; NULL for the other types. */
const char *PlatformPlist_String(const PlatformPlist *value);
/* FALSE (out untouched) when value is NULL or of another type. */
Bool PlatformPlist_Integer(const PlatformPlist *value, int64 *out);
Bool PlatformPlist_Real(const PlatformPlist *value, double *out);
Bool PlatformPlist_Boolean(const PlatformPlist *value, Bool *out);

/* Entries of an array or a dictionary; 0 for other types. */
size_t PlatformPlist_Count(const PlatformPlist *value);
/* The index-th item of an array, or NULL. */
const PlatformPlist *PlatformPlist_ArrayItem(const PlatformPlist *array, size_t index);
/* The index-th key and value of a dictionary in file order, or NULL. */
const char *PlatformPlist_DictKey(const PlatformPlist *dict, size_t index);
const PlatformPlist *PlatformPlist_DictValue(const PlatformPlist *dict, size_t index);
/* The value of key (the last one when a file repeats it), or NULL; NULL dict allowed. */
const PlatformPlist *PlatformPlist_DictGet(const PlatformPlist *dict, const char *key);
/* The string value of key, or NULL when absent or not a string. */
const char *PlatformPlist_DictGetString(const PlatformPlist *dict, const char *key);

/* Takes value over and appends it; a value put into a container is no longer freed alone. */
void PlatformPlist_ArrayAppend(PlatformPlist *array, PlatformPlist *value);
/* Takes value over and stores it under key, replacing an earlier value. */
void PlatformPlist_DictSet(PlatformPlist *dict, const char *key, PlatformPlist *value);
/* Removes key; FALSE when it was absent. */
Bool PlatformPlist_DictRemove(PlatformPlist *dict, const char *key);

/*
 * The disk database of one descriptor: named text values describing the disk's virtual
 * hardware ("adapterType", "geometry.cylinders", ...), written in the descriptor as
 * "ddb.<key> = "<value>"" lines.
 *
 * Keys compare exactly (case-sensitive) and occur once. A new key goes to the front, so
 * every listing (and the descriptor writer) runs newest first. Values are stored unchanged.
 * A NULL DDB or key is fatal; out of memory is fatal. No locks.
 */
#pragma once

#include "basicTypes.h"

typedef struct DDBCell *DDB;

/* An empty database. */
[[nodiscard]] DDB DDB_New(void);
/* Frees every entry and the handle. */
void DDB_Free(DDB ddb);
/* A new copy of the key's value, or NULL when there is none. */
[[nodiscard]] char *DDB_Get(DDB ddb, const char *key);
/* TRUE when the key exists and its value starts with a decimal integer, stored in *value. */
Bool DDB_GetInt(DDB ddb, const char *key, int *value);
/* A new NULL-terminated array of new key copies, newest first (only the terminator when
 * empty); the caller frees each key and the array. */
[[nodiscard]] char **DDB_GetKeys(DDB ddb);
/* Sets the key to the printf-style value: a changed value is logged with the old one; a new
 * key is added at the front without a log line. */
void DDB_Set(DDB ddb, const char *key, const char *format, ...) PRINTF_DECL(3, 4);
/* Logs every entry. */
void DDB_Dump(DDB ddb);

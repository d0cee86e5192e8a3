/*
 * User defaults on Linux: one XML property list per domain,
 *    <user Library>/Preferences/<domain>.plist
 * holding a dictionary of the values the program set. Registered defaults answer keys the
 * file lacks; they are never written.
 *
 * Booleans are stored as real booleans. A string reads as a boolean by its text: "YES",
 * "Y", "TRUE" or "T" in any case, or a non-zero number, is TRUE; any other text is FALSE,
 * so a default registered as "NO" stays false. Numbers read as booleans when not zero.
 *
 * The file is read when the domain is opened and by Reload; Save writes the whole domain
 * through a temporary file renamed into place. A read-only domain (another program's) can
 * be read and reloaded, never changed. An unreadable or malformed file reads as empty, and
 * the reason goes to the log. Calls on one object may come from several threads.
 */
#pragma once

#include "basicTypes.h"
#include "platform_plist.h"

typedef struct PlatformUserDefaults PlatformUserDefaults;

/* NULL when domain is empty, holds a "/" or is "." or "..". */
PlatformUserDefaults *PlatformUserDefaults_Open(const char *domain, Bool readOnly);
void PlatformUserDefaults_Close(PlatformUserDefaults *defaults);

/* The file of the domain (owned by defaults); "" when there is no user Library folder. */
const char *PlatformUserDefaults_Path(const PlatformUserDefaults *defaults);

/* Copies the entries of dict (a dictionary) as registered defaults, replacing older ones. */
void PlatformUserDefaults_RegisterDefaults(PlatformUserDefaults *defaults,
                                           const PlatformPlist *dict);

/* TRUE when the file or the registered defaults hold key. */
Bool PlatformUserDefaults_HasKey(const PlatformUserDefaults *defaults, const char *key);
/* Typed reads; absent keys and values of another type answer FALSE, NULL or 0. */
Bool PlatformUserDefaults_GetBool(const PlatformUserDefaults *defaults, const char *key);
int64 PlatformUserDefaults_GetInteger(const PlatformUserDefaults *defaults, const char *key);
/* A heap copy of a string value (free()), or NULL. */
char *PlatformUserDefaults_GetString(const PlatformUserDefaults *defaults, const char *key);

/* Changes in memory; FALSE for a read-only domain. */
Bool PlatformUserDefaults_SetBool(PlatformUserDefaults *defaults, const char *key, Bool value);
Bool PlatformUserDefaults_SetInteger(PlatformUserDefaults *defaults, const char *key,
                                     int64 value);
Bool PlatformUserDefaults_SetString(PlatformUserDefaults *defaults, const char *key,
                                    const char *value);
Bool PlatformUserDefaults_Remove(PlatformUserDefaults *defaults, const char *key);

/*
 * Writes the domain, making the Preferences folder when missing. FALSE (errno set) for a
 * read-only domain, no user Library folder, or a failed write, which leaves the old file.
 */
[[nodiscard]] Bool PlatformUserDefaults_Save(PlatformUserDefaults *defaults);
/* Reads the file again, dropping changes not saved. */
void PlatformUserDefaults_Reload(PlatformUserDefaults *defaults);

/*
 * Typed configuration getters.
 *
 * Library modules read their settings by name with a default. Each getter takes the
 * default first and then a printf-style name, which is formatted into 1024 bytes (a longer
 * name is cut). The value comes from the preferences (preference.h): the five preference
 * dictionaries are searched in their fixed order and the first that defines the name
 * answers. A name defined nowhere yields the default, which is then recorded in the user
 * preferences dictionary at level 1; it is never written to a file and still counts as not
 * set (Config_NotSet).
 *
 * Before Preference_Init the getters answer their defaults (and log a "PREF early" line).
 *
 * Reading one name with two different types is a broken invariant (fatal), because a
 * dictionary entry keeps the type of its first typed read.
 *
 * No lock: call from one thread at a time.
 */
#pragma once

#include "basicTypes.h"

/* A new copy of the value, or of the default; NULL stays NULL. The caller frees it. */
char *Config_GetString(const char *defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);

Bool Config_GetBool(Bool defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);

/* Signed 32-bit. */
int32 Config_GetLong(int32 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);

/* -1 (default), 0 or 1. */
int32 Config_GetTriState(int32 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);

double Config_GetDouble(double defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);

/*
 * A new string: the value (or the default) expanded with Util_ExpandString ("~" and
 * environment variables); NULL when there is neither. The caller frees it.
 */
char *Config_GetPathName(const char *defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);

/* TRUE when no preference dictionary holds a real value (not a recorded default). */
Bool Config_NotSet(const char *fmt, ...) PRINTF_DECL(1, 2);

/*
 * Setters: not provided on this platform; nothing writes preferences. Each is fatal
 * ("NOT_IMPLEMENTED").
 */
NORETURN void Config_SetString(const char *value, const char *fmt, ...) PRINTF_DECL(2, 3);
NORETURN void Config_SetBool(Bool value, const char *fmt, ...) PRINTF_DECL(2, 3);
NORETURN void Config_SetLong(int32 value, const char *fmt, ...) PRINTF_DECL(2, 3);
NORETURN void Config_SetTriState(int32 value, const char *fmt, ...) PRINTF_DECL(2, 3);
NORETURN void Config_SetDouble(double value, const char *fmt, ...) PRINTF_DECL(2, 3);

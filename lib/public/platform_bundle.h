/*
 * Application bundles and their string tables on Linux.
 *
 * A bundle is a folder holding
 *    Info.plist           an XML property list (CFBundleIdentifier, CFBundleExecutable, ...)
 *    Resources/           "resource X of type Y" is Resources/X.Y (Resources/X without a type)
 *    <CFBundleExecutable> the bundle's program; auxiliary executables lie beside it
 * A folder without Info.plist is a bundle with an empty information dictionary; a
 * malformed Info.plist makes the open fail with the parser's text.
 *
 * String tables are Resources/<Table>.strings: UTF-8 lines of '"key" = "value";' with
 * C escapes (\" \\ \n \t \r, \U and \u with four hex digits), "/ * * /" and "//" comments.
 * A table is loaded on first use, then only read, and a lookup takes the bundle's table lock
 * only to find it, so any thread may look texts up. A table that is missing or malformed is
 * empty (the reason goes to the log once); a key it lacks answers the default or the key.
 *
 * The application's own bundle is the folder of the running executable, unless a program
 * (or a test) names another one first with PlatformBundle_SetMainPath.
 */
#pragma once

#include "basicTypes.h"
#include "platform_plist.h"

#define PLATFORM_BUNDLE_MAIN_TABLE "Localizable"

typedef struct PlatformBundle PlatformBundle;

/*
 * Opens the bundle at path. NULL when path is not a folder or its Info.plist is malformed;
 * then *detail (when detail is not NULL) says why (free it).
 */
PlatformBundle *PlatformBundle_Open(const char *path, char **detail);
void PlatformBundle_Close(PlatformBundle *bundle);

/* The application's own bundle, opened on first use and kept; NULL when it cannot be. */
PlatformBundle *PlatformBundle_Main(void);
/* Makes path the main bundle from now on (the one opened before, if any, stays valid). */
void PlatformBundle_SetMainPath(const char *path);

/* The bundle's folder, as it was opened. */
const char *PlatformBundle_Path(const PlatformBundle *bundle);
/* The parsed Info.plist: a dictionary, empty when there is none. */
const PlatformPlist *PlatformBundle_InfoDictionary(const PlatformBundle *bundle);
/* A string of the information dictionary, or NULL when absent or not a string. */
const char *PlatformBundle_InfoString(const PlatformBundle *bundle, const char *key);

/*
 * Heap paths (free()), NULL when the item does not exist:
 * a resource (type NULL or "" for none), the main executable named by
 * CFBundleExecutable, and an executable file of the given name beside it. Names that hold
 * a "/" or are "." or ".." are refused, so a name read from a file cannot leave the bundle.
 */
char *PlatformBundle_ResourcePath(const PlatformBundle *bundle, const char *name,
                                  const char *type);
char *PlatformBundle_ExecutablePath(const PlatformBundle *bundle);
char *PlatformBundle_AuxiliaryExecutablePath(const PlatformBundle *bundle, const char *name);

/*
 * The text of key in table (NULL or "" for PLATFORM_BUNDLE_MAIN_TABLE); when the table
 * lacks it, defaultText if that is not NULL or empty, else the key itself. A text from the
 * table lives as long as the bundle; otherwise the answer is one of the caller's pointers.
 */
const char *PlatformBundle_LocalizedString(PlatformBundle *bundle, const char *key,
                                           const char *defaultText, const char *table);

/* A parsed string table, for callers that read one file on their own. */
typedef struct PlatformStringTable PlatformStringTable;

/*
 * Parses a table file. NULL when it cannot be read or is malformed; *detail (when not
 * NULL) then says where (free it).
 */
PlatformStringTable *PlatformStringTable_Load(const char *path, char **detail);
PlatformStringTable *PlatformStringTable_Parse(const char *text, size_t length, char **detail);
void PlatformStringTable_Free(PlatformStringTable *table);
/* The value of key, or NULL. */
const char *PlatformStringTable_Lookup(const PlatformStringTable *table, const char *key);
size_t PlatformStringTable_Count(const PlatformStringTable *table);

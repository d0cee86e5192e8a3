/*
 * Host facts and the standard folders on Linux.
 *
 * The Library folders. Everything that lives in "the user's Library folder" or "the
 * machine's Library folder" goes through this one layer, and the sub-paths below them
 * keep their names ("Preferences/Torvan Ombrel/preferences", "Logs/<app>",
 * "Application Support/Torvan Ombrel", ...):
 *
 *    user Library     $OMBREL_USER_LIBRARY when set and not empty, else
 *                     $XDG_DATA_HOME/torvan/Library (XDG_DATA_HOME defaults to
 *                     $HOME/.local/share, HOME to the password entry)
 *    machine Library  $OMBREL_MACHINE_LIBRARY when set and not empty, else
 *                     /usr/local/share/torvan/Library
 *
 * The folders are neither created nor checked here; the values are read on every call,
 * so a test may point them elsewhere at any time (not while other threads use them).
 *
 * Strings handed out are new heap blocks the caller frees with free().
 */
#pragma once

#include "basicTypes.h"

#define PLATFORM_HOST_USER_LIBRARY_ENV "OMBREL_USER_LIBRARY"
#define PLATFORM_HOST_MACHINE_LIBRARY_ENV "OMBREL_MACHINE_LIBRARY"
#define PLATFORM_HOST_MACHINE_LIBRARY_DEFAULT "/usr/local/share/torvan/Library"

/* The user's Library folder; NULL when there is no home folder to put it in. */
char *PlatformHost_UserLibraryDir(void);

/* The machine's Library folder; never NULL (out of memory is fatal). */
char *PlatformHost_MachineLibraryDir(void);

/*
 * "<Library>/<subPath>" (subPath relative, e.g. "Logs/Importer"); a NULL or empty subPath
 * gives the folder itself. NULL when the folder is unknown.
 */
char *PlatformHost_UserLibraryPath(const char *subPath);
char *PlatformHost_MachineLibraryPath(const char *subPath);

/*
 * The user's Documents folder: XDG_DOCUMENTS_DIR of the user-dirs file
 * ($XDG_CONFIG_HOME/user-dirs.dirs, XDG_CONFIG_HOME defaulting to $HOME/.config), else
 * $HOME/Documents. Not checked for existence. NULL when there is no home folder.
 */
char *PlatformHost_DocumentsDir(void);

/* The user's home folder: $HOME when set and not empty, else the password entry of the
 * real user, else NULL. */
char *PlatformHost_HomeDir(void);

/* Processors online and configured (sysconf); -1 when unknown. */
int PlatformHost_OnlineProcessors(void);
int PlatformHost_ConfiguredProcessors(void);

/* Memory from /proc/meminfo in bytes; FALSE when it cannot be read. */
Bool PlatformHost_MemoryBytes(uint64 *total, uint64 *free);

/* The page size in bytes. */
uint64 PlatformHost_PageSize(void);

/* Microseconds since boot (CLOCK_BOOTTIME) and of a clock that never steps
 * (CLOCK_MONOTONIC); FALSE with errno set when the clock cannot be read. */
Bool PlatformHost_UptimeUS(int64 *us);
Bool PlatformHost_MonotonicUS(int64 *us);

/* The boot time in microseconds since 1970 (now minus the uptime); FALSE when unknown. */
Bool PlatformHost_BootTimeUS(int64 *us);

/* The running executable's full path (/proc/self/exe), or NULL with errno set. */
char *PlatformHost_ExecutablePath(void);

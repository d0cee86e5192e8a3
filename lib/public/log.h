/*
 * The process log.
 *
 * One log file per process. Log() writes a printf-style message to it, Warning() also
 * copies the message to standard error (unless quiet warnings are set), and both are
 * formatted into 4096 bytes (a longer message is cut to 4095 characters). Before the log is
 * started, and when "logging" is FALSE, Log writes nowhere; Warning still reaches standard
 * error.
 *
 * Every line of a message starts with a prefix: the local time "%b %d %H:%M:%S" (English
 * month names), ".%03d" milliseconds, ": ", then the thread name and "| ". The settings
 * "log.timeStamp", "log.millisec" and "log.threadName" switch the parts (all on by default).
 * A text that does not end with a newline leaves the line open; the next text continues it
 * without a prefix.
 *
 * The log opens with "Log for <app> pid=<pid> version=<version> build=build-70999
 * option=BETA" and "Hostname=<host>". Older copies of "name.ext" are kept as "name-0.ext"
 * (newest) to "name-<keep-1>.ext" (oldest). Optional throttling drops messages while the
 * rate exceeds a limit (one "<<< Log Throttled >>>" marks the gap); optional rotation starts
 * a new file when the current one exceeds a size.
 *
 * Failures to open or switch the file are left as pending user messages (msg.h) and
 * answered with FALSE. The state is one process-wide record behind one lock: any thread may
 * log, start, switch, reset or remove the log, and each line reaches the file whole. Handlers
 * are called without that lock held.
 */
#pragma once

#include <cstdarg>

#include "basicTypes.h"

/* A replacement for Log or Warning: gets the format and arguments, and nothing else runs. */
typedef void (*LogBasicFunc)(const char *fmt, va_list args);

/*
 * Starts the log. The log takes ownership of path (a heap string, or NULL). With no path,
 * the name comes from the setting configKey (when given and set), else from the log
 * directory ("<dir>/torvan[-suffix].log"), else from the per-user temporary directory
 * ("<tmp>/torvan[-suffix]-<user>-<pid>.log"). With neither path nor configKey no file is
 * opened and messages are dropped. appName and appVersion are copied.
 * newFile starts a fresh file: older copies are renumbered (when keepOld > 0) and the file
 * is emptied unless append is set. throttleBytesPerSec 0 means no throttling; rotateSize 0
 * means no rotation by size. Starting a log that is already started is fatal.
 * FALSE, with pending messages, when the file cannot be opened (a symbolic link is refused);
 * the log state is then reset.
 */
[[nodiscard]] Bool Log_InitEx(char *path, const char *configKey, const char *suffix,
                              const char *appName, const char *appVersion, Bool enabled,
                              Bool append, int keepOld, uint32 throttleThreshold,
                              uint32 throttleBytesPerSec, Bool newFile, uint32 rotateSize);

/*
 * Log_InitEx with the values of the settings "log.rotateSize", "log.throttleBytesPerSec",
 * "log.throttleThreshold", "log.keepold", "log.append" and "logging"; a new file exactly when
 * no path is given.
 */
[[nodiscard]] Bool Log_InitWithConfig(char *path, const char *configKey, const char *suffix,
                                      const char *appName, const char *appVersion);

/* Log_InitWithConfig with the product name and version (productState.h). */
[[nodiscard]] Bool Log_Init(char *path, const char *configKey, const char *suffix);

/*
 * Resets the log state: path, directory, names are dropped and the log counts as not
 * started. The descriptor stays open, so later lines still reach the file.
 */
void Log_Exit(void);

void Log(const char *fmt, ...) PRINTF_DECL(1, 2);
void Warning(const char *fmt, ...) PRINTF_DECL(1, 2);
void LogV(const char *fmt, va_list args) PRINTF_DECL(1, 0);
void WarningV(const char *fmt, va_list args) PRINTF_DECL(1, 0);

/* Writes a ready text, not formatted and not cut. */
void Log_String(const char *text);

/* The current log path or NULL; owned by the log, valid until it is reset or switched. */
const char *Log_GetFileName(void);

/* A panic marks its log as one that Log_RemoveFile never removes. */
void Log_SetAlwaysKeep(Bool alwaysKeep);

/* Switches throttling off for the rest of the process. */
void Log_DisableThrottling(void);

/* TRUE stops Warning from copying its text to standard error. */
void Log_SetQuietWarning(Bool quiet);
Bool Log_GetQuietWarning(void);

/* Replaces Log and Warning by handlers (NULL restores the built-in path). */
void Log_RegisterHandlers(LogBasicFunc logHandler, LogBasicFunc warningHandler);

/* The folder of computed log names; copied, NULL clears it. */
void Log_SetDirectory(const char *dir);

/*
 * Removes the log file at the end of a run: always with force; otherwise only when
 * "log.keep" is FALSE, or unset with the file in the temporary directory, and never after a
 * panic. TRUE when the file stays or its removal succeeded.
 */
Bool Log_RemoveFile(Bool force);

/*
 * Moves the log to path (copied). newFile renumbers older copies of path and then moves or
 * copies the current contents into it; otherwise the new file simply replaces the old one.
 * FALSE, with pending messages, when path cannot be opened; the old file then stays.
 */
[[nodiscard]] Bool Log_SwitchFile(const char *path, Bool inTempDir, Bool newFile);

/* Renumbers the older copies of path with "log.keepold" and "log.fastRotation". */
void Log_BackupOldFiles(const char *path);

/*
 * Renumbers the older copies of path, keeping keep of them. Plain (fast FALSE): every copy
 * moves one number up, the oldest is removed and path becomes copy 0. Fast: path becomes
 * the copy after the highest present one and the lowest is removed once keep are present.
 * Failures are only logged.
 */
void LogBackupByRenumber(const char *path, int keep, Bool fast);

/* Run on every start and reset of the log; empty in this product. */
void LogInitHook(void);
void LogExitHook(void);

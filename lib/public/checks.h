/*
 * Fatal checks. Every form ends in Panic() with the source path below the source root
 * (extension dropped, as "lib/log/log") and the line; NOT_TESTED only logs.
 *
 *    ASSERT, VERIFY         "ASSERT %s:%d\n"
 *    ASSERT_BUG             "ASSERT %s:%d bugNr=%d\n"
 *    NOT_IMPLEMENTED[_BUG]  "NOT_IMPLEMENTED %s:%d\n" / "... bugNr=%d\n"
 *    NOT_REACHED[_BUG]      "NOT_REACHED %s:%d\n" / "... bugNr=%d\n"
 *    ASSERT_MEM_ALLOC       "MEM_ALLOC %s:%d\n"
 *    (util_alloc.h)         "Unrecoverable memory allocation failure at %s:%d\n"
 *    NOT_TESTED             "NOT_TESTED %s:%d\n", written with Log; execution goes on
 */
#pragma once

#include <cstdarg>

#include "basicTypes.h"

/*
 * The one fatal-error path: formats the message (cut to 1023 characters), writes it to
 * standard error and the log with a backtrace, posts the support message and ends the
 * process with status 255 (-1). A panic inside a panic ends with "Panic loop" and status 1.
 * Static destructors and exit handlers do not run (other threads may still use them).
 * The panic settings are in panic.h.
 */
NORETURN void Panic(const char *fmt, ...) PRINTF_DECL(1, 2);
NORETURN void Panic_VPanic(const char *fmt, va_list args) PRINTF_DECL(1, 0);

/* Implemented beside Panic; file is __FILE__, stripped of its extension. */
NORETURN void _AssertPanic(const char *kind, const char *file, int line);
NORETURN void _AssertPanicBug(const char *kind, const char *file, int line, int bug);
NORETURN void _AssertMemAlloc(const char *file, int line);
NORETURN void _AssertAllocFailure(const char *file, int line);
void _AssertNotTested(const char *file, int line);

#define ASSERT(cond) \
   ((cond) ? (void)0 : _AssertPanic("ASSERT", __FILE__, __LINE__))
#define ASSERT_BUG(bug, cond) \
   ((cond) ? (void)0 : _AssertPanicBug("ASSERT", __FILE__, __LINE__, (bug)))
#define VERIFY(cond) ASSERT(cond)
#define NOT_IMPLEMENTED() _AssertPanic("NOT_IMPLEMENTED", __FILE__, __LINE__)
#define NOT_IMPLEMENTED_BUG(bug) _AssertPanicBug("NOT_IMPLEMENTED", __FILE__, __LINE__, (bug))
#define NOT_REACHED() _AssertPanic("NOT_REACHED", __FILE__, __LINE__)
#define NOT_REACHED_BUG(bug) _AssertPanicBug("NOT_REACHED", __FILE__, __LINE__, (bug))
#define ASSERT_MEM_ALLOC(ptr) ((ptr) ? (void)0 : _AssertMemAlloc(__FILE__, __LINE__))
#define NOT_TESTED() _AssertNotTested(__FILE__, __LINE__)

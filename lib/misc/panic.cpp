/*
 * The one fatal-error path.
 *
 * Invariants:
 *  1. Every branch of the panic body ends the process; the entry count only rises.
 *  2. The message is formatted once; afterwards it is only ever passed as a "%s" argument,
 *     so a message holding "%" is shown exactly as first formatted.
 *  3. The process ends with _exit after flushing the standard streams: other threads may
 *     still run, and static destructors or exit handlers would pull objects from under them.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config.h"
#include "log.h"
#include "msg.h"
#include "panic.h"
#include "productState.h"
#include "str.h"
#include "util.h"
#include "util_alloc.h"
#include "vthread.h"

namespace {

constexpr size_t kPanicMessageSize = 1024;
constexpr const char *kSupportFolder = "/Library/Application Support/Torvan Ombrel";

struct PanicState {
   int entryCount = 0;
   Bool postMessage = TRUE;
   Bool loopOnPanic = FALSE;
   Bool coreDumpOnPanic = TRUE;
   int breakOnPanic = 0;
   int coreDumpFlags = 0;
   char *coreFileName = NULL;
};

PanicState panicState;

void
WriteStderr(const char *text)
{
   size_t len = strlen(text);
   while (len > 0) {
      ssize_t n = write(STDERR_FILENO, text, len);
      if (n <= 0) {
         return;
      }
      text += n;
      len -= (size_t)n;
   }
}

NORETURN void
EndProcess(int status)
{
   fflush(NULL);
   _exit(status);
}

}  // namespace

void
Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Panic_VPanic(fmt, args);
   /* Panic_VPanic does not return; va_end would be unreachable. */
}

void
Panic_VPanic(const char *fmt, va_list args)
{
   char buf[kPanicMessageSize];

   if (vsnprintf(buf, sizeof buf, fmt, args) < 0) {
      buf[0] = '\0';
   }
   WriteStderr(buf);
   Log_DisableThrottling();

   int entry = panicState.entryCount++;
   if (entry == 0) {
      Log("%s", buf);
      Util_Backtrace(0);
      Log_SetAlwaysKeep(TRUE);
      Panic_LoopIfRequested();
      Panic_PostSupportMessage(buf);
      EndProcess(255);   /* exit status -1 as the parent sees it */
   }
   if (entry == 1) {
      Log("%s", buf);
      Log("Panic loop\n");
   }
   WriteStderr("Panic loop\n");
   EndProcess(1);
}

void
Panic_ReadConfig(void)
{
   panicState.coreDumpOnPanic = Config_GetBool(TRUE, "coreDumpOnPanic");
   panicState.loopOnPanic = Config_GetBool(FALSE, "panic.loopOnPanic");
   panicState.breakOnPanic = (int)Config_GetLong(0, "panic.breakOnPanic");
   panicState.coreDumpFlags = (int)Config_GetLong(0, "coreDumpFlags");
}

void
Panic_SetPostMessage(Bool post)
{
   panicState.postMessage = post;
}

Bool
Panic_GetPostMessage(void)
{
   return panicState.postMessage;
}

void
Panic_SetCoreDumpOnPanic(Bool coreDump)
{
   panicState.coreDumpOnPanic = coreDump;
}

Bool
Panic_GetCoreDumpOnPanic(void)
{
   return panicState.coreDumpOnPanic;
}

int
Panic_GetCoreDumpFlags(void)
{
   return panicState.coreDumpFlags;
}

void
Panic_SetBreakOnPanic(Bool breakOnPanic)
{
   panicState.breakOnPanic = breakOnPanic ? 2 : 0;
}

Bool
Panic_GetBreakOnPanic(void)
{
   return panicState.breakOnPanic > 1;
}

void
Panic_BreakIntoDebugger(void)
{
}

void
Panic_SetCoreFileName(const char *fileName)
{
   free(panicState.coreFileName);
   panicState.coreFileName = Util_SafeStrdup(fileName);
}

const char *
Panic_GetCoreFileName(void)
{
   return panicState.coreFileName;
}

void
Panic_LoopIfRequested(void)
{
   if (!panicState.loopOnPanic) {
      return;
   }
   char line[64];
   Str_Snprintf(line, sizeof line, "Looping pid=%d\n", (int)getpid());
   WriteStderr(line);
   /* A debugger attached to the process clears the flag to let the panic go on. */
   while (*(volatile Bool *)&panicState.loopOnPanic) {
      sleep(1);
   }
}

void
Panic_PostSupportMessage(const char *msg)
{
   if (!panicState.postMessage) {
      return;
   }

   char text[kPanicMessageSize];
   Str_Snprintf(text, sizeof text, "%s", msg);

   const char *logFile = Log_GetFileName();
   const char *coreFile = panicState.coreFileName;

   Msg_Append(MSGID(log.error.unrecoverable) "%s%s unrecoverable error: (%s)\n%s",
              Msg_HasPending() ? "\n" : "", ProductState_GetName(), VThread_CurName(), text);
   if (logFile != NULL) {
      Msg_Append(MSGID(panic.haveLog) "A log file is available in \"%s\".  ", logFile);
   }
   if (coreFile != NULL) {
      if (coreFile[0] == '\0') {
         NOT_REACHED();
      }
      Msg_Append(MSGID(panic.haveCore) "A core file is available in \"%s\".  ", coreFile);
      if (logFile != NULL) {
         Msg_Append(MSGID(panic.requestSupport.withLogAndCore)
                    "Please request support and include the contents of the log file and "
                    "core file.  ");
      } else {
         Msg_Append(MSGID(panic.requestSupport.withCore)
                    "Please request support and include the contents of the core file.  ");
      }
   } else if (logFile != NULL) {
      Msg_Append(MSGID(panic.requestSupport.withLog)
                 "Please request support and include the contents of the log file.  ");
   } else {
      Msg_Append(MSGID(panic.requestSupport.withoutLog) "Please request support.  ");
   }

   char tool[256];
   Str_Sprintf(tool, sizeof tool, "%s/vm-support.tool", kSupportFolder);
   Msg_Append(MSGID(panic.requestSupport.vmSupport)
              "\nTo collect files to submit to Torvan support, run \"%s\".\n", tool);
   Msg_Post(MSG_ERROR, MSGID(panic.response)
            "We will respond on the basis of your support entitlement.\n");
}

void
LogInitHook(void)
{
}

void
LogExitHook(void)
{
}

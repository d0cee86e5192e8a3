/*
 * Host facts and child processes on POSIX hosts.
 */
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "hostinfo.h"
#include "log.h"
#include "platform_host.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

// Reports facts about the host, such as kernel version, memory, load and user, and starts child
// processes. The kernel version is read once into static variables that both version functions
// fill on first use; the other queries ask the system at each call. The version string stays owned
// here, while host and user names are heap copies for the caller to free. A started child first
// resets its signals, descriptors and address space limit, then executes the program.
char osVersionString[256];
int osVersion[3];
Bool osVersionFilled = FALSE;
Bool loadAvgFailureLogged = FALSE;

void
HostinfoOSVersionInit()
{
   if (osVersionFilled) {
      return;
   }
   struct utsname u;
   if (uname(&u) < 0) {
      Warning("%s unable to get host OS version (uname): %s\n", "HostinfoOSVersionInit",
              Err_ErrString());
      NOT_IMPLEMENTED();
   }
   Str_Strcpy(osVersionString, u.release, sizeof osVersionString);
   char rest[256];
   // "6.8.0-45-generic" gives 6, 8 and 0, with the tail in rest. One number is enough; fields that
   // are not found keep the 0 of static storage.
   if (sscanf(osVersionString, "%d.%d.%d%255s", &osVersion[0], &osVersion[1], &osVersion[2],
              rest) < 1) {
      Warning("%s unable to parse host OS version string: %s\n", "HostinfoOSVersionInit",
              osVersionString);
      NOT_IMPLEMENTED();
   }
   osVersionFilled = TRUE;
}

}  // namespace


const char *
Hostinfo_OSVersionString(void)
{
   HostinfoOSVersionInit();
   return osVersionString;
}


int
Hostinfo_OSVersion(int i)
{
   HostinfoOSVersionInit();
   // An index outside 0 to 2 answers 0, the same as a missing version part.
   return i >= 0 && i < 3 ? osVersion[i] : 0;
}


void
Hostinfo_GetTimeOfDay(VmTimeType *time)
{
   struct timeval tv;
   gettimeofday(&tv, NULL);
   *time = (VmTimeType)tv.tv_sec * 1000000 + tv.tv_usec;
}


VmTimeType
Hostinfo_UptimeUS(void)
{
   int64 up;
   if (!PlatformHost_UptimeUS(&up)) {
      Warning("HOSTINFO: clock_gettime failed: %s\n", Err_ErrString());
      return 0;
   }
   return up;
}


char *
Hostinfo_HostName(void)
{
   struct utsname u;
   // An empty node name counts as a failure, so a non-NULL result has at least one character.
   if (uname(&u) < 0 || u.nodename[0] == '\0') {
      return NULL;
   }
   return Util_SafeStrdup(u.nodename);
}


int
Hostinfo_NumActiveCPUs(void)
{
   return PlatformHost_OnlineProcessors();
}


Bool
Hostinfo_IsMultiCPU(void)
{
   return PlatformHost_ConfiguredProcessors() > 1;
}


Bool
Hostinfo_GetMemoryInfoInPages(unsigned int *minSize, unsigned int *maxSize,
                              unsigned int *currentSize)
{
   uint64 total;
   uint64 free;
   if (!PlatformHost_MemoryBytes(&total, &free)) {
      Warning("%s: Unable to retrieve host vm stats.\n", "Hostinfo_GetMemoryInfoInPages");
      return FALSE;
   }
   // Both counts are divided down to pages and clamped to 32 bits before the cast: 8 GiB with
   // 4096-byte pages gives 2097152.
   uint64 page = PlatformHost_PageSize();
   *minSize = 128;
   *maxSize = (unsigned int)MIN(total / page, (uint64)0xFFFFFFFF);
   *currentSize = (unsigned int)MIN(free / page, (uint64)0xFFFFFFFF);
   return TRUE;
}


Bool
HostinfoGetLoadAvg(float *avg0, float *avg1, float *avg2)
{
   double avg[3];
   // getloadavg may deliver fewer samples than asked for; anything short of three is a failure,
   // and then no output is written.
   if (getloadavg(avg, 3) < 3) {
      if (!loadAvgFailureLogged) {
         loadAvgFailureLogged = TRUE;
         NOT_TESTED();
      }
      return FALSE;
   }
   if (avg0 != NULL) {
      *avg0 = (float)avg[0];
   }
   if (avg1 != NULL) {
      *avg1 = (float)avg[1];
   }
   if (avg2 != NULL) {
      *avg2 = (float)avg[2];
   }
   return TRUE;
}


Bool
Hostinfo_GetLoadAverage(uint32 *load)
{
   float avg;
   if (!HostinfoGetLoadAvg(&avg, NULL, NULL)) {
      return FALSE;
   }
   // The load is passed on in hundredths: 1.25 becomes 125. The range is tested before the cast
   // because converting a double that does not fit is undefined.
   double scaled = (double)avg * 100;
   if (scaled < 0) {
      *load = 0;
   } else if (scaled >= 4294967296.0) {
      *load = 0xFFFFFFFF;
   } else {
      *load = (uint32)scaled;
   }
   return TRUE;
}


void
Hostinfo_LogLoadAverage(void)
{
   // Starts at zero because a failed query writes nothing; the line then shows 0.00 three times.
   float avg[3] = {0, 0, 0};
   (void)HostinfoGetLoadAvg(&avg[0], &avg[1], &avg[2]);
   Log("LOADAVG: %.2f %.2f %.2f\n", avg[0], avg[1], avg[2]);
}


char *
Hostinfo_GetModulePath(void)
{
   char *path = PlatformHost_ExecutablePath();
   if (path == NULL) {
      Warning("HOSTINFO: %s: readlink of /proc/self/exe failed.\n", "Hostinfo_GetModulePath");
   }
   return path;
}


char *
Hostinfo_GetUserName(void)
{
   char buf[1024];
   struct passwd pw;
   struct passwd *res = NULL;
   // getpwuid_r returns 0 with a NULL result when the user has no entry, so both are tested. The
   // name lies in buf on this stack and must be copied before returning.
   if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != NULL) {
      return Util_SafeStrdup(res->pw_name);
   }
   const char *env = getenv("USER");
   return env != NULL ? Util_SafeStrdup(env) : NULL;
}


void
Hostinfo_LogMemUsage(void)
{
   FILE *f = fopen("/proc/self/statm", "re");
   if (f == NULL) {
      return;
   }
   char buf[65];
   // Reads at most 64 bytes, which leaves the last of the 65 for the terminator that sscanf needs.
   size_t n = fread(buf, 1, 64, f);
   fclose(f);
   buf[n] = '\0';
   int v[7];
   if (sscanf(buf, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) ==
       7) {
      Log("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n", v[0], v[1], v[2],
          v[3], v[4], v[5], v[6]);
   }
}


/*
 * Runs in a freshly forked child, so it keeps to calls that are safe there (no
 * allocation).
 */
int
HostinfoResetChild(const int *keep, int count)
{
   // Signals that are ignored stay ignored across exec, so without this reset the new program
   // would inherit the parent's choices.
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = SIG_DFL;
   sigfillset(&sa.sa_mask);
   sa.sa_flags = SA_RESTART;
   for (int sig = 1; sig <= 32; sig++) {
      (void)sigaction(sig, &sa, NULL);   // SIGKILL, SIGSTOP and 32 refuse; that is fine.
   }

   long maxFd = sysconf(_SC_OPEN_MAX);
   // sysconf answers -1 when there is no fixed limit; 1024 then bounds the loop.
   if (maxFd <= 0) {
      maxFd = 1024;
   }
   // Close the gaps between kept descriptors with one call each.
   int lo = 3;
   // Each round looks for the smallest kept descriptor from lo on, so keep needs no order and may
   // hold duplicates. With 5 and 9 kept and a limit of 1024, the rounds close 3 to 4, 6 to 8 and
   // 10 to 1023.
   while (lo < maxFd) {
      int nextKeep = (int)maxFd;
      for (int i = 0; i < count; i++) {
         if (keep[i] >= lo && keep[i] < nextKeep) {
            nextKeep = keep[i];
         }
      }
      if (nextKeep > lo) {
         (void)close_range((unsigned)lo, (unsigned)nextKeep - 1, 0);
      }
      lo = nextKeep + 1;
   }

   struct rlimit rl;
   if (getrlimit(RLIMIT_AS, &rl) < 0) {
      return -1;
   }
   // Raises the soft limit to the hard one, which needs no privilege.
   rl.rlim_cur = rl.rlim_max;
   return setrlimit(RLIMIT_AS, &rl);
}


// Returns 1 for a NULL path, -1 when the fork fails, and 0 at once when not waiting. Otherwise the
// result is the raw wait status, not the exit code: exit code 127 arrives as 32512.
int
Hostinfo_Execute(const char *path, char *const *argv, Bool wait)
{
   if (path == NULL) {
      return 1;
   }
   pid_t pid = fork();
   if (pid < 0) {
      return -1;
   }
   if (pid == 0) {
      (void)HostinfoResetChild(NULL, 0);
      execvp(path, argv);
      // Reached only when execvp has failed. _exit leaves out the exit handlers and the flushing
      // of stdio buffers, both of which are copies of the parent's.
      _exit(127);
   }
   if (!wait) {
      return 0;
   }
   int status;
   for (;;) {
      if (waitpid(pid, &status, 0) >= 0) {
         return status;
      }
      // A signal may interrupt the wait while the child still runs, so it is repeated. ECHILD
      // means that there is no child left to wait for and its status cannot be had; that counts as
      // 0.
      if (errno == EINTR) {
         continue;
      }
      return errno == ECHILD ? 0 : -1;
   }
}

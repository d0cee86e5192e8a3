/*
 * Host facts from sysconf, /proc and the kernel clocks.
 */
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_host.h"

namespace {

// Answers questions about the machine and the running process straight from the kernel, keeping no
// state between calls. The three time queries share one helper that turns a kernel clock into
// whole microseconds and drops the rest: 2 s and 3500 ns become 2000003. Failures come back as
// FALSE, -1 or NULL, except that the page size falls back to 4096.
Bool
ClockUS(clockid_t clock, int64 *us)
{
   struct timespec ts;
   if (clock_gettime(clock, &ts) != 0) {
      return FALSE;
   }
   *us = (int64)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
   return TRUE;
}

}  // namespace


int
PlatformHost_OnlineProcessors(void)
{
   long n = sysconf(_SC_NPROCESSORS_ONLN);
   return n > 0 ? (int)n : -1;
}


int
PlatformHost_ConfiguredProcessors(void)
{
   long n = sysconf(_SC_NPROCESSORS_CONF);
   return n > 0 ? (int)n : -1;
}


uint64
PlatformHost_PageSize(void)
{
   long n = sysconf(_SC_PAGESIZE);
   return n > 0 ? (uint64)n : 4096;
}


// Both lines must be found for TRUE; on FALSE one of the outputs may already have been written.
Bool
PlatformHost_MemoryBytes(uint64 *total, uint64 *free)
{
   FILE *f = fopen("/proc/meminfo", "re");
   if (f == NULL) {
      return FALSE;
   }
   Bool haveTotal = FALSE;
   Bool haveFree = FALSE;
   char line[256];
   while (fgets(line, sizeof line, f) != NULL) {
      unsigned long long kb;
      if (sscanf(line, "MemTotal: %llu kB", &kb) == 1) {
         *total = (uint64)kb * 1024;
         haveTotal = TRUE;
      } else if (sscanf(line, "MemFree: %llu kB", &kb) == 1) {
         *free = (uint64)kb * 1024;
         haveFree = TRUE;
      }
   }
   fclose(f);
   return haveTotal && haveFree;
}


// CLOCK_BOOTTIME goes on counting while the machine is suspended, CLOCK_MONOTONIC does not.
Bool
PlatformHost_UptimeUS(int64 *us)
{
   return ClockUS(CLOCK_BOOTTIME, us);
}


Bool
PlatformHost_MonotonicUS(int64 *us)
{
   return ClockUS(CLOCK_MONOTONIC, us);
}


// Wall clock minus uptime, so the answer shifts when the wall clock is set.
Bool
PlatformHost_BootTimeUS(int64 *us)
{
   int64 now;
   int64 up;
   if (!ClockUS(CLOCK_REALTIME, &now) || !ClockUS(CLOCK_BOOTTIME, &up)) {
      return FALSE;
   }
   *us = now - up;
   return TRUE;
}


char *
PlatformHost_ExecutablePath(void)
{
   // The link target has no length limit of its own, so grow until it fits.
   for (size_t size = 1024; size <= 1024 * 1024; size *= 2) {
      char *buf = (char *)malloc(size);
      if (buf == NULL) {
         errno = ENOMEM;
         return NULL;
      }
      ssize_t n = readlink("/proc/self/exe", buf, size);
      if (n < 0) {
         int err = errno;
         ::free(buf);
         errno = err;
         return NULL;
      }
      // readlink cuts a long target silently and adds no terminator, so a full buffer counts as
      // too small and n < size leaves room for the zero.
      if ((size_t)n < size) {
         buf[n] = '\0';
         return buf;
      }
      ::free(buf);
   }
   errno = ENAMETOOLONG;
   return NULL;
}

/*
 * Time texts and NT/Unix time conversion.
 */

#include "timeutil.h"

#include <cstring>

#include "util_alloc.h"
#include "checks.h"

namespace {

const uint64 NT_PER_SECOND = 10000000ULL;
// First NT time whose whole seconds no longer fit an int32, 2^31 seconds past the Unix epoch.
const uint64 NT_LIMIT = TIMEUTIL_UNIX_EPOCH_NT + (1ULL << 31) * NT_PER_SECOND;

} // namespace

char *
TimeUtil_UnixTimeToString(time_t t)
{
   char buf[64];
   if (ctime_r(&t, buf) == NULL) {
      return NULL;
   }
   size_t len = strlen(buf);
   // ctime_r ends its text with a newline, which callers do not get.
   if (len > 0 && buf[len - 1] == '\n') {
      buf[len - 1] = '\0';
   }
   return Util_SafeStrdup(buf);
}

int
TimeUtil_NtTimeToUnixTime(TimeUtilUnixTime *unixTime, uint64 ntTime)
{
   ASSERT(unixTime != NULL);
   // Out-of-range times still fill the result with the nearest limit, and the sign of the return
   // value tells which side was passed.
   if (ntTime < TIMEUTIL_UNIX_EPOCH_NT) {
      unixTime->seconds = 0;
      unixTime->nanoseconds = 0;
      return -1;
   }
   if (ntTime >= NT_LIMIT) {
      unixTime->seconds = 2147483647;
      unixTime->nanoseconds = 0;
      return 1;
   }
   uint64 d = ntTime - TIMEUTIL_UNIX_EPOCH_NT;
   unixTime->seconds = (int32)(d / NT_PER_SECOND);
   // The remainder counts 100 ns units: a d of 15000000 gives 1 second and 500000000 nanoseconds.
   unixTime->nanoseconds = (int32)((d % NT_PER_SECOND) * 100);
   return 0;
}

uint64
TimeUtil_UnixTimeToNtTime(int32 seconds, int32 nanoseconds)
{
   // Widened before multiplying, since 32 bits overflow after 214 seconds.
   int64 units = (int64)seconds * (int64)NT_PER_SECOND + nanoseconds / 100;
   return (uint64)((int64)TIMEUTIL_UNIX_EPOCH_NT + units);
}

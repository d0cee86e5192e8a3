/*
 * Checks the conversion between 100 ns NT time and Unix seconds with nanoseconds, in both
 * directions and at the edges of 32-bit seconds, and the text form of a Unix time.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "timeutil.h"

namespace {

const uint64 kEpoch = 116444736000000000ULL;
// The first NT time whose seconds, 2^31, no longer fit an int32; one unit less still converts.
const uint64 kLimit = kEpoch + (1ULL << 31) * 10000000ULL;

TEST(TimeUtilTest, NtTimeToUnixTime)
{
   const struct {
      uint64 nt;
      int result;
      int32 seconds;
      int32 nanoseconds;
   } cases[] = {
      {kEpoch, 0, 0, 0},
      {kEpoch + 1, 0, 0, 100},
      {kEpoch + 10000000ULL * 86400 + 9999999, 0, 86400, 999999900},
      {kLimit - 1, 0, 2147483647, 999999900},
      {kEpoch - 1, -1, 0, 0},
      {0, -1, 0, 0},
      {kLimit, 1, 2147483647, 0},
      {UINT64_MAX, 1, 2147483647, 0},
   };
   for (const auto &c : cases) {
      // The -5 values show that both fields are written even out of range: zeros before the epoch,
      // the largest second past the limit.
      TimeUtilUnixTime t = {-5, -5};
      EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&t, c.nt), c.result) << c.nt;
      EXPECT_EQ(t.seconds, c.seconds) << c.nt;
      EXPECT_EQ(t.nanoseconds, c.nanoseconds) << c.nt;
   }
}

TEST(TimeUtilTest, UnixTimeToNtTimeAndBack)
{
   EXPECT_EQ(TimeUtil_UnixTimeToNtTime(0, 0), kEpoch);
   // 199 ns hold one whole 100 ns unit; the rest is dropped.
   EXPECT_EQ(TimeUtil_UnixTimeToNtTime(1, 199), kEpoch + 10000001);
   EXPECT_EQ(TimeUtil_UnixTimeToNtTime(-1, 0), kEpoch - 10000000);
   EXPECT_EQ(TimeUtil_UnixTimeToNtTime(2147483647, 999999999), kLimit - 1);
   TimeUtilUnixTime t;
   ASSERT_EQ(TimeUtil_NtTimeToUnixTime(&t, TimeUtil_UnixTimeToNtTime(1234567890, 123456700)), 0);
   EXPECT_EQ(t.seconds, 1234567890);
   EXPECT_EQ(t.nanoseconds, 123456700);
}

TEST(TimeUtilTest, UnixTimeToStringDropsTheNewline)
{
   const char *old = getenv("TZ");
   // Copied because setenv may invalidate the pointer that getenv returned.
   std::string saved = old ? old : "";
   setenv("TZ", "UTC", 1);
   tzset();
   char *text = TimeUtil_UnixTimeToString(0);
   ASSERT_NE(text, nullptr);
   EXPECT_STREQ(text, "Thu Jan  1 00:00:00 1970");
   free(text);
   if (old) {
      setenv("TZ", saved.c_str(), 1);
   } else {
      unsetenv("TZ");
   }
   tzset();
}

TEST(TimeUtilDeathTest, NullOutIsFatal)
{
   EXPECT_DEATH(TimeUtil_NtTimeToUnixTime(NULL, kEpoch), "ASSERT lib/misc/timeutil:[0-9]+");
}

} // namespace

/*
 * Checks the tokenizer, the integer parsers and the size formatter with tables of text and
 * expected result. The tokenizer keeps its position in an index owned by the caller, and the token
 * parsers share that index, so successive calls walk through one text. Returned strings are heap
 * memory that TakeString copies and frees. Misuse must end the process with code 255, which
 * EXPECT_EXIT observes in a child process.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "strutil.h"

namespace {

/* A panic's support message waits for Enter on a terminal; the tests answer from no input. */
[[maybe_unused]] const bool inputClosed = freopen("/dev/null", "r", stdin) != nullptr;

using ::testing::ExitedWithCode;

// Takes ownership of s. A null becomes "(null)", so an unexpected null fails the comparison
// instead of crashing the std::string constructor.
std::string
TakeString(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   free(s);
   return out;
}

TEST(StrUtilToken, SkipsDelimiterRunsAndLeavesIndexOnTheDelimiter)
{
   const char *text = " a,,b ";
   unsigned int index = 0;
   // In " a,,b " the blank at 0 is skipped and "a" ends at 1, leaving the index on the comma at 2.
   // The next call skips both commas, takes "b" at 4 and stops at 5.
   EXPECT_EQ("a", TakeString(StrUtil_GetNextToken(&index, text, " ,")));
   EXPECT_EQ(2u, index);
   EXPECT_EQ("b", TakeString(StrUtil_GetNextToken(&index, text, " ,")));
   EXPECT_EQ(5u, index);
   EXPECT_EQ(nullptr, StrUtil_GetNextToken(&index, text, " ,"));
   // The search for a third token consumes the last blank and stops at the NUL; calling again from
   // there is allowed and finds nothing.
   EXPECT_EQ(6u, index);
   EXPECT_EQ(nullptr, StrUtil_GetNextToken(&index, text, " ,"));
}

TEST(StrUtilToken, MisuseIsFatal)
{
   // Index 7 lies beyond the 5 characters of "short"; index 6 above, equal to the text's length,
   // was still valid.
   unsigned int index = 7;
   EXPECT_EXIT(StrUtil_GetNextToken(&index, "short", ","), ExitedWithCode(255),
               "ASSERT lib/strutil/strutil:");
   EXPECT_EXIT(StrUtil_GetNextToken(nullptr, "x", ","), ExitedWithCode(255),
               "ASSERT lib/strutil/strutil:");
   // Back to a valid index, so that the null delimiter list is the sole reason to fail.
   index = 0;
   EXPECT_EXIT(StrUtil_GetNextToken(&index, "x", nullptr), ExitedWithCode(255),
               "ASSERT lib/strutil/strutil:");
}

// Base zero reads 0x1F as hexadecimal and 010 as octal 8. Leading blanks are accepted, but
// trailing ones fail although the number before them is still stored.
TEST(StrUtilParse, Int32FollowsBaseZeroAndTheThirtyTwoBitRange)
{
   struct {
      const char *text;
      Bool ok;
      int32 value;
   } cases[] = {
      {"0x1F", TRUE, 31},
      {"010", TRUE, 8},
      {" 12", TRUE, 12},
      {"-12", TRUE, -12},
      {"12 ", FALSE, 12},
      {"", TRUE, 0},
      {"   ", FALSE, 0},
      {"-", FALSE, 0},
      {"2147483647", TRUE, INT32_MAX},
      {"-2147483648", TRUE, INT32_MIN},
      /* Out of 32-bit range although a 64-bit long holds them: clamped as a 32-bit long. */
      {"2147483648", FALSE, INT32_MAX},
      {"-2147483649", FALSE, INT32_MIN},
      {"0x100000000", FALSE, INT32_MAX},
      {"99999999999999999999", FALSE, INT32_MAX},
   };
   for (const auto &c : cases) {
      // A start value that no case expects shows that failing parses write their result too.
      int32 value = 12345;
      EXPECT_EQ(c.ok, StrUtil_StrToInt(&value, c.text)) << '"' << c.text << '"';
      EXPECT_EQ(c.value, value) << '"' << c.text << '"';
   }
}

// A minus sign negates modulo 2^32, so -4294967295 becomes 1. The magnitude itself must fit 32
// bits: -4294967296 fails and clamps to the maximum.
TEST(StrUtilParse, Uint32WrapsNegativesInThirtyTwoBits)
{
   struct {
      const char *text;
      Bool ok;
      uint32 value;
   } cases[] = {
      {"4294967295", TRUE, UINT32_MAX},
      {"0xFFFFFFFF", TRUE, UINT32_MAX},
      {"-1", TRUE, 4294967295u},
      {"-4294967295", TRUE, 1},
      {"4294967296", FALSE, UINT32_MAX},
      {"-4294967296", FALSE, UINT32_MAX},
      {"18446744073709551615", FALSE, UINT32_MAX},
      {"7x", FALSE, 7},
      {"", TRUE, 0},
   };
   for (const auto &c : cases) {
      uint32 value = 12345;
      EXPECT_EQ(c.ok, StrUtil_StrToUint(&value, c.text)) << '"' << c.text << '"';
      EXPECT_EQ(c.value, value) << '"' << c.text << '"';
   }
}

// 4294967296 is 2^32 and would become 0 if cut to 32 bits; 2^63 is one too many and clamps to
// INT64_MAX.
TEST(StrUtilParse, Int64UsesTheWholeRange)
{
   struct {
      const char *text;
      Bool ok;
      int64 value;
   } cases[] = {
      {"9223372036854775807", TRUE, INT64_MAX},
      {"-9223372036854775808", TRUE, INT64_MIN},
      {"9223372036854775808", FALSE, INT64_MAX},
      {"0x10", TRUE, 16},
      {"4294967296", TRUE, 4294967296LL},
      {"1 2", FALSE, 1},
   };
   for (const auto &c : cases) {
      int64 value = 12345;
      EXPECT_EQ(c.ok, StrUtil_StrToInt64(&value, c.text)) << '"' << c.text << '"';
      EXPECT_EQ(c.value, value) << '"' << c.text << '"';
   }
}

TEST(StrUtilParse, NextTokenParsersAdvancePastBadTokens)
{
   const char *text = "7, x, 0x10";
   unsigned int index = 0;
   int32 i = -1;
   EXPECT_TRUE(StrUtil_GetNextIntToken(&i, &index, text, ", "));
   EXPECT_EQ(7, i);
   uint32 u = 0;
   // The token "x" fails to parse but is still consumed, otherwise the next call would meet it
   // again instead of 0x10.
   EXPECT_FALSE(StrUtil_GetNextUintToken(&u, &index, text, ", "));
   int64 l = 0;
   EXPECT_TRUE(StrUtil_GetNextInt64Token(&l, &index, text, ", "));
   EXPECT_EQ(16, l);
   l = 99;
   EXPECT_FALSE(StrUtil_GetNextInt64Token(&l, &index, text, ", "));
   EXPECT_EQ(99, l) << "no token left: the out value stays";
}

// A value within 0.01 of an integer drops its decimal: 1034/1024 is 1.0098 and gives "1 KB",
// 1035/1024 is 1.0107 and gives "1.0 KB". The unit is picked before rounding, so one byte below 1
// MB reads "1024 KB". TB is the largest unit, hence 16777216 TB for the 64-bit maximum.
TEST(StrUtilSize, TextsForPeople)
{
   struct {
      uint64 bytes;
      const char *text;
   } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1034, "1 KB"},
      {1035, "1.0 KB"},
      {1536, "1.5 KB"},
      {5000, "4.9 KB"},
      {(1ULL << 20) - 1, "1024 KB"},
      {1ULL << 20, "1 MB"},
      {(1ULL << 30) + (1ULL << 28), "1.2 GB"},
      {1ULL << 40, "1 TB"},
      {UINT64_MAX, "16777216 TB"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.text, TakeString(StrUtil_FormatSizeInBytes(c.bytes))) << c.bytes;
   }
}

}  // namespace

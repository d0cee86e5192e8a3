/*
 * Checks bounded string helpers (formatting, copying, appending, substring search, ASCII case
 * mapping), mostly at sizes where one byte decides between success and failure. Fatal outcomes go
 * through EXPECT_EXIT, which runs its statement in a child process, so exit code 255 and the panic
 * text on standard error can be matched while the test program lives on. CopyCase tables feed two
 * parameterized suites: one for results that fit, one for results that must panic.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "str.h"

namespace {

/* A panic's support message waits for Enter on a terminal; the tests answer from no input. */
[[maybe_unused]] const bool inputClosed = freopen("/dev/null", "r", stdin) != nullptr;

using ::testing::ExitedWithCode;

// Matched against the child's standard error. The source line and the address vary between builds,
// so the pattern accepts any digits there.
constexpr const char *kTooSmall = "lib/string/str:[0-9]+ Buffer too small 0x[0-9a-f]+\n";

TEST(StrFormat, ResultFittingTheBufferIsWrittenWhole)
{
   // Five characters plus the terminating NUL fill these six bytes exactly.
   char buf[6];
   EXPECT_EQ(5, Str_Sprintf(buf, sizeof buf, "%s", "abcde"));
   EXPECT_STREQ("abcde", buf);
   EXPECT_EQ(5, Str_Snprintf(buf, sizeof buf, "%d", 12345));
   EXPECT_STREQ("12345", buf);
}

TEST(StrFormat, SnprintfReportsTruncationWithMinusOne)
{
   char buf[6];
   // Six characters need seven bytes, so one is cut off and the answer is -1, not the length that
   // was wanted.
   EXPECT_EQ(-1, Str_Snprintf(buf, sizeof buf, "%s", "abcdef"));
   EXPECT_STREQ("abcde", buf) << "the formatter's NUL-terminated prefix stays";
   // Size 0 leaves no room even for the NUL.
   EXPECT_EQ(-1, Str_Snprintf(buf, 0, "%s", ""));
}

TEST(StrFormat, AsprintfAnswersLengthAndHeapString)
{
   size_t len = 99;
   char *s = Str_Asprintf(&len, "%s-%d", "x", 42);
   ASSERT_NE(nullptr, s);
   EXPECT_STREQ("x-42", s);
   EXPECT_EQ(4u, len);
   free(s);

   // The length pointer is optional.
   s = Str_Asprintf(NULL, "%s", "");
   ASSERT_NE(nullptr, s);
   EXPECT_STREQ("", s);
   free(s);
}

// One call on a buffer that holds "ab"; expected stays null in the suite where the call must not
// return.
struct CopyCase {
   const char *name;
   std::function<char *(char *)> op;
   const char *expected;
};

class StrCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(StrCopy, FitsExactly)
{
   // The sizes passed by the cases are smaller than these 16 bytes. The initial "ab" uses two of
   // them in the appending cases: "ab" + "cd" + NUL needs 5.
   char buf[16] = "ab";
   char *out = GetParam().op(buf);
   EXPECT_EQ(buf, out);
   EXPECT_STREQ(GetParam().expected, buf);
}

INSTANTIATE_TEST_SUITE_P(
   Cases, StrCopy,
   ::testing::Values(
      CopyCase{"CpyFiveIntoSix", [](char *b) { return Str_Strcpy(b, "abcde", 6); }, "abcde"},
      CopyCase{"CpyEmpty", [](char *b) { return Str_Strcpy(b, "", 1); }, ""},
      CopyCase{"CatNeedsFive", [](char *b) { return Str_Strcat(b, "cd", 5); }, "abcd"},
      CopyCase{"NcatCountTwo", [](char *b) { return Str_Strncat(b, 5, "cdef", 2); }, "abcd"},
      CopyCase{"NcatCountBeyondSource",
               [](char *b) { return Str_Strncat(b, 5, "cd", 100); }, "abcd"}),
   [](const auto &info) { return std::string(info.param.name); });

class StrTooSmall : public ::testing::TestWithParam<CopyCase> {};

TEST_P(StrTooSmall, IsFatal)
{
   // The appending cases miss by one byte or more: "ab" plus three characters and the NUL needs 6,
   // and size 5 is given.
   char buf[16] = "ab";
   EXPECT_EXIT(GetParam().op(buf), ExitedWithCode(255), kTooSmall);
}

INSTANTIATE_TEST_SUITE_P(
   Cases, StrTooSmall,
   ::testing::Values(
      CopyCase{"SprintfSixIntoSix",
               [](char *b) { Str_Sprintf(b, 6, "%s", "abcdef"); return b; }, nullptr},
      CopyCase{"SprintfSizeZero", [](char *b) { Str_Sprintf(b, 0, "%s", ""); return b; },
               nullptr},
      CopyCase{"CpyFiveIntoFive", [](char *b) { return Str_Strcpy(b, "abcde", 5); }, nullptr},
      CopyCase{"CatIntoFour", [](char *b) { return Str_Strcat(b, "cd", 4); }, nullptr},
      CopyCase{"CatSizeZero",
               [](char *b) { return Str_Strcat(b, "cd", (size_t)0); }, nullptr},
      CopyCase{"NcatCountThree", [](char *b) { return Str_Strncat(b, 5, "cdef", 3); },
               nullptr},
      CopyCase{"NcatLongSource", [](char *b) { return Str_Strncat(b, 5, "cde", 100); },
               nullptr}),
   [](const auto &info) { return std::string(info.param.name); });

TEST(StrTooSmallMessage, NamesTheCallersAddress)
{
   /* The whole message, code address in full, and nothing after it. */
   char buf[2];
   EXPECT_EXIT(Str_Strcpy(buf, "toolong", sizeof buf), ExitedWithCode(255),
               "^lib/string/str:[0-9]+ Buffer too small 0x[0-9a-f]{4,}\n");
}

TEST(StrNstr, FindsOnlyMatchesEndingWithinTheLimit)
{
   // A match must end within the limit: "cd" ends after 4 characters, so limit 4 finds it and 3
   // does not. A limit beyond the text stops at its NUL.
   const char *text = "abcdef";
   struct {
      const char *pattern;
      size_t limit;
      const char *expected;
   } cases[] = {
      {"cd", 4, text + 2},
      {"cd", 3, nullptr},
      {"", 0, text},
      {"ef", 100, text + 4},
      {"efg", 100, nullptr},
      {"a", 0, nullptr},
   };
   for (const auto &c : cases) {
      // EXPECT_EQ compares char pointers by address, so this checks the position of the match, not
      // just its text.
      EXPECT_EQ(c.expected, Str_Strnstr(text, c.pattern, c.limit))
         << c.pattern << " limit " << c.limit;
   }
}

TEST(StrNstr, NullArgumentsAreFatal)
{
   EXPECT_EXIT(Str_Strnstr(nullptr, "a", 1), ExitedWithCode(255), "ASSERT lib/string/str:");
   EXPECT_EXIT(Str_Strnstr("a", nullptr, 1), ExitedWithCode(255), "ASSERT lib/string/str:");
}

TEST(StrCase, MapsAsciiLettersOnly)
{
   // The characters @, [, ` and { sit directly beside the ASCII letter ranges and catch off-by-one
   // bounds; the bytes above 0x7F must pass through unchanged.
   char lower[] = "AbZ@[`{\xC0\xE9z9";
   EXPECT_STREQ("abz@[`{\xC0\xE9z9", Str_ToLower(lower));
   char upper[] = "aBz@[`{\xC0\xE9Z9";
   EXPECT_STREQ("ABZ@[`{\xC0\xE9Z9", Str_ToUpper(upper));
}

}  // namespace

/*
 * Checks the general helpers of util.h, from checksums and path formatting to frame walking,
 * string expansion, dotted versions, string lists and primes. Most tests run a table of inputs
 * against exact results, so a table row is the place to look up an edge case. Allocated answers
 * are mostly held in HeapString, which frees them, and environment changes go through ScopedEnv.
 * Pending messages are not tied to a test, so a test that provokes one resets it before it ends.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg.h"
#include "support/scopedEnv.h"
#include "support/scratchFolder.h"
#include "util.h"

namespace {

using ombrel_test::ScopedEnv;

// Owns a string that must be released with free. A copy would free the same pointer twice, so it
// is built in place and not passed by value. NULL reads as "<NULL>" to make a failed comparison
// legible.
struct HeapString {
   char *s;
   explicit HeapString(char *p) : s(p) {}
   ~HeapString() { free(s); }
   std::string str() const { return s != NULL ? std::string(s) : std::string("<NULL>"); }
};

class TempDir : public ombrel_test::ScratchFolder {
public:
   TempDir() : ScratchFolder("utiltest") {}
   const std::string &path() const { return Path(); }
};

// The cases fit a step that grows with the count: every number up to 100, then multiples of 100 up
// to 10000, multiples of 10000 up to 1000000, and multiples of 1000000 beyond. So 9900 passes and
// 10100 does not.
TEST(UtilRoundCount, ThrottlesByMagnitude)
{
   struct Case {
      uint32 n;
      bool round;
   } cases[] = {
      {0, true},         {99, true},       {100, true},      {101, false},
      {9900, true},      {9950, false},    {10000, true},    {10100, false},
      {20000, true},     {990000, true},   {1010000, false}, {1000000, true},
      {3000000, true},   {3000100, false}, {0xFFFFFFFF, false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Util_IsRoundCount(c.n), c.round) << c.n;
   }
}

// The length is given apart from the text, and a negative one yields 0, as an empty range does.
TEST(UtilCrc32, MatchesIeee8023)
{
   struct Case {
      const char *text;
      int len;
      uint32 crc;
   } cases[] = {
      {"123456789", 9, 0xCBF43926u},
      {"", 0, 0},
      {"a", 1, 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 43, 0x414FA339u},
      {"123", -1, 0},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Util_Crc32((const uint8 *)c.text, c.len), c.crc) << c.text;
   }
}

// Whole words are read low byte first and XORed: 0x04030201 ^ 0x40302010 is 0x44332211. Leftover
// bytes go to the high end: one fills the top byte, two give 0x02010000, and three give
// 0x01030200, with the first byte on top, then the third, then the second.
TEST(UtilChecksum, TailBytesLandAtTheirOwnPositions)
{
   struct Case {
      std::vector<uint8> bytes;
      uint32 sum;
   } cases[] = {
      {{}, 0},
      {{0x01, 0x02, 0x03, 0x04}, 0x04030201u},
      {{0x01, 0x02, 0x03, 0x04, 0x10, 0x20, 0x30, 0x40}, 0x44332211u},
      {{0, 0, 0, 0, 0x01}, 0x01000000u},
      {{0, 0, 0, 0, 0x01, 0x02}, 0x02010000u},
      {{0x01, 0x02, 0x03}, 0x01030200u},
      {{0x01, 0x02, 0x03, 0x04, 0xAA}, 0x04030201u ^ 0xAA000000u},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Util_Checksum(c.bytes.data(), (int)c.bytes.size()), c.sum)
         << "size " << c.bytes.size();
   }
}

// On a length of whole words, where there are no leftover bytes, both functions must agree.
TEST(UtilChecksum, EightBytesFoldWordByWord)
{
   const uint8 bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0x03, 0x04};
   EXPECT_EQ(Util_Checksum32(bytes, 8), 0x44332211u ^ 0x04030201u);
   EXPECT_EQ(Util_Checksum(bytes, 8), Util_Checksum32(bytes, 8));
}

// Each range is summed by itself, so leftover bytes are not joined to the next range. The result
// is 0x00030200, while the same eight bytes in one piece would give 0x03020101.
TEST(UtilChecksum, IovXorsEveryRange)
{
   uint8 a[] = {0, 0, 0, 0, 0x01};
   uint8 b[] = {0x01, 0x02, 0x03};
   struct iovec iov[2] = {{a, sizeof a}, {b, sizeof b}};
   EXPECT_EQ(Util_ChecksumIov(iov, 2), 0x01000000u ^ 0x01030200u);
}

// Three bytes do not fill a 32-bit word, and a vector count of 0 is refused as well; both must
// stop at an assertion instead of returning a sum.
TEST(UtilChecksumDeathTest, MisuseIsFatal)
{
   const uint8 bytes[4] = {};
   EXPECT_DEATH(Util_Checksum32(bytes, 3), "ASSERT lib/user/util:");
   struct iovec iov = {NULL, 0};
   EXPECT_DEATH(Util_ChecksumIov(&iov, 0), "ASSERT lib/user/util:");
}

// With size 10, the three dots, six characters of the tail and the final zero byte fill the
// buffer. Text of up to size - 5 characters, here 5, is copied unchanged.
TEST(UtilShortenPath, KeepsTheTail)
{
   struct Case {
      const char *src;
      size_t size;
      const char *want;
   } cases[] = {
      {"abcdefghijklmnopqrst", 10, "...opqrst"},
      {"abcde", 10, "abcde"},
      {"abcdef", 10, "...abcdef"},   // exactly size - 4 characters is shortened too
      {"", 4, "..."},
   };
   for (const Case &c : cases) {
      char buf[64];
      // The filler keeps a zero byte already in the buffer from standing in for a terminator the
      // function failed to write.
      memset(buf, 'x', sizeof buf);
      Util_ShortenPath(buf, c.src, c.size);
      EXPECT_STREQ(buf, c.want) << c.src;
      EXPECT_LT(strlen(buf), c.size);
   }
}

// Each byte takes a space and two digits, and the terminator takes one more, so three bytes need
// 10 characters. Size 9 holds two bytes, size 3 holds none but still succeeds, and size 2 fails
// yet leaves an empty string.
TEST(UtilFormatHexBytes, WritesOnlyWhatFits)
{
   const uint8 bytes[] = {0x0A, 0xFF, 0x00};
   struct Case {
      size_t size;
      size_t count;
      const char *want;
      bool result;
   } cases[] = {
      {10, 3, " 0A FF 00", true},
      {9, 3, " 0A FF", true},   // true although the last byte did not fit
      {3, 3, "", true},
      {2, 3, "", false},
      {7, 2, " 0A FF", true},
   };
   for (const Case &c : cases) {
      char buf[16];
      memset(buf, 'x', sizeof buf);
      EXPECT_EQ(Util_FormatHexBytes(buf, c.size, bytes, c.count), c.result) << c.size;
      EXPECT_STREQ(buf, c.want) << c.size;
   }
   // With size 0 not even the terminator may be written.
   char untouched = 'x';
   EXPECT_FALSE(Util_FormatHexBytes(&untouched, 0, bytes, 1));
   EXPECT_EQ(untouched, 'x');
}

struct Lines {
   std::vector<std::string> lines;
};

// Matches the output callback of the backtrace functions: data is the Lines object handed in with
// the call, and each call adds one entry. Text beyond 255 characters is cut off.
void
CollectLine(void *data, const char *fmt, ...)
{
   char buf[256];
   va_list args;
   va_start(args, fmt);
   vsnprintf(buf, sizeof buf, fmt, args);
   va_end(args);
   static_cast<Lines *>(data)->lines.push_back(buf);
}

TEST(UtilBacktrace, WalkIsBoundedByCountAndByTheFirstFrame)
{
   // A chain of records 16 bytes apart, each pointing at the next.
   std::vector<uintptr_t> stack(2 * 400);
   for (size_t i = 0; i + 1 < 400; i++) {
      // The first slot of a record holds the address of the next record, the second the return
      // address printed after "eip".
      stack[2 * i] = (uintptr_t)&stack[2 * (i + 1)];
      stack[2 * i + 1] = 0x1000 + i;
   }
   // The last record closes the chain, but the walk stops after 256 lines and does not get this
   // far.
   stack[2 * 399] = (uintptr_t)&stack[0];

   Lines all;
   Util_BacktraceFromFrame(&stack[0], CollectLine, &all);
   ASSERT_EQ(all.lines.size(), 256u);
   char want[128];
   snprintf(want, sizeof want, "Backtrace[255] %#08" PRIxPTR " eip %#08" PRIxPTR " \n",
            (uintptr_t)&stack[2 * 256], (uintptr_t)(0x1000 + 255));
   EXPECT_EQ(all.lines.back(), want);

   // Frame 3 points below the first frame: frames 0 to 3 are written, then the walk stops.
   stack[2 * 3] = (uintptr_t)&stack[0] - 64;
   Lines below;
   // The walk starts at record 1, so records 1, 2 and 3 give the three lines. The address found in
   // record 3 lies below the start and ends it.
   Util_BacktraceFromFrame(&stack[2], CollectLine, &below);
   EXPECT_EQ(below.lines.size(), 3u);

   // Bounds are taken against the first frame, so a jump back to it is still followed.
   stack[2 * 3] = (uintptr_t)&stack[2];
   Lines loop;
   // Records 1, 2 and 3 now form a ring that stays within the bounds, so only the limit of 256
   // lines ends the walk.
   Util_BacktraceFromFrame(&stack[2], CollectLine, &loop);
   EXPECT_EQ(loop.lines.size(), 256u);

   // More than 0x8000 bytes above the first frame ends the walk.
   std::vector<uintptr_t> far(2 + 0x8000 / sizeof(uintptr_t) + 8);
   // The target lies 8 slots past the 0x8000 limit; with 8-byte slots that is 0x8040 bytes above
   // the start. The first record is still written before its link is refused, hence one line.
   far[0] = (uintptr_t)&far[far.size() - 2];
   Lines tooFar;
   Util_BacktraceFromFrame(&far[0], CollectLine, &tooFar);
   EXPECT_EQ(tooFar.lines.size(), 1u);
}

TEST(UtilBacktrace, HeadLineNamesTheBug)
{
   Lines withBug;
   Util_BacktraceWithFunc(42, CollectLine, &withBug);
   // The depth of the real stack is unknown, so only the heading and the first frame are required.
   ASSERT_GE(withBug.lines.size(), 2u);
   EXPECT_EQ(withBug.lines[0], "Backtrace for bugNr=42\n");
   EXPECT_EQ(withBug.lines[1].rfind("Backtrace[0] ", 0), 0u);

   Lines plain;
   // Bug number 0 means no bug, and the heading then carries no number.
   Util_BacktraceWithFunc(0, CollectLine, &plain);
   ASSERT_GE(plain.lines.size(), 2u);
   EXPECT_EQ(plain.lines[0], "Backtrace:\n");

   Util_Backtrace(0);   // into the log; must simply survive a real stack
}

TEST(UtilExpandString, ExpandsHomeAndVariables)
{
   ScopedEnv home("HOME", "/u");
   ScopedEnv unset("UTILTEST_UNSET", NULL);
   ScopedEnv set("UTILTEST_SET", "val");
   // With PID out of the environment, $PID and $pid must fall back to the process id.
   ScopedEnv pid("PID", NULL);
   std::string pidText = std::to_string(getpid());
   struct Case {
      const char *in;
      std::string want;
   } cases[] = {
      {"$HOME/x", "/u/x"},
      {"~/x", "/u/x"},
      {"~", "/u"},
      {"plain/path", "plain/path"},
      {"a/~/b", "a/~/b"},   // only a leading tilde counts
      {"$PID", pidText},
      {"$pid.log", pidText + ".log"},
      {"a$UTILTEST_UNSET/b", "a/b"},
      {"x$UTILTEST_SET$UTILTEST_SET-y", "xvalval-y"},
      {"end$", "end$"},
      {"$/x", "$/x"},
      {"$$UTILTEST_SET", "$val"},
      {"~nosuchuser_utiltest/x", "~nosuchuser_utiltest/x"},
   };
   for (const Case &c : cases) {
      HeapString out(Util_ExpandString(c.in));
      EXPECT_EQ(out.str(), c.want) << c.in;
   }
   // Neither the unset variable nor the unknown user may count as an error.
   EXPECT_FALSE(Msg_HasPending());
}

TEST(UtilExpandString, SetVariableWinsOverFallBack)
{
   ScopedEnv pid("PID", "fixed");
   ScopedEnv user("USER", NULL);
   HeapString out(Util_ExpandString("$PID-$USER"));
   ASSERT_NE(out.s, nullptr);
   std::string s = out.str();
   EXPECT_EQ(s.rfind("fixed-", 0), 0u);
   EXPECT_GT(s.size(), strlen("fixed-"));   // USER falls back to the password entry
}

TEST(UtilExpandString, AtMostOneHundredChunks)
{
   // "$A/" is two chunks: "$A" and "/".
   std::string ok;
   for (int i = 0; i < 50; i++) {
      ok += "$A/";
   }
   ScopedEnv a("A", "a");
   // Clears messages from earlier tests, which would otherwise spoil the check that nothing is
   // pending.
   Msg_Reset(FALSE);
   HeapString fits(Util_ExpandString(ok.c_str()));
   ASSERT_NE(fits.s, nullptr);
   // Fifty times "a/" is 100 characters, from exactly 100 chunks. The extra "$A" below makes the
   // 101st chunk, which yields NULL and a message.
   EXPECT_EQ(strlen(fits.s), 100u);
   EXPECT_FALSE(Msg_HasPending());

   HeapString tooMany(Util_ExpandString((ok + "$A").c_str()));
   EXPECT_EQ(tooMany.s, nullptr);
   EXPECT_TRUE(Msg_HasPending());
   EXPECT_NE(std::string(Msg_GetPending()).find("has too many chunks"), std::string::npos);
   Msg_Reset(FALSE);
}

TEST(UtilEnsureDirectory, CreatesChecksAndRefuses)
{
   TempDir tmp;
   std::string file = tmp.path() + "/plain";
   FILE *f = fopen(file.c_str(), "w");
   ASSERT_NE(f, nullptr);
   fclose(f);

   Msg_Reset(FALSE);
   EXPECT_FALSE(Util_EnsureDirectory(file.c_str(), 0755));
   EXPECT_NE(std::string(Msg_GetPending()).find("exists, but it is not a directory"),
             std::string::npos);
   Msg_Reset(FALSE);

   // The path is given through a variable to show that the function expands its argument before
   // using it.
   ScopedEnv root("UTILTEST_ROOT", tmp.path().c_str());
   // A zero umask lets the requested 0710 arrive unchanged; the old mask is put back at once
   // because it applies to the whole process.
   mode_t oldMask = umask(0);
   EXPECT_TRUE(Util_EnsureDirectory("$UTILTEST_ROOT/made", 0710));
   umask(oldMask);
   struct stat st;
   ASSERT_EQ(stat((tmp.path() + "/made").c_str(), &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   EXPECT_EQ(st.st_mode & 07777, 0710u);
   // An existing directory is accepted although its mode 0710 differs from the 0700 asked for.
   EXPECT_TRUE(Util_EnsureDirectory("$UTILTEST_ROOT/made", 0700));

   // Missing parents are not created, so this fails and leaves a message.
   EXPECT_FALSE(Util_EnsureDirectory((tmp.path() + "/no/such/parent").c_str(), 0700));
   EXPECT_NE(std::string(Msg_GetPending()).find("Cannot create directory"), std::string::npos);
   Msg_Reset(FALSE);
   EXPECT_FALSE(Msg_HasPending());
}

// Without a name, the path's own file name is kept and only its last extension is replaced:
// a.b.cfg becomes a.b.log. A given name takes the directory of the path unless it is absolute, and
// a leading "./" is dropped.
TEST(UtilDeriveFileName, BuildsNamesBesideThePath)
{
   struct Case {
      const char *path;
      const char *name;
      const char *ext;
      const char *want;
   } cases[] = {
      {"/d/disk.cfg", NULL, "log", "/d/disk.log"},
      {"disk.cfg", NULL, "log", "disk.log"},
      {"./disk.cfg", NULL, "log", "disk.log"},
      {"/d/disk", NULL, "log", "/d/disk.log"},
      {"/d/a.b.cfg", NULL, "log", "/d/a.b.log"},
      {"/d/disk.cfg", "other", "bak", "/d/other.bak"},
      {"/d/disk.cfg", "other", NULL, "/d/other"},
      {"/d/disk.cfg", "/abs/other", "bak", "/abs/other.bak"},
      {"disk.cfg", "other", "bak", "other.bak"},
      {"/disk.cfg", NULL, "log", "disk.log"},   // the root's directory text is empty
   };
   for (const Case &c : cases) {
      HeapString out(Util_DeriveFileName(c.path, c.name, c.ext));
      EXPECT_EQ(out.str(), c.want) << c.path << " " << (c.name ? c.name : "-");
   }
   EXPECT_EQ(Util_DeriveFileName(NULL, "a", "b"), nullptr);
   // With neither a name nor an extension there is nothing to derive, so the answer is NULL.
   EXPECT_EQ(Util_DeriveFileName("/d/x", NULL, NULL), nullptr);
}

// Parts compare as numbers, so 1.2.10 is above 1.2.3. Missing later parts count as 0 and a sixth
// part is ignored. Text without a leading number behaves like 1: "" equals "1", and "0" is below
// "".
TEST(UtilCompareDotted, ComparesFiveNumbers)
{
   struct Case {
      const char *a;
      const char *b;
      int want;
   } cases[] = {
      {"1.2.3", "1.2.10", -1}, {"2", "1.9", 1},          {"1.0", "1", 0},
      {"", "1", 0},            {"junk", "1.0.0", 0},     {"1.2.3.4.5", "1.2.3.4.6", -1},
      {"1.2.3.4.5.9", "1.2.3.4.5", 0},                   {"10.0", "9.99", 1},
      {"0", "", -1},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Util_CompareDotted(c.a, c.b), c.want) << c.a << " vs " << c.b;
      // Swapping the arguments must flip the sign, which also holds the result to -1, 0 or 1.
      EXPECT_EQ(Util_CompareDotted(c.b, c.a), -c.want) << c.b << " vs " << c.a;
   }
}

TEST(UtilNulList, JoinAndSplitAreInverse)
{
   char a[] = "a";
   char b[] = "b#c";
   char empty[] = "";
   char *list[] = {a, b, empty};
   HeapString joined(Util_JoinNulList(list, 3));
   // Each string ends with an escaped zero byte, "#00", and a "#" within a string is written
   // "#23". The last "#00" stands for the empty third string.
   EXPECT_EQ(joined.str(), "a#00b#23c#00#00");

   // Starting at -1 shows that the function itself sets the count. The caller frees each string
   // and then the array.
   int count = -1;
   char **split = Util_SplitNulList(joined.s, &count);
   ASSERT_EQ(count, 3);
   EXPECT_STREQ(split[0], "a");
   EXPECT_STREQ(split[1], "b#c");
   EXPECT_STREQ(split[2], "");
   for (int i = 0; i < count; i++) {
      free(split[i]);
   }
   free(split);

   HeapString none(Util_JoinNulList(list, 0));
   EXPECT_EQ(none.str(), "");
   // An empty list has no strings to free, only the array.
   char **zero = Util_SplitNulList("", &count);
   EXPECT_EQ(count, 0);
   free(zero);

   // A last string without its own zero byte still counts.
   char **unterminated = Util_SplitNulList("x#00y", &count);
   ASSERT_EQ(count, 2);
   EXPECT_STREQ(unterminated[1], "y");
   free(unterminated[0]);
   free(unterminated[1]);
   free(unterminated);
}

// 25 and 49 are squares of primes, which trial division would let through if it stopped just short
// of the root. 65522 has to move past 16 bits to 65537, and 0xFFFFFFFB is the largest prime that
// fits 32 bits.
TEST(UtilGetPrime, SmallestPrimeAtOrAbove)
{
   struct Case {
      uint32 n;
      uint32 prime;
   } cases[] = {
      {0, 2},           {1, 2},          {2, 2},         {3, 3},
      {4, 5},           {8, 11},         {9, 11},        {24, 29},
      {25, 29},         {49, 53},        {65521, 65521}, {65522, 65537},
      {0xFFFFFFFBu, 0xFFFFFFFBu},        {0xFFFFFFF0u, 0xFFFFFFFBu},
      {4294967291u - 100, 4294967197u},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Util_GetPrime(c.n), c.prime) << c.n;
   }
}

// One above the largest 32-bit prime there is no answer that fits, so the call must end the
// process instead of wrapping around.
TEST(UtilGetPrimeDeathTest, AboveTheLargestPrimeIsFatal)
{
   EXPECT_DEATH(Util_GetPrime(0xFFFFFFFCu), "NOT_IMPLEMENTED lib/user/utilMisc:");
}

}  // namespace

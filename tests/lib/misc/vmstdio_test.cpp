/*
 * Checks a line reader that returns each line in a buffer the caller frees, without its line end,
 * and tells a line, the end of the stream and an error apart by its result code. ReadAll drives it
 * over an in-memory string until something other than a line comes back, and hands that code and
 * errno to the test. The remaining tests call the reader directly to look at the stream and the
 * output pointer after a failure.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratchFolder.h"
#include "vmstdio.h"

namespace {

/* A temporary stream holding bytes, positioned at the start. */
FILE *
StreamOf(const std::string &bytes)
{
   FILE *f = tmpfile();
   EXPECT_NE(f, nullptr);
   EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
   // Besides going to the start, this allows reading after writing, which C forbids without a
   // flush or a repositioning in between.
   rewind(f);
   return f;
}

/* Every line of the stream, with the final result code. */
std::vector<std::string>
ReadAll(const std::string &bytes, size_t max, int *last, int *lastErrno)
{
   FILE *f = StreamOf(bytes);
   std::vector<std::string> lines;
   for (;;) {
      char *line = (char *)"untouched";
      size_t len = 777;
      // Cleared before each call, so that the errno handed back stems from the last one.
      errno = 0;
      int rc = StdIO_ReadNextLine(f, &line, max, &len);
      if (rc != STDIO_READ_LINE) {
         *last = rc;
         *lastErrno = errno;
         break;
      }
      // The terminator stands at len even if the line holds NUL bytes; the copy below uses len for
      // the same reason.
      EXPECT_EQ(line[len], '\0');
      lines.emplace_back(line, len);
      free(line);
   }
   fclose(f);
   return lines;
}

TEST(StdIOTest, LinesAndTheirEnds)
{
   const struct {
      // Entries with a NUL inside give their length, because a plain literal would end at it.
      std::string bytes;
      std::vector<std::string> lines;
   } cases[] = {
      {"one\r\ntwo", {"one", "two"}},
      {"one\ntwo\n", {"one", "two"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\r\n", {"a\r"}},          /* one CR only */
      {"a\rb\n", {"a\rb"}},          /* a lone CR stays */
      {"\r\n", {""}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
      {"", {}},
   };
   for (const auto &c : cases) {
      int last = -1, err = 0;
      // A limit of 0 means no limit. A last line without a line end still counts, while empty
      // input gives no line at all.
      EXPECT_EQ(ReadAll(c.bytes, 0, &last, &err), c.lines) << testing::PrintToString(c.bytes);
      EXPECT_EQ(last, STDIO_READ_EOF);
   }
}

TEST(StdIOTest, VeryLongLinesComeBackWhole)
{
   const size_t lengths[] = {1022, 1023, 1024, 5000, 3 * 1024 * 1024 + 7};
   for (size_t n : lengths) {
      std::string a(n, 'a'), b(n / 2, 'b');
      // The NUL in the middle shows that long lines are measured by count and not by strlen.
      b[b.size() / 2] = '\0';
      int last = -1, err = 0;
      std::vector<std::string> lines = ReadAll(a + "\r\n" + b, 0, &last, &err);
      ASSERT_EQ(lines.size(), 2u) << n;
      EXPECT_EQ(lines[0], a) << n;
      EXPECT_EQ(lines[1], b) << n;
   }
}

TEST(StdIOTest, SizeLimit)
{
   // The limit covers the text without its line end: 100 characters plus "\r\n" pass under 100,
   // while 101 do not.
   const struct {
      size_t length;
      size_t max;
      Bool ok;
   } cases[] = {
      {100, 100, TRUE},
      {101, 100, FALSE},
      {5000, 100, FALSE},
      {5000, 5000, TRUE},
      {5001, 5000, FALSE},
      {0, 1, TRUE},
   };
   for (const auto &c : cases) {
      int last = -1, err = 0;
      std::vector<std::string> lines =
         ReadAll(std::string(c.length, 'x') + "\r\nn\n", c.max, &last, &err);
      if (c.ok) {
         ASSERT_EQ(lines.size(), 2u) << c.length << " under " << c.max;
         EXPECT_EQ(lines[0].size(), c.length);
         EXPECT_EQ(last, STDIO_READ_EOF);
      } else {
         // The first line is refused, so the loop ends before the short second line.
         EXPECT_TRUE(lines.empty()) << c.length << " under " << c.max;
         EXPECT_EQ(last, STDIO_READ_ERROR);
         EXPECT_EQ(err, E2BIG);
      }
   }
}

/* A limit stops a line as it grows: a sparse file of 4 GiB without a line end (NUL bytes)
 * is refused after little more than the limit was read, not after the whole file. */
TEST(StdIOTest, ALimitStopsAnEndlessLineEarly)
{
   ombrel_test::ScratchFolder scratch("vmstdio");
   const std::string path = scratch / "endless";
   FILE *f = fopen(path.c_str(), "w+");
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(0, ftruncate(fileno(f), 4ll << 30));
   char *line = (char *)"untouched";
   errno = 0;
   EXPECT_EQ(StdIO_ReadNextLine(f, &line, 1 << 20, NULL), STDIO_READ_ERROR);
   EXPECT_EQ(errno, E2BIG);
   EXPECT_EQ(line, nullptr);
   // With a limit of 1 MiB the position must stay below 4 MiB.
   EXPECT_LT(ftell(f), 4l << 20);
   fclose(f);
}

TEST(StdIOTest, StreamErrorIsReported)
{
   ombrel_test::ScratchFolder scratch("vmstdio");
   std::string path = scratch / "streamXXXXXX";
   // mkstemp writes the chosen name over the XXXXXX, so the string must be modifiable.
   int fd = mkstemp(path.data());
   ASSERT_GE(fd, 0);
   FILE *writeOnly = fdopen(fd, "w");
   ASSERT_NE(writeOnly, nullptr);
   char *line = (char *)"untouched";
   errno = 0;
   // Reading from a write-only stream fails, and this must not pass for an end of file.
   EXPECT_EQ(StdIO_ReadNextLine(writeOnly, &line, 0, NULL), STDIO_READ_ERROR);
   EXPECT_NE(errno, 0);
   EXPECT_EQ(line, nullptr);
   fclose(writeOnly);
}

TEST(StdIODeathTest, NullArgumentsAreFatal)
{
   char *line;
   EXPECT_DEATH((void)StdIO_ReadNextLine(NULL, &line, 0, NULL), "ASSERT lib/misc/vmstdio:[0-9]+");
   EXPECT_DEATH((void)StdIO_ReadNextLine(stdin, NULL, 0, NULL), "ASSERT lib/misc/vmstdio:[0-9]+");
}

} // namespace

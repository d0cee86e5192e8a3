/*
 * Checks a line-based dictionary format in both directions: text is parsed into a line, a name and
 * a value, and names and values are written as quoted entries with some bytes escaped as a bar and
 * two hex digits. Tables of cases drive the parser and the writer, and the stream tests write to a
 * temporary file, rewind it and read it back. The strings handed out by the parser and the reader
 * belong to the caller, so the tests release them with free after each successful call.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "dictll.h"
#include "dynbuf.h"
#include "support/scratchFolder.h"

namespace {

// The digits stand for a source line number, so the death tests keep passing when the library's
// lines move.
const char *const kAssert = "ASSERT lib/dict/dictll:[0-9]+";

struct Parsed {
   std::string line;
   // True when the parser handed back a name. It tells an entry with an empty value, such as a =
   // "", from a line that is no entry, because both leave the value empty here.
   bool entry;
   std::string name;
   std::string value;
};

// Expects a single call to consume the whole text, so it suits one line without its line end. The
// results are copied into strings before the parser's buffers are freed, and a NULL line shows up
// as a marker text rather than crashing the copy.
Parsed
Parse(const std::string &text)
{
   char *line = NULL, *name = NULL, *value = NULL;
   const char *next = DictLL_ParseLine(text.data(), text.size(), &line, &name, &value);
   EXPECT_EQ(next, text.data() + text.size());
   EXPECT_EQ(name == NULL, value == NULL) << "name and value come together";
   Parsed p{line ? line : "<null>", name != NULL, name ? name : "", value ? value : ""};
   free(line);
   free(name);
   free(value);
   return p;
}

struct GrammarCase {
   const char *text;
   bool entry;
   const char *name;
   const char *value;
};

/* Lines and what they parse to; a line that is no entry keeps only its text. */
const GrammarCase kGrammar[] = {
   {"   \t ", false, "", ""},
   {"# comment = \"x\"", false, "", ""},
   {"  #indented", false, "", ""},
   {"memsize = \"512\"", true, "memsize", "512"},
   {"memsize=512", true, "memsize", "512"},
   {"\tmemsize\t=\t512\t", true, "memsize", "512"},
   {"  memsize = \"512\"   # trailing", true, "memsize", "512"},
   {"memsize = 512#comment", true, "memsize", "512"},
   {"a = \"x # y\"", true, "a", "x # y"},
   {"a = x # y", true, "a", "x"},
   {"a = \"x=y\"", true, "a", "x=y"},
   {"a = =y", true, "a", "=y"},
   {"a = b\"c", true, "a", "b\"c"},
   {"a = \"\"", true, "a", ""},
   {"a =", true, "a", ""},
   {"a = # nothing", true, "a", ""},
   {"a = \"tab\there\"", true, "a", "tab\there"},
   {"a.b-c:d = v", true, "a.b-c:d", "v"},
   {"k = \"|0A|23|7C|22|7f\"", true, "k", "\n#|\"\x7f"},
   {"k = |41|4g|7c|", true, "k", "A|4g||"},
   {"k = \"\xC3\xA9\"", true, "k", "\xC3\xA9"},
   {"a = \"open", false, "", ""},
   {"a = \"v\" tail", false, "", ""},
   {"a = \"v\"\"w\"", false, "", ""},
   {"a = x y", false, "", ""},
   {"= 5", false, "", ""},
   {"  = \"5\"", false, "", ""},
   {"name", false, "", ""},
   {"a b = c", false, "", ""},
   {"a#b = c", false, "", ""},
};

// A bare value ends at a blank or a hash, so a = x # y gives x, while quotes keep x # y whole.
// Anything but blanks or a comment after the closing quote makes the line no entry. A bar counts
// as an escape only before two hex digits: |41|4g|7c| gives A|4g||, with the broken escape and the
// last bar left as they are.
TEST(DictLLTest, GrammarOfOneLine)
{
   for (const GrammarCase &c : kGrammar) {
      Parsed p = Parse(c.text);
      EXPECT_EQ(p.line, c.text) << "the line is kept as it was";
      EXPECT_EQ(p.entry, c.entry) << "line: " << c.text;
      EXPECT_EQ(p.name, c.name) << "line: " << c.text;
      EXPECT_EQ(p.value, c.value) << "line: " << c.text;
   }
}

// The returned pointer is where the next line starts, so the remaining size shrinks with each
// call. After the last line it equals the end of the buffer, and the next call, with size 0,
// answers NULL: five lines take six calls.
TEST(DictLLTest, ParseLineWalksABufferLineByLine)
{
   const std::string text = "a = 1\n\nb = \"2\"\n# c\nlast = 3";
   const char *p = text.data();
   const char *end = text.data() + text.size();
   std::vector<std::string> seen;
   while (p != NULL) {
      char *line, *name, *value;
      p = DictLL_ParseLine(p, end - p, &line, &name, &value);
      // At the end the parser must still set the three outputs, which are uninitialized in each
      // round.
      if (p == NULL) {
         EXPECT_EQ(line, nullptr);
         EXPECT_EQ(name, nullptr);
         EXPECT_EQ(value, nullptr);
         break;
      }
      // A dash marks a NULL name or value, which keeps it apart from an empty one.
      seen.push_back(std::string(line) + "|" + (name ? name : "-") + "|" + (value ? value : "-"));
      free(line);
      free(name);
      free(value);
   }
   const std::vector<std::string> want = {"a = 1|a|1", "|-|-", "b = \"2\"|b|2", "# c|-|-",
                                          "last = 3|last|3"};
   EXPECT_EQ(seen, want);
}

struct WriteCase {
   // NULL writes the value as a raw line, without a name, quotes or an equals sign.
   const char *name;
   std::string value;
   std::string bytes;
};

// Line ends, hashes, bars, quotes and the control bytes listed here are escaped with upper-case
// hex, so x, LF, y becomes x|0Ay. Tabs, backslashes and bytes from 80 up pass unchanged.
const WriteCase kWrites[] = {
   {"memsize", "512", "memsize = \"512\"\n"},
   {"a", "", "a = \"\"\n"},
   {"k", "x\ny#z|w\"q", "k = \"x|0Ay|23z|7Cw|22q\"\n"},
   {"k", "tab\there", "k = \"tab\there\"\n"},
   {"k", "\x01\x08\x0B\x1F\x7F", "k = \"|01|08|0B|1F|7F\"\n"},
   {"k", "\xC3\xA9\xFF", "k = \"\xC3\xA9\xFF\"\n"},
   {"k", "  padded = yes  ", "k = \"  padded = yes  \"\n"},
   {"k", "C:\\dir\\file", "k = \"C:\\dir\\file\"\n"},
   {NULL, "# raw comment", "# raw comment\n"},
   {NULL, "", "\n"},
};

// Flushing and rewinding are needed before a stream just written may be read. The stream is left
// at its end, so a caller that wants to read entries must rewind it again.
std::string
FileBytes(FILE *f)
{
   fflush(f);
   rewind(f);
   std::string bytes;
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      bytes.append(buf, n);
   }
   return bytes;
}

TEST(DictLLTest, WriteEntryIsByteExactAndReadsBack)
{
   for (const WriteCase &c : kWrites) {
      FILE *f = tmpfile();
      ASSERT_NE(f, nullptr);
      ASSERT_TRUE(DictLL_WriteEntry(f, c.name, c.value.c_str()));
      EXPECT_EQ(FileBytes(f), c.bytes);

      rewind(f);
      char *line, *name, *value;
      ASSERT_EQ(DictLL_ReadEntry(f, &line, &name, &value), DICTLL_READ_LINE);
      // The reader hands the line back without its LF, hence the comparison with all but the last
      // byte.
      EXPECT_EQ(line, c.bytes.substr(0, c.bytes.size() - 1));
      if (c.name != NULL) {
         ASSERT_NE(name, nullptr) << c.bytes;
         EXPECT_STREQ(name, c.name);
         EXPECT_EQ(value, c.value);
      } else {
         EXPECT_EQ(name, nullptr);
      }
      free(line);
      free(name);
      free(value);
      fclose(f);

      // Formatting into memory must give the same bytes as writing to the stream.
      DynBuf b;
      DynBuf_Init(&b);
      ASSERT_TRUE(DictLL_FormatLine(&b, c.name, c.value.c_str()));
      EXPECT_EQ(std::string((char *)DynBuf_Get(&b), DynBuf_GetSize(&b)), c.bytes);
      DynBuf_Destroy(&b);
   }
}

TEST(DictLLTest, EveryByteButNulRoundTrips)
{
   std::string value;
   // Starts at 1 because the value is passed as a C string, which a NUL would cut short.
   for (int i = 1; i < 256; i++) {
      value.push_back((char)i);
   }
   // Doubled to 510 bytes, so that each byte value occurs twice and the highest byte is followed
   // by the lowest.
   value += value;
   FILE *f = tmpfile();
   ASSERT_NE(f, nullptr);
   ASSERT_TRUE(DictLL_WriteEntry(f, "all", value.c_str()));
   ASSERT_TRUE(DictLL_WriteEntry(f, "big", std::string(200000, 'v').c_str()));
   std::string bytes = FileBytes(f);
   // The LF bytes inside the value must be escaped, which leaves one real LF for each of the two
   // entries.
   EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2) << "only the line ends are LF";
   rewind(f);
   char *line, *name, *value2;
   ASSERT_EQ(DictLL_ReadEntry(f, &line, &name, &value2), DICTLL_READ_LINE);
   EXPECT_EQ(value2, value);
   free(line);
   free(name);
   free(value2);
   ASSERT_EQ(DictLL_ReadEntry(f, &line, &name, &value2), DICTLL_READ_LINE);
   EXPECT_EQ(strlen(value2), 200000u);
   free(line);
   free(name);
   free(value2);
   fclose(f);
}

// Covers LF and CR LF ends, a blank line and a last line without an end. The unclosed quote is
// still answered as a line that was read, with no name, so one bad line does not stop the reading.
TEST(DictLLTest, ReadEntryOverAFile)
{
   const std::string text = "# header\r\n"
                            "name = \"value\"\r\n"
                            "\n"
                            "broken = \"x\r\n"
                            "bare=1 # note\n"
                            "last = \"no newline\"";
   FILE *f = tmpfile();
   ASSERT_NE(f, nullptr);
   fwrite(text.data(), 1, text.size(), f);
   rewind(f);
   const struct {
      const char *line;
      const char *name;
      const char *value;
   } want[] = {
      {"# header", NULL, NULL},
      {"name = \"value\"", "name", "value"},
      {"", NULL, NULL},
      {"broken = \"x", NULL, NULL},
      {"bare=1 # note", "bare", "1"},
      {"last = \"no newline\"", "last", "no newline"},
   };
   for (const auto &w : want) {
      char *line, *name, *value;
      ASSERT_EQ(DictLL_ReadEntry(f, &line, &name, &value), DICTLL_READ_LINE);
      EXPECT_STREQ(line, w.line);
      EXPECT_STREQ(name, w.name);
      EXPECT_STREQ(value, w.value);
      free(line);
      free(name);
      free(value);
   }
   // Set to non-NULL beforehand, so the checks below prove that the reader clears the outputs at
   // the end of the file.
   char *line = (char *)"x", *name = (char *)"x", *value = (char *)"x";
   EXPECT_EQ(DictLL_ReadEntry(f, &line, &name, &value), DICTLL_READ_EOF);
   EXPECT_EQ(line, nullptr);
   EXPECT_EQ(name, nullptr);
   EXPECT_EQ(value, nullptr);
   fclose(f);
}

TEST(DictLLTest, StreamErrorsAnswerFailure)
{
   ombrel_test::ScratchFolder scratch("dictll");
   std::string path = scratch / "entriesXXXXXX";
   // mkstemp replaces the X characters in place, so it needs the string's writable buffer, and
   // path then holds the real name.
   int fd = mkstemp(path.data());
   ASSERT_GE(fd, 0);
   close(fd);

   FILE *readOnly = fopen(path.c_str(), "r");
   ASSERT_NE(readOnly, nullptr);
   errno = 0;
   EXPECT_FALSE(DictLL_WriteEntry(readOnly, "a", "b"));
   fclose(readOnly);

   FILE *writeOnly = fopen(path.c_str(), "w");
   ASSERT_NE(writeOnly, nullptr);
   char *line, *name, *value;
   // A stream opened for writing gives no bytes either, and the reader must tell this failure from
   // a normal end of file.
   EXPECT_EQ(DictLL_ReadEntry(writeOnly, &line, &name, &value), DICTLL_READ_ERROR);
   EXPECT_EQ(line, nullptr);
   fclose(writeOnly);
}

TEST(DictLLTest, SkipClassAndCopyBytes)
{
   EXPECT_STREQ(DictLL_SkipClass(" \t x", DictLL_BlankClass), "x");
   EXPECT_STREQ(DictLL_SkipClass("name=v", DictLL_NameClass), "=v");
   EXPECT_STREQ(DictLL_SkipClass("\x01\x02", DictLL_EscapeClass), "") << "stops at the NUL";
   // Takes three of the six bytes and adds the terminating NUL that the comparison relies on.
   char *copy = DictLL_CopyBytes("abcdef", 3);
   EXPECT_STREQ(copy, "abc");
   free(copy);
}

// Each statement runs in a child process, so the abort does not end the test. A NULL source is
// fatal even for a copy of zero bytes.
TEST(DictLLDeathTest, MissingArgumentsAreFatal)
{
   char *line, *name, *value;
   EXPECT_DEATH(DictLL_ParseLine("a", 1, NULL, &name, &value), kAssert);
   EXPECT_DEATH(DictLL_ParseLine("a", 1, &line, &name, NULL), kAssert);
   EXPECT_DEATH((void)DictLL_ReadEntry(NULL, &line, &name, &value), kAssert);
   EXPECT_DEATH(DictLL_CopyBytes(NULL, 0), kAssert);
   EXPECT_DEATH(DictLL_SkipClass(NULL, DictLL_BlankClass), kAssert);
}

} // namespace

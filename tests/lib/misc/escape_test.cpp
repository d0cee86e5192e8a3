/*
 * Runs literal inputs through the escape, unescape, strip, quote and backslash calls and compares
 * the exact bytes that come back. Most results arrive as heap buffers with a separate length, so
 * they go through Take, which checks the terminator, copies by length and frees the buffer;
 * embedded NUL bytes therefore survive into the comparison. Calls that break a precondition run as
 * death tests.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "escape.h"

namespace {

const char *const kAssert = "ASSERT lib/misc/escape:[0-9]+";

/* Flags for the escape byte and the listed bytes. */
struct Flags {
   Bool table[256] = {};
   Flags(char esc, const std::string &others)
   {
      // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed. The
      // escape byte is flagged along with the others because Escape_Do refuses a table without it.
      table[(unsigned char)esc] = TRUE;
      for (char c : others) {
         table[(unsigned char)c] = TRUE;
      }
   }
};

/* len is read after the call that fills it. */
std::string
Take(char *out, const size_t &len)
{
   EXPECT_NE(out, nullptr);
   if (out == nullptr) {
      return "<null>";
   }
   EXPECT_EQ(out[len], '\0') << "result not NUL-terminated at its length";
   std::string s(out, len);
   free(out);
   return s;
}

struct EscapeCase {
   std::string in;
   std::string escaped;
};

TEST(EscapeTest, DoWritesFlaggedBytesAsUpperCaseHexAndUndoReverses)
{
   // The explicit length 3 is needed: built from the literal alone, the string would end at the
   // NUL and leave both NUL and newline unflagged.
   Flags flags('|', std::string("#\0\n", 3));
   const EscapeCase cases[] = {
      {"a#b", "a|23b"},
      {"|", "|7C"},
      {std::string("x\0y", 3), "x|00y"},
      {"line\n", "line|0A"},
      {"", ""},
      {"plain", "plain"},
      {"##", "|23|23"},
   };
   for (const EscapeCase &c : cases) {
      size_t len = 0;
      std::string out = Take(Escape_Do('|', flags.table, c.in.data(), c.in.size(), &len), len);
      EXPECT_EQ(out, c.escaped) << "escaping " << c.in;
      std::string back = Take(Escape_Undo('|', out.data(), out.size(), &len), len);
      EXPECT_EQ(back, c.in) << "unescaping " << out;
   }
}

TEST(EscapeTest, UndoLeavesBrokenEscapesAlone)
{
   // Here the second field holds the text expected after undoing, not an escaped form.
   const EscapeCase cases[] = {
      {"a|2", "a|2"},      /* cut off at the end */
      {"a|", "a|"},
      {"a|zz", "a|zz"},    /* no digits */
      {"|4G", "|4G"},      /* second digit missing */
      {"|2f", "/"},        /* lower case digits count */
      {"||23", "||23"},    /* the breaking byte starts no escape of its own */
      {"|4|41", "|4|41"},
      {"x|41y", "xAy"},
   };
   for (const EscapeCase &c : cases) {
      size_t len = 0;
      EXPECT_EQ(Take(Escape_Undo('|', c.in.data(), c.in.size(), &len), len), c.escaped)
         << "input " << c.in;
   }
   // The odd start value shows that the call itself sets the length; the result is a single NUL,
   // which only the length can reveal.
   size_t len = 99;
   std::string nul = Take(Escape_Undo('#', "#00", 3, &len), len);
   EXPECT_EQ(nul, std::string("\0", 1));
}

TEST(EscapeTest, EveryByteRoundTrips)
{
   Bool all[256];
   for (Bool &b : all) {
      b = TRUE;
   }
   std::string bytes;
   for (int i = 0; i < 256; i++) {
      bytes.push_back((char)i);
   }
   size_t len = 0;
   std::string escaped = Take(Escape_Do('%', all, bytes.data(), bytes.size(), &len), len);
   // With every byte flagged, byte i takes three characters starting at 3 * i, so 255 starts at
   // 765 of 768.
   ASSERT_EQ(escaped.size(), 3u * 256);
   EXPECT_EQ(escaped.substr(0, 6), "%00%01");
   EXPECT_EQ(escaped.substr(3 * 255), "%FF");
   EXPECT_EQ(Take(Escape_Undo('%', escaped.data(), escaped.size(), &len), len), bytes);
}

TEST(EscapeTest, StripCRBeforeLFAndShellQuote)
{
   size_t len = 0;
   // Only the CR directly before the LF goes; the CR ahead of it and the one at the end stay.
   EXPECT_EQ(Take(Escape_StripCRBeforeLF("a\r\r\nb\r", 6, &len), len), "a\r\nb\r");
   EXPECT_EQ(Take(Escape_StripCRBeforeLF("\r\n\r\n", 4, &len), len), "\n\n");
   EXPECT_EQ(Take(Escape_ShellQuote("it's", 4, &len), len), "'it'\"'\"'s'");
   EXPECT_EQ(Take(Escape_ShellQuote("", 0, &len), len), "''");
   EXPECT_EQ(Take(Escape_ShellQuote("$(rm -rf x)", 11, &len), len), "'$(rm -rf x)'");
}

TEST(EscapeTest, UndoBackslash)
{
   const struct {
      std::string in;
      std::string out;
   } cases[] = {
      {"\\101x", "Ax"},
      {"\\q", "\\q"},
      {"a\\nb", "a\nb"},
      {"\\\\n", "\\n"},      /* the pair is taken first */
      {"\\777", "\xFF"},     /* modulo 256 */
      {"\\12", "\\12"},      /* too few digits */
      {"\\1", "\\1"},
      {"end\\", "end\\"},
      {"\\18a", "\\18a"},    /* 8 is no octal digit */
   };
   for (const auto &c : cases) {
      std::string buf = c.in;
      // The conversion works inside buf and returns the new length, while buf.size() keeps the old
      // one, so the result is read through c_str() and len. For \777 the octal value is 511, and
      // 511 - 256 = 255 gives 0xFF.
      size_t len = Escape_UndoBackslash(buf.data());
      EXPECT_EQ(std::string(buf.c_str(), len), c.out) << "input " << c.in;
      EXPECT_EQ(strlen(buf.c_str()), len);
   }
}

TEST(EscapeDeathTest, MisuseIsFatal)
{
   // This table flags '#' but not '|', so it is valid for one escape byte and fatal for the other.
   Flags noEsc('#', "");
   EXPECT_DEATH(Escape_Do('|', noEsc.table, "a", 1, NULL), kAssert);
   EXPECT_DEATH(Escape_Do('#', NULL, "a", 1, NULL), kAssert);
   EXPECT_DEATH(Escape_Undo('#', NULL, 1, NULL), kAssert);
   EXPECT_DEATH(Escape_UndoBackslash(NULL), kAssert);
}

} // namespace

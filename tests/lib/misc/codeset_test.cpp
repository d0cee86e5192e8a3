/*
 * Checks conversions between UTF-8, UTF-16 and the current code set, and the composed and
 * decomposed normal forms. The tests pass the conversion function to Convert, which owns the
 * output buffer, checks its ending or its clearing on failure, and hands back a std::string.
 * Malformed input must be refused as a whole rather than converted in part.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "codeset.h"

namespace {

// The shared signature: input bytes, their count, then the allocated result and its length in
// bytes. It lets one helper drive all the conversions.
typedef Bool (*Conversion)(const char *, size_t, char **, size_t *);

/* Runs a conversion; checks the four NULs that end every result. */
Bool
Convert(Conversion fn, const std::string &in, std::string *out)
{
   // A non-NULL start value makes a missing reset visible. It is a literal, so it is freed only
   // after a successful conversion has replaced it.
   char *buf = (char *)"untouched";
   size_t len = 12345;
   if (!fn(in.data(), in.size(), &buf, &len)) {
      EXPECT_EQ(buf, nullptr) << "a failed conversion must clear its output";
      return FALSE;
   }
   // Reads four bytes past len, so the allocation must be at least len + 4 bytes.
   EXPECT_EQ(memcmp(buf + len, "\0\0\0\0", 4), 0) << "four NULs must follow the result";
   *out = std::string(buf, len);
   free(buf);
   return TRUE;
}

// Strings with an embedded NUL need an explicit length, or the constructor would stop at the first
// zero byte.
struct Pair {
   std::string utf8;
   std::string utf16le;
};

// The four-byte cases need surrogates: U+1F600 less 0x10000 is 0xF600, whose top ten bits 0x3D
// give D83D and low ten bits 0x200 give DE00, stored as 3D D8 00 DE.
const Pair kPairs[] = {
   {"", ""},
   {"A", std::string("A\0", 2)},
   {"\xC3\xA9", std::string("\xE9\0", 2)},
   {"\xE2\x82\xAC", "\xAC\x20"},
   {"\xEF\xBF\xBF", "\xFF\xFF"},
   {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},
   {"\xF4\x8F\xBF\xBF", "\xFF\xDB\xFF\xDF"},
   {std::string("a\0b", 3), std::string("a\0\0\0b\0", 6)},
};

TEST(CodeSetTest, Utf8AndUtf16leVectorsBothWays)
{
   for (const Pair &p : kPairs) {
      std::string out;
      ASSERT_TRUE(Convert(CodeSet_Utf8ToUtf16le, p.utf8, &out));
      EXPECT_EQ(out, p.utf16le);
      ASSERT_TRUE(Convert(CodeSet_Utf16leToUtf8, p.utf16le, &out));
      EXPECT_EQ(out, p.utf8);
   }
}

TEST(CodeSetTest, StrictDecoderRefusesMalformedUtf8)
{
   const std::string bad[] = {
      "\xC0\x80",                 /* overlong NUL */
      "\xC1\xBF",                 /* lead byte never valid */
      "\xE0\x80\x80",             /* overlong three-byte form */
      "\xF0\x8F\xBF\xBF",         /* overlong four-byte form */
      "\xED\xA0\x80",             /* surrogate */
      "\xED\xBF\xBF",
      "\xF4\x90\x80\x80",         /* above U+10FFFF */
      "\xF8\x88\x80\x80\x80",     /* five bytes */
      "\xFC\x84\x80\x80\x80\x80", /* six bytes */
      "\x80",                     /* continuation as lead */
      "\xFE",
      "\xC3",                     /* cut off */
      "a\xE2\x82",
      "\xC3\x41",                 /* bad continuation */
   };
   for (const std::string &b : bad) {
      std::string out;
      EXPECT_FALSE(Convert(CodeSet_Utf8ToUtf16le, b, &out))
         << "accepted " << testing::PrintToString(b);
   }
}

TEST(CodeSetTest, Utf16ToUtf8RefusesBrokenInput)
{
   std::string out;
   EXPECT_FALSE(Convert(CodeSet_Utf16leToUtf8, std::string("\x00\xD8", 2), &out)); /* lone high */
   EXPECT_FALSE(Convert(CodeSet_Utf16leToUtf8, "A", &out));                       /* odd length */
   // Big-endian units 00E9, D83D and DE00: one plain character and one surrogate pair.
   ASSERT_TRUE(Convert(CodeSet_Utf16beToUtf8, std::string("\x00\xE9\xD8\x3D\xDE\x00", 6), &out));
   EXPECT_EQ(out, "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(CodeSetTest, LongTextConvertsWhole)
{
   std::string utf8;
   for (int i = 0; i < 20000; i++) {
      utf8 += "\xC3\xA9z\xF0\x9F\x98\x80";
   }
   std::string utf16, back;
   ASSERT_TRUE(Convert(CodeSet_Utf8ToUtf16le, utf8, &utf16));
   // One repetition is 7 bytes of UTF-8 and 8 of UTF-16: two units of 2 bytes and a pair of 4.
   EXPECT_EQ(utf16.size(), 20000u * 8);
   ASSERT_TRUE(Convert(CodeSet_Utf16leToUtf8, utf16, &back));
   EXPECT_EQ(back, utf8);
}

TEST(CodeSetTest, CurrentIsUtf8)
{
   std::string out;
   // The 7 bytes include a NUL before the x, so a conversion that stopped at NUL would lose the
   // end.
   const std::string text("caf\xC3\xA9\0x", 7);
   ASSERT_TRUE(Convert(CodeSet_CurrentToUtf8, text, &out));
   EXPECT_EQ(out, text);
   ASSERT_TRUE(Convert(CodeSet_Utf8ToCurrent, text, &out));
   EXPECT_EQ(out, text);
   ASSERT_TRUE(Convert(CodeSet_DupCurrent, text, &out));
   EXPECT_EQ(out, text);
}

TEST(CodeSetTest, NormalisationForms)
{
   const std::string composed = "caf\xC3\xA9 \xC3\x85";   /* é, Å */
   const std::string decomposed = "cafe\xCC\x81 A\xCC\x8A";
   std::string out;
   ASSERT_TRUE(Convert(CodeSet_Utf8ToFormC, decomposed, &out));
   EXPECT_EQ(out, composed);
   ASSERT_TRUE(Convert(CodeSet_Utf8ToFormD, composed, &out));
   EXPECT_EQ(out, decomposed);
   ASSERT_TRUE(Convert(CodeSet_Utf8ToFormC, composed, &out));
   EXPECT_EQ(out, composed);
   // Empty input still yields a buffer, as Convert reads the four NULs from it.
   ASSERT_TRUE(Convert(CodeSet_Utf8ToFormD, "", &out));
   EXPECT_EQ(out, "");
   // A lead byte without its continuation is refused here too.
   EXPECT_FALSE(Convert(CodeSet_Utf8ToFormC, "\xC3", &out));
}

} // namespace

/*
 * Checks the Base64 encoder and decoder against fixed vectors, hand-picked odd inputs and a round
 * trip. The tests without Easy in their names pass a buffer together with its size, while the Easy
 * ones receive an allocated result and free it. Lengths are preset to 99 so that a call which
 * forgets to write its output shows up. The last test expects NULL arguments to end the process
 * with an assertion message.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base64.h"

namespace {

// Both sides are std::string so that bytes holding NULs keep their length; the "AAAA" vector is
// three zero bytes.
struct Vector {
   std::string bytes;
   std::string text;
};

/* RFC 4648, section 10, and a few binary ones. */
const Vector kVectors[] = {
   {"", ""},
   {"f", "Zg=="},
   {"fo", "Zm8="},
   {"foo", "Zm9v"},
   {"foob", "Zm9vYg=="},
   {"fooba", "Zm9vYmE="},
   {"foobar", "Zm9vYmFy"},
   {std::string("\0\0\0", 3), "AAAA"},
   {"\xFF\xFF\xFE", "///+"},
   {"\xFB\xEF", "++8="},
};

// The pointer borrows from s, so the string must outlive the call it is passed to.
const uint8 *
U8(const std::string &s)
{
   return (const uint8 *)s.data();
}

TEST(Base64Test, EncodeVectors)
{
   for (const Vector &v : kVectors) {
      // The encoded length includes the ending NUL: "foo" gives 4 characters and need is 5.
      size_t need = Base64_EncodedLength(v.bytes.size());
      EXPECT_EQ(need, v.text.size() + 1);
      std::string buf(need, '?');
      size_t len = 99;
      ASSERT_TRUE(Base64_Encode(U8(v.bytes), v.bytes.size(), buf.data(), need, &len));
      EXPECT_EQ(len, v.text.size());
      EXPECT_STREQ(buf.c_str(), v.text.c_str());
      // For the empty vector need is 1, the NUL alone, so the test with one byte less is left out.
      if (need > 1) {
         len = 99;
         EXPECT_FALSE(Base64_Encode(U8(v.bytes), v.bytes.size(), buf.data(), need - 1, &len))
            << "no room for the NUL of " << v.text;
         EXPECT_EQ(len, 0u);
      }
   }
}

TEST(Base64Test, DecodeVectors)
{
   for (const Vector &v : kVectors) {
      uint8 buf[16];
      size_t len = 99;
      ASSERT_TRUE(Base64_Decode(v.text.c_str(), buf, sizeof buf, &len)) << v.text;
      // Built from pointer and length, since decoded bytes may contain NULs and have no
      // terminator.
      EXPECT_EQ(std::string((char *)buf, len), v.bytes);
      EXPECT_EQ(Base64_DecodedLength(v.text.c_str(), v.text.size()), v.bytes.size());
   }
}

TEST(Base64Test, DecodeSkipsWhiteSpaceStopsAtPaddingAndRefusesTheRest)
{
   const struct {
      const char *text;
      size_t room;
      Bool ok;
      std::string bytes;
   } cases[] = {
      {"YW Jj\n", 16, TRUE, "abc"},
      {"\tY\r\nWJj", 16, TRUE, "abc"},
      {"YQ==xyz", 16, TRUE, "a"},
      {"YQ=*", 16, TRUE, "a"},
      {"YW*j", 16, FALSE, ""},
      {"YW-j", 16, FALSE, ""},    /* URL-safe alphabet is not accepted */
      {"YWJj", 3, TRUE, "abc"},
      {"YWJj", 2, FALSE, ""},
      {"", 0, TRUE, ""},
   };
   for (const auto &c : cases) {
      uint8 buf[16];
      size_t len = 99;
      // A room of 0 goes with a NULL buffer, which is accepted when nothing has to be stored.
      EXPECT_EQ(Base64_Decode(c.text, c.room ? buf : NULL, c.room, &len), c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(std::string((char *)buf, len), c.bytes) << c.text;
      }
   }
}

TEST(Base64Test, DecodedLengthCountsOnlyExistingPadding)
{
   EXPECT_EQ(Base64_DecodedLength("YQ==", 4), 1u);
   EXPECT_EQ(Base64_DecodedLength("", 0), 0u);
   EXPECT_EQ(Base64_DecodedLength("=", 1), 0u);
   EXPECT_EQ(Base64_DecodedLength("==", 2), 0u);
   // The whole group of four gives 3; the unpadded tail "YQ" adds nothing.
   EXPECT_EQ(Base64_DecodedLength("YWJjYQ", 6), 3u);
}

TEST(Base64Test, EasyRoundTripOfEveryByte)
{
   std::string bytes;
   for (int i = 0; i < 256; i++) {
      bytes.push_back((char)i);
   }
   // Lengths are 0, 37, 74 up to 222. As 37 leaves 1 when divided by 3, they pass through all
   // three padding cases.
   for (size_t n = 0; n <= bytes.size(); n += 37) {
      char *text = NULL;
      ASSERT_TRUE(Base64_EasyEncode(U8(bytes), n, &text));
      EXPECT_TRUE(Base64_ValidEncoding(text, strlen(text)));
      uint8 *back = NULL;
      size_t len = 99;
      ASSERT_TRUE(Base64_EasyDecode(text, &back, &len));
      EXPECT_EQ(std::string((char *)back, len), bytes.substr(0, n));
      free(text);
      free(back);
   }
}

TEST(Base64Test, EasyDecodeFailureClearsOutputs)
{
   // Starts non-NULL so that clearing is visible; it points to a literal and must not be freed.
   uint8 *out = (uint8 *)"x";
   size_t len = 99;
   EXPECT_FALSE(Base64_EasyDecode("YW*j", &out, &len));
   EXPECT_EQ(out, nullptr);
   EXPECT_EQ(len, 0u);
   /* Unpadded text has no room in the buffer its length promises. */
   EXPECT_FALSE(Base64_EasyDecode("YQ", &out, &len));
   EXPECT_EQ(out, nullptr);
}

TEST(Base64Test, ValidEncoding)
{
   EXPECT_TRUE(Base64_ValidEncoding("Zm9v+/==", 8));
   EXPECT_FALSE(Base64_ValidEncoding("Zm 9v", 5));
   EXPECT_FALSE(Base64_ValidEncoding("Zm-9", 4));
}

TEST(Base64DeathTest, NullArgumentsAreFatal)
{
   const char *kAssert = "ASSERT lib/misc/base64:[0-9]+";
   size_t len;
   char *text;
   EXPECT_DEATH((void)Base64_Decode("YQ==", NULL, 0, NULL), kAssert);
   EXPECT_DEATH((void)Base64_Decode("YQ==", NULL, 4, &len), kAssert);
   EXPECT_DEATH((void)Base64_EasyEncode(NULL, 0, &text), kAssert);
}

} // namespace

/*
 * Crypto dictionary text: the exact written form, the reader's splitting and unescaping,
 * and the typed getters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cryptoDict.h"
#include "support/logCapture.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Frees the dictionary on leaving the scope, also when an ASSERT returns early. It must not be
// copied, since both copies would free the same dictionary.
struct DictPtr {
   CryptoDict *d = nullptr;
   ~DictPtr() { CryptoDict_Free(d); }
};

std::string
Write(CryptoDict *d, int multiLine)
{
   char *text;
   size_t length;
   EXPECT_EQ(CryptoDict_Write(d, multiLine, &text, &length), 0);
   // Built from the reported length, which doesn't count the terminator checked next. The text
   // belongs to the caller and is released with free.
   std::string s(text, length);
   EXPECT_EQ(text[length], '\0');
   free(text);
   return s;
}

std::string
WriteEntries(const Entries &entries, int multiLine)
{
   DictPtr d;
   EXPECT_EQ(CryptoDict_Create(&d.d), 0);
   for (const auto &e : entries) {
      EXPECT_EQ(CryptoDict_Set(d.d, e.first.c_str(), e.second.c_str()), 0);
   }
   return Write(d.d, multiLine);
}

Entries
ReadEntries(const std::string &text)
{
   DictPtr d;
   EXPECT_EQ(CryptoDict_Read(text.data(), text.size(), &d.d), 0);
   Entries out;
   CryptoDictIter *it = CryptoDict_IterStart(d.d);
   const char *name, *value;
   // The step past the last entry returns false and sets name to NULL, for an empty dictionary as
   // well.
   while (CryptoDict_IterNext(it, &name, &value)) {
      out.emplace_back(name, value);
   }
   EXPECT_FALSE(CryptoDict_IterHasMore(it));
   EXPECT_EQ(name, nullptr);
   // The iterator has to go before d, which frees the dictionary when the function returns.
   CryptoDict_IterFree(it);
   return out;
}

TEST(CryptoDict, WrittenForms)
{
   // '%', ':', '=' and bytes such as 0x01, 0x7f and 0xe9 become '%' and two lower-case hex digits,
   // in names and values alike; blank and '~' stay. The single-line form puts ':' between entries,
   // the other ends each with a newline.
   struct Case {
      Entries entries;
      const char *single;
      const char *multi;
   } cases[] = {
      {{{"type", "key"}, {"cipher", "AES-128"}},
       "type=key:cipher=AES-128",
       "type=key\ncipher=AES-128\n"},
      {{{"v", "50%"}, {"a=b", ""}}, "v=50%25:a%3db=", "v=50%25\na%3db=\n"},
      {{{"a:b=c%", "\x01\x7f\xe9 ~"}}, "a%3ab%3dc%25=%01%7f%e9 ~", "a%3ab%3dc%25=%01%7f%e9 ~\n"},
      {{}, "", ""},
      /* Setting a name again keeps its place. */
      {{{"a", "1"}, {"b", "2"}, {"a", "3"}}, "a=3:b=2", "a=3\nb=2\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.single);
      EXPECT_EQ(WriteEntries(c.entries, 0), c.single);
      EXPECT_EQ(WriteEntries(c.entries, 1), c.multi);
   }
   // 8 + 1 + 14 characters, so the length includes neither a trailing separator nor the
   // terminator.
   EXPECT_EQ(WriteEntries({{"type", "key"}, {"cipher", "AES-128"}}, 0).size(), 23u);
}

TEST(CryptoDict, ReadingSplitsAndUnescapes)
{
   // Colons, CR and LF all separate, and empty pieces are skipped. The first '=' splits, so d=x=y
   // has the value x=y, and a piece without one gets an empty value. Escapes take both letter
   // cases, a malformed one such as %4 or %zz stays as text, and %00 cuts the value off.
   struct Case {
      std::string text;
      Entries entries;
   } cases[] = {
      {"::a=1\r\n\nb=%3D%3d:c:d=x=y", {{"a", "1"}, {"b", "=="}, {"c", ""}, {"d", "x=y"}}},
      {"v=%4", {{"v", "%4"}}},
      {"v=%zz", {{"v", "%zz"}}},
      {"v=%4:w=1", {{"v", "%4"}, {"w", "1"}}},
      {"a=1:a=2", {{"a", "2"}}},
      {"x=%E9%e9", {{"x", "\xe9\xe9"}}},
      {"cut=ab%00cd", {{"cut", "ab"}}},
      {"=v", {{"", "v"}}},
      {"", {}},
      {std::string("n=a\0b", 5), {{"n", std::string("a\0b", 3)}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      Entries got = ReadEntries(c.text);
      /* A raw NUL inside a piece ends the stored text. */
      for (auto &e : got) {
         e.second = e.second.c_str();
      }
      Entries want = c.entries;
      for (auto &e : want) {
         // Cuts the expected value at its first NUL, so "a\0b" is compared as "a", the part that a
         // C string can show.
         e.second = e.second.c_str();
      }
      EXPECT_EQ(got, want);
   }
}

TEST(CryptoDict, ReadIgnoresBytesBeyondTheLength)
{
   const char text[] = "a=1:b=2";
   DictPtr d;
   // The five bytes are "a=1:b", so b arrives without a value and the "=2" behind them must not be
   // seen.
   ASSERT_EQ(CryptoDict_Read(text, 5, &d.d), 0);
   EXPECT_STREQ(CryptoDict_Get(d.d, "a"), "1");
   EXPECT_STREQ(CryptoDict_Get(d.d, "b"), "");
}

TEST(CryptoDict, WriteThenReadGivesEveryByteBack)
{
   std::string all;
   // Starts at 1 because names and values are C strings, in which a zero byte would end the text.
   for (int c = 1; c < 256; c++) {
      all += (char)c;
   }
   DictPtr d;
   ASSERT_EQ(CryptoDict_Create(&d.d), 0);
   ASSERT_EQ(CryptoDict_Set(d.d, all.c_str(), all.c_str()), 0);
   for (int multi = 0; multi < 2; multi++) {
      EXPECT_EQ(ReadEntries(Write(d.d, multi)), (Entries{{all, all}}));
   }
}

TEST(CryptoDict, UnsignedLongs)
{
   DictPtr d;
   // Reading empty text gives a usable dictionary with no entries, so absent really is absent.
   ASSERT_EQ(CryptoDict_Read("", 0, &d.d), 0);
   // A 0x prefix means hex and a leading 0 octal, so 010 is 8. Empty text counts as 0 without an
   // error. Signs, blanks, trailing letters, a bare 0x and values above 4294967295 give 1, an
   // absent name 10.
   struct Case {
      const char *value; /* NULL: absent */
      CryptoError err;
      uint32 result;
   } cases[] = {
      {"0x10", 0, 16},  {"010", 0, 8},   {"42", 0, 42},       {"", 0, 0},
      {"4294967295", 0, 4294967295u},    {"12ab", 1, 0},      {"-1", 1, 0},
      {"+5", 1, 0},     {" 5", 1, 0},    {"4294967296", 1, 0}, {"99999999999999999999", 1, 0},
      {"0x", 1, 0},     {NULL, 10, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.value != NULL ? c.value : "(absent)");
      const char *name = c.value != NULL ? "n" : "absent";
      if (c.value != NULL) {
         ASSERT_EQ(CryptoDict_Set(d.d, name, c.value), 0);
      }
      // 77 is not an expected result, so a failing call must itself have stored the 0.
      uint32 v = 77;
      EXPECT_EQ(CryptoDict_GetUnsignedLong(d.d, name, &v), c.err);
      EXPECT_EQ(v, c.result);
   }
   ASSERT_EQ(CryptoDict_SetUnsignedLong(d.d, "max", 4294967295u), 0);
   EXPECT_STREQ(CryptoDict_Get(d.d, "max"), "4294967295");
}

TEST(CryptoDict, Base64Values)
{
   DictPtr d;
   ASSERT_EQ(CryptoDict_Create(&d.d), 0);
   const uint8 bytes[] = {0, 1, 2, 0xfe, 0xff};
   ASSERT_EQ(CryptoDict_SetBase64(d.d, "b", bytes, sizeof bytes), 0);
   EXPECT_STREQ(CryptoDict_Get(d.d, "b"), "AAEC/v8=");
   // Five bytes make 8 base-64 characters, the last of them '='. The dictionary stores them as
   // they are; the escape to %3d appears when the text is written, and '/' needs none.
   EXPECT_EQ(Write(d.d, 0), "b=AAEC/v8%3d");
   ASSERT_EQ(CryptoDict_SetBase64(d.d, "empty", NULL, 0), 0);
   ASSERT_EQ(CryptoDict_Set(d.d, "bad", "no*base64"), 0);

   uint8 *out;
   size_t length;
   ASSERT_EQ(CryptoDict_GetBase64(d.d, "b", &out, &length), 0);
   EXPECT_EQ(std::vector<uint8>(out, out + length), std::vector<uint8>(bytes, bytes + 5));
   free(out);
   ASSERT_EQ(CryptoDict_GetBase64(d.d, "empty", &out, &length), 0);
   EXPECT_EQ(length, 0u);
   // A zero-length result is released like any other.
   free(out);

   ombrel_test::LogCapture log;
   EXPECT_EQ(CryptoDict_GetBase64(d.d, "bad", &out, &length), 1);
   EXPECT_EQ(out, nullptr);
   EXPECT_EQ(length, 0u);
   EXPECT_TRUE(log.Contains("base-64 decoding failed\n"));
   EXPECT_EQ(CryptoDict_GetBase64(d.d, "absent", &out, &length), 10);
   // The decoding failure and the absent name above were reported by their return codes and left
   // no error on the dictionary.
   EXPECT_FALSE(CryptoDict_HadError(d.d));
}

TEST(CryptoDict, AbsentAndEmptyValuesAreToldApart)
{
   DictPtr d;
   ASSERT_EQ(CryptoDict_Read("e=", 2, &d.d), 0);
   uint32 v;
   EXPECT_STREQ(CryptoDict_Get(d.d, "e"), "");
   EXPECT_STREQ(CryptoDict_Get(d.d, "x"), "");
   // CryptoDict_Get gives "" in both cases, so the typed getter has to tell them apart: 0 for the
   // empty value, 10 for the absent name.
   EXPECT_EQ(CryptoDict_GetUnsignedLong(d.d, "e", &v), 0);
   EXPECT_EQ(CryptoDict_GetUnsignedLong(d.d, "x", &v), 10);
}

}  // namespace

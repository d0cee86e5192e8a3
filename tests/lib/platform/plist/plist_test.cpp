/*
 * Property lists: what hostile files give, and what a write and a read give back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "platform_plist.h"

namespace {

// The XML declaration, the newline and the opening plist tag take 38 + 1 + 21 = 60 characters. The
// "cut short" case below keeps exactly these 60, so its text ends before the dict and lacks the
// closing tag.
std::string
Wrap(const std::string &body)
{
   return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body +
          "</plist>\n";
}

/* depth arrays, one inside the other. */
std::string
Nested(int depth)
{
   // Two loops put all opening tags before all closing ones: a depth of 2 gives
   // <array><array></array></array>, and 0 gives an empty text.
   std::string text;
   for (int i = 0; i < depth; i++) {
      text += "<array>";
   }
   for (int i = 0; i < depth; i++) {
      text += "</array>";
   }
   return text;
}

// One bad input with the expected error code. Only a part of the message is compared, so its
// wording may change around that part.
struct Hostile {
   const char *what;
   std::string text;
   PlatformPlistError err;
   const char *detail;   /* a part of the explanation */
};

TEST(PlatformPlist, HostileInputFailsWithAClearText)
{
   // The rows go from text that is not XML, over XML that is no property list, to values of the
   // wrong form. 99999999999999999999 is above the int64 limit of about 9.2 * 10^18. A document
   // that declares its own entity is refused even when it is as small as "boom", so the nested
   // one, which would grow from 4 to 16 to 64 characters, is not expanded either. The last row is
   // one byte over the size limit.
   const Hostile cases[] = {
      {"empty", "", PLATFORM_PLIST_MALFORMED, "not well-formed"},
      {"not XML", "CFBundleName = x", PLATFORM_PLIST_MALFORMED, "not well-formed"},
      {"cut short", Wrap("<dict><key>a</key><string>b</string>").substr(0, 60),
       PLATFORM_PLIST_MALFORMED, "not well-formed"},
      {"other root", "<dict/>", PLATFORM_PLIST_MALFORMED, "<plist>"},
      {"no value", Wrap(""), PLATFORM_PLIST_MALFORMED, "no value"},
      {"two values", Wrap("<true/><false/>"), PLATFORM_PLIST_MALFORMED, "more than one"},
      {"key without value", Wrap("<dict><key>a</key></dict>"), PLATFORM_PLIST_MALFORMED,
       "\"a\" has no value"},
      {"value without key", Wrap("<dict><string>b</string></dict>"),
       PLATFORM_PLIST_MALFORMED, "<key>"},
      {"unknown element", Wrap("<dict><key>a</key><script/></dict>"),
       PLATFORM_PLIST_MALFORMED, "unknown element <script>"},
      {"integer overflow", Wrap("<integer>99999999999999999999</integer>"),
       PLATFORM_PLIST_MALFORMED, "64-bit"},
      {"integer with text", Wrap("<integer>12abc</integer>"), PLATFORM_PLIST_MALFORMED,
       "64-bit"},
      {"real not a number", Wrap("<real>nan</real>"), PLATFORM_PLIST_MALFORMED, "number"},
      {"element in a string", Wrap("<string>a<b/>c</string>"), PLATFORM_PLIST_MALFORMED,
       "only hold text"},
      {"text between values", Wrap("<array>x<true/></array>"), PLATFORM_PLIST_MALFORMED,
       "text between"},
      {"text in a boolean", Wrap("<true>yes</true>"), PLATFORM_PLIST_MALFORMED, "holds text"},
      {"nested too deeply", Wrap(Nested(PLATFORM_PLIST_MAX_DEPTH + 1)),
       PLATFORM_PLIST_MALFORMED, "nested too deeply"},
      {"own entity", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e \"boom\">]>"
                     "<plist><string>&e;</string></plist>",
       PLATFORM_PLIST_MALFORMED, "entity"},
      {"entity expansion", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\">"
                           "<!ENTITY b \"&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;\">]>"
                           "<plist><string>&c;</string></plist>",
       PLATFORM_PLIST_MALFORMED, "entity"},
      {"too large", std::string(PLATFORM_PLIST_MAX_BYTES + 1, ' '), PLATFORM_PLIST_TOO_LARGE,
       "larger than"},
   };
   for (const Hostile &c : cases) {
      // A bad pointer that is never followed. Since root must be NULL afterwards, it proves that
      // the reader clears the result on failure and does not just leave it alone.
      PlatformPlist *root = reinterpret_cast<PlatformPlist *>(1);
      char *detail = NULL;
      EXPECT_EQ(c.err, PlatformPlist_ReadMemory(c.text.data(), c.text.size(), &root, &detail))
         << c.what;
      EXPECT_EQ(nullptr, root) << c.what;
      // This has to be an ASSERT: building a std::string from NULL in the next check would crash
      // the whole run.
      ASSERT_NE(nullptr, detail) << c.what;
      EXPECT_NE(std::string::npos, std::string(detail).find(c.detail)) << c.what << ": "
                                                                        << detail;
      // The explanation belongs to the caller, who frees it after each failed read.
      free(detail);
   }
}

// The limit itself is still allowed: MAX_DEPTH arrays are read here, while one more fails in the
// test above. NULL for the last argument means that no explanation is wanted.
TEST(PlatformPlist, NestingUpToTheLimitIsRead)
{
   const std::string text = Wrap(Nested(PLATFORM_PLIST_MAX_DEPTH));
   PlatformPlist *root = NULL;
   ASSERT_EQ(PLATFORM_PLIST_OK, PlatformPlist_ReadMemory(text.data(), text.size(), &root, NULL));
   PlatformPlist_Free(root);
}

TEST(PlatformPlist, ReadsEveryType)
{
   // The text also holds a comment, built-in XML entities, blanks around an integer and the key
   // "name" twice, all of which must be accepted.
   const std::string text = Wrap(
      "<dict>\n"
      "  <!-- a comment -->\n"
      "  <key>name</key><string>A &amp; B &lt;C&gt;</string>\n"
      "  <key>count</key><integer> -42 </integer>\n"
      "  <key>ratio</key><real>2.5</real>\n"
      "  <key>on</key><true/>\n"
      "  <key>off</key><false/>\n"
      "  <key>list</key><array><string>x</string><integer>7</integer></array>\n"
      "  <key>empty</key><dict/>\n"
      "  <key>name</key><string>second</string>\n"
      "</dict>");
   PlatformPlist *root = NULL;
   ASSERT_EQ(PLATFORM_PLIST_OK, PlatformPlist_ReadMemory(text.data(), text.size(), &root, NULL));
   EXPECT_EQ(PLATFORM_PLIST_DICT, PlatformPlist_Type(root));
   // For a repeated key the lookup by name gives the last value. The first one is still stored and
   // can be reached by its position, as the next check shows with index 0.
   EXPECT_STREQ("second", PlatformPlist_DictGetString(root, "name"));
   EXPECT_STREQ("A & B <C>", PlatformPlist_String(PlatformPlist_DictValue(root, 0)));
   int64 count = 0;
   EXPECT_TRUE(PlatformPlist_Integer(PlatformPlist_DictGet(root, "count"), &count));
   EXPECT_EQ(-42, count);
   double ratio = 0;
   EXPECT_TRUE(PlatformPlist_Real(PlatformPlist_DictGet(root, "ratio"), &ratio));
   // 2.5 has an exact binary form, so comparing for equality is sound.
   EXPECT_EQ(2.5, ratio);
   // Each variable starts with the opposite of what is expected, so a call that wrote nothing
   // would be noticed.
   Bool on = FALSE, off = TRUE;
   // The return value tells whether the node is a boolean at all; the boolean itself comes through
   // the pointer. A <false/> therefore returns TRUE and stores FALSE.
   EXPECT_TRUE(PlatformPlist_Boolean(PlatformPlist_DictGet(root, "on"), &on));
   EXPECT_TRUE(PlatformPlist_Boolean(PlatformPlist_DictGet(root, "off"), &off));
   EXPECT_TRUE(on);
   EXPECT_FALSE(off);
   const PlatformPlist *list = PlatformPlist_DictGet(root, "list");
   ASSERT_EQ(2u, PlatformPlist_Count(list));
   EXPECT_STREQ("x", PlatformPlist_String(PlatformPlist_ArrayItem(list, 0)));
   // The list has two items, so index 2 is the first one past the end and gives NULL.
   EXPECT_EQ(nullptr, PlatformPlist_ArrayItem(list, 2));
   /* Wrong types answer nothing rather than a guess. */
   EXPECT_EQ(nullptr, PlatformPlist_DictGetString(root, "count"));
   EXPECT_FALSE(PlatformPlist_Integer(PlatformPlist_DictGet(root, "name"), &count));
   // A lookup by key in an array is answered with NULL, like a missing key.
   EXPECT_EQ(nullptr, PlatformPlist_DictGet(list, "x"));
   // Frees the whole tree. The strings and nodes read above point into it and must not be used or
   // freed after this.
   PlatformPlist_Free(root);
}

TEST(PlatformPlist, WriteAndReadGiveTheSameValues)
{
   enginetest::TempDir dir;
   PlatformPlist *root = PlatformPlist_NewDict();
   // The new value passes to the dictionary, here and in the calls below. The test therefore never
   // frees list or the strings, only root at the end.
   PlatformPlist_DictSet(root, "text", PlatformPlist_NewString("a <b> & \"c\"\n\tline"));
   PlatformPlist_DictSet(root, "flag", PlatformPlist_NewBoolean(FALSE));
   // The smallest int64 has no positive counterpart, so code that parses the digits first and
   // negates afterwards would overflow on it.
   PlatformPlist_DictSet(root, "big", PlatformPlist_NewInteger(INT64_MIN));
   PlatformPlist *list = PlatformPlist_NewArray();
   // 0.1 has no exact binary form. It comes back equal only if enough digits are written, which a
   // short default format would not ensure for all doubles.
   PlatformPlist_ArrayAppend(list, PlatformPlist_NewReal(0.1));
   PlatformPlist_DictSet(root, "list", list);
   const std::string path = dir / "out.plist";
   ASSERT_EQ(PLATFORM_PLIST_OK, PlatformPlist_WriteFile(path.c_str(), root));
   // The folder holds nothing but the finished file, so no temporary file was left behind.
   EXPECT_EQ(std::vector<std::string>{"out.plist"}, enginetest::ListDir(dir.Path()));

   PlatformPlist *back = NULL;
   ASSERT_EQ(PLATFORM_PLIST_OK, PlatformPlist_ReadFile(path.c_str(), &back, NULL));
   EXPECT_STREQ("a <b> & \"c\"\n\tline", PlatformPlist_DictGetString(back, "text"));
   Bool flag = TRUE;
   EXPECT_TRUE(PlatformPlist_Boolean(PlatformPlist_DictGet(back, "flag"), &flag));
   EXPECT_FALSE(flag);
   int64 big = 0;
   EXPECT_TRUE(PlatformPlist_Integer(PlatformPlist_DictGet(back, "big"), &big));
   EXPECT_EQ(INT64_MIN, big);
   double real = 0;
   EXPECT_TRUE(PlatformPlist_Real(PlatformPlist_ArrayItem(PlatformPlist_DictGet(back, "list"),
                                                          0), &real));
   EXPECT_EQ(0.1, real);
   PlatformPlist_Free(back);

   /* A text XML cannot carry leaves the old file as it was. */
   PlatformPlist_DictSet(root, "text", PlatformPlist_NewString("bell \a"));
   EXPECT_EQ(PLATFORM_PLIST_UNWRITABLE, PlatformPlist_WriteFile(path.c_str(), root));
   // back was freed above and gets a new tree here. Reading the old text proves that the failed
   // write did not touch the file.
   ASSERT_EQ(PLATFORM_PLIST_OK, PlatformPlist_ReadFile(path.c_str(), &back, NULL));
   EXPECT_STREQ("a <b> & \"c\"\n\tline", PlatformPlist_DictGetString(back, "text"));
   PlatformPlist_Free(back);
   PlatformPlist_Free(root);
}

TEST(PlatformPlist, FilesThatCannotBeRead)
{
   enginetest::TempDir dir;
   PlatformPlist *root = NULL;
   char *detail = NULL;
   // A missing file has its own code, so a caller can tell it from a file that is there but
   // unreadable.
   EXPECT_EQ(PLATFORM_PLIST_NOT_FOUND,
             PlatformPlist_ReadFile((dir / "none.plist").c_str(), &root, &detail));
   ASSERT_NE(nullptr, detail);
   free(detail);
   // A folder can be found but not read as a file, which gives the I/O error.
   EXPECT_EQ(PLATFORM_PLIST_IO, PlatformPlist_ReadFile(dir.Path().c_str(), &root, NULL));
   EXPECT_EQ(nullptr, root);
}

}  // namespace

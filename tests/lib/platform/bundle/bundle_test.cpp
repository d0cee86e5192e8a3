/*
 * Bundles and string tables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "platform_bundle.h"

namespace {

using enginetest::TakeString;
using enginetest::TempDir;
using enginetest::WriteFile;

// The version is an integer on purpose, to test a string lookup on another type.
const char info[] =
   "<?xml version=\"1.0\"?><plist><dict>"
   "<key>CFBundleIdentifier</key><string>com.example.tool</string>"
   "<key>CFBundleExecutable</key><string>tool</string>"
   "<key>CFBundleVersion</key><integer>6</integer>"
   "</dict></plist>";

// Builds a fresh bundle on disk for each test, so tests may overwrite or delete its files.
class Bundle : public ::testing::Test {
protected:
   void SetUp() override
   {
      mkdir((dir / "Tool.app").c_str(), 0777);
      mkdir((dir / "Tool.app/Resources").c_str(), 0777);
      WriteFile(dir / "Tool.app/Info.plist", info);
      WriteFile(dir / "Tool.app/Resources/template.tvx", "t");
      WriteFile(dir / "Tool.app/Resources/plain", "p");
      WriteFile(dir / "Tool.app/tool", "#!/bin/sh\n");
      chmod((dir / "Tool.app/tool").c_str(), 0755);
      // Gets no chmod, unlike the tool, so the lookup of executables has a plain file to refuse.
      WriteFile(dir / "Tool.app/notExecutable", "");
   }

   // An empty name gives the bundle folder with a trailing slash.
   std::string Path(const std::string &name) { return dir / ("Tool.app/" + name); }

   TempDir dir;
};

TEST_F(Bundle, InformationResourcesAndExecutables)
{
   PlatformBundle *bundle = PlatformBundle_Open(Path("").c_str(), NULL);
   ASSERT_NE(nullptr, bundle);
   // Opened with a trailing slash, the bundle must report its path without it.
   EXPECT_EQ(Path("").substr(0, Path("").size() - 1), PlatformBundle_Path(bundle));
   EXPECT_STREQ("com.example.tool", PlatformBundle_InfoString(bundle, "CFBundleIdentifier"));
   /* A number is not a string: callers must not get a guess. */
   EXPECT_EQ(nullptr, PlatformBundle_InfoString(bundle, "CFBundleVersion"));

   EXPECT_EQ(Path("Resources/template.tvx"),
             TakeString(PlatformBundle_ResourcePath(bundle, "template", "tvx")));
   // An empty extension adds no dot to the name.
   EXPECT_EQ(Path("Resources/plain"), TakeString(PlatformBundle_ResourcePath(bundle, "plain", "")));
   EXPECT_EQ("(null)", TakeString(PlatformBundle_ResourcePath(bundle, "missing", "tvx")));
   // Info.plist does exist one level up, so the refusal comes from the path in the name and not
   // from a missing file.
   EXPECT_EQ("(null)", TakeString(PlatformBundle_ResourcePath(bundle, "../Info", "plist")));
   EXPECT_EQ("(null)", TakeString(PlatformBundle_ResourcePath(bundle, "..", NULL)));

   EXPECT_EQ(Path("tool"), TakeString(PlatformBundle_ExecutablePath(bundle)));
   EXPECT_EQ(Path("tool"), TakeString(PlatformBundle_AuxiliaryExecutablePath(bundle, "tool")));
   EXPECT_EQ("(null)", TakeString(PlatformBundle_AuxiliaryExecutablePath(bundle, "notExecutable")));
   // A folder usually has its execute bits set, so testing permission alone would accept it.
   EXPECT_EQ("(null)", TakeString(PlatformBundle_AuxiliaryExecutablePath(bundle, "Resources")));
   EXPECT_EQ("(null)", TakeString(PlatformBundle_AuxiliaryExecutablePath(bundle, "../x/tool")));
   PlatformBundle_Close(bundle);
}

TEST_F(Bundle, BrokenOrMissingInformation)
{
   char *detail = NULL;
   // The key has no value and the outer element is not closed.
   WriteFile(Path("Info.plist"), "<plist><dict><key>CFBundleName</key></dict>");
   EXPECT_EQ(nullptr, PlatformBundle_Open(Path("").c_str(), &detail));
   ASSERT_NE(nullptr, detail);
   // The detail must name the file at fault; the caller owns the text and frees it.
   EXPECT_NE(std::string::npos, std::string(detail).find("Info.plist")) << detail;
   free(detail);

   // Well-formed, but the root is an array where a dictionary is needed. Passing NULL for the
   // detail is allowed on failure too.
   WriteFile(Path("Info.plist"), "<plist><array/></plist>");
   EXPECT_EQ(nullptr, PlatformBundle_Open(Path("").c_str(), NULL));

   // The path is a plain file, not a folder. The old detail pointer is already freed here, so the
   // call must replace it without reading it.
   EXPECT_EQ(nullptr, PlatformBundle_Open(Path("Resources/plain").c_str(), &detail));
   free(detail);

   /* A folder without Info.plist is a bundle with nothing to say about itself. */
   unlink(Path("Info.plist").c_str());
   PlatformBundle *bundle = PlatformBundle_Open(Path("").c_str(), &detail);
   ASSERT_NE(nullptr, bundle);
   // The variable still held the freed pointer from the failed open, so NULL shows that a
   // successful open clears it.
   EXPECT_EQ(nullptr, detail);
   // The dictionary is empty rather than absent, so callers can query it as usual.
   EXPECT_EQ(0u, PlatformPlist_Count(PlatformBundle_InfoDictionary(bundle)));
   EXPECT_EQ("(null)", TakeString(PlatformBundle_ExecutablePath(bundle)));
   PlatformBundle_Close(bundle);
}

// The order is the table's value, then a default that is not empty, then the key itself. Without a
// table name, Localizable is used.
TEST_F(Bundle, LocalizedStringsFallBackToTheDefaultOrTheKey)
{
   WriteFile(Path("Resources/Localizable.strings"), "\"Cancel\" = \"Abbrechen\";\n");
   WriteFile(Path("Resources/ImportError.strings"), "/* codes */ \"Error7\" = \"Unreadable\";");
   // The missing semicolon makes the whole table unusable, so its Error1 must not be returned.
   WriteFile(Path("Resources/Broken.strings"), "\"Error1\" = \"no semicolon\"");
   PlatformBundle *bundle = PlatformBundle_Open(Path("").c_str(), NULL);
   ASSERT_NE(nullptr, bundle);
   EXPECT_STREQ("Abbrechen", PlatformBundle_LocalizedString(bundle, "Cancel", NULL, NULL));
   EXPECT_STREQ("Unreadable",
                PlatformBundle_LocalizedString(bundle, "Error7", "x", "ImportError"));
   // An empty default counts as none, so the key comes back.
   EXPECT_STREQ("Error8", PlatformBundle_LocalizedString(bundle, "Error8", "", "ImportError"));
   EXPECT_STREQ("fallback",
                PlatformBundle_LocalizedString(bundle, "Error8", "fallback", "ImportError"));
   EXPECT_STREQ("Error1", PlatformBundle_LocalizedString(bundle, "Error1", NULL, "Broken"));
   EXPECT_STREQ("Error1", PlatformBundle_LocalizedString(bundle, "Error1", NULL, "Missing"));
   EXPECT_STREQ("k", PlatformBundle_LocalizedString(bundle, "k", NULL, "../Resources/Broken"));
   PlatformBundle_Close(bundle);
}

TEST(StringTable, EscapesCommentsAndForms)
{
   const char text[] =
      "\xEF\xBB\xBF// a line comment\n"
      "/* a block\n   comment */\n"
      "\"quote\" = \"say \\\"hi\\\"\";\n"
      "\"slash\" = \"a\\\\b\";\n"
      "\"lines\" = \"one\\ntwo\\tthree\\r\";\n"
      "\"unicode\" = \"caf\\U00e9 \\u20AC\";\n"
      "\"astral\" = \"\\UD83D\\UDE00\";\n"
      "\"multi\nline\" = \"kept\";\n"
      "bare.key = bareValue;\n"
      "\"alone\";\n"
      "\"utf8\" = \"\xC3\xA9t\xC3\xA9\";\n"
      "\"twice\" = \"first\"; \"twice\" = \"second\";\n";
   char *detail = NULL;
   // The length leaves out the terminating zero, which is not part of the table.
   PlatformStringTable *table = PlatformStringTable_Parse(text, sizeof text - 1, &detail);
   ASSERT_NE(nullptr, table) << detail;
   const std::pair<const char *, const char *> expected[] = {
      {"quote", "say \"hi\""},   {"slash", "a\\b"},
      {"lines", "one\ntwo\tthree\r"}, {"unicode", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"astral", "\xF0\x9F\x98\x80"}, {"multi\nline", "kept"},
      {"bare.key", "bareValue"}, {"alone", "alone"},
      {"utf8", "\xC3\xA9t\xC3\xA9"}, {"twice", "second"},
   };
   for (const auto &entry : expected) {
      EXPECT_STREQ(entry.second, PlatformStringTable_Lookup(table, entry.first)) << entry.first;
   }
   // The text has eleven definitions but ten keys: the second "twice" replaces the first instead
   // of adding an entry.
   EXPECT_EQ(ARRAYSIZE(expected), PlatformStringTable_Count(table));
   EXPECT_EQ(nullptr, PlatformStringTable_Lookup(table, "absent"));
   PlatformStringTable_Free(table);
}

TEST(StringTable, MalformedTablesSayWhere)
{
   const std::pair<const char *, const char *> cases[] = {
      {"\"a\" = \"b\"", "line 1: ';' expected"},
      {"\"a\" = \"b;\n", "line 2: a quoted text is not closed"},
      {"\n\n/* open", "line 3: a comment is not closed"},
      {"\"a\" = ;", "unexpected ';'"},
      {"\"a\" = \"\\u12\";", "four hexadecimal digits"},
      {"\"a\" = \"\\uD800x\";", "surrogate"},
      {"\"a\" = \"\\uDC00\";", "lone surrogate"},
      {"\"a\" =", "missing at the end"},
      {"\xFF\xFE\"", "only UTF-8"},
   };
   for (const auto &c : cases) {
      // Reset for each case, so a message left from the previous one cannot pass.
      char *detail = NULL;
      EXPECT_EQ(nullptr, PlatformStringTable_Parse(c.first, strlen(c.first), &detail))
         << c.first;
      // Must stop here on NULL, because building a std::string from it is undefined.
      ASSERT_NE(nullptr, detail) << c.first;
      EXPECT_NE(std::string::npos, std::string(detail).find(c.second)) << detail;
      free(detail);
   }
}

}  // namespace

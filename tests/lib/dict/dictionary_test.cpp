/*
 * The configuration dictionary in memory: loading and its messages, typed conversions,
 * recorded defaults, setting, removal, merging, iteration, packing and logging.
 */

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dictionary.h"
#include "log.h"
#include "msg.h"
#include "support/scratchFolder.h"

namespace {

using ::testing::HasSubstr;

// One message as handed to the post callback, copied into strings so that it outlives the call.
struct Post {
   std::string id;
   std::string text;
};

// The callbacks carry no context argument, so the fixture's members are reached through these two
// pointers. SetUp points them at the running test's fixture, and they are valid only while that
// exists.
std::vector<Post> *posts;
std::string *logged;

void
RecordPost(MsgType, const char *msgID, const char *text)
{
   posts->push_back({msgID, text});
}

void
RecordLog(const char *fmt, va_list args)
{
   // Longer messages are cut at 4095 characters; the text is always closed with a NUL before it is
   // appended.
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   *logged += buf;
}

// Gives each test a new dictionary and records both message paths. Problems found while loading a
// file are read from the pending text through Pending(), while complaints about a single value
// arrive at once through RecordPost and collect in posted.
class DictionaryTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      posts = &posted;
      logged = &logText;
      Msg_GetCallbacks(&saved);
      // Starts from a copy of the installed callbacks, so only posting is redirected and the other
      // callbacks keep working as before. The untouched original stays in saved for TearDown.
      MsgCallbacks mine = saved;
      mine.post = RecordPost;
      Msg_SetCallbacks(&mine);
      Log_RegisterHandlers(RecordLog, RecordLog);
      Msg_Reset(FALSE);
      dir = scratch.Path();
      dict = Dictionary_Create();
   }

   void TearDown() override
   {
      // The dictionary is freed first, while the recorders are still installed and the members
      // they write to still exist.
      Dictionary_Free(dict);
      Msg_Reset(FALSE);
      Msg_SetCallbacks(&saved);
      Log_RegisterHandlers(NULL, NULL);
   }

   std::string WriteFile(const std::string &name, const std::string &contents)
   {
      std::string path = dir + "/" + name;
      std::ofstream(path, std::ios::binary) << contents;
      return path;
   }

   std::string Pending() { return Msg_GetPending(); }

   Dictionary *dict = nullptr;
   ombrel_test::ScratchFolder scratch{"dictprefs-dict"};
   std::string dir;
   std::vector<Post> posted;
   std::string logText;
   MsgCallbacks saved;
};

TEST_F(DictionaryTest, RepeatedNameKeepsFirstValueAndLineAndFails)
{
   std::string path = WriteFile("dup.cfg", "memsize = \"512\"\nMemSize = \"1024\"\nother = \"x\"\n");
   EXPECT_FALSE(Dictionary_Load(dict, path.c_str(), 2));

   EXPECT_EQ(Pending(), "File \"" + path + "\" line 2: Variable \"MemSize\" is already defined.\n");
   EXPECT_EQ(Dictionary_NumEntries(dict), 2);
   EXPECT_STREQ(Dictionary_GetAsString(dict, "MEMSIZE"), "512");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "other"), "x"); /* reading went on */

   char *image = nullptr;
   size_t size = 0;
   ASSERT_TRUE(Dictionary_ExportToBuffer(dict, FALSE, &image, &size));
   // The refused line has no entry of its own, yet it stays in the text, so exporting does not
   // lose what the user wrote.
   EXPECT_STREQ(image, "memsize = \"512\"\nMemSize = \"1024\"\nother = \"x\"\n");
   free(image);
}

TEST_F(DictionaryTest, SyntaxErrorStopsTheLoadKeepingEarlierLines)
{
   std::string path = WriteFile("bad.cfg", "# comment\n\n   \na = \"1\"\nfoo\nb = \"2\"\n");
   EXPECT_FALSE(Dictionary_Load(dict, path.c_str(), 2));

   EXPECT_EQ(Pending(), "File \"" + path + "\" line 5: Syntax error.\n");
   EXPECT_TRUE(Dictionary_IsDefined(dict, "a"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "b"));

   char *image = nullptr;
   size_t size = 0;
   ASSERT_TRUE(Dictionary_ExportToBuffer(dict, FALSE, &image, &size));
   EXPECT_STREQ(image, "# comment\n\n   \na = \"1\"\n"); /* the bad line is dropped */
   free(image);
}

TEST_F(DictionaryTest, UnreadablePathsLeaveTheDictionaryUnchanged)
{
   // This entry must survive both failures, although a successful load without append would have
   // replaced it.
   Dictionary_SetString(dict, "before", "kept");
   struct Case {
      std::string path;
      std::string message;
   };
   std::string missing = dir + "/missing.cfg";
   const Case cases[] = {
      {missing, "Unable to get information about file \"" + missing +
                   "\": No such file or directory.\n"},
      {dir, "\"" + dir + "\" is a directory.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_FALSE(Dictionary_Load(dict, c.path.c_str(), 2));
      EXPECT_EQ(Pending(), c.message);
      // Empties the pending text so that the next case compares its own message alone.
      Msg_Reset(FALSE);
      EXPECT_STREQ(Dictionary_GetAsString(dict, "kept"), "before");
   }
}

TEST_F(DictionaryTest, LoadFromStringHandlesCrLfAndAppend)
{
   // The carriage return belongs to the line end, not to the value: the unquoted b=2 must give "2"
   // alone.
   EXPECT_TRUE(Dictionary_LoadFromString(dict, "a = \"1\"\r\nb=2\r\n", 2, FALSE));
   EXPECT_STREQ(Dictionary_GetAsString(dict, "b"), "2");
   // Append keeps the entries already there, so the count becomes 3. The last line needs no
   // newline.
   EXPECT_TRUE(Dictionary_LoadFromString(dict, "c = \"3\"", 2, TRUE));
   EXPECT_EQ(Dictionary_NumEntries(dict), 3);
   // The check for repeated names covers entries from earlier loads as well: A collides with a,
   // and the first value stays.
   EXPECT_FALSE(Dictionary_LoadFromString(dict, "A = \"9\"\n", 2, TRUE));
   EXPECT_STREQ(Dictionary_GetAsString(dict, "a"), "1");
   // No text at all counts as an empty file: the load succeeds and, without append, clears the
   // dictionary.
   EXPECT_TRUE(Dictionary_LoadFromString(dict, NULL, 2, FALSE));
   EXPECT_EQ(Dictionary_NumEntries(dict), 0);
}

/* One loaded text read with one type: the value and the posted message, if any. */
struct Conversion {
   // Placed between quotes as the value of v, so an empty string tests an entry that exists but
   // holds nothing.
   const char *text;
   DictionaryParamType type;
   double expected; /* Bool, long and tri-state as numbers */
   // Null means that nothing may be posted; otherwise exactly one message with this text is
   // expected.
   const char *message;
};

class DictionaryConversionTest : public DictionaryTest,
                                 public ::testing::WithParamInterface<Conversion> {};

// Loads the text untyped and reads it once with the type of the case; that read does the
// conversion and posts any complaint.
TEST_P(DictionaryConversionTest, ConvertsLoadedText)
{
   const Conversion &c = GetParam();
   std::string line = std::string("v = \"") + c.text + "\"\n";
   ASSERT_TRUE(Dictionary_LoadFromString(dict, line.c_str(), 2, FALSE));

   double value = 0;
   switch (c.type) {
   case DICTIONARY_PARAM_BOOL:
      // The default is TRUE, so the expected 0 for "maybe" shows that bad text becomes FALSE and
      // does not fall back to the default.
      value = Dictionary_GetBool(dict, TRUE, "v");
      break;
   case DICTIONARY_PARAM_LONG:
      // The default 77 matches no expected number in the table, so a result taken from the default
      // instead of the text would be noticed.
      value = Dictionary_GetLong(dict, 77, "v");
      break;
   case DICTIONARY_PARAM_DOUBLE:
      value = Dictionary_GetDouble(dict, 77, "v");
      break;
   case DICTIONARY_PARAM_TRISTATE: {
      int32 unused = 77;
      // The generic getter takes the default by address and returns a pointer to the value, which
      // must be read with the width of the requested type.
      value = *static_cast<int32 *>(Dictionary_Get(dict, &unused, DICTIONARY_PARAM_TRISTATE, "v"));
      break;
   }
   default:
      FAIL();
   }
   // Exact comparison is fine here, since the whole numbers of the table and 2.5 have exact double
   // forms.
   EXPECT_EQ(value, c.expected);
   if (c.message == nullptr) {
      // The streamed part is evaluated only when the check fails, and then posted has at least one
      // element.
      EXPECT_TRUE(posted.empty()) << posted[0].text;
   } else {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].text, c.message);
   }
}

// For long values, 0x means hexadecimal and a leading 0 octal, so 010 is 8. Anything that fits 32
// bits is accepted, signed or unsigned: 4294967295 silently becomes -1. One more, 4294967296, also
// gives -1 but with a message, and -2147483649 stops at the minimum. Text with a numeric start
// keeps that part, as 12abc gives 12.
INSTANTIATE_TEST_SUITE_P(
   Table, DictionaryConversionTest,
   ::testing::Values(
      Conversion{"yes", DICTIONARY_PARAM_BOOL, 1, nullptr},
      Conversion{"", DICTIONARY_PARAM_BOOL, 1, nullptr},
      Conversion{"OFF", DICTIONARY_PARAM_BOOL, 0, nullptr},
      Conversion{"1", DICTIONARY_PARAM_BOOL, 1, nullptr},
      Conversion{"maybe", DICTIONARY_PARAM_BOOL, 0,
                 "Value \"maybe\" for variable \"v\" is not a valid boolean value. "
                 "Using value \"FALSE\".\n"},
      Conversion{"0x10", DICTIONARY_PARAM_LONG, 16, nullptr},
      Conversion{"010", DICTIONARY_PARAM_LONG, 8, nullptr},
      Conversion{"-2147483648", DICTIONARY_PARAM_LONG, -2147483648.0, nullptr},
      Conversion{"4294967295", DICTIONARY_PARAM_LONG, -1, nullptr},
      /* Beyond 32 bits: refused also where the host's long would hold it. */
      Conversion{"4294967296", DICTIONARY_PARAM_LONG, -1,
                 "Value \"4294967296\" for variable \"v\" is too large. Using value \"-1\".\n"},
      Conversion{"-2147483649", DICTIONARY_PARAM_LONG, -2147483648.0,
                 "Value \"-2147483649\" for variable \"v\" is too large. "
                 "Using value \"-2147483648\".\n"},
      Conversion{"12abc", DICTIONARY_PARAM_LONG, 12,
                 "Value \"12abc\" for variable \"v\" is not a valid integer value. "
                 "Using value \"12\".\n"},
      Conversion{"2.5", DICTIONARY_PARAM_DOUBLE, 2.5, nullptr},
      Conversion{"2.5x", DICTIONARY_PARAM_DOUBLE, 2.5,
                 "Value \"2.5x\" for variable \"v\" is not a valid floating-point value. "
                 "Using value \"2.500000\".\n"},
      Conversion{"auto", DICTIONARY_PARAM_TRISTATE, -1, nullptr},
      Conversion{"DontCare", DICTIONARY_PARAM_TRISTATE, -1, nullptr},
      Conversion{"true", DICTIONARY_PARAM_TRISTATE, 1, nullptr},
      Conversion{"sometimes", DICTIONARY_PARAM_TRISTATE, 0,
                 "Value \"sometimes\" for variable \"v\" is not a valid tristate value. "
                 "Using value \"FALSE\".\n"}));

TEST_F(DictionaryTest, MissingNameRecordsDefaultThatStaysNotSet)
{
   ASSERT_TRUE(Dictionary_LoadFromString(dict, "real = \"1\"\n", 2, FALSE));
   // The name is a format string, here giving feature.on. The name is missing, so the default is
   // returned and also stored as an entry, which is why the next call gets TRUE although it passes
   // FALSE.
   EXPECT_TRUE(Dictionary_GetBool(dict, TRUE, "feature.%s", "on"));
   EXPECT_TRUE(Dictionary_GetBool(dict, FALSE, "feature.on")); /* the recorded one answers */

   // A recorded default counts as defined and as not set at the same time. Code that wants to know
   // whether the user gave a value has to ask NotSet.
   EXPECT_TRUE(Dictionary_IsDefined(dict, "feature.on"));
   EXPECT_TRUE(Dictionary_NotSet(dict, "feature.on"));
   EXPECT_FALSE(Dictionary_NotSet(dict, "real"));

   std::vector<std::string> seen;
   // The callback captures nothing so that it converts to a function pointer; the vector travels
   // through the data argument.
   auto collect = [](const char *name, const char *value, int, void *data) {
      static_cast<std::vector<std::string> *>(data)->push_back(std::string(name) + "=" + value);
   };
   // The last argument decides whether recorded defaults are visited, and the return value counts
   // the visits. Both passes add to seen, giving one name and then two, three in all.
   EXPECT_EQ(Dictionary_Iterate(dict, collect, &seen, FALSE), 1);
   EXPECT_EQ(Dictionary_Iterate(dict, collect, &seen, TRUE), 2);
   EXPECT_THAT(seen, ::testing::ElementsAre("real=1", "real=1", "feature.on=true"));

   char *s = Dictionary_GetString(dict, NULL, "absent");
   EXPECT_EQ(s, nullptr);
   EXPECT_EQ(Dictionary_GetAsString(dict, "absent"), nullptr);
}

TEST_F(DictionaryTest, ReadingATypedEntryWithAnotherTypeIsFatal)
{
   ASSERT_TRUE(Dictionary_LoadFromString(dict, "n = \"5\"\n", 2, FALSE));
   // Loaded text has no type until it is first read. This read fixes n as a long, so the boolean
   // read below breaks the rule that an entry keeps one type.
   EXPECT_EQ(Dictionary_GetLong(dict, 0, "n"), 5);
   // The statement runs in a child process, so the failed assertion does not end the test run.
   EXPECT_DEATH(Dictionary_GetBool(dict, FALSE, "n"), "ASSERT lib/dict/dictionary:[0-9]+ bugNr=");
}

TEST_F(DictionaryTest, SetMarksModifiedEvenWithTheSameValue)
{
   ASSERT_TRUE(Dictionary_LoadFromString(dict, "n = \"5\"\ns = \"x\"\n", 2, FALSE));
   EXPECT_FALSE(Dictionary_IsDirty(dict));
   // Adding from a string compares with the present text and leaves the entry unmarked when it is
   // equal. The typed setter below marks it without comparing.
   EXPECT_NE(Dictionary_AddFromString(dict, "s=x", 2, FALSE, FALSE), nullptr);
   EXPECT_FALSE(Dictionary_IsDirty(dict)); /* same text, no mark */
   Dictionary_SetLong(dict, 5, "n");
   EXPECT_TRUE(Dictionary_IsDirty(dict));
}

TEST_F(DictionaryTest, AddFromStringSplitsAtFirstEquals)
{
   // Only the first equals sign separates name from value, so the one in the query part stays in
   // the value. Without an equals sign the whole string is the name and the value is empty.
   Dictionary_AddFromString(dict, "url=http://x/?a=b", 0, FALSE, FALSE);
   Dictionary_AddFromString(dict, "flag", 0, FALSE, FALSE);
   EXPECT_STREQ(Dictionary_GetAsString(dict, "url"), "http://x/?a=b");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "flag"), "");

   // The defining variant accepts new names only: for an existing one it returns null, posts a
   // message and leaves the value alone.
   EXPECT_EQ(Dictionary_DefineFromString(dict, "url=other"), nullptr);
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_EQ(posted[0].text, "Variable \"url\" is already defined.\n");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "url"), "http://x/?a=b");
}

TEST_F(DictionaryTest, UnsetRemovesEntryAndLine)
{
   ASSERT_TRUE(Dictionary_LoadFromString(dict, "a = \"1\"\nb = \"2\"\nc = \"3\"\n", 2, FALSE));
   // The name is built from a format and matched without regard to case, so B removes b together
   // with its line.
   Dictionary_Unsetf(dict, "%s", "B");
   EXPECT_EQ(Dictionary_NumEntries(dict), 2);
   EXPECT_FALSE(Dictionary_IsDefined(dict, "b"));
   Dictionary_SetString(dict, "new", "b"); /* the name is free again */

   char *image = nullptr;
   size_t size = 0;
   ASSERT_TRUE(Dictionary_ExportToBuffer(dict, FALSE, &image, &size));
   // The new b does not return to its old place between a and c. It is a new entry, so it goes to
   // the end after a separator line.
   EXPECT_STREQ(image, "a = \"1\"\nc = \"3\"\n\nb = \"new\"\n");
   free(image);
}

TEST_F(DictionaryTest, TextFormsOfTypedValues)
{
   Dictionary_SetLong(dict, -42, "l");
   Dictionary_SetDouble(dict, 0.25, "d");
   Dictionary_SetBool(dict, TRUE, "b");
   int32 tri = -1;
   Dictionary_Set(dict, &tri, DICTIONARY_PARAM_TRISTATE, "t");

   // The text belongs to the entry and is not freed by the caller. The pointer is kept across the
   // next call to show that the entries do not share one buffer.
   const char *text = Dictionary_GetAsString(dict, "l");
   EXPECT_STREQ(text, "-42");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "d"), "0.25");
   EXPECT_STREQ(text, "-42"); /* another entry's text leaves it alone */
   // This text form is lower case, whereas an export writes the same values as TRUE and DEFAULT.
   EXPECT_STREQ(Dictionary_GetAsString(dict, "b"), "true");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "t"), "default");

   /* A text set on a typed entry is parsed into its type. */
   Dictionary_SetUntyped(dict, "0x20", "l");
   EXPECT_EQ(Dictionary_GetLong(dict, 0, "l"), 32);
}

TEST_F(DictionaryTest, MergeUpdatesAddsAndRefusesTypeMismatch)
{
   ASSERT_TRUE(Dictionary_LoadFromString(dict, "a = \"1\"\nb = \"x\"\nkeep = \"no\"\n", 2, FALSE));
   // This read turns a into a long, so the text "7" from the source has to be converted when it is
   // merged.
   EXPECT_EQ(Dictionary_GetLong(dict, 0, "a"), 1);
   Dictionary *src = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromString(src, "a = \"7\"\nb = \"y\"\nnew = \"n\"\n", 2, FALSE));
   // In the source keep is a boolean, while in the destination it is still untyped text.
   Dictionary_SetBool(src, TRUE, "keep");

   Dictionary_Merge(dict, src);
   // The source is gone before the checks, so they pass only if the destination holds its own
   // copies.
   Dictionary_Free(src);

   EXPECT_EQ(Dictionary_GetLong(dict, 0, "a"), 7);
   EXPECT_STREQ(Dictionary_GetAsString(dict, "b"), "y");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "new"), "n");
   /* The untyped side takes the type of the typed side. */
   EXPECT_STREQ(Dictionary_GetAsString(dict, "keep"), "true");
   EXPECT_THAT(logText, ::testing::Not(HasSubstr("type mismatch")));

   Dictionary *other = Dictionary_Create();
   // Now both sides are typed, long against double. The merge does not convert between types: it
   // logs the name and keeps 7.
   Dictionary_SetDouble(other, 1.5, "a");
   Dictionary_Merge(dict, other);
   Dictionary_Free(other);
   EXPECT_THAT(logText, HasSubstr("type mismatch updating a -- not changing\n"));
   EXPECT_EQ(Dictionary_GetLong(dict, 0, "a"), 7);

   char *image = nullptr;
   size_t size = 0;
   ASSERT_TRUE(Dictionary_ExportToBuffer(dict, FALSE, &image, &size));
   /* Merged values are program values now; the new name was not marked modified. */
   EXPECT_STREQ(image, "a = \"7\"\nb = \"y\"\nkeep = \"TRUE\"\n\nnew = \"n\"\n");
   free(image);
}

TEST_F(DictionaryTest, SetAllWithPrefixTouchesOnlyMatchingTypes)
{
   ASSERT_TRUE(Dictionary_LoadFromString(
      dict, "usb.a = \"TRUE\"\nusb.b = \"no\"\nUSB.c = \"no\"\nusb.n = \"3\"\n", 2, FALSE));
   // The read makes usb.n a long, so the boolean update must pass it over although its prefix
   // matches.
   EXPECT_EQ(Dictionary_GetLong(dict, 0, "usb.n"), 3);
   Bool off = FALSE;
   Dictionary_SetAllWithPrefix(dict, "usb.", DICTIONARY_PARAM_BOOL, &off);
   // The default given here is TRUE, so a FALSE result can only come from the update.
   EXPECT_FALSE(Dictionary_GetBool(dict, TRUE, "usb.a"));
   EXPECT_EQ(Dictionary_GetLong(dict, 0, "usb.n"), 3);
   EXPECT_STREQ(Dictionary_GetAsString(dict, "USB.c"), "no"); /* prefix compares with case */
}

TEST_F(DictionaryTest, GetEnumChecksAllowedValues)
{
   // The list of choices ends with NULL, which is how its length is known.
   static const char *const kChoices[] = {"ide", "scsi", NULL};
   ASSERT_TRUE(Dictionary_LoadFromString(dict, "good = \"scsi\"\nbad = \"sata\"\n", 2, FALSE));

   char *v = Dictionary_GetEnum(dict, "ide", kChoices, "good");
   EXPECT_STREQ(v, "scsi");
   free(v);
   // A value outside the list is answered with the default and a message. The stored text stays as
   // it was, so the next call complains again.
   v = Dictionary_GetEnum(dict, "ide", kChoices, "bad");
   EXPECT_STREQ(v, "ide");
   free(v);
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_EQ(posted[0].text,
             "Value \"sata\" for variable \"bad\" is not a valid value. Using value \"ide\".\n");
   // With no default there is nothing to fall back on: the result is null and the message omits
   // the part about the value used.
   v = Dictionary_GetEnum(dict, NULL, kChoices, "bad");
   EXPECT_EQ(v, nullptr);
   ASSERT_EQ(posted.size(), 2u);
   EXPECT_EQ(posted[1].text, "Value \"sata\" for variable \"bad\" is not a valid value.\n");

   // A default that is not among the choices is a programming error and asserts, even though the
   // stored value is valid.
   EXPECT_DEATH(Dictionary_GetEnum(dict, "floppy", kChoices, "good"), "ASSERT lib/dict/dictionary");
}

TEST_F(DictionaryTest, PackRecordsTextFormsAndAbsentValues)
{
   Dictionary_SetLong(dict, 3, "n");
   Dictionary_SetString(dict, NULL, "s");
   EXPECT_EQ(Dictionary_GetBool(dict, TRUE, "dflt"), TRUE);

   char *buf = nullptr;
   size_t size = 0;
   Dictionary_PackAll(dict, &buf, &size);
   ASSERT_NE(buf, nullptr);
   // Each record is the name with its NUL, then a byte that is 0 when a text with its NUL follows,
   // or 1 when there is no value. That makes 5 bytes for n, 3 for s and 11 for dflt, 19 in all.
   // The literal spells the byte before 3 as \000, since an octal escape takes up to three digits.
   EXPECT_EQ(std::string(buf, size), std::string("n\0\0003\0s\0\001dflt\0\0true\0", 19));
   free(buf);

   Dictionary_PackChanged(dict, &buf, &size);
   // The recorded default is left out, which leaves the first two records: 5 + 3 = 8 bytes.
   EXPECT_EQ(std::string(buf, size), std::string("n\0\0003\0s\0\001", 8));
   free(buf);

   Dictionary *empty = Dictionary_Create();
   Dictionary_PackAll(empty, &buf, &size);
   EXPECT_EQ(buf, nullptr);
   EXPECT_EQ(size, 0u);
   Dictionary_Free(empty);
}

TEST_F(DictionaryTest, LogMasksKeyValuesAndSkipsDefaults)
{
   // The names cover the masking rule: a name ending in key is masked whatever its case, but the
   // bare .key is printed.
   ASSERT_TRUE(Dictionary_LoadFromString(
      dict, "dataFileKey = \"secret1\"\ndisk.KEY = \"secret2\"\n.key = \"short\"\nname = \"vm\"\n",
      2, FALSE));
   Dictionary_SetBool(dict, TRUE, "flag");
   Dictionary_SetLong(dict, 9, "count");
   // Reading a missing name records a default, and the expected log has no line for it.
   EXPECT_EQ(Dictionary_GetLong(dict, 1, "recorded"), 1);

   Dictionary_Log(dict);

   // Names are right-aligned so that the equals signs line up. The whole text is compared, so an
   // extra line would fail the test as well.
   EXPECT_EQ(logText,
             "DICT               dataFileKey = <not printed>\n"
             "DICT                  disk.KEY = <not printed>\n"
             "DICT                      .key = short\n"
             "DICT                      name = vm\n"
             "DICT                      flag = TRUE\n"
             "DICT                     count = 9\n");
}

TEST_F(DictionaryTest, DeriveFileNameUsesTheFolderOfThePath)
{
   ASSERT_TRUE(Dictionary_LoadFromString(dict, "nvram = \"vm.nvram\"\nide0.file = \"d.vmdk\"\n",
                                         2, FALSE));
   // The stored value is relative and gets the folder of the given path, not the folder the
   // process runs in. The result belongs to the caller.
   char *name = Dictionary_DeriveFileName(dict, "/vms/a/vm.tvx", "nvram", NULL);
   EXPECT_STREQ(name, "/vms/a/vm.nvram");
   free(name);
   // When the last argument is given, it is joined to the name with a dot, so the entry looked up
   // is ide0.file.
   name = Dictionary_DeriveFileName(dict, "/vms/a/vm.tvx", "ide0", "file");
   EXPECT_STREQ(name, "/vms/a/d.vmdk");
   free(name);
   EXPECT_EQ(Dictionary_DeriveFileName(dict, "/vms/a/vm.tvx", "missing", NULL), nullptr);
}

} // namespace

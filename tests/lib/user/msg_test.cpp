/*
 * Checks the user message layer: appending, posting, questions, hints, progress, message catalogs
 * and size texts. MsgTest gives each test a fresh message state and its own preferences folder,
 * and captures log and warning output in global strings. Tests that install kRecorders see what
 * reaches the callbacks through the global seen, while ConsoleTest installs none and exercises the
 * built-in console dialogue with standard input read from a file. Setup resets these globals, and
 * a test clears them again where it checks one step alone.
 */
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "dictll.h"
#include "log.h"
#include "msg.h"
#include "preference.h"

namespace {

namespace fs = std::filesystem;

// Closes the logged block of a post, question or reset; the log entry of a hint ends in the 39
// dashes below.
const std::string kDashes40(40, '-');
const std::string kDashes39(39, '-');

std::string logText;
std::string warningText;

// Text beyond 8191 characters is cut, which is ample for the lines expected here.
std::string
Vformat(const char *fmt, va_list args)
{
   char buf[8192];
   vsnprintf(buf, sizeof buf, fmt, args);
   return buf;
}

/* The preferences' own "PREF " lines are theirs to test. */
void
CaptureLog(const char *fmt, va_list args)
{
   std::string text = Vformat(fmt, args);
   // With start position 0, rfind can match only at the very beginning, so a message that merely
   // contains the prefix is kept.
   if (text.rfind("PREF ", 0) != 0) {
      logText += text;
   }
}

void
CaptureWarning(const char *fmt, va_list args)
{
   warningText += Vformat(fmt, args);
}

/* What the callbacks below saw. */
struct Seen {
   std::vector<std::string> posts;     /* "<type>|<id>|<text>" */
   std::vector<std::string> questions; /* "<labels>|<default>|<id>|<text>" */
   std::vector<std::string> hints;
   std::vector<int> percents;
   // Set by a test before it asks; RecordQuestion hands it back as the user's choice.
   int answer = 0;
} seen;

// The type is recorded as its number, so an error shows up as "3|" and plain information as "0|".
void
RecordPost(MsgType type, const char *id, const char *text)
{
   seen.posts.push_back(std::to_string(type) + "|" + id + "|" + text);
}

// The label list ends with NULL; the labels are joined with commas so that one string comparison
// covers the whole question.
int
RecordQuestion(const char *const *labels, int def, const char *id, const char *text)
{
   std::string all;
   for (int i = 0; labels[i] != NULL; i++) {
      all += std::string(i ? "," : "") + labels[i];
   }
   seen.questions.push_back(all + "|" + std::to_string(def) + "|" + id + "|" + text);
   return seen.answer;
}

int
RecordProgress(const char *, const char *, int percent, Bool)
{
   seen.percents.push_back(percent);
   return 0;
}

// Answers HINT_CANCEL so that a test can tell a hint that reached the callback from
// HINT_NOT_SHOWN.
HintResult
RecordHint(HintOptions options, const char *id, const char *text)
{
   seen.hints.push_back(std::to_string(options) + "|" + id + "|" + text);
   return HINT_CANCEL;
}

// The last three callbacks may be NULL, but post may not, as MisuseIsFatal checks.
const MsgCallbacks kRecorders = {RecordPost, RecordQuestion, RecordProgress, RecordHint,
                                 NULL,       NULL,           NULL};

/*
 * A fresh message state, the log captured, and the Library folders in a temporary folder
 * so that settings come from files this fixture writes.
 */
class MsgTest : public ::testing::Test {
protected:
   // The environment variables must be set before Settings loads the preferences, or they would
   // come from the real Library folders. Msg_Exit drops state and callbacks left by an earlier
   // test, and the captures are cleared last so that nothing from the setup shows up in them.
   void SetUp() override
   {
      // Process id and test name keep test processes running at the same time out of each other's
      // folders.
      root = fs::temp_directory_path() /
             ("msgtest-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
      fs::remove_all(root);
      fs::create_directories(root / "user" / "Preferences" / "Torvan Ombrel");
      fs::create_directories(root / "machine");
      setenv("OMBREL_USER_LIBRARY", (root / "user").c_str(), 1);
      setenv("OMBREL_MACHINE_LIBRARY", (root / "machine").c_str(), 1);
      // Writes a preferences file without entries, so every test begins with default settings.
      Settings({});
      Log_RegisterHandlers(CaptureLog, CaptureWarning);
      Msg_Exit();
      seen = Seen();
      logText.clear();
      warningText.clear();
   }

   // The handlers are unregistered and the preferences closed before the folder they were read
   // from is deleted.
   void TearDown() override
   {
      Msg_Exit();
      Log_RegisterHandlers(NULL, NULL);
      Preference_Exit();
      fs::remove_all(root);
   }

   /* Writes the user preferences file with these settings and reloads the preferences. */
   void Settings(const std::vector<std::pair<std::string, std::string>> &entries)
   {
      fs::path file = root / "user" / "Preferences" / "Torvan Ombrel" / "preferences";
      FILE *f = fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      for (const auto &e : entries) {
         ASSERT_TRUE(DictLL_WriteEntry(f, e.first.c_str(), e.second.c_str()));
      }
      // Closing flushes the entries to disk, which must happen before the reload below reads the
      // file.
      fclose(f);
      // Leaving first drops the loaded values, so that Preference_Init reads the new file.
      Preference_Exit();
      Preference_DisablePolling();
      Preference_Init();
      // Drops whatever the reload logged, so a test that calls Settings compares just its own
      // lines.
      logText.clear();
   }

   fs::path root;
};

// The callback gets the joined text under the identifier of the last message, while the log keeps
// an identifier in front of each part. Posting also empties the pending text.
TEST_F(MsgTest, AppendedMessagesArePostedAsOneAndLoggedAsOneBlock)
{
   Msg_SetCallbacks(&kRecorders);
   EXPECT_FALSE(Msg_HasPending());
   EXPECT_STREQ(Msg_GetPending(), "");
   // MSGID puts the identifier in front of the text, with "msg." added: test.one is logged as
   // msg.test.one.
   Msg_Append(MSGID(test.one) "first %d\n", 1);
   Msg_Append(MSGID(test.two) "second %s  ", "x");
   EXPECT_TRUE(Msg_HasPending());
   EXPECT_STREQ(Msg_GetPending(), "first 1\nsecond x  ");
   EXPECT_EQ(logText, "") << "appending shows and logs nothing";

   Msg_Post(MSG_ERROR, MSGID(test.three) "third %s\n", "(3)");

   ASSERT_EQ(seen.posts.size(), 1u);
   EXPECT_EQ(seen.posts[0], "3|msg.test.three|first 1\nsecond x  third (3)\n");
   EXPECT_EQ(logText, "Msg_Post: Error\n"
                      "[msg.test.one] first 1\n"
                      "[msg.test.two] second x  "
                      "[msg.test.three] third (3)\n" +
                         kDashes40 + "\n");
   EXPECT_FALSE(Msg_HasPending());
   EXPECT_STREQ(Msg_GetPending(), "");
}

TEST_F(MsgTest, EachPostTypeLogsItsTitle)
{
   Msg_SetCallbacks(&kRecorders);
   const struct {
      MsgType type;
      const char *title;
   } types[] = {
      {MSG_INFO, "Information"},           {MSG_INFO_ALT, "Information"},
      {MSG_WARNING, "Warning"},            {MSG_ERROR, "Error"},
      {MSG_CONFIG_EDITOR, "Configuration editor"}, {MSG_HOMEPAGE_INFO, "Home page info"},
   };
   for (const auto &t : types) {
      logText.clear();
      Msg_Post(t.type, MSGID(test.type) "text\n");
      EXPECT_EQ(logText, std::string("Msg_Post: ") + t.title + "\n[msg.test.type] text\n" +
                            kDashes40 + "\n");
   }
   EXPECT_EQ(seen.posts.size(), ARRAYSIZE(types));
}

// Resetting with TRUE logs a block once something has been appended since the start, even if
// nothing is pending by then; before that it stays silent. With FALSE the text is dropped
// unlogged.
TEST_F(MsgTest, ResetLogsOnlyWhenAskedAndOnlyOnceUsed)
{
   Msg_Reset(TRUE);
   EXPECT_EQ(logText, "") << "nothing was ever appended";

   Msg_Append(MSGID(test.a) "dropped %d\n", 7);
   Msg_Reset(FALSE);
   EXPECT_FALSE(Msg_HasPending());
   EXPECT_EQ(logText, "");

   Msg_Append(MSGID(test.b) "logged\n");
   Msg_Reset(TRUE);
   EXPECT_EQ(logText, "Msg_Reset:\n[msg.test.b] logged\n" + kDashes40 + "\n");
   EXPECT_FALSE(Msg_HasPending());

   logText.clear();
   Msg_Reset(TRUE);
   EXPECT_EQ(logText, "Msg_Reset:\n" + kDashes40 + "\n") << "an empty block once used";

   Msg_Append(MSGID(test.c) "taken\n");
   // Cleared after the append, so that any line found below could come only from taking the text.
   logText.clear();
   EXPECT_STREQ(Msg_TakePending(), "taken\n");
   EXPECT_FALSE(Msg_HasPending());
   EXPECT_EQ(logText, "");
}

TEST_F(MsgTest, MessageIdentifierTexts)
{
   // The longest identifier accepted; one of 128 characters is fatal, as MisuseIsFatal checks.
   const std::string id127(127, 'i');
   const struct {
      std::string idString;
      std::string shown;
   } cases[] = {
      {MSGID(test.fmt) "Hello %s, %d%%", "Hello world, 42%"},
      {"@&!*@*@(msg.paren)a) b (c)", "a) b (c)"},
      {"@&!*@*@()no identifier", "no identifier"},
      {"@&!*@*@(" + id127 + ")long", "long"},
   };
   for (const auto &c : cases) {
      // All cases get the same arguments; printf-style formatting ignores those a text has no
      // conversion for.
      char *text = Msg_Format(c.idString.c_str(), "world", 42);
      EXPECT_EQ(text, c.shown) << c.idString;
      free(text);
      Msg_Append(c.idString.c_str(), "world", 42);
   }
   Msg_Reset(TRUE);
   EXPECT_NE(logText.find("[" + id127 + "] long"), std::string::npos);

   char *plain = Msg_GetString(MSGID(test.fmt) "Hello %s");
   EXPECT_STREQ(plain, "Hello %s") << "unformatted";
   free(plain);
   char *local = Msg_LocalizeIfId(MSGID(test.l) "shown");
   EXPECT_STREQ(local, "shown");
   free(local);
   // Without the leading marker the text comes back unchanged, still as a heap string to be freed.
   local = Msg_LocalizeIfId("not (an) id");
   EXPECT_STREQ(local, "not (an) id");
   free(local);
   EXPECT_EQ(Msg_LocalizeIfId(NULL), nullptr);
}

// With msg.autoAnswer set, no callback is reached, yet everything is still logged. The question
// returns the default given by the caller, here index 1, and the log names it by its label
// 'Cancel'.
TEST_F(MsgTest, SettingsSilencePostsAndAnswerQuestions)
{
   Msg_SetCallbacks(&kRecorders);
   Settings({{"msg.autoAnswer", "TRUE"}});

   Msg_Post(MSG_ERROR, MSGID(test.quiet) "not shown\n");
   EXPECT_TRUE(seen.posts.empty());
   EXPECT_EQ(logText, "Msg_Post: Error\n[msg.test.quiet] not shown\n" + kDashes40 + "\n");

   logText.clear();
   EXPECT_EQ(Msg_Question(Msg_OKCancel, 1, MSGID(test.ask) "Proceed with %s?\n", "x"), 1);
   EXPECT_TRUE(seen.questions.empty());
   EXPECT_EQ(logText, "Msg_Question:\n[msg.test.ask] Proceed with x?\n" + kDashes40 + "\n" +
                         "MsgIsQuestionAnswered: Using builtin default 'Cancel' as the answer "
                         "for 'msg.test.ask'\n"
                         "Msg_Question: msg.test.ask reply=1\n");
   EXPECT_FALSE(Msg_HasPending());

   logText.clear();
   EXPECT_EQ(Msg_Hint(HINT_OKCANCEL, MSGID(test.hint) "Tip %d\n", 5), HINT_NOT_SHOWN);
   EXPECT_TRUE(seen.hints.empty());
   // The extra empty line appears because the hint text ends in a newline of its own and the log
   // adds another.
   EXPECT_EQ(logText, "Msg_Hint: msg.test.hint (not sent)\nTip 5\n\n" + kDashes39 + "\n");
}

// With msg.noOK set, a post that is not an error goes to the warning log with "MSG: " in front,
// since nobody is there to press OK. Errors still reach the callback, and hints are not shown.
TEST_F(MsgTest, NoOKTurnsPostsOtherThanErrorsIntoWarnings)
{
   Msg_SetCallbacks(&kRecorders);
   Settings({{"msg.noOK", "TRUE"}});
   Msg_Post(MSG_WARNING, MSGID(test.w) "careful\n");
   EXPECT_TRUE(seen.posts.empty());
   EXPECT_EQ(warningText, "MSG: careful\n\n");
   Msg_Post(MSG_ERROR, MSGID(test.e) "bad\n");
   ASSERT_EQ(seen.posts.size(), 1u);
   EXPECT_EQ(seen.posts[0], "3|msg.test.e|bad\n");
   EXPECT_EQ(Msg_Hint(HINT_OK, MSGID(test.h) "tip\n"), HINT_NOT_SHOWN);

   // Settings replaces the whole file, so msg.noOK has to be given again.
   Settings({{"msg.noOK", "TRUE"}, {"msg.noOKnoWarning", "TRUE"}});
   warningText.clear();
   Msg_Post(MSG_INFO, MSGID(test.i) "hush\n");
   EXPECT_EQ(warningText, "");
   // Still the one error posted earlier; the information text was neither posted nor logged as a
   // warning.
   EXPECT_EQ(seen.posts.size(), 1u);
}

// The setting's name is "answer." followed by the question's identifier. Its value is compared
// with the labels regardless of case, and the index of the match is the reply.
TEST_F(MsgTest, AnswerSettingPicksTheMatchingLabel)
{
   Msg_SetCallbacks(&kRecorders);
   const char *const labels[] = {BUTTONID(retry) "Retry", BUTTONID(overwrite) "Overwrite",
                                 BUTTONID(cancel) "Cancel", NULL};
   const struct {
      const char *answer;
      int reply;
      bool asked;
   } cases[] = {
      {"overwrite", 1, false},
      {"CANCEL", 2, false},
      {"Retry", 0, false},
      {"skip", 2, true}, /* matches nothing: the user is asked, and answers 2 */
   };
   for (const auto &c : cases) {
      Settings({{"answer.msg.File.CreatePrompt.question", c.answer}});
      seen.questions.clear();
      // Differs from the default 0 passed below, so a reply of 2 for "skip" must have come from
      // the callback.
      seen.answer = 2;
      Msg_Append(MSGID(test.before) "first\n");
      int reply = Msg_Question(labels, 0, MSGID(File.CreatePrompt.question) "\"%s\" exists.\n",
                               "f.vmdk");
      EXPECT_EQ(reply, c.reply) << c.answer;
      EXPECT_EQ(seen.questions.size(), c.asked ? 1u : 0u) << c.answer;
      EXPECT_FALSE(Msg_HasPending());
      // The question joins the pending text as a post does, and this block is logged whether or
      // not the user is asked.
      std::string block = "Msg_Question:\n[msg.test.before] first\n"
                          "[msg.File.CreatePrompt.question] \"f.vmdk\" exists.\n" +
                          kDashes40 + "\n";
      std::string tail = "Msg_Question: msg.File.CreatePrompt.question reply=" +
                         std::to_string(c.reply) + "\n";
      if (c.asked) {
         // The callback gets the labels without their button identifiers.
         EXPECT_EQ(seen.questions[0],
                   "Retry,Overwrite,Cancel|0|msg.File.CreatePrompt.question|first\n"
                   "\"f.vmdk\" exists.\n");
         EXPECT_EQ(logText, block + tail);
      } else {
         EXPECT_EQ(logText, block +
                               "MsgIsQuestionAnswered: Using config default '" + c.answer +
                               "' as the answer for 'msg.File.CreatePrompt.question'\n" + tail);
      }
   }
}

// Unlike a post or question, a hint does not take up the pending text; it is still there
// afterwards.
TEST_F(MsgTest, HintGoesToItsCallbackAndLeavesPendingAlone)
{
   Msg_SetCallbacks(&kRecorders);
   Msg_Append(MSGID(test.p) "pending\n");
   EXPECT_EQ(Msg_Hint(HINT_OKCANCEL, MSGID(test.h) "tip %s\n", "x"), HINT_CANCEL);
   ASSERT_EQ(seen.hints.size(), 1u);
   EXPECT_EQ(seen.hints[0], "1|msg.test.h|tip x\n");
   EXPECT_EQ(logText, "Msg_Hint: msg.test.h (sent)\ntip x\n\n" + kDashes39 + "\n");
   EXPECT_STREQ(Msg_GetPending(), "pending\n");
}

// The overall value is (step * 100 + percent) / steps in whole numbers: 50 percent of step 1 of 4
// is 150 / 4 = 37. Zero steps means no scaling. A percent outside 0 to 100 is not reported and the
// call returns 0.
TEST_F(MsgTest, ProgressScaled)
{
   Msg_SetCallbacks(&kRecorders);
   const struct {
      int percent, step, steps;
      std::vector<int> reported;
   } cases[] = {
      {50, 1, 4, {37}},  {0, 0, 3, {0}},   {100, 2, 3, {100}}, {100, 0, 3, {33}},
      {-1, 1, 4, {}},    {101, 1, 4, {}},  {55, 0, 0, {55}},
   };
   for (const auto &c : cases) {
      seen.percents.clear();
      EXPECT_EQ(Msg_ProgressScaled(c.percent, c.step, c.steps, FALSE), 0);
      EXPECT_EQ(seen.percents, c.reported) << c.percent << " " << c.step << "/" << c.steps;
   }
}

// The unit is the largest that fits, up to TB, so 2^50 bytes read "1024 TB". 7/4 TB is 1.75 and
// prints as 1.8.
TEST_F(MsgTest, FormatSizeInBytes)
{
   const struct {
      uint64 size;
      const char *text;
   } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024 KB"},   /* within 0.01 of an integer */
      {1048576, "1 MB"},
      {5ULL << 30, "5 GB"},
      {(7ULL << 40) / 4, "1.8 TB"},
      {1ULL << 50, "1024 TB"},
   };
   for (const auto &c : cases) {
      char *text = Msg_FormatSizeInBytes(c.size);
      EXPECT_STREQ(text, c.text) << c.size;
      free(text);
   }
   char *f = Msg_FormatFloat(1234.567, 2);
   EXPECT_STREQ(f, "1234.57") << "the C locale does not group";
   free(f);
}

TEST_F(MsgTest, FormatSizeGroupsThousandsUnderAGroupingLocale)
{
   // setlocale answers NULL when the locale is not installed, and then there is nothing to check.
   if (setlocale(LC_NUMERIC, "en_US.UTF-8") == NULL) {
      GTEST_SKIP() << "no locale with thousands grouping installed";
   }
   char *text = Msg_FormatSizeInBytes(1023);
   EXPECT_STREQ(text, "1,023 bytes");
   free(text);
   // The locale belongs to the whole process; left in place, it would group digits in later tests
   // that expect none.
   setlocale(LC_NUMERIC, "C");
}

TEST_F(MsgTest, CatalogReplacesShownTexts)
{
   Msg_SetCallbacks(&kRecorders);
   fs::path catalog = root / "fr.tmsg";
   FILE *f = fopen(catalog.c_str(), "w");
   ASSERT_NE(f, nullptr);
   // The catalog is a dictionary file keyed by the full identifier. The translation keeps the %s,
   // because the arguments are formatted into it.
   ASSERT_TRUE(DictLL_WriteEntry(f, "msg.test.greet", "Bonjour %s\n"));
   fclose(f);

   ASSERT_TRUE(Msg_LoadCatalog("fr", catalog.c_str()));
   EXPECT_STREQ(Msg_GetLocale(), "fr");
   char *text = Msg_Format(MSGID(test.greet) "Hello %s\n", "Ann");
   EXPECT_STREQ(text, "Bonjour Ann\n");
   free(text);

   Msg_Post(MSG_INFO, MSGID(test.greet) "Hello %s\n", "Bob");
   ASSERT_EQ(seen.posts.size(), 1u);
   EXPECT_EQ(seen.posts[0], "0|msg.test.greet|Bonjour Bob\n");
   // The log keeps the program's own text first and adds the translated one on a line marked
   // [localized].
   EXPECT_EQ(logText, "Msg_Post: Information\n[msg.test.greet] Hello Bob\n"
                      "[localized] Bonjour Bob\n" +
                         kDashes40 + "\n");

   EXPECT_FALSE(Msg_LoadCatalog("de", (root / "missing.tmsg").c_str()));
   EXPECT_NE(warningText.find("Cannot load message dictionary \"" +
                              (root / "missing.tmsg").string() + "\".\n"),
             std::string::npos);
   EXPECT_STREQ(Msg_GetLocale(), "fr") << "a failed merge keeps the catalog";
   EXPECT_FALSE(Msg_LoadCatalog("de", NULL));

   // A NULL locale also drops the loaded catalog, so the text from the program is shown again.
   Msg_SetLocale(NULL, "importer");
   EXPECT_EQ(Msg_GetLocale(), nullptr);
   text = Msg_Format(MSGID(test.greet) "Hello %s\n", "Cy");
   EXPECT_STREQ(text, "Hello Cy\n");
   free(text);
}

/* Standard input from a file holding text, for the console callbacks. */
class ConsoleTest : public MsgTest {
protected:
   // Closing the file first makes its text visible to the reopened stdin. Reopening also discards
   // buffered input and the end-of-file state of the previous case.
   void Input(const std::string &text)
   {
      fs::path in = root / "stdin";
      FILE *f = fopen(in.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
      ASSERT_NE(freopen(in.c_str(), "r", stdin), nullptr);
   }

   // Standard input is moved off the file before the base class deletes the folder, and later
   // tests find no input again.
   void TearDown() override
   {
      freopen("/dev/null", "r", stdin);
      MsgTest::TearDown();
   }
};

TEST_F(ConsoleTest, PostWritesToStandardErrorAndWaitsForEnter)
{
   // The empty first line stands for the Enter key; the second must still be unread after the
   // post.
   Input("\nleft over\n");
   ::testing::internal::CaptureStderr();
   Msg_Post(MSG_WARNING, MSGID(test.post) "Disk %d is slow.\n", 2);
   std::string err = ::testing::internal::GetCapturedStderr();
   EXPECT_EQ(err, "\n\nTorvan Ombrel Warning:\nDisk 2 is slow.\n\n"
                  "Press \"Enter\" to continue...\n");
   char rest[64];
   ASSERT_NE(fgets(rest, sizeof rest, stdin), nullptr);
   EXPECT_STREQ(rest, "left over\n") << "exactly one line is consumed";

   Msg_SetInteractive(FALSE);
   // Interactive mode is off, so the line must survive the post and the prompt must be missing
   // from the output.
   Input("kept\n");
   ::testing::internal::CaptureStderr();
   Msg_Post(MSG_ERROR, MSGID(test.post2) "Gone.\n");
   err = ::testing::internal::GetCapturedStderr();
   EXPECT_EQ(err, "\n\nTorvan Ombrel Error:\nGone.\n\n\n");
   ASSERT_NE(fgets(rest, sizeof rest, stdin), nullptr);
   EXPECT_STREQ(rest, "kept\n") << "non-interactive posts do not read";

   Input("");
   ::testing::internal::CaptureStderr();
   // Interactive again but with input at its end: the post has to return instead of waiting for a
   // line.
   Msg_SetInteractive(TRUE);
   Msg_Post(MSG_INFO, MSGID(test.post3) "At the end.\n");
   ::testing::internal::GetCapturedStderr();
}

// A reply must be a number within the range shown, with blanks around it allowed: "\t1 \r" counts
// as 1, while "x", "7", "-1" and "1x" each cause another prompt. When input ends, the default is
// the reply.
TEST_F(ConsoleTest, QuestionAsksUntilANumberInRange)
{
   const char *const labels[] = {BUTTONID(retry) "Retry", BUTTONID(ignore) "Ignore",
                                 BUTTONID(cancel) "Cancel", NULL};
   const struct {
      std::string input;
      int reply;
      int prompts;
   } cases[] = {
      {"2\n", 2, 1},
      {"x\n 7\n\t1 \r\n", 1, 3},
      {"3\n-1\n1x\n0\n", 0, 4},
      {"", 1, 1},            /* input has ended: the default */
      {"9\n", 1, 2},         /* then the end of input */
      {"2", 2, 1},           /* a last line without its newline */
   };
   for (const auto &c : cases) {
      Input(c.input);
      logText.clear();
      ::testing::internal::CaptureStdout();
      int reply = Msg_Question(labels, 1, MSGID(test.q) "Try %s?\n", "again");
      fflush(stdout);
      std::string out = ::testing::internal::GetCapturedStdout();
      // PrintToString escapes newlines and tabs, so a failing input can be told apart in the
      // message.
      EXPECT_EQ(reply, c.reply) << testing::PrintToString(c.input);
      const std::string head =
         "\n\nTorvan Ombrel Question:\nTry again?\n\n0) Retry\n1) Ignore\n2) Cancel\n\n";
      EXPECT_EQ(out.substr(0, head.size()), head);
      size_t prompts = 0;
      const std::string prompt = "Please choose a number [0-2]: ";
      // Each prompt stands for one attempt to read, so "9\n" counts two: the refused number, then
      // the end of input.
      for (size_t at = 0; (at = out.find(prompt, at)) != std::string::npos; at++) {
         prompts++;
      }
      EXPECT_EQ(prompts, (size_t)c.prompts) << testing::PrintToString(c.input);
      EXPECT_EQ(logText, "Msg_Question:\n[msg.test.q] Try again?\n" + kDashes40 + "\n" +
                            "Msg_Question: msg.test.q reply=" + std::to_string(c.reply) + "\n");
   }
}

// Choice 0 continues and 1 cancels, if Cancel is offered at all. The number is read more loosely
// than in a question: "1 and more" counts as 1. The end of input means continue.
TEST_F(ConsoleTest, HintAsksUntilAValidChoice)
{
   const struct {
      HintOptions options;
      std::string input;
      HintResult result;
      const char *choices;
   } cases[] = {
      {HINT_OK, "0\n", HINT_CONTINUE, "0) OK\n\n"},
      {HINT_OKCANCEL, "5\nno\n1 and more\n", HINT_CANCEL, "0) OK\n1) Cancel\n\n"},
      {HINT_OK, "1\n", HINT_CONTINUE, "0) OK\n\n"}, /* 1 is refused, then input ends */
      {HINT_OKCANCEL, "", HINT_CONTINUE, "0) OK\n1) Cancel\n\n"},
   };
   for (const auto &c : cases) {
      Input(c.input);
      ::testing::internal::CaptureStdout();
      HintResult result = Msg_Hint(c.options, MSGID(test.hint) "Tip.\n");
      fflush(stdout);
      std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(result, c.result) << testing::PrintToString(c.input);
      // Finding the text at position 0 checks just the start of the output, because the prompts
      // after it vary with the input.
      EXPECT_EQ(out.rfind("\n\nTorvan Ombrel Hint:\nTip.\n\n" + std::string(c.choices), 0), 0u)
         << out;
   }
}

// A NULL message keeps the title of the first call. Each update returns to the start of the line
// and pads to 79 columns, so a shorter text covers a longer one; the newline comes with the last
// call, at 101 percent.
TEST_F(ConsoleTest, ProgressLineIsPaddedToItsWidth)
{
   ::testing::internal::CaptureStdout();
   Msg_Progress(-1, FALSE, MSGID(test.title) "Converting %s", "disk");
   Msg_Progress(50, FALSE, NULL);
   Msg_Progress(101, FALSE, NULL);
   std::string out = ::testing::internal::GetCapturedStdout();
   // text must not exceed 79 characters, or the unsigned subtraction wraps around.
   auto line = [](const std::string &text) {
      return "\r" + text + std::string(79 - text.size(), ' ');
   };
   EXPECT_EQ(out, line("Converting disk (-1%)") + line("Converting disk (50%)") +
                     line("Converting disk (101%)") + "\n");
}

using MsgDeathTest = MsgTest;

// Each statement runs in a child process, so a panic there leaves the message state of this one
// untouched. The cases break the identifier syntax in turn, then the ranges and the callback
// table.
TEST_F(MsgDeathTest, MisuseIsFatal)
{
   const char *kAssert = "ASSERT lib/user/msg:[0-9]+";
   EXPECT_DEATH(Msg_Append("no marker"), kAssert);
   EXPECT_DEATH(Msg_Append("@&!*@*@msg.x)no paren"), kAssert);
   EXPECT_DEATH(Msg_Append("@&!*@*@(msg.x no close"), kAssert);
   EXPECT_DEATH(Msg_Append(NULL), kAssert);
   // One character over the 127 accepted in MessageIdentifierTexts, and reported as not
   // implemented instead of as an assertion.
   EXPECT_DEATH(Msg_Append(("@&!*@*@(" + std::string(128, 'i') + ")x").c_str()),
                "NOT_IMPLEMENTED lib/user/msg:[0-9]+");
   EXPECT_DEATH(Msg_Post((MsgType)5, MSGID(test.t) "x"), kAssert);
   EXPECT_DEATH(Msg_Question(Msg_OKOnly, 1, MSGID(test.q) "x"), kAssert);
   // The marker is well formed, but a hint refuses an identifier that begins with "button." where
   // its own begin with "msg.".
   EXPECT_DEATH(Msg_Hint(HINT_OK, "@&!*@*@(button.ok)x"), kAssert);
   // Steps count from 0, so step 4 of 4 is already out of range.
   EXPECT_DEATH(Msg_ProgressScaled(0, 4, 4, FALSE), kAssert);
   // A copy, because kRecorders is const and only this case needs the gap.
   MsgCallbacks noPost = kRecorders;
   noPost.post = NULL;
   EXPECT_DEATH(Msg_SetCallbacks(&noPost), kAssert);
}

} // namespace

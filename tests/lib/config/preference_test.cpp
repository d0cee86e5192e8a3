/*
 * Preferences and the typed configuration getters: the five files and their search order,
 * recorded defaults, "libdir" and "disableUserPreferences", the "PREF" log lines, and the
 * reload of the user preferences through the poll interface.
 */

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

#include "config.h"
#include "log.h"
#include "msg.h"
#include "preference.h"
#include "support/scratchFolder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Points at the logText of the running test, because the log handler has no context argument.
// TearDown removes the handler before that string is destroyed.
std::string *logged;

void
RecordLog(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   *logged += buf;
}

/* A poll implementation that only records the timers asked for. */
struct Timer {
   uint32 cls;
   int flags;
   PollerFunction f;
   PollEventType type;
   int64 value;
};
std::vector<Timer> timers;

// Drops both untyped pointers, so tests later call the recorded function with nullptr. Returning 0
// tells the caller that the timer was accepted.
int
RecordCallback(uint32 cls, int flags, PollerFunction f, void *, PollEventType type, int64 value,
               void *)
{
   timers.push_back({cls, flags, f, type, value});
   return 0;
}

// Only the callback slot is filled: no loop runs, and tests fire a timer by calling its recorded
// function.
const PollImpl kRecordingPoll = {nullptr, nullptr, nullptr, RecordCallback, nullptr};

/* Posted messages, as "<type>|<id>|<text>". */
std::vector<std::string> posts;

void
RecordPost(MsgType type, const char *id, const char *text)
{
   posts.push_back(std::to_string(type) + "|" + id + "|" + text);
}

/* Posts go to RecordPost while one of these lives. */
class PostRecorder {
public:
   PostRecorder()
   {
      // Starts from the current callbacks and replaces only post, so the other entries keep
      // working while recording. The destructor puts the whole saved set back.
      Msg_GetCallbacks(&saved_);
      MsgCallbacks recording = saved_;
      recording.post = RecordPost;
      Msg_SetCallbacks(&recording);
   }
   ~PostRecorder() { Msg_SetCallbacks(&saved_); }

private:
   MsgCallbacks saved_;
};

// Points both library folders into a scratch folder through environment variables, so the
// preferences of whoever runs the tests play no part. It neither loads preferences nor installs a
// poll implementation: tests write their files first, then start what they need.
class PreferenceTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      logged = &logText;
      Log_RegisterHandlers(RecordLog, RecordLog);
      root = scratch.Path();
      userLib = root + "/user/Library";
      machineLib = root + "/machine/Library";
      setenv("OMBREL_USER_LIBRARY", userLib.c_str(), 1);
      setenv("OMBREL_MACHINE_LIBRARY", machineLib.c_str(), 1);
      timers.clear();
      posts.clear();
   }

   void TearDown() override
   {
      // Preferences go down before the poll layer that holds their timer, and the log handlers
      // last. Some tests get here without having started either one, so both exit calls have to
      // cope with that.
      Preference_Exit();
      Poll_Exit();
      Msg_Reset(FALSE);
      Log_RegisterHandlers(NULL, NULL);
      unsetenv("OMBREL_USER_LIBRARY");
      unsetenv("OMBREL_MACHINE_LIBRARY");
   }

   // Writes the file anew, creating its folders as needed. The stream is a temporary, so it is
   // flushed and closed at the end of the statement, before the code under test reads the file.
   std::string Put(const std::string &path, const std::string &contents)
   {
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << contents;
      return path;
   }

   std::string SupportDir() { return machineLib + "/Application Support/Torvan Ombrel"; }
   std::string PrefsDir() { return userLib + "/Preferences/Torvan Ombrel"; }
   // The settings path is right only while the host defaults set no "libdir"; tests that set it
   // build their paths themselves.
   std::string SettingsPath() { return SupportDir() + "/settings"; }
   std::string UserPrefsPath() { return PrefsDir() + "/preferences"; }
   std::string UserDefaultsPath() { return PrefsDir() + "/config"; }
   std::string HostDefaultsPath() { return SupportDir() + "/config"; }
   std::string SitePath() { return SupportDir() + "/config"; }

   // Polling has to be disabled before Preference_Init, since doing it afterwards is fatal. Tests
   // that want the reload timer call Preference_Init directly instead. A failed assertion leaves
   // only this helper, not the test.
   void Init()
   {
      Preference_DisablePolling();
      ASSERT_TRUE(Preference_Init());
   }

   // Gives "<default>" when no file sets the name. The name goes in through "%s" because the
   // getter treats its argument as a format, and the returned string belongs to the caller.
   std::string String(const char *name)
   {
      char *value = Config_GetString("<default>", "%s", name);
      std::string s = value == nullptr ? "<null>" : value;
      free(value);
      return s;
   }

   ombrel_test::ScratchFolder scratch{"dictprefs-pref"};
   std::string root, userLib, machineLib, logText;
};

TEST_F(PreferenceTest, SearchOrderAcrossTheFiveFiles)
{
   /* Host and site defaults share a file unless "libdir" moves the library folder. */
   std::string libDir = root + "/lib";
   Put(HostDefaultsPath(), "libdir = \"" + libDir +
                              "\"\nhostOnly = \"host\"\nhostSite = \"host\"\nall = \"host\"\n");
   Put(libDir + "/settings", "settingsOnly = \"settings\"\nall = \"settings\"\n");
   Put(libDir + "/config", "siteOnly = \"site\"\nhostSite = \"site\"\nuserSite = \"site\"\n"
                           "all = \"site\"\n");
   Put(UserDefaultsPath(), "userDefaults = \"ud\"\nuserSite = \"ud\"\nprefsUd = \"ud\"\n"
                           "all = \"ud\"\n");
   Put(UserPrefsPath(), "prefsOnly = \"prefs\"\nprefsUd = \"prefs\"\nall = \"prefs\"\n");
   Init();

   // Names set in several files show which one wins: preferences beat user defaults (prefsUd),
   // user defaults beat site defaults (userSite), host defaults beat site defaults (hostSite), and
   // settings beat all the others (all).
   const struct {
      const char *name;
      const char *answer;
   } cases[] = {
      {"all", "settings"},       {"settingsOnly", "settings"}, {"prefsOnly", "prefs"},
      {"prefsUd", "prefs"},      {"userDefaults", "ud"},       {"userSite", "ud"},
      {"hostOnly", "host"},      {"hostSite", "host"},         {"siteOnly", "site"},
      {"nowhere", "<default>"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(String(c.name), c.answer) << c.name;
   }
}

TEST_F(PreferenceTest, TypedGettersReadFilesWithFormattedNames)
{
   Put(UserDefaultsPath(), "filePosix.coalesce.count = \"0x20\"\nratio = \"0.5\"\n"
                           "mode = \"auto\"\nflag = \"yes\"\npath = \"$OMBREL_PREF_TEST/x\"\n");
   setenv("OMBREL_PREF_TEST", "/expanded", 1);
   Init();

   // The name is formatted to "filePosix.coalesce.count", and the value "0x20" is read as
   // hexadecimal, giving 32.
   EXPECT_EQ(Config_GetLong(5, "%s.count", "filePosix.coalesce"), 32);
   EXPECT_EQ(Config_GetDouble(1.0, "ratio"), 0.5);
   // "auto" is the third state, -1, distinct from 0 and 1.
   EXPECT_EQ(Config_GetTriState(0, "mode"), -1);
   EXPECT_TRUE(Config_GetBool(FALSE, "flag"));
   char *path = Config_GetPathName(NULL, "path");
   EXPECT_STREQ(path, "/expanded/x");
   free(path);
   // A NULL default comes back as NULL, so callers can tell that nothing was set.
   EXPECT_EQ(Config_GetPathName(NULL, "noPath"), nullptr);
   EXPECT_EQ(Config_GetString(NULL, "noString"), nullptr);
   unsetenv("OMBREL_PREF_TEST");
}

TEST_F(PreferenceTest, DefaultIsRecordedButNeverSetNorWritten)
{
   Init();
   EXPECT_TRUE(Config_NotSet("log.keep"));
   // This call records TRUE as the default, which then outweighs the FALSE passed by the next
   // call. Config_NotSet must still answer true, because a recorded default does not count as a
   // setting.
   EXPECT_TRUE(Config_GetBool(TRUE, "log.keep"));
   EXPECT_TRUE(Config_GetBool(FALSE, "log.keep")); /* the recorded default answers now */
   EXPECT_TRUE(Config_NotSet("log.keep"));

   logText.clear();
   Preference_Log();
   EXPECT_THAT(logText, Not(HasSubstr("log.keep")));
   EXPECT_FALSE(fs::exists(UserPrefsPath()));
}

TEST_F(PreferenceTest, LibdirMovesSettingsAndSiteOnlyFromHostDefaults)
{
   std::string moved = root + "/moved";
   std::string other = root + "/other";
   Put(HostDefaultsPath(), "libdir = \"" + moved + "\"\n");
   Put(moved + "/config", "libdir = \"" + other + "\"\nsite = \"moved\"\n");
   Put(moved + "/settings", "where = \"moved\"\n");
   Put(other + "/settings", "where = \"other\"\n");
   Put(UserDefaultsPath(), "libdir = \"" + other + "\"\n");
   Init();

   // The site file and the user defaults also set "libdir", to the other folder. Following either
   // of them would give "other" here.
   EXPECT_EQ(String("where"), "moved");
   EXPECT_EQ(String("site"), "moved");
}

TEST_F(PreferenceTest, DisableUserPreferencesInHostDefaults)
{
   Put(HostDefaultsPath(), "disableUserPreferences = \"TRUE\"\n");
   Put(UserPrefsPath(), "fromPrefs = \"yes\"\n");
   Init();

   EXPECT_THAT(logText,
               HasSubstr("PREF Disabling user preferences because disableUserPreferences is set.\n"));
   EXPECT_EQ(String("fromPrefs"), "<default>");
   // Shows that the file was not loaded at all, rather than merely overridden.
   EXPECT_TRUE(Config_NotSet("fromPrefs"));
}

TEST_F(PreferenceTest, DisableUserPreferencesCall)
{
   Put(UserPrefsPath(), "fromPrefs = \"yes\"\n");
   Preference_DisableUserPreferences();
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(String("fromPrefs"), "<default>");
   // Preferences are already up at this point, which makes the call fatal; Init therefore makes it
   // first.
   EXPECT_DEATH(Preference_DisablePolling(), "ASSERT lib/config/preference");
}

TEST_F(PreferenceTest, EarlyGettersAnswerDefaultsAndSayWhy)
{
   // Init is left out on purpose, so each getter runs before any file is loaded and must fall back
   // to its default.
   EXPECT_EQ(Config_GetLong(7, "early.%d", 1), 7);
   // The result is freed even though it is the default, so the getter has to return a heap copy
   // and not the literal.
   char *s = Config_GetString("d", "early.string");
   EXPECT_STREQ(s, "d");
   free(s);
   EXPECT_EQ(Config_GetString(NULL, "msg.dictionary.error.quiet"), nullptr);
   EXPECT_TRUE(Config_NotSet("early.1"));

   // An exact comparison: neither the "msg." name nor Config_NotSet may add a line. The first line
   // also shows the name after formatting, "early.1".
   EXPECT_EQ(logText, "PREF early PreferenceGet(early.1), using default\n"
                      "PREF early PreferenceGet(early.string), using default\n");
}

TEST_F(PreferenceTest, StartUpLogsMissingFiles)
{
   Init();
   std::string libDir = SupportDir();
   const std::string expected[] = {
      "PREF Optional preferences file not found at " + HostDefaultsPath() +
         ". Using default values.\n",
      "PREF Optional preferences file not found at " + libDir + "/settings" +
         ". Using default values.\n",
      "PREF Optional preferences file not found at " + libDir + "/config" +
         ". Using default values.\n",
      "PREF Optional preferences file not found at " + UserDefaultsPath() +
         ". Using default values.\n",
      "PREF Failed to load user preferences.\n",
   };
   size_t at = 0;
   for (const std::string &line : expected) {
      // Each search starts where the previous line was found, which enforces the order. The first
      // and third lines are identical, as host and site defaults are one file here; starting from
      // the settings line between them makes the third search find the second occurrence.
      size_t found = logText.find(line, at);
      EXPECT_NE(found, std::string::npos) << line;
      at = found == std::string::npos ? at : found;
   }
}

TEST_F(PreferenceTest, LogShowsFourDictionariesUnderTheirHeadings)
{
   Put(UserPrefsPath(), "p = \"1\"\n");
   Put(UserDefaultsPath(), "u = \"2\"\n");
   Put(HostDefaultsPath(), "h = \"3\"\n");
   Put(SettingsPath(), "s = \"4\"\n");
   Init();
   // Drops the start-up lines, because the comparison below is exact.
   logText.clear();
   Preference_Log();
   /* Host and site defaults are one file here, so "h" shows twice; settings never do. */
   EXPECT_EQ(logText, "DICT --- USER PREFERENCES\n"
                      "DICT                         p = 1\n"
                      "DICT --- USER DEFAULTS\n"
                      "DICT                         u = 2\n"
                      "DICT --- HOST DEFAULTS\n"
                      "DICT                         h = 3\n"
                      "DICT --- SITE DEFAULTS\n"
                      "DICT                         h = 3\n");
}

TEST_F(PreferenceTest, SettersAreFatal)
{
   Init();
   // The pattern accepts any line number, so edits to that source file do not break the test.
   EXPECT_DEATH(Config_SetBool(TRUE, "x"), "NOT_IMPLEMENTED lib/config/configTypeUL:[0-9]+");
   EXPECT_DEATH(Config_SetString("v", "x"), "NOT_IMPLEMENTED lib/config/configTypeUL:[0-9]+");
}

TEST_F(PreferenceTest, PollingDisabledAsksForNoTimer)
{
   // The recorder is installed although no timer is expected, so that an unwanted request would be
   // seen.
   Poll_InitWithImpl(&kRecordingPoll);
   Init();
   EXPECT_TRUE(timers.empty());
}

TEST_F(PreferenceTest, ReloadMergesAChangedUserPreferencesFile)
{
   std::string prefs = Put(UserPrefsPath(), "size = \"1\"\n");
   // An old modification time ensures that the later Put, which stamps the current time, counts as
   // a change even within the same second.
   struct timeval old[2] = {{1000000, 0}, {1000000, 0}};
   ASSERT_EQ(utimes(prefs.c_str(), old), 0);
   // Has to come before Preference_Init, which asks for the first timer.
   Poll_InitWithImpl(&kRecordingPoll);
   ASSERT_TRUE(Preference_Init());

   ASSERT_EQ(timers.size(), 1u);
   EXPECT_EQ(timers[0].cls, 0x80000001u);
   EXPECT_EQ(timers[0].flags, 0);
   EXPECT_EQ(timers[0].type, POLL_REALTIME);
   EXPECT_EQ(timers[0].value, 1000000);
   EXPECT_EQ(Config_GetLong(0, "size"), 1);

   timers[0].f(nullptr); /* unchanged file: nothing to do, the timer is renewed */
   ASSERT_EQ(timers.size(), 2u);
   EXPECT_EQ(Config_GetLong(0, "size"), 1);

   Put(prefs, "size = \"2\"\nadded = \"yes\"\n");
   // Each run asks for a new timer, so the next one to fire is the one added last; after two runs
   // three have been recorded.
   timers[1].f(nullptr);
   EXPECT_EQ(Config_GetLong(0, "size"), 2);
   EXPECT_TRUE(Config_GetBool(FALSE, "added"));
   EXPECT_EQ(timers.size(), 3u);
}

/* A folder where the file belongs: it stats, and nobody, the super user included, reads it. */
TEST_F(PreferenceTest, ReloadFailuresAreReportedOnceAfterSixtyTries)
{
   const std::string prefs = UserPrefsPath();
   auto setTime = [&](time_t t) {
      struct timeval times[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(utimes(prefs.c_str(), times), 0);
   };
   // Clears whatever is at the path, file or folder, then sets the time last, because creating the
   // folder stamps it with the current time.
   auto unreadable = [&](time_t t) {
      fs::remove_all(prefs);
      fs::create_directories(prefs);
      setTime(t);
   };
   // One tick of the reload timer. The log is cleared first so that checks see this tick only, and
   // the newest timer is fired because every tick is expected to renew it.
   auto poll = [&] {
      logText.clear();
      ASSERT_FALSE(timers.empty());
      timers.back().f(nullptr);
   };
   auto failedLine = [](int n) {
      return "PREF Failed to load " + std::to_string(n) + " time(s).\n";
   };

   // The file is unreadable from the start, so loading already fails in Preference_Init. That
   // failure is not counted: the first tick below still reports 1.
   unreadable(2000000);
   PostRecorder recorder;
   Poll_InitWithImpl(&kRecordingPoll);
   ASSERT_TRUE(Preference_Init());
   EXPECT_THAT(logText, HasSubstr("PREF Failed to load user preferences.\n"));

   // Ticks 1 to 59 log their count and post nothing. The sixtieth posts the error instead of
   // logging a count.
   for (int n = 1; n < 60; n++) {
      poll();
      ASSERT_THAT(logText, HasSubstr(failedLine(n)));
   }
   EXPECT_TRUE(posts.empty());
   poll();
   ASSERT_EQ(posts.size(), 1u);
   /* The post carries the reason of the last failed load before its own text. */
   EXPECT_THAT(posts[0], ::testing::StartsWith(std::to_string(MSG_ERROR) +
                                               "|msg.preference.readFailed|"));
   EXPECT_THAT(posts[0], HasSubstr("is a directory.\n"));
   EXPECT_THAT(posts[0], ::testing::EndsWith("\nUnable to read user preferences.\n"));
   EXPECT_THAT(logText, Not(HasSubstr("PREF Failed to load")));

   /* That version of the file is not tried again; a newer one is, counting from 1. */
   poll();
   EXPECT_THAT(logText, Not(HasSubstr("PREF Failed to load")));
   // 2000100 is later than 2000000, so the file counts as a new version and gets tries of its own.
   setTime(2000100);
   poll();
   EXPECT_THAT(logText, HasSubstr(failedLine(1)));
   poll();
   EXPECT_THAT(logText, HasSubstr(failedLine(2)));

   /* A good load clears the count. */
   fs::remove_all(prefs);
   Put(prefs, "size = \"3\"\n");
   // Put stamps the current time, so it is set back to 2000200: later than the failed version, yet
   // earlier than the 2000300 used next, which must count as newer again.
   setTime(2000200);
   poll();
   EXPECT_THAT(logText, Not(HasSubstr("PREF Failed to load")));
   EXPECT_EQ(Config_GetLong(0, "size"), 3);
   unreadable(2000300);
   poll();
   // The count had reached 2 before the good load, so 1 shows that it was cleared.
   EXPECT_THAT(logText, HasSubstr(failedLine(1)));
   EXPECT_EQ(posts.size(), 1u);
}

} // namespace

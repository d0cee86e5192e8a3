/*
 * Exercises the logging library from outside, against real files in a scratch folder: a test
 * starts the log, writes messages, then reads the files back and compares their text. The fixture
 * sets up the environment, and its helpers write settings, start the log and strip the header from
 * what is read. Time-dependent tests install a clock that reads a plain variable, so stamps and
 * throttling follow from values the test sets. The log, its handlers, its clock and the
 * preferences belong to the whole process, so settings must be loaded before the log starts, and
 * everything is undone after each test.
 */
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log.h"
#include "log/logInt.h"
#include "msg.h"
#include "preference.h"
#include "support/lockedFolder.h"
#include "support/scratchFolder.h"

namespace {

/* A panic's support message waits for Enter on a terminal; the tests answer from no input. */
[[maybe_unused]] const bool inputClosed = freopen("/dev/null", "r", stdin) != nullptr;

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Matches a full line prefix such as "Mar 05 07:08:09.123: app| ", which is 26 characters long.
// The pattern is handed both to the gmock matchers and to std::regex, so it keeps to syntax that
// both understand.
constexpr const char *kPrefix = "[A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]"
                                "\\.[0-9][0-9][0-9]: app\\| ";

// A file that cannot be opened reads as an empty string, the same as an empty file; tests that
// must tell the two apart ask fs::exists as well.
std::string
ReadFile(const fs::path &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// Replaces any earlier contents. The parent folder must exist already, and a failed write is not
// reported.
void
WriteFile(const fs::path &path, const std::string &text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

// A final newline adds no empty entry and an unfinished last line still counts: "a\nb\n" and
// "a\nb" both give two lines. Empty lines in between are kept.
std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> lines;
   std::stringstream ss(text);
   std::string line;
   while (std::getline(ss, line)) {
      lines.push_back(line);
   }
   return lines;
}

/* 2021-03-05 07:08:09.123 UTC */
constexpr uint64 kFixedTime = 1614928089ULL * 1000000 + 123456;
// Microseconds since the epoch, returned as is by FakeClock. It moves only when a test changes it,
// so adding 1000000 lets exactly one second pass.
uint64 fakeNow;

uint64
FakeClock(void)
{
   return fakeNow;
}

/*
 * Every test gets its own folder, its own user Library (so that settings come from a file
 * the test writes, never from the real home) and a fresh log.
 */
class LogTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      dir_ = scratch.Path();
      // Settings writes its file into this folder and does not create it, so it has to exist
      // before the test body runs.
      fs::create_directories(dir_ / "userlib" / "Preferences" / "Torvan Ombrel");
      fs::create_directories(dir_ / "machinelib");
      setenv("OMBREL_USER_LIBRARY", (dir_ / "userlib").c_str(), 1);
      setenv("OMBREL_MACHINE_LIBRARY", (dir_ / "machinelib").c_str(), 1);
      // With a fixed zone, kFixedTime prints as 07:08:09 on any machine; tzset makes the C library
      // take up the changed variable.
      setenv("TZ", "UTC", 1);
      tzset();
      logPath_ = dir_ / "import.log";
      Msg_Reset(FALSE);
   }

   // Runs even when an assertion ended the test early, so the log may still be open here. It may
   // also have been ended already by the test itself, which means Log_Exit has to tolerate a
   // second call.
   void TearDown() override
   {
      Log_Exit();
      Log_RegisterHandlers(NULL, NULL);
      LogSetTimeSource(NULL);
      // A test that calls Preference_Exit itself must clear this flag, or the preferences would be
      // ended twice.
      if (prefsStarted_) {
         Preference_Exit();
      }
      Msg_Reset(FALSE);
   }

   /* Settings for the next start, in the user's configuration file. */
   void Settings(const std::string &lines)
   {
      // Each call replaces the whole configuration file, so settings from an earlier round of a
      // loop do not carry over.
      WriteFile(dir_ / "userlib" / "Preferences" / "Torvan Ombrel" / "config", lines);
      Preference_DisablePolling();
      // A failed assertion returns from Settings only; the calling test goes on. The flag then
      // stays false and TearDown leaves the preferences alone.
      ASSERT_TRUE(Preference_Init());
      prefsStarted_ = true;
   }

   // The defaults keep ten older copies and switch off throttling and rotation by size. The file
   // is never opened for appending here; tests that need that call Log_InitEx directly. The path
   // goes in as a heap copy that the tests do not free afterwards.
   Bool Start(const fs::path &path, int keepOld = 10, uint32 threshold = 0, uint32 bps = 0,
              uint32 rotateSize = 0, Bool enabled = TRUE)
   {
      return Log_InitEx(strdup(path.c_str()), NULL, "", "Importer", "1.2.3", enabled, FALSE,
                        keepOld, threshold, bps, TRUE, rotateSize);
   }

   /* The log file without its two header lines. */
   std::string Body()
   {
      // Cuts the text after its second newline, so "h1\nh2\nx\n" gives "x\n". With fewer than two
      // newlines, or no file, the result is empty.
      std::string text = ReadFile(logPath_);
      for (int i = 0; i < 2; i++) {
         size_t nl = text.find('\n');
         text = nl == std::string::npos ? "" : text.substr(nl + 1);
      }
      return text;
   }

   ombrel_test::ScratchFolder scratch{"logtest"};
   fs::path dir_;
   fs::path logPath_;
   bool prefsStarted_ = false;
};

TEST_F(LogTest, BeforeStartLogWritesNowhereAndWarningReachesStderr)
{
   ::testing::internal::CaptureStderr();
   // Only the warning may show up in the captured output, and it comes without a prefix.
   Log("not logged\n");
   Warning("warned %d\n", 1);
   EXPECT_EQ("warned 1\n", ::testing::internal::GetCapturedStderr());
   EXPECT_EQ(nullptr, Log_GetFileName());
}

TEST_F(LogTest, HeaderThenPrefixedLines)
{
   ASSERT_TRUE(Start(logPath_));
   EXPECT_STREQ(logPath_.c_str(), Log_GetFileName());
   Log("one\ntwo\n");
   // This message has no newline, so the next one continues the same line and gets no prefix of
   // its own. The empty message after them must add nothing: two header lines plus "one", "two"
   // and "open closed" make five.
   Log("open ");
   Log("%s\n", "closed");
   Log("%s", "");

   std::vector<std::string> lines = Lines(ReadFile(logPath_));
   ASSERT_EQ(5u, lines.size()) << ReadFile(logPath_);
   EXPECT_THAT(lines[0], MatchesRegex(std::string(kPrefix) + "Log for Importer pid=" +
                                      std::to_string(getpid()) +
                                      " version=1\\.2\\.3 build=build-70999 option=BETA"));
   EXPECT_THAT(lines[1], MatchesRegex(std::string(kPrefix) + "Hostname=.+"));
   EXPECT_THAT(lines[2], MatchesRegex(std::string(kPrefix) + "one"));
   EXPECT_THAT(lines[3], MatchesRegex(std::string(kPrefix) + "two"));
   EXPECT_THAT(lines[4], MatchesRegex(std::string(kPrefix) + "open closed"));
}

TEST_F(LogTest, StampUsesEnglishMonthsAndMilliseconds)
{
   // The fraction of kFixedTime is 123456 microseconds, which the stamp cuts to .123.
   fakeNow = kFixedTime;
   LogSetTimeSource(FakeClock);
   /* Month names must not follow the user's locale. */
   const char *locale = setlocale(LC_TIME, "de_DE.UTF-8");
   ASSERT_TRUE(Start(logPath_));
   Log("x\n");
   // setlocale returns null when the German locale is not installed; the test then passes without
   // having tried a foreign month name.
   if (locale != nullptr) {
      setlocale(LC_TIME, "C");
   }
   EXPECT_EQ("Mar 05 07:08:09.123: app| x\n", Body());
}

TEST_F(LogTest, PrefixPartsFollowTheSettings)
{
   fakeNow = kFixedTime;
   LogSetTimeSource(FakeClock);
   // The stamp brings its own ": " and the thread name its own "| ", so dropping one part leaves
   // the other unchanged, and dropping both leaves the bare message.
   struct {
      const char *settings;
      const char *line;
   } cases[] = {
      {"log.millisec = \"FALSE\"\n", "Mar 05 07:08:09: app| x\n"},
      {"log.timeStamp = \"FALSE\"\n", "app| x\n"},
      {"log.threadName = \"FALSE\"\n", "Mar 05 07:08:09.123: x\n"},
      {"log.timeStamp = \"FALSE\"\nlog.threadName = \"FALSE\"\n", "x\n"},
   };
   for (const auto &c : cases) {
      Settings(c.settings);
      ASSERT_TRUE(Start(logPath_, 0));
      Log("x\n");
      EXPECT_EQ(c.line, Body()) << c.settings;
      // The log ends before the preferences do, and the file is removed so that the next round
      // starts from nothing with its own settings.
      Log_Exit();
      Preference_Exit();
      prefsStarted_ = false;
      fs::remove(logPath_);
   }
}

TEST_F(LogTest, LongMessageIsCutTo4095Characters)
{
   ASSERT_TRUE(Start(logPath_));
   // Sends the long warning to the file alone and keeps thousands of characters off the test's own
   // error output.
   Log_SetQuietWarning(TRUE);
   std::string big(5000, 'y');
   Log("%s", big.c_str());
   // The cut message carries no newline. Without this one the warning would continue the same
   // line, and one line would be counted instead of two.
   Log("\n");
   Warning("%s", big.c_str());
   Log_SetQuietWarning(FALSE);
   std::vector<std::string> lines = Lines(Body());
   ASSERT_EQ(2u, lines.size());
   for (const std::string &line : lines) {
      size_t start = line.find("| ") + 2;
      EXPECT_EQ(std::string(4095, 'y'), line.substr(start));
   }
}

TEST_F(LogTest, StartRenumbersTenOlderCopies)
{
   WriteFile(logPath_, "current");
   for (int i = 0; i < 10; i++) {
      // Numbers 0 to 9 fill all ten places. On start each copy moves up by one, the current file
      // becomes number 0, and the text "copy 9" drops out instead of becoming import-10.log.
      WriteFile(dir_ / ("import-" + std::to_string(i) + ".log"), "copy " + std::to_string(i));
   }
   ASSERT_TRUE(Start(logPath_));

   EXPECT_EQ("current", ReadFile(dir_ / "import-0.log"));
   for (int i = 1; i < 10; i++) {
      EXPECT_EQ("copy " + std::to_string(i - 1),
                ReadFile(dir_ / ("import-" + std::to_string(i) + ".log")));
   }
   EXPECT_FALSE(fs::exists(dir_ / "import-10.log"));
   EXPECT_THAT(ReadFile(logPath_), MatchesRegex(std::string(kPrefix) + "Log for .*\n.*\n"));
}

/* A folder where no copy can be made: the old log is appended to, never emptied. */
TEST_F(LogTest, LogThatCannotBeRenumberedIsAppendedTo)
{
   WriteFile(logPath_, "current\n");
   // Renaming needs write permission on the folder, while appending needs it only on the file, so
   // the log can still be opened although no copy can be made. The lock is a local object and ends
   // with the test body, before TearDown.
   ombrel_test::LockedFolder lock(dir_.string());
   if (!lock.Locked()) {
      GTEST_SKIP() << "a folder cannot be made read-only here";
   }
   ASSERT_TRUE(Start(logPath_));
   Log("after\n");
   EXPECT_FALSE(fs::exists(dir_ / "import-0.log"));
   EXPECT_THAT(ReadFile(logPath_),
               MatchesRegex("current\n" + std::string(kPrefix) + "Log for .*\n.*\n.*after\n"));
}

TEST_F(LogTest, StartWithoutCopiesGoesOnAndKeepsRenumberingQuiet)
{
   // Ten copies are allowed but there is nothing to rename. Two lines in the file mean the header
   // alone, with no complaint about absent copies.
   ASSERT_TRUE(Start(logPath_));
   std::string text = ReadFile(logPath_);
   EXPECT_THAT(text, Not(HasSubstr("failed to remove")));
   EXPECT_EQ(2u, Lines(text).size());
   EXPECT_FALSE(fs::exists(dir_ / "import-0.log"));
}

TEST_F(LogTest, RenumberingHandlesPathsWithoutExtensionOrWithDottedFolders)
{
   // The dot belongs to the folder, not to the file name. Taken for an extension, it would put the
   // copy number into the folder's name instead of giving "trace-0".
   fs::create_directories(dir_ / "a.b");
   fs::path plain = dir_ / "a.b" / "trace";
   WriteFile(plain, "now");
   WriteFile(dir_ / "a.b" / "trace-0", "before");
   LogBackupByRenumber(plain.c_str(), 3, FALSE);
   EXPECT_FALSE(fs::exists(plain));
   EXPECT_EQ("now", ReadFile(dir_ / "a.b" / "trace-0"));
   EXPECT_EQ("before", ReadFile(dir_ / "a.b" / "trace-1"));
}

// In fast mode existing copies keep their numbers and the current file takes the highest number
// plus one. With 1, 4 and 7 present and three to keep, the new copy is 8 and number 1 is deleted,
// which leaves 4, 7 and 8.
TEST_F(LogTest, FastRenumberingMovesOnlyTheCurrentFile)
{
   fs::path path = dir_ / "fast.log";
   WriteFile(path, "newest");
   LogBackupByRenumber(path.c_str(), 3, TRUE);
   EXPECT_EQ("newest", ReadFile(dir_ / "fast-1.log")) << "first copy when none exists";

   WriteFile(dir_ / "fast-4.log", "four");
   WriteFile(dir_ / "fast-7.log", "seven");
   WriteFile(path, "latest");
   LogBackupByRenumber(path.c_str(), 3, TRUE);
   EXPECT_EQ("latest", ReadFile(dir_ / "fast-8.log"));
   EXPECT_FALSE(fs::exists(dir_ / "fast-1.log")) << "the oldest goes once keep are present";
   EXPECT_TRUE(fs::exists(dir_ / "fast-4.log"));
   EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogTest, SymbolicLinkPathIsRefused)
{
   fs::path target = dir_ / "elsewhere.log";
   // The link points to a file that does not exist, so an open that followed it would create the
   // target; its absence afterwards shows that the link was not followed.
   fs::create_symlink(target, logPath_);
   EXPECT_FALSE(Start(logPath_, 0));
   EXPECT_THAT(Msg_GetPending(), HasSubstr("is a symbolic link."));
   EXPECT_THAT(Msg_GetPending(), HasSubstr(logPath_.string()));
   EXPECT_FALSE(fs::exists(target)) << "the link's target must not be created";
   EXPECT_EQ(nullptr, Log_GetFileName());
}

TEST_F(LogTest, UnopenablePathFailsWithPendingMessages)
{
   // The parent folder does not exist, so the file cannot be created. Two messages are expected,
   // one about the open and one about the log as a whole.
   EXPECT_FALSE(Start(dir_ / "missing" / "import.log", 0));
   EXPECT_THAT(Msg_GetPending(), HasSubstr("Cannot open/create log file"));
   EXPECT_THAT(Msg_GetPending(), HasSubstr("Unable to open log file"));
}

TEST_F(LogTest, ThrottlingMarksTheGapOnceAndResumesAfterAQuietMinute)
{
   fakeNow = kFixedTime;
   LogSetTimeSource(FakeClock);
   // The limit is 100 bytes per second, with a threshold of 0.
   ASSERT_TRUE(Start(logPath_, 0, 0, 100));
   std::string burst(200, 'b');

   /* Within the first window everything passes; the next check sees ~40 bytes/s * 5. */
   for (int i = 0; i < 5; i++) {
      Log("%s %d\n", burst.c_str(), i);
      fakeNow += 1000000;
   }
   fakeNow += 1000000;
   // These go out at seconds 6, 26, 46, 66 and 86. The checks below cover messages 5 and 6 only
   // and leave open what happens to 7, 8 and 9. "calm" follows at second 166.
   for (int i = 5; i < 10; i++) {
      Log("%s %d\n", burst.c_str(), i);
      fakeNow += 20 * 1000000;
   }
   /* 60 s after the check that throttled, at a low rate: logging resumes. */
   fakeNow += 60 * 1000000;
   Log("calm\n");

   std::string body = Body();
   EXPECT_THAT(body, HasSubstr(burst + " 4\n"));
   EXPECT_THAT(body, Not(HasSubstr(burst + " 5\n"))) << "replaced by the marker";
   EXPECT_THAT(body, Not(HasSubstr(burst + " 6\n")));
   size_t first = body.find("<<< Log Throttled >>>");
   ASSERT_NE(std::string::npos, first);
   // A second marker would mean that each dropped message leaves its own, which would defeat the
   // saving.
   EXPECT_EQ(std::string::npos, body.find("<<< Log Throttled >>>", first + 1));
   EXPECT_THAT(body, HasSubstr("calm\n"));
}

TEST_F(LogTest, PanicSwitchesThrottlingOff)
{
   fakeNow = kFixedTime;
   LogSetTimeSource(FakeClock);
   ASSERT_TRUE(Start(logPath_, 0, 0, 1));
   // No panic is raised here; the test makes this call directly. The limit is one byte per second,
   // and the last of twenty lines must still arrive.
   Log_DisableThrottling();
   for (int i = 0; i < 20; i++) {
      Log("line %d\n", i);
      fakeNow += 10 * 1000000;
   }
   EXPECT_THAT(Body(), HasSubstr("line 19\n"));
}

/* The descriptors of this process that are open on path. */
std::vector<int>
DescriptorsOn(const fs::path &path)
{
   // Relies on Linux's /proc, where each entry links to the open file's current, resolved path. A
   // file renamed by rotation therefore no longer matches its old name. Entries whose link cannot
   // be read are skipped.
   std::vector<int> fds;
   for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      fs::path target = fs::read_symlink(entry.path(), ec);
      if (!ec && target == path) {
         fds.push_back(std::stoi(entry.path().filename().string()));
      }
   }
   return fds;
}

TEST_F(LogTest, RotationBySizeKeepsTheDescriptorNumber)
{
   ASSERT_TRUE(Start(logPath_, 2, 0, 0, 400));
   std::vector<int> before = DescriptorsOn(logPath_);
   ASSERT_EQ(1u, before.size());
   struct stat first;
   ASSERT_EQ(0, stat(logPath_.c_str(), &first));

   std::string line(100, 'r');
   int n = 0;
   // Each line takes 129 bytes: 26 of prefix, 100 letters, a space, a digit and a newline. The
   // bound of 10 ends the loop if rotation never happens and keeps the number to one digit.
   while (!fs::exists(dir_ / "import-0.log") && n < 10) {
      Log("%s %d\n", line.c_str(), n++);
   }
   ASSERT_TRUE(fs::exists(dir_ / "import-0.log"));
   EXPECT_GE(n, 2);
   Log("after rotation\n");

   std::string older = ReadFile(dir_ / "import-0.log");
   EXPECT_THAT(older, HasSubstr(line + " 0\n"));
   // The line that crosses the limit still belongs to the old file, because rotation follows the
   // write. That is why the copy is larger than 400 bytes.
   EXPECT_THAT(older, HasSubstr(line + " " + std::to_string(n - 1) + "\n"));
   EXPECT_GT(older.size(), 400u);
   EXPECT_THAT(Lines(ReadFile(logPath_)),
               ::testing::ElementsAre(MatchesRegex(std::string(kPrefix) + "Log for Importer.*"),
                                      MatchesRegex(std::string(kPrefix) + "Hostname=.*"),
                                      MatchesRegex(std::string(kPrefix) + "after rotation")));

   struct stat second;
   ASSERT_EQ(0, stat(logPath_.c_str(), &second));
   // The old file lives on as import-0.log and keeps its inode, so a different number proves that
   // a new file was made. The descriptor number must stay the same all the while.
   EXPECT_NE(first.st_ino, second.st_ino);
   EXPECT_EQ(before, DescriptorsOn(logPath_));
}

/* Appending to a file already beyond the rotate size: the header's first line rotates it. */
TEST_F(LogTest, AppendedFileBeyondTheRotateSizeRotatesOnTheHeader)
{
   const std::string earlier(1000, 'e');
   WriteFile(logPath_, earlier + "\n");
   // Called directly because Start does not open for appending. The file holds 1001 bytes, already
   // past the limit of 400.
   ASSERT_TRUE(Log_InitEx(strdup(logPath_.c_str()), NULL, "", "Importer", "1.2.3", TRUE, TRUE,
                          2, 0, 0, TRUE, 400));
   Log("after start\n");

   std::string older = ReadFile(dir_ / "import-0.log");
   // Finding the earlier text at position 0 shows that the file was appended to and then renamed,
   // not emptied.
   EXPECT_EQ(0u, older.find(earlier + "\n")) << older;
   EXPECT_THAT(older, HasSubstr("Log for Importer"));
   EXPECT_THAT(ReadFile(logPath_), ContainsRegex(std::string(kPrefix) + "after start\n"));
   EXPECT_THAT(ReadFile(logPath_), Not(HasSubstr(earlier)));
}

/*
 * The desktop application logs from its main thread while the converter's worker logs too,
 * and the main thread resets the log when a run ends. Writers log two-line messages while
 * another thread resets and restarts the log (appending, as a reset keeps the descriptor)
 * again and again; with a rotate size, writers also rotate the file under each other. Every
 * line must arrive whole, with its prefix, exactly once, in the file or one of its copies.
 */
TEST_F(LogTest, LinesFromSeveralThreadsStayWholeWhileAnotherResets)
{
   // Four writers with 300 two-line messages give 2400 lines of about 110 bytes. At 4096 bytes a
   // file that is roughly 65 rotations, plus those caused by repeated headers, well below kKeep.
   constexpr int kWriters = 4;
   constexpr int kMessages = 300;
   constexpr int kKeep = 400;   /* more copies than the rotations make: no line is dropped */
   const std::string payload(60, 'w');
   /* The log's own lines: headers, and renumbering that finds no oldest copy to remove. */
   const std::regex own(std::string(kPrefix) +
                        "(Log for Importer .*|Hostname=.*|LOG failed to remove .*)");
   // The groups capture the writer, the message number and which half of the message the line is.
   const std::regex written(std::string(kPrefix) + "writer ([0-9]+) message ([0-9]+) ([ab]) " +
                            payload);

   for (uint32 rotateSize : {0u, 4096u}) {
      SCOPED_TRACE("rotate size " + std::to_string(rotateSize));
      // Opens for appending, since a restart that began a new file would disturb what the writers
      // have already logged. The resetting thread uses it too.
      auto start = [&] {
         return Log_InitEx(strdup(logPath_.c_str()), NULL, "", "Importer", "1.2.3", TRUE, TRUE,
                           kKeep, 0, 0, TRUE, rotateSize);
      };
      ASSERT_TRUE(start());

      // Counts the writers still at work; the resetting thread stops when it reaches zero, so
      // resets go on for as long as messages are being written.
      std::atomic<int> running{kWriters};
      std::atomic<int> failedStarts{0};
      std::vector<std::thread> threads;
      for (int w = 0; w < kWriters; w++) {
         threads.emplace_back([&, w] {
            for (int m = 0; m < kMessages; m++) {
               Log("writer %d message %d a %s\nwriter %d message %d b %s\n", w, m,
                   payload.c_str(), w, m, payload.c_str());
            }
            running--;
         });
      }
      threads.emplace_back([&] {
         while (running > 0) {
            // Between this call and the restart the writers keep logging. Their lines survive only
            // because the descriptor stays open after Log_Exit.
            Log_Exit();
            if (!start()) {
               failedStarts++;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
         }
      });
      for (std::thread &t : threads) {
         t.join();
      }
      EXPECT_EQ(0, failedStarts);
      // The resetting thread finishes each round with a start, so the log is running again here
      // and must be ended before its files are read and removed.
      Log_Exit();

      // Collects the halves found for each writer and message. A whole message gives "ab"; a lost
      // half leaves one letter, and a message written twice gives four.
      std::map<std::pair<int, int>, std::string> seen;
      int ownLines = 0;
      std::vector<fs::path> files;
      for (const fs::directory_entry &entry : fs::directory_iterator(dir_)) {
         if (entry.path().extension() == ".log") {
            files.push_back(entry.path());
         }
      }
      // Without a rotate size there must be exactly one file, which also shows that the restarts
      // make no copies; with one there must be several.
      EXPECT_EQ(rotateSize == 0, files.size() == 1u) << files.size() << " files";
      for (const fs::path &file : files) {
         std::string text = ReadFile(file);
         // A file that ends in the middle of a line would mean that rotation had split it.
         EXPECT_TRUE(text.empty() || text.back() == '\n') << file;
         for (const std::string &line : Lines(text)) {
            std::smatch match;
            if (std::regex_match(line, own)) {
               ownLines++;
            } else if (std::regex_match(line, match, written)) {
               seen[{std::stoi(match[1]), std::stoi(match[2])}] += match[3].str();
            } else {
               ADD_FAILURE() << "broken line in " << file.filename() << ": " << line;
            }
         }
         // Leaves the folder empty of logs, so the second rotate size does not count lines from
         // the first.
         fs::remove(file);
      }
      EXPECT_GE(ownLines, 2);
      EXPECT_EQ((size_t)kWriters * kMessages, seen.size());
      for (const auto &[key, parts] : seen) {
         EXPECT_EQ("ab", parts) << "writer " << key.first << " message " << key.second;
      }
   }
}

TEST_F(LogTest, DisabledLogOpensNothingButWarningStillPrints)
{
   // A disabled log still starts successfully; it just creates no file.
   ASSERT_TRUE(Start(logPath_, 0, 0, 0, 0, FALSE));
   EXPECT_FALSE(fs::exists(logPath_));
   ::testing::internal::CaptureStderr();
   Log("dropped\n");
   Warning("still %s\n", "shown");
   EXPECT_EQ("still shown\n", ::testing::internal::GetCapturedStderr());
}

TEST_F(LogTest, WarningGoesToBothUnlessQuiet)
{
   ASSERT_TRUE(Start(logPath_));
   ::testing::internal::CaptureStderr();
   Warning("w1\n");
   // Quiet mode holds a warning back from the error output only, so both warnings are expected in
   // the file.
   Log_SetQuietWarning(TRUE);
   EXPECT_TRUE(Log_GetQuietWarning());
   Warning("w2\n");
   Log_SetQuietWarning(FALSE);
   EXPECT_EQ("w1\n", ::testing::internal::GetCapturedStderr());
   EXPECT_THAT(Body(), MatchesRegex(std::string(kPrefix) + "w1\n" + kPrefix + "w2\n"));
}

// Handlers are plain function pointers with no context argument, so the collected text has to live
// outside the fixture. The test clears it before use.
std::string handled;

void
Collect(const char *fmt, va_list args)
{
   // Text beyond 255 characters would be cut, which is ample for the short messages used here.
   char buf[256];
   vsnprintf(buf, sizeof buf, fmt, args);
   handled += buf;
}

TEST_F(LogTest, HandlersReplaceTheBuiltInPath)
{
   ASSERT_TRUE(Start(logPath_));
   handled.clear();
   Log_RegisterHandlers(Collect, Collect);
   ::testing::internal::CaptureStderr();
   Log("L%d ", 1);
   Warning("W%d", 2);
   // Warnings to the error output are replaced as well, not just the writing to the file.
   EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
   Log_RegisterHandlers(NULL, NULL);
   EXPECT_EQ("L1 W2", handled);
   EXPECT_EQ("", Body());
}

TEST_F(LogTest, ExitKeepsTheDescriptorForLateLines)
{
   ASSERT_TRUE(Start(logPath_));
   // The name is forgotten but the descriptor stays open, so a late line still lands in the old
   // file. The threaded test depends on this.
   Log_Exit();
   EXPECT_EQ(nullptr, Log_GetFileName());
   Log("after exit\n");
   EXPECT_THAT(Body(), HasSubstr("after exit\n"));

   /* A later start begins a file of its own. */
   fs::path second = dir_ / "second.log";
   ASSERT_TRUE(Start(second, 0));
   Log("second\n");
   EXPECT_THAT(ReadFile(second), HasSubstr("second\n"));
   EXPECT_THAT(Body(), Not(HasSubstr("second\n")));
}

TEST_F(LogTest, StartingTwiceIsFatal)
{
   ASSERT_TRUE(Start(logPath_));
   // The statement runs in a child process, so the fatal exit does not end the test program; the
   // pattern is matched against the child's error output.
   EXPECT_EXIT((void)Start(dir_ / "again.log"), ExitedWithCode(255), "ASSERT lib/log/log:");
}

TEST_F(LogTest, StartWithoutPathOrKeyDropsMessages)
{
   // With neither a path nor a key there is nothing to name a file by. The start succeeds all the
   // same, and removing the file later counts as success too.
   ASSERT_TRUE(Log_InitEx(NULL, NULL, "", "a", "v", TRUE, FALSE, 0, 0, 0, TRUE, 0));
   EXPECT_EQ(nullptr, Log_GetFileName());
   Log("nowhere\n");
   EXPECT_TRUE(Log_RemoveFile(FALSE));
}

TEST_F(LogTest, ComputedNameFromTheLogDirectory)
{
   Log_SetDirectory(dir_.c_str());
   // The key has no value here, so the name is built from the directory that was set and the third
   // argument: "x" gives torvan-x.log.
   ASSERT_TRUE(Log_InitEx(NULL, "log.fileName", "x", "a", "v", TRUE, FALSE, 0, 0, 0, TRUE, 0));
   EXPECT_EQ((dir_ / "torvan-x.log").string(), Log_GetFileName());
   EXPECT_TRUE(fs::exists(dir_ / "torvan-x.log"));
}

TEST_F(LogTest, ComputedNameInTheTemporaryFolderIsRemovedAtTheEnd)
{
   setenv("TMPDIR", dir_.c_str(), 1);
   ASSERT_TRUE(Log_InitEx(NULL, "log.fileName", "", "a", "v", TRUE, FALSE, 3, 0, 0, TRUE, 0));
   unsetenv("TMPDIR");
   ASSERT_NE(nullptr, Log_GetFileName());
   // Copied now because Log_GetFileName returns null once the file is removed. The file lies one
   // folder below TMPDIR, hence the two parent steps in the next check.
   fs::path name = Log_GetFileName();
   EXPECT_EQ(dir_, name.parent_path().parent_path());
   EXPECT_THAT(name.filename().string(),
               MatchesRegex("torvan-.+-" + std::to_string(getpid()) + "\\.log"));
   EXPECT_TRUE(fs::exists(name));
   EXPECT_TRUE(Log_RemoveFile(FALSE)) << "unset log.keep removes a log in the temporary folder";
   EXPECT_FALSE(fs::exists(name));
   EXPECT_EQ(nullptr, Log_GetFileName());
}

TEST_F(LogTest, ComputedNameFromTheConfigKey)
{
   Settings("log.fileName = \"" + (dir_ / "named.log").string() + "\"\n");
   // A value stored under the key is taken as the full path, in place of a computed name.
   ASSERT_TRUE(Log_InitEx(NULL, "log.fileName", "", "a", "v", TRUE, FALSE, 0, 0, 0, TRUE, 0));
   EXPECT_EQ((dir_ / "named.log").string(), Log_GetFileName());
}

TEST_F(LogTest, RemoveFileFollowsKeepAndPanic)
{
   // Force removes the file whatever else is set. Without it the always-keep flag wins over
   // log.keep = "FALSE", as the fourth row shows, and an unset log.keep retains a file outside the
   // temporary folder.
   struct {
      const char *settings;
      Bool force;
      Bool alwaysKeep;
      bool removed;
   } cases[] = {
      {"", FALSE, FALSE, false},                  /* unset keep, not in the temp folder */
      {"", TRUE, FALSE, true},
      {"log.keep = \"FALSE\"\n", FALSE, FALSE, true},
      {"log.keep = \"FALSE\"\n", FALSE, TRUE, false},
      {"log.keep = \"TRUE\"\n", FALSE, FALSE, false},
      {"log.keep = \"TRUE\"\n", TRUE, TRUE, true},
   };
   for (const auto &c : cases) {
      Settings(c.settings);
      ASSERT_TRUE(Start(logPath_, 0));
      Log_SetAlwaysKeep(c.alwaysKeep);
      // The call returns true whether the file was removed or kept, so the outcome has to be read
      // from the file and from the log's name.
      EXPECT_TRUE(Log_RemoveFile(c.force));
      EXPECT_EQ(!c.removed, fs::exists(logPath_)) << c.settings << c.force << c.alwaysKeep;
      EXPECT_EQ(c.removed, Log_GetFileName() == nullptr);
      // The flag belongs to the process rather than to one log, so it is put back before the next
      // case.
      Log_SetAlwaysKeep(FALSE);
      Log_Exit();
      Preference_Exit();
      prefsStarted_ = false;
      fs::remove(logPath_);
   }
}

TEST_F(LogTest, SwitchWithNewFileMovesTheContents)
{
   ASSERT_TRUE(Start(logPath_, 0));
   Log("before switch\n");
   fs::path moved = dir_ / "moved.log";
   // With the last argument TRUE the log moves to the new path: the old name disappears and the
   // earlier lines are found in the new file.
   ASSERT_TRUE(Log_SwitchFile(moved.c_str(), FALSE, TRUE));
   Log("after switch\n");
   EXPECT_FALSE(fs::exists(logPath_));
   std::string text = ReadFile(moved);
   EXPECT_THAT(text, HasSubstr("before switch\n"));
   EXPECT_THAT(text, HasSubstr("after switch\n"));
   EXPECT_STREQ(moved.c_str(), Log_GetFileName());
}

TEST_F(LogTest, SwitchWithoutNewFileLeavesTheOldFileBehind)
{
   ASSERT_TRUE(Start(logPath_, 0));
   Log("old\n");
   fs::path next = dir_ / "next.log";
   // With the last argument FALSE the old file stays where it is, with its lines, and only later
   // messages go to the new one.
   ASSERT_TRUE(Log_SwitchFile(next.c_str(), FALSE, FALSE));
   Log("new\n");
   EXPECT_THAT(Body(), HasSubstr("old\n"));
   EXPECT_THAT(Body(), Not(HasSubstr("new\n")));
   EXPECT_THAT(ReadFile(next), HasSubstr("new\n"));
}

TEST_F(LogTest, FailedSwitchKeepsTheCurrentFile)
{
   ASSERT_TRUE(Start(logPath_, 0));
   // The target's folder does not exist. The failed switch must leave the current file both open
   // and named, so later lines still reach it.
   EXPECT_FALSE(Log_SwitchFile((dir_ / "no" / "such.log").c_str(), FALSE, TRUE));
   EXPECT_THAT(Msg_GetPending(), HasSubstr("The current log file is still"));
   Log("still here\n");
   EXPECT_THAT(Body(), HasSubstr("still here\n"));
   EXPECT_STREQ(logPath_.c_str(), Log_GetFileName());
}

TEST_F(LogTest, BackupOldFilesUsesTheKeepSetting)
{
   Settings("log.keepold = \"2\"\n");
   WriteFile(logPath_, "cur");
   WriteFile(dir_ / "import-0.log", "zero");
   WriteFile(dir_ / "import-1.log", "one");
   // No log is started; the call works on the path alone and takes the number of copies from
   // log.keepold. With 2 allowed, "cur" becomes number 0, "zero" becomes number 1, and "one" is
   // dropped.
   Log_BackupOldFiles(logPath_.c_str());
   EXPECT_EQ("cur", ReadFile(dir_ / "import-0.log"));
   EXPECT_EQ("zero", ReadFile(dir_ / "import-1.log"));
   EXPECT_FALSE(fs::exists(dir_ / "import-2.log"));
}

}  // namespace

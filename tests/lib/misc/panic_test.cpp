/*
 * Checks what a panic writes to stderr and to the log, its exit code, and what happens when a
 * panic starts inside another. Calls that end the process run inside EXPECT_EXIT, in a child, and
 * the parent compares exit code and stderr. Handlers and settings changed in a child do not reach
 * the parent or the next case, so each child sets up what it needs. Only files cross over, which
 * is why the log tests read the log from disk afterwards. Exit code 255 marks a plain panic, 1 a
 * panic that re-entered itself.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log.h"
#include "panic.h"
#include "util_alloc.h"
#include "checks.h"
#include "support/scratchFolder.h"

/* Under the address sanitizer an impossible allocation must answer NULL, as malloc does. */
extern "C" const char *
__asan_default_options()
{
   // The sanitizer runtime looks this function up by its C name at start-up, so it needs C linkage
   // and the option is in force before a test runs.
   return "allocator_may_return_null=1";
}

namespace {

/* A panic's support message waits for Enter on a terminal; the tests answer from no input. */
[[maybe_unused]] const bool inputClosed = freopen("/dev/null", "r", stdin) != nullptr;

using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The pattern is searched in the child's stderr. It is tied to the start but not to the end,
// because a support message may follow.
TEST(Panic, WritesTheMessageAndEndsWith255)
{
   EXPECT_EXIT(Panic("disk %s failed %d\n", "a.vmdk", 7), ExitedWithCode(255),
               "^disk a.vmdk failed 7\n");
}

// A second formatting pass would take the %s and %n of the file name as conversions with no
// arguments behind them, and %n writes to memory.
TEST(Panic, MessageIsFormattedOnlyOnce)
{
   /* A file name holding a conversion must come out as it was given. */
   EXPECT_EXIT(Panic("open %s\n", "/tmp/%s%n.log"), ExitedWithCode(255),
               "^open /tmp/%s%n.log\n");
}

TEST(Panic, LongMessageIsCutTo1023Characters)
{
   std::string message(2000, 'x');
   // After 1023 x the next character must not be another x, so a cut at 1024 or later fails, and
   // so does one that comes too early.
   EXPECT_EXIT(Panic("%s", message.c_str()), ExitedWithCode(255),
               "^x{1023}(Panic|$|[^x])");
}

TEST(Panic, StaysQuietAboutLoopingByDefault)
{
   EXPECT_EXIT(Panic("plain\n"), ExitedWithCode(255),
               AllOf(StartsWith("plain\n"), Not(HasSubstr("Looping pid="))));
}

/* A log handler that panics makes each Log call of the panic body re-enter it. */
int nestedPanics;

// The first two log calls panic, the later ones print. The argument is read after the increment,
// so the messages are "nested 1" and "nested 2".
void
PanickingLogHandler(const char *fmt, va_list args)
{
   if (nestedPanics++ < 2) {
      Panic("nested %d\n", nestedPanics);
   }
   fputs("LOG:", stderr);
   vfprintf(stderr, fmt, args);
}

// Only the first log call panics; later ones print with a "LOG:" prefix, which makes the order of
// logging and stderr output visible. The counter needs no reset, as it is raised only in the
// children.
void
PanicOnceLogHandler(const char *fmt, va_list args)
{
   if (nestedPanics++ == 0) {
      Panic("inner\n");
   }
   fputs("LOG:", stderr);
   vfprintf(stderr, fmt, args);
}

// The outer message reaches stderr, then its log call panics before printing, so there is no
// "LOG:outer". The inner panic writes and logs its own message, logs "Panic loop", writes it to
// stderr and exits with 1.
TEST(Panic, PanicInsideThePanicLogsPanicLoopAndEndsWith1)
{
   EXPECT_EXIT(
      {
         Log_RegisterHandlers(PanicOnceLogHandler, NULL);
         Panic("outer\n");
      },
      ExitedWithCode(1), "^outer\ninner\nLOG:inner\nLOG:Panic loop\nPanic loop\n$");
}

// Here the second entry's log call panics too. The third entry, "nested 2", may no longer log:
// another log call would reach the printing branch of the handler and put a "LOG:" line into the
// output.
TEST(Panic, ThirdEntryWritesOnlyPanicLoop)
{
   EXPECT_EXIT(
      {
         Log_RegisterHandlers(PanickingLogHandler, NULL);
         Panic("outer\n");
      },
      ExitedWithCode(1), "^outer\nnested 1\nnested 2\nPanic loop\n$");
}

/* Static destructors must not run when a panic ends the process. */
struct LoudOnDestruction {
   // Set only in the child of the test below, so the normal exit of the test program stays silent.
   bool armed = false;
   ~LoudOnDestruction()
   {
      if (armed) {
         fputs("static destructor ran\n", stderr);
      }
   }
};
LoudOnDestruction loud;

// exit() would run the destructor of loud, and its output would show up after the message.
TEST(Panic, SkipsStaticDestructors)
{
   EXPECT_EXIT(
      {
         loud.armed = true;
         Panic("bye\n");
      },
      ExitedWithCode(255),
               AllOf(StartsWith("bye\n"), Not(HasSubstr("destructor"))));
}

/* A log in a folder of its own, read back by the parent after the child panicked. */
class PanicWithLog : public ::testing::Test {
protected:
   void SetUp() override
   {
      dir_ = scratch.Path();
      path_ = dir_ + "/import.log";
   }

   // Called in the child only. A log that cannot be opened ends the child with 3, a code that no
   // test expects, so a failed setup is not taken for a panic.
   void StartLog()
   {
      if (!Log_InitEx(strdup(path_.c_str()), NULL, "", "Importer", "1.0", TRUE, FALSE, 0, 0,
                      0, TRUE, 0)) {
         _exit(3);
      }
   }

   // Gives an empty string when the file is missing, and the HasSubstr checks then fail.
   std::string LogText()
   {
      std::ifstream in(path_);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
   }

   ombrel_test::ScratchFolder scratch{"panictest"};
   std::string dir_;
   std::string path_;
};

// The "| " before the message is the end of the log's line header. The name with %s%d must reach
// the log unformatted, just as it reaches stderr.
TEST_F(PanicWithLog, FirstPanicLogsTheMessageOnceWithABacktrace)
{
   EXPECT_EXIT(
      {
         StartLog();
         Panic("cannot open %s\n", "/x/%s%d.vmdk");
      },
      ExitedWithCode(255), "^cannot open /x/%s%d.vmdk\n");
   std::string text = LogText();
   EXPECT_THAT(text, HasSubstr("| cannot open /x/%s%d.vmdk\n"));
   EXPECT_THAT(text, HasSubstr("Backtrace"));
   EXPECT_THAT(text, Not(HasSubstr("Panic loop")));
}

// Finding 1023 z in a row but not 1024 pins the exact length of the cut in the log.
TEST_F(PanicWithLog, LongMessageIsLoggedCut)
{
   std::string message(2000, 'z');
   EXPECT_EXIT(
      {
         StartLog();
         Panic("%s", message.c_str());
      },
      ExitedWithCode(255), "");
   EXPECT_THAT(LogText(), HasSubstr("| " + std::string(1023, 'z')));
   EXPECT_THAT(LogText(), Not(HasSubstr(std::string(1024, 'z'))));
}

// HasSubstr compares literally, so dots and other pattern characters in the log path need no
// escaping.
TEST_F(PanicWithLog, SupportMessageNamesTheLogFile)
{
   EXPECT_EXIT(
      {
         StartLog();
         Panic("bad state\n");
      },
      ExitedWithCode(255),
      AllOf(HasSubstr("Torvan Ombrel unrecoverable error: (app)\nbad state\n"),
            HasSubstr("A log file is available in \"" + path_ + "\".  "
                      "Please request support and include the contents of the log file.  "),
            HasSubstr("\nTo collect files to submit to Torvan support, run "
                      "\"/Library/Application Support/Torvan Ombrel/vm-support.tool\".\n"),
            HasSubstr("We will respond on the basis of your support entitlement.\n")));
}

TEST_F(PanicWithLog, SupportMessageWithCoreFile)
{
   EXPECT_EXIT(
      {
         StartLog();
         Panic_SetCoreFileName("/cores/core.42");
         Panic("bad\n");
      },
      ExitedWithCode(255),
      HasSubstr("A core file is available in \"/cores/core.42\".  Please request support and "
                "include the contents of the log file and core file.  "));
   // The name set in the child above is gone here, so it is set again. This child starts no log,
   // and the message may speak of the core file only.
   EXPECT_EXIT(
      {
         Panic_SetCoreFileName("/cores/core.42");
         Panic("bad\n");
      },
      ExitedWithCode(255),
      AllOf(HasSubstr("Please request support and include the contents of the core file.  "),
            Not(HasSubstr("A log file is available"))));
}

TEST(PanicSupport, WithoutLogAsksForSupportOnly)
{
   EXPECT_EXIT(Panic("no log\n"), ExitedWithCode(255),
               AllOf(HasSubstr("unrecoverable error: (app)\nno log\n"),
                     HasSubstr("Please request support.  "),
                     Not(HasSubstr("A log file is available"))));
}

// The first message is out before the support message meets the empty name. The failing check then
// panics inside the running panic, so the process ends with 1 and "Panic loop" instead of 255.
TEST(PanicSupport, EmptyCoreFileNameIsABrokenInvariant)
{
   EXPECT_EXIT(
      {
         Panic_SetCoreFileName("");
         Panic("first\n");
      },
      ExitedWithCode(1), "^first\nNOT_REACHED lib/misc/panic:[0-9]+\nPanic loop\n$");
}

// The closing $ requires that nothing follows the message.
TEST(PanicSupport, CanBeSwitchedOff)
{
   EXPECT_EXIT(
      {
         Panic_SetPostMessage(FALSE);
         Panic("quiet\n");
      },
      ExitedWithCode(255), "^quiet\n$");
}

// Gives one fixed line number, so that the call and the expected text below agree wherever the
// function stands.
int
FailingLine()
{
   return __LINE__ + 1;
}

TEST(Panic, CheckFormsCarryTheModulePathAndLine)
{
   const std::string file = "tests/lib/misc/panic_test";
   // The lambdas capture nothing and so convert to plain function pointers. The expected place is
   // the path without its .cpp ending.
   struct {
      void (*fire)();
      std::string expected;
   } cases[] = {
      {[] { ASSERT(1 == 2); }, "ASSERT " + file + ":[0-9]+\n"},
      {[] { ASSERT_BUG(1234, false); }, "ASSERT " + file + ":[0-9]+ bugNr=1234\n"},
      {[] { NOT_IMPLEMENTED(); }, "NOT_IMPLEMENTED " + file + ":[0-9]+\n"},
      {[] { NOT_IMPLEMENTED_BUG(5); }, "NOT_IMPLEMENTED " + file + ":[0-9]+ bugNr=5\n"},
      {[] { NOT_REACHED(); }, "NOT_REACHED " + file + ":[0-9]+\n"},
      {[] { NOT_REACHED_BUG(6); }, "NOT_REACHED " + file + ":[0-9]+ bugNr=6\n"},
      {[] { ASSERT_MEM_ALLOC((void *)nullptr); }, "MEM_ALLOC " + file + ":[0-9]+\n"},
      {[] { _AssertAllocFailure(__FILE__, 77); },
       "Unrecoverable memory allocation failure at " + file + ":77\n"},
   };
   for (const auto &c : cases) {
      EXPECT_EXIT(c.fire(), ExitedWithCode(255), "^" + c.expected);
   }
}

TEST(Panic, ExactLineOfTheCheck)
{
   EXPECT_EXIT(_AssertPanic("ASSERT", "lib/log/log.cpp", FailingLine()), ExitedWithCode(255),
               "^ASSERT lib/log/log:" + std::to_string(FailingLine()) + "\n");
}

TEST(Panic, PathsCompiledFromTheBuildTreeLoseTheirLeadingSteps)
{
   for (const char *file : {"../../lib/log/log.cpp", "./lib/log/log.cpp", "../.././lib/log/log.cpp"}) {
      EXPECT_EXIT(_AssertPanic("ASSERT", file, 12), ExitedWithCode(255), "^ASSERT lib/log/log:12\n")
         << file;
   }
}

// Runs in the test process itself, so reaching the next line is the proof.
TEST(Panic, NotTestedOnlyLogsAndGoesOn)
{
   NOT_TESTED();
   SUCCEED();
}

TEST(SafeAlloc, FailedAllocationIsFatalWithTheCallersPlace)
{
   /* A size no allocator can give; the sanitizer is told to answer NULL rather than abort. */
   EXPECT_EXIT(
      {
         void *p = Util_SafeMalloc(SIZE_MAX / 2);
         free(p);
      },
      ExitedWithCode(255),
      "Unrecoverable memory allocation failure at tests/lib/misc/panic_test:[0-9]+\n");
   // On a 64-bit host the product is 2^65 - 8, more than size_t holds. A wrapped size must not
   // lead to a smaller block.
   EXPECT_EXIT(
      {
         void *p = Util_SafeCalloc(SIZE_MAX / 4, 8);
         free(p);
      },
      ExitedWithCode(255), "Unrecoverable memory allocation failure at ");
}

TEST(SafeAlloc, CopiesAndKeepsNull)
{
   EXPECT_EQ(nullptr, Util_SafeStrdup(nullptr));
   char *copy = Util_SafeStrdup("text");
   EXPECT_STREQ("text", copy);
   free(copy);
   copy = Util_SafeStrndup("abcdef", 3);
   EXPECT_STREQ("abc", copy);
   free(copy);
   // realloc takes over the 1-byte block, so only the grown one is freed.
   void *grown = Util_SafeRealloc(Util_SafeMalloc(1), 64);
   EXPECT_NE(nullptr, grown);
   free(grown);
}

// Reads the defaults in the test process. This holds because the other tests change these settings
// only in children, and the values set here are put back.
TEST(PanicSettings, DefaultsAndSetters)
{
   EXPECT_TRUE(Panic_GetPostMessage());
   EXPECT_TRUE(Panic_GetCoreDumpOnPanic());
   EXPECT_EQ(0, Panic_GetCoreDumpFlags());
   EXPECT_FALSE(Panic_GetBreakOnPanic());
   EXPECT_EQ(nullptr, Panic_GetCoreFileName());

   Panic_SetBreakOnPanic(TRUE);
   EXPECT_TRUE(Panic_GetBreakOnPanic());
   Panic_SetBreakOnPanic(FALSE);
   EXPECT_FALSE(Panic_GetBreakOnPanic());

   Panic_SetCoreFileName("/tmp/core.1");
   EXPECT_STREQ("/tmp/core.1", Panic_GetCoreFileName());
   Panic_SetCoreFileName(NULL);
   EXPECT_EQ(nullptr, Panic_GetCoreFileName());
}

}  // namespace

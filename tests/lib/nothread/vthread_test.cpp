#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "vthread.h"

namespace {

/* A panic's support message waits for Enter on a terminal; the tests answer from no input. */
[[maybe_unused]] const bool inputClosed = freopen("/dev/null", "r", stdin) != nullptr;

using ::testing::ExitedWithCode;

TEST(VThread, StartsAsAppInSlotThree)
{
   EXPECT_EQ(3, VThread_CurID());
   EXPECT_STREQ("app", VThread_CurName());
}

TEST(VThread, InitMovesTheCurrentIdAndCutsLongNames)
{
   /* Runs in a child so the rest of the program keeps "app". */
   EXPECT_EXIT(
      {
         std::string longName(40, 'n');
         longName[0] = 'L';
         VThread_Init(9, longName.c_str());
         bool ok = VThread_CurID() == 9 && strlen(VThread_CurName()) == 31 &&
                   std::string(VThread_CurName()) == longName.substr(0, 31);
         VThread_Init(3, "app");
         ok = ok && VThread_CurID() == 3 && strcmp(VThread_CurName(), "app") == 0;
         VThread_ExitProcess(ok);
      },
      ExitedWithCode(0), "");
}

TEST(VThread, MisuseIsFatal)
{
   EXPECT_EXIT(VThread_Init(5, nullptr), ExitedWithCode(255), "ASSERT lib/nothread/vthreadBase:");
   EXPECT_EXIT(VThread_Init(64, "x"), ExitedWithCode(255), "ASSERT lib/nothread/vthreadBase:");
   EXPECT_EXIT(VThread_Init(-1, "x"), ExitedWithCode(255), "ASSERT lib/nothread/vthreadBase:");
}

/* Static destructors must not run: other threads may still use those objects. */
struct LoudOnDestruction {
   bool armed = false;
   ~LoudOnDestruction()
   {
      if (armed) {
         fputs("static destructor ran\n", stderr);
      }
   }
};
LoudOnDestruction loud;

TEST(VThread, ExitProcessFlushesAndSkipsStaticDestructors)
{
   EXPECT_EXIT(
      {
         loud.armed = true;
         static char buffer[256];
         setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
         fputs("still buffered", stderr);
         VThread_ExitProcess(FALSE);
      },
      ExitedWithCode(1), "^still buffered$");
   EXPECT_EXIT(
      {
         loud.armed = true;
         VThread_ExitProcess(TRUE);
      },
      ExitedWithCode(0), "^$");
}

}  // namespace

// The main of every Qt test program: a Qt core application (the offscreen platform comes
// from the environment, for tests that show widgets) around the GoogleTest run, so tests may
// run event loops, timers and queued calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

extern "C" const char *
__lsan_default_options()
{
   /* Leaks that Qt itself keeps for the life of the process; none of ours is listed. */
   return "suppressions=" OMBREL_QT_LEAKS;
}

int
main(int argc, char **argv)
{
   ::testing::InitGoogleMock(&argc, argv);
   QCoreApplication app(argc, argv);
   return RUN_ALL_TESTS();
}

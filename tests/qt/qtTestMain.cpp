// The main of every Qt test program: a Qt application around the GoogleTest run, so tests may
// run event loops, timers and queued calls. Widget tests (built with OMBREL_QT_WIDGETS) get a
// widget application; the others a core one. Windows go to the offscreen platform unless the
// environment names another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#ifdef OMBREL_QT_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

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
   setenv("QT_QPA_PLATFORM", "offscreen", 0);
   TestApplication app(argc, argv);
   return RUN_ALL_TESTS();
}

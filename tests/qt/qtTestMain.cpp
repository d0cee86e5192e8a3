// The main of every Qt test program: a Qt application around the GoogleTest run, so tests may
// run event loops, timers and queued calls. Widget tests (built with OMBREL_QT_WIDGETS) get a
// widget application; the others a core one. Windows go to the offscreen platform unless the
// environment names another. Without a session's runtime folder (XDG_RUNTIME_DIR), Qt would
// make one in the temporary folder and leave it there; the program gets a scratch one instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#ifdef OMBREL_QT_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

#include "support/scratchFolder.h"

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
   std::optional<ombrel_test::ScratchFolder> runtime;
   if (getenv("XDG_RUNTIME_DIR") == nullptr) {
      runtime.emplace("runtime");
      setenv("XDG_RUNTIME_DIR", runtime->Path().c_str(), 1);
   }
   TestApplication app(argc, argv);
   return RUN_ALL_TESTS();
}

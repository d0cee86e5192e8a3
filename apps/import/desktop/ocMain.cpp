/*
 * ombrel-importer: the desktop importer. It takes no options; file arguments stand for the
 * open requests a file manager sends, handled once the start-up checks have passed.
 */
#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ocDisplayCheck.h"
#include "ocWindowController.h"

namespace {

int quitPipe[2] = {-1, -1};

/* A signal only writes a byte; the event loop turns it into a quit request. */
void
QuitSignal(int)
{
   char byte = 1;
   ssize_t written = write(quitPipe[1], &byte, 1);
   (void)written;
}

}  // namespace


int
main(int argc, char **argv)
{
   std::string cause;
   if (!OCDisplay_Answers(&cause)) {
      fprintf(stderr,
              "ombrel-importer: the application needs a display, but %s; start it in a "
              "desktop session, or run `make app-shots` to see it under Xvfb.\n",
              cause.c_str());
      return 1;
   }
   QApplication app(argc, argv);
   QApplication::setQuitOnLastWindowClosed(false);

   OCWindowController window;
   window.setPendingOpenFiles(QApplication::arguments().mid(1));

   if (pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
      QSocketNotifier *notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &app);
      QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
         char bytes[16];
         while (read(quitPipe[0], bytes, sizeof bytes) > 0) {
         }
         window.requestQuit();
      });
      struct sigaction action = {};
      action.sa_handler = QuitSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      sigaction(SIGTERM, &action, nullptr);
      sigaction(SIGINT, &action, nullptr);
   }
   QObject::connect(&app, &QApplication::aboutToQuit, &window,
                    [&window] { window.applicationWillTerminate(); });
   return app.exec();
}

/*
 * ombrel-importer: the desktop importer. It takes no options; file arguments stand for the
 * open requests a file manager sends, handled once the start-up checks have passed.
 */
#include <QApplication>

#include <cstdio>
#include <string>

#include "ocDisplayCheck.h"
#include "ocQuitSignal.h"
#include "ocWindowController.h"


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

   OCQuitSignal_Install(&window, [&window] { window.requestQuit(); });
   QObject::connect(&app, &QApplication::aboutToQuit, &window,
                    [&window] { window.applicationWillTerminate(); });
   return app.exec();
}

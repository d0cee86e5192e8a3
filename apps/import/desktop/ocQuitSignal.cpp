/*
 * Quit signals through a pipe into the event loop.
 */
#include "ocQuitSignal.h"

#include <QObject>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

int quitPipe[2] = {-1, -1};

void
QuitSignal(int)
{
   char byte = 1;
   ssize_t written = write(quitPipe[1], &byte, 1);
   (void)written;
}

}  // namespace


bool
OCQuitSignal_Install(QObject *context, std::function<void()> onSignal)
{
   /* One pipe for the process; a later call only names who hears it. */
   if (quitPipe[0] < 0 && pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      quitPipe[0] = quitPipe[1] = -1;
      return false;
   }
   auto *notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, context);
   QObject::connect(notifier, &QSocketNotifier::activated, context,
                    [onSignal = std::move(onSignal)] {
      char bytes[16];
      while (read(quitPipe[0], bytes, sizeof bytes) > 0) {
      }
      onSignal();
   });
   struct sigaction action = {};
   action.sa_handler = QuitSignal;
   sigemptyset(&action.sa_mask);
   action.sa_flags = SA_RESTART;
   sigaction(SIGTERM, &action, nullptr);
   sigaction(SIGINT, &action, nullptr);
   return true;
}

/*
 * The child watch: waitpid, blocking or polled from a timer.
 */
#include <sys/wait.h>

#include <cerrno>

#include "checks.h"
#include "tvnChildWatch.h"

// Reaps one child with waitpid, either blocking in wait or polling with WNOHANG from a 100 ms
// timer that waitWithTarget starts. Both ways share pid_ and set it to 0 after reaping, so a watch
// gives one status. The polling way keeps target, method and args until the child ends, then
// passes the status on.
bool
TVNChildWatch::isSuccess(int waitStatus)
{
   return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}


TVNChildWatch::TVNChildWatch(pid_t pid, QObject *parent) : QObject(parent), pid_(pid)
{
}


TVNChildWatch::~TVNChildWatch()
{
   /* A watch still polling would call a target that may be gone. */
   ASSERT(timer == nullptr);
}


int
TVNChildWatch::wait()
{
   ASSERT(pid_ != 0);
   int status = 0;
   pid_t got;
   do {
      got = waitpid(pid_, &status, 0);
   } while (got < 0 && errno == EINTR);
   if (got != pid_) {
      NOT_IMPLEMENTED();
   }
   pid_ = 0;
   return status;
}


void
TVNChildWatch::waitWithTarget(QObject *newTarget, const char *newMethod,
                              const QVariantMap &newArgs)
{
   ASSERT(newTarget != nullptr);
   ASSERT(newMethod != nullptr);
   target = newTarget;
   method = newMethod;
   args = newArgs;
   timer = new QTimer(this);
   timer->setInterval(100);
   connect(timer, &QTimer::timeout, this, &TVNChildWatch::onTimer);
   timer->start();
   // If the child has already ended, the target is called before this returns.
   onTimer();
}


void
TVNChildWatch::onTimer()
{
   ASSERT(timer != nullptr);
   ASSERT(pid_ != 0);
   int status = 0;
   pid_t got;
   do {
      got = waitpid(pid_, &status, WNOHANG);
   } while (got < 0 && errno == EINTR);
   // 0 means the child still runs; the next tick asks again.
   if (got == 0) {
      return;
   }
   if (got != pid_) {
      NOT_IMPLEMENTED();
   }
   pid_ = 0;
   timer->stop();
   // Not a plain delete, since this can run inside the timer's own timeout signal.
   timer->deleteLater();
   timer = nullptr;
   QPointer<QObject> to = target;
   QByteArray name = method;
   QVariantMap passed = args;
   target.clear();
   args.clear();
   if (to != nullptr) {
      QMetaObject::invokeMethod(to, name.constData(), Qt::DirectConnection,
                                Q_ARG(int, status), Q_ARG(QVariantMap, passed));
   }
}

/*
 * Waits for a child process, blocking or from the event loop.
 */
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

class TVNChildWatch : public QObject {
   Q_OBJECT

public:
   /* true for a normal exit with code 0. */
   static bool isSuccess(int waitStatus);

   explicit TVNChildWatch(pid_t pid, QObject *parent = nullptr);
   ~TVNChildWatch() override;

   /* Blocks until the child ends and answers its wait status. Needs a child (fatal). */
   int wait();

   /*
    * Polls the child every 100 ms from the event loop, the first time at once. When it has
    * ended, calls target's invokable method (int waitStatus, QVariantMap args) with its wait
    * status and args. target and method are required (fatal).
    */
   void waitWithTarget(QObject *target, const char *method, const QVariantMap &args);

   /* The child's pid, 0 once it was reaped. */
   pid_t pid() const { return pid_; }

private:
   void onTimer();

   pid_t pid_;
   QTimer *timer = nullptr;
   QPointer<QObject> target;
   QByteArray method;
   QVariantMap args;
};

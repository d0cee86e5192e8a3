/*
 * The child watch and shared memory.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstring>
#include <string>

#include "appCore/tvnChildWatch.h"
#include "appCore/vmSharedData.h"

namespace {

// Forks a child that ends at once with exitCode and returns its pid to the parent. The child stays
// a zombie until someone waits for it, which the watch built on this pid does.
pid_t
Child(int exitCode)
{
   pid_t pid = fork();
   if (pid == 0) {
      // _exit skips the atexit handlers and leaves unflushed the stdio buffers the child
      // inherited, so the test program's pending output is not written twice.
      _exit(exitCode);
   }
   return pid;
}

TEST(TVNChildWatch, ExitCodesAndBlockingWait)
{
   // Only exit code 0 counts as success; 1 and 42 both have to come out as failures.
   struct Case {
      int exitCode;
      bool success;
   } cases[] = {{0, true}, {1, false}, {42, false}};
   for (const Case &c : cases) {
      TVNChildWatch watch(Child(c.exitCode));
      int status = watch.wait();
      EXPECT_EQ(c.success, TVNChildWatch::isSuccess(status)) << c.exitCode;
      // Once the child has been waited for, the watch gives 0 in place of its pid.
      EXPECT_EQ(0, watch.pid());
   }
}

// Target for the event-loop wait. The watch is given the method by name, so childEnded has to be
// invokable through the meta-object.
class Receiver : public QObject {
   Q_OBJECT
public:
   Q_INVOKABLE void childEnded(int status, const QVariantMap &args)
   {
      this->status = status;
      this->args = args;
      calls++;
      // Emitted last, so whoever reacts to it finds status, args and calls already set.
      emit ended();
   }
signals:
   void ended();

public:
   int status = -1;
   QVariantMap args;
   int calls = 0;
};

TEST(TVNChildWatch, EventLoopWaitCallsTheTargetOnce)
{
   // The pipe holds the child in read() until the parent writes a byte, so it is certain to be
   // running when the watch first looks.
   int pipeFds[2];
   ASSERT_EQ(0, pipe(pipeFds));
   pid_t pid = fork();
   if (pid == 0) {
      char byte;
      (void)!read(pipeFds[0], &byte, 1);
      _exit(1);
   }
   close(pipeFds[0]);

   Receiver receiver;
   TVNChildWatch watch(pid);
   watch.waitWithTarget(&receiver, "childEnded", {{"context", 7}});
   /* Still running after the first poll: nothing was called yet. */
   EXPECT_EQ(0, receiver.calls);
   EXPECT_EQ(pid, watch.pid());

   QEventLoop loop;
   QObject::connect(&receiver, &Receiver::ended, &loop, &QEventLoop::quit);
   // Bounds the wait: if the call never comes, the loop ends after ten seconds and the count below
   // fails instead of the test hanging.
   QTimer::singleShot(10000, &loop, &QEventLoop::quit);
   // Written from inside the loop, so the child ends only while the loop is running.
   QTimer::singleShot(150, [&] { (void)!write(pipeFds[1], "x", 1); });
   loop.exec();
   close(pipeFds[1]);
   ASSERT_EQ(1, receiver.calls);
   EXPECT_FALSE(TVNChildWatch::isSuccess(receiver.status));
   EXPECT_EQ(7, receiver.args.value("context").toInt());
   EXPECT_EQ(0, watch.pid());
   // Another turn of the event loop gives a repeated call the chance to show up before the count
   // is checked again.
   QCoreApplication::processEvents();
   EXPECT_EQ(1, receiver.calls);
}

TEST(VMSharedData, MapsTheNamedObjectWithoutACopy)
{
   // The pid keeps test runs going on at the same time apart, and O_EXCL refuses a name that
   // already exists.
   const std::string name = "/ombrel-test-" + std::to_string(getpid());
   int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(0, ftruncate(fd, 4096));
   char *mine = static_cast<char *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED,
                                         fd, 0));
   ASSERT_NE(MAP_FAILED, mine);
   // Six bytes take in the terminating zero, so the mapping can be compared as a C string.
   memcpy(mine, "hello", 6);

   {
      VMSharedData shared;
      OCError error;
      ASSERT_TRUE(shared.initWithSharedMemoryName(QString::fromStdString(name), 4096, false,
                                                  false, &error));
      EXPECT_EQ(4096, shared.sharedData().size());
      EXPECT_STREQ("hello", shared.sharedData().constData());
      /* The bytes are the mapping itself: a later change shows through. */
      memcpy(mine, "world", 6);
      EXPECT_STREQ("world", shared.sharedData().constData());
   }
   {
      VMSharedData shared;
      OCError error;
      EXPECT_FALSE(shared.initWithSharedMemoryName("/ombrel-test-absent", 16, false, false,
                                                   &error));
      // A failed shm_open is reported with its errno as the code, and the data stays empty.
      EXPECT_EQ(VMSharedData_PosixDomain, error.domain());
      EXPECT_EQ(ENOENT, error.code());
      EXPECT_TRUE(shared.sharedData().isEmpty());
   }
   munmap(mine, 4096);
   close(fd);
   shm_unlink(name.c_str());
}

}  // namespace

#include "tvnChildWatch_test.moc"

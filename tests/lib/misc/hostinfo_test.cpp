/*
 * Compares the host information calls with what the kernel reports through uname, sysconf and
 * /proc, feeds the monotonic clock step with made-up raw times, and starts real child processes to
 * look at their exit status and open descriptors. Values that change between two readings are
 * compared with a tolerance. Strings that the caller owns go through Take, which copies and frees
 * them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostinfo.h"
#include "misc/hostinfoInt.h"

namespace {

std::string
Take(char *s)
{
   // NULL turns into a visible text so that a comparison fails readably; free(NULL) does nothing.
   std::string out = s != NULL ? s : "<NULL>";
   free(s);
   return out;
}

TEST(HostinfoMonotonic, ContinuesPastABackwardStep)
{
   const VmTimeType hour = 3600LL * 1000000;
   struct Step {
      VmTimeType raw;
      VmTimeType want;
   } steps[] = {
      {5 * hour, 5 * hour},                 // the first value is the raw time itself
      {5 * hour + 10, 5 * hour + 10},
      {4 * hour + 10, 5 * hour + 11},       // set back an hour: one past the last value
      {4 * hour + 20, 5 * hour + 21},       // then at the source's pace
      {4 * hour + 15, 5 * hour + 22},       // a second, smaller step back
      {4 * hour + 15, 5 * hour + 22},       // standing still is not going back
      {6 * hour, 6 * hour - (4 * hour + 15) + 5 * hour + 22},
   };
   // One state runs through all rows, so each expected value depends on the rows before it. After
   // the second step back, raw 4h+15 maps to 5h+22, an offset of 1h+7, and so the last row's raw
   // 6h gives 7h+7.
   HostinfoClockState state = {};
   for (const Step &s : steps) {
      EXPECT_EQ(HostinfoMonotonicStep(&state, s.raw), s.want) << s.raw;
   }
}

TEST(HostinfoMonotonic, NeverGoesBackAcrossThreads)
{
   std::vector<std::thread> threads;
   // Each thread writes only its own element, and the main thread reads them after the joins, so
   // no lock is needed. A std::vector<bool> would pack the flags into shared words and lose that.
   bool backwards[4] = {};
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([t, &backwards]() {
         VmTimeType last = Hostinfo_MonotonicUS();
         for (int i = 0; i < 20000; i++) {
            VmTimeType now = Hostinfo_MonotonicUS();
            // Equal readings are allowed; only a smaller one counts, and the flag stays set once
            // raised.
            backwards[t] = backwards[t] || now < last;
            last = now;
         }
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   for (bool b : backwards) {
      EXPECT_FALSE(b);
   }
}

TEST(HostinfoFacts, AgreeWithTheKernel)
{
   struct utsname u;
   ASSERT_EQ(uname(&u), 0);
   EXPECT_STREQ(Hostinfo_OSVersionString(), u.release);
   int major = 0;
   int minor = 0;
   // Only the first two numbers are parsed: a release such as 5.15.0-x gives 5 and 15.
   sscanf(u.release, "%d.%d", &major, &minor);
   EXPECT_EQ(Hostinfo_OSVersion(0), major);
   EXPECT_EQ(Hostinfo_OSVersion(1), minor);
   // Positions 3 and -1 are answered with 0 and not treated as errors.
   EXPECT_EQ(Hostinfo_OSVersion(3), 0);
   EXPECT_EQ(Hostinfo_OSVersion(-1), 0);

   EXPECT_EQ(Take(Hostinfo_HostName()), u.nodename);
   char *a = Hostinfo_CachedHostName();
   char *b = Hostinfo_CachedHostName();
   ASSERT_NE(a, nullptr);
   EXPECT_NE(a, b);   // each caller owns its copy
   EXPECT_STREQ(a, u.nodename);
   EXPECT_STREQ(b, u.nodename);
   free(a);
   free(b);

   EXPECT_EQ(Hostinfo_NumActiveCPUs(), (int)sysconf(_SC_NPROCESSORS_ONLN));
   EXPECT_EQ(Hostinfo_IsMultiCPU(), sysconf(_SC_NPROCESSORS_CONF) > 1);

   unsigned int minPages = 0;
   unsigned int total = 0;
   unsigned int freePages = 0;
   ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&minPages, &total, &freePages));
   EXPECT_EQ(minPages, 128u);
   EXPECT_GT(total, 0u);
   EXPECT_LE(freePages, total);
   // Compared in bytes, since the two sources may count slightly different memory; up to 64 MiB of
   // difference is accepted.
   EXPECT_NEAR((double)total * sysconf(_SC_PAGESIZE),
               (double)sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE), 64.0 * 1024 * 1024);

   char exe[PATH_MAX];
   ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
   EXPECT_EQ(Take(Hostinfo_GetModulePath()), exe);

   FILE *f = fopen("/proc/uptime", "r");
   ASSERT_NE(f, nullptr);
   double up = 0;
   ASSERT_EQ(fscanf(f, "%lf", &up), 1);
   fclose(f);
   EXPECT_NEAR((double)Hostinfo_UptimeUS() / 1e6, up, 5.0);

   VmTimeType tod;
   Hostinfo_GetTimeOfDay(&tod);
   EXPECT_NEAR((double)tod / 1e6, (double)time(NULL), 2.0);

   uint32 load;
   EXPECT_TRUE(Hostinfo_GetLoadAverage(&load));
   EXPECT_NE(Take(Hostinfo_GetUserName()), "<NULL>");
}

TEST(HostinfoExecute, ReportsTheChildsStatus)
{
   char sh[] = "/bin/sh";
   char dashC[] = "-c";
   char exit3[] = "exit 3";
   char *argv3[] = {sh, dashC, exit3, NULL};
   int status = Hostinfo_Execute("/bin/sh", argv3, TRUE);
   // The result is a wait status, not an exit code, so it has to be checked with WIFEXITED before
   // the code is taken out.
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 3);

   char missing[] = "/nonexistent/hostinfo-test";
   char *argvMissing[] = {missing, NULL};
   status = Hostinfo_Execute(missing, argvMissing, TRUE);
   ASSERT_TRUE(WIFEXITED(status));
   // A program that cannot be started shows up as a child that exited with 127, the code shells
   // use for a missing command.
   EXPECT_EQ(WEXITSTATUS(status), 127);

   EXPECT_EQ(Hostinfo_Execute(NULL, argv3, TRUE), 1);

   // With FALSE the call returns 0 and leaves the child to the caller; the wait afterwards reaps
   // it so that no zombie is left for later tests.
   char trueName[] = "true";
   char *argvTrue[] = {trueName, NULL};
   EXPECT_EQ(Hostinfo_Execute("/bin/true", argvTrue, FALSE), 0);
   (void)wait(NULL);
}

TEST(HostinfoExecute, ChildStartsWithoutInheritedDescriptors)
{
   int fd = open("/dev/null", O_RDONLY);
   ASSERT_GE(fd, 0);
   // dup2 leaves close-on-exec off, so descriptor 57 would survive a plain exec. The shell's test
   // then has to fail with 1, showing that it was closed in the child.
   ASSERT_EQ(dup2(fd, 57), 57);
   char sh[] = "/bin/sh";
   char dashC[] = "-c";
   char probe[] = "test -e /proc/self/fd/57";
   char *argv[] = {sh, dashC, probe, NULL};
   int status = Hostinfo_Execute("/bin/sh", argv, TRUE);
   close(57);
   close(fd);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 1);
}

void
ResetKeepingOne()
{
   int a = dup2(0, 40);
   int b = dup2(0, 41);
   int c = dup2(0, 42);
   // Descriptor 41 is listed and must survive; 40 and 42 are open but unlisted and must be closed.
   // Descriptor 2 has to stay open although it is not listed.
   int keep[] = {41, 7};
   int rc = HostinfoResetChild(keep, 2);
   bool ok = rc == 0 && a == 40 && b == 41 && c == 42 && fcntl(40, F_GETFD) < 0 &&
             fcntl(41, F_GETFD) >= 0 && fcntl(42, F_GETFD) < 0 && fcntl(2, F_GETFD) >= 0;
   // The outcome travels as the exit code, and _exit leaves at once without running exit handlers
   // in a process whose descriptors have been closed.
   _exit(ok ? 0 : 1);
}

TEST(HostinfoResetChildDeathTest, KeepsOnlyTheListedDescriptors)
{
   EXPECT_EXIT(ResetKeepingOne(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

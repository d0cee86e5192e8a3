/*
 * Checks the switching of user identity and the authorization token against the real credentials
 * of the process. Work that drops rights or needs a process without a token runs through InChild,
 * whose body returns an empty string for success or a message naming the failed check. What can be
 * checked depends on the effective user at the start: without super-user rights the tests skip or
 * take a shorter path.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "id.h"

namespace {

// Used as user and group id alike. The kernel accepts ids that have no account, so it only has to
// differ from 0.
const uid_t kStranger = 54323;

/*
 * Runs body in a new process that re-runs only this test, so the process-wide reference
 * made by earlier tests is not inherited. A failed check prints on stderr and exits 1.
 */
void
InChild(const std::function<std::string()> &body)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         std::string err = body();
         if (!err.empty()) {
            fprintf(stderr, "CHECK FAILED: %s\n", err.c_str());
            _exit(1);
         }
         _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(IdSetSuperUser, SwitchesOnlyTheCallingThread)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs a process with super-user rights";
   }
   InChild([]() -> std::string {
      // The shape of an installed set-user-id program: real user, super user saved.
      if (setresuid(kStranger, 0, 0) != 0) {
         return "setresuid";
      }
      Id_SetSuperUser(TRUE);   // already the super user: nothing changes
      if (geteuid() != 0) {
         return "TRUE in a super-user thread changed the identity";
      }
      std::string err;
      std::thread worker([&err]() {
         // Dropping to the real user leaves 0 as the saved id, which is what lets the later TRUE
         // take the rights back. Linux keeps credentials per thread, while the C library's
         // setresuid changes all threads, so a switch made through it would show up in the main
         // thread.
         Id_SetSuperUser(FALSE);
         if (geteuid() != kStranger) {
            err = "FALSE did not assume the real user";
            return;
         }
         // The main thread is still the super user while this one is not.
         if (syscall(SYS_getuid) != kStranger) {
            err = "real user changed";
            return;
         }
         Id_SetSuperUser(TRUE);
         if (geteuid() != 0) {
            err = "TRUE did not take the rights back";
         }
         // The worker ends as the plain user on purpose: if its switch had spread, the main thread
         // would no longer be user 0 at the check after the join.
         Id_SetSuperUser(FALSE);
      });
      worker.join();
      if (!err.empty()) {
         return err;
      }
      return geteuid() == 0 ? "" : "another thread's switch reached the main thread";
   });
}

TEST(IdSetSuperUser, HasNoEffectWithoutRights)
{
   if (geteuid() != 0) {
      Id_SetSuperUser(TRUE);
      EXPECT_NE(geteuid(), 0u);
      return;
   }
   InChild([]() -> std::string {
      // The group ids go first, because once user 0 is given up the process may no longer change
      // them freely. All three user ids are replaced, so no saved 0 is left to return to.
      if (setresgid(kStranger, kStranger, kStranger) != 0 ||
          setresuid(kStranger, kStranger, kStranger) != 0) {
         return "could not drop";
      }
      Id_SetSuperUser(TRUE);
      return geteuid() == kStranger ? "" : "rights appeared from nowhere";
   });
}

TEST(IdAuth, RightsFollowTheProcessIdentity)
{
   EXPECT_EQ(Id_AuthCheck("system.privilege.admin", NULL), geteuid() == 0);
   if (geteuid() != 0) {
      return;
   }
   // The answer is the same with a prompt text as with NULL.
   EXPECT_TRUE(Id_AuthCheck("system.privilege.admin", "Let the importer read the disk."));
   InChild([]() -> std::string {
      if (setresgid(kStranger, kStranger, kStranger) != 0 ||
          setresuid(kStranger, kStranger, kStranger) != 0) {
         return "could not drop";
      }
      return Id_AuthCheck("system.privilege.admin", NULL) ? "granted to a plain user" : "";
   });
   /* A set-user-id program run by a user: the saved user 0 can be taken back. */
   InChild([]() -> std::string {
      if (setresgid(kStranger, kStranger, 0) != 0 || setresuid(kStranger, kStranger, 0) != 0) {
         return "could not drop";
      }
      return Id_AuthCheck("system.privilege.admin", NULL) ? "" : "refused to a saved super user";
   });
}

TEST(IdAuth, ExternalFormRoundTrip)
{
   // A fresh process is needed because Id_AuthSet is fatal when a reference is already installed.
   InChild([]() -> std::string {
      uint8 shortForm[31] = {};
      if (Id_AuthSet(shortForm, sizeof shortForm) || Id_AuthSet(NULL, 32)) {
         return "accepted a wrong size or NULL";
      }
      // The size is right, so here it is the content that gets refused. The refusal must also
      // leave no reference behind, or the valid token further down could not be installed.
      uint8 garbage[32] = {};
      if (Id_AuthSet(garbage, sizeof garbage)) {
         return "accepted bytes that are no token";
      }
      PlatformAuthRef ref = NULL;
      PlatformAuthExternalForm form;
      if (PlatformAuth_Create(&ref) != PLATFORM_AUTH_OK ||
          PlatformAuth_MakeExternalForm(ref, &form) != PLATFORM_AUTH_OK) {
         return "no token";
      }
      // The reference is released before its external form is used, so the 32 bytes must be enough
      // on their own.
      PlatformAuth_Free(ref);
      if (!Id_AuthSet(&form, sizeof form)) {
         return "a valid token was refused";
      }
      size_t size = 0;
      void *out = Id_AuthGetExternal(&size);
      bool same = out != NULL && size == 32 && memcmp(out, &form, 32) == 0;
      // The returned bytes are a heap buffer owned by the caller.
      free(out);
      return same ? "" : "the installed token is not the one given";
   });
}

TEST(IdAuthDeathTest, InstallingOverAReferenceIsFatal)
{
   size_t size = 0;
   // Asking for the external form leaves the process holding a reference, so even installing that
   // same form again is fatal.
   void *form = Id_AuthGetExternal(&size);
   ASSERT_NE(form, nullptr);
   ASSERT_EQ(size, 32u);
   EXPECT_DEATH(Id_AuthSet(form, size), "ASSERT lib/misc/idLinux:");
   free(form);
}

TEST(IdSetIds, NotAvailable)
{
   // Refused with -1 whatever the rights, even for id 0, which a super-user process already has.
   EXPECT_EQ(Id_SetGid(0), -1);
   EXPECT_EQ(Id_SetRESUid(0, 0, 0), -1);
   EXPECT_EQ(Id_SetREUid(0, 0), -1);
}

}  // namespace

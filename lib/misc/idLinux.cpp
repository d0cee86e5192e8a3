/*
 * Thread identity and administrator rights on Linux.
 *
 * The switch uses the raw per-thread system calls: glibc's setresuid()/setresgid()
 * change every thread of the process, which would lend one thread's rights to all others.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "id.h"
#include "log.h"
#include "checks.h"

namespace {

// Switches the calling thread's effective user and group between root and the real ids, and keeps
// one authorization reference for the whole process. That reference comes either from Id_AuthSet,
// which adopts one passed in external form, or from the first call that needs one. Either way it
// is published here by an exchange from NULL and stays in place from then on, so Id_AuthSet has to
// run before Id_AuthGet, Id_AuthGetExternal or Id_AuthCheck.
PlatformAuthRef authRef = NULL;

long
ThreadSetResUid(uid_t r, uid_t e, uid_t s)
{
   return syscall(SYS_setresuid, r, e, s);
}

long
ThreadSetResGid(gid_t r, gid_t e, gid_t s)
{
   return syscall(SYS_setresgid, r, e, s);
}

// Works without a lock: threads that arrive together may each create a reference, but one exchange
// from NULL succeeds. A loser frees its own and returns the winner's, which the failed exchange
// has stored in expected.
PlatformAuthRef
IdAuthGetOrCreate()
{
   PlatformAuthRef cur = __atomic_load_n(&authRef, __ATOMIC_ACQUIRE);
   if (cur != NULL) {
      return cur;
   }
   PlatformAuthRef mine = NULL;
   PlatformAuthStatus st = PlatformAuth_Create(&mine);
   if (st != PLATFORM_AUTH_OK) {
      Warning("%s: AuthorizationCreate failed, error %ld.\n", "IdAuthCreate", (long)st);
   } else {
      PlatformAuthRef expected = NULL;
      if (__atomic_compare_exchange_n(&authRef, &expected, mine, FALSE, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
         cur = mine;
      } else {
         PlatformAuth_Free(mine);
         cur = expected;
      }
   }
   ASSERT(cur != NULL);
   return cur;
}

}  // namespace


void
Id_SetSuperUser(Bool on)
{
   // The effective uid is read for this thread alone, so a thread already in the wanted state
   // makes no switch.
   if ((geteuid() == 0) == on) {
      return;
   }
   if (on) {
      // The uid first: changing the gid needs the rights it brings back.
      if (ThreadSetResUid((uid_t)-1, 0, (uid_t)-1) == 0) {
         gid_t r;
         gid_t e;
         gid_t s;
         // The saved gid is the one to go back to: with real 100, effective 100 and saved 0, the
         // effective gid becomes 0.
         if (getresgid(&r, &e, &s) == 0) {
            (void)ThreadSetResGid((gid_t)-1, s, (gid_t)-1);
         }
      }
      return;
   }
   // The gid first, while the rights to change it are still held; the saved ids stay, so
   // the thread can switch back.
   if (ThreadSetResGid((gid_t)-1, getgid(), (gid_t)-1) != 0 ||
       ThreadSetResUid((uid_t)-1, getuid(), (uid_t)-1) != 0) {
      Log("Failed to release super user privileges.\n");
   }
}


int
Id_SetGid(gid_t egid)
{
   (void)egid;
   Warning("XXXMACOS: implement %s\n", "Id_SetGid");
   return -1;
}


int
Id_SetRESUid(uid_t uid, uid_t euid, uid_t suid)
{
   (void)uid;
   (void)euid;
   (void)suid;
   Warning("XXXMACOS: implement %s\n", "Id_SetRESUid");
   return -1;
}


int
Id_SetREUid(uid_t uid, uid_t euid)
{
   (void)uid;
   (void)euid;
   Warning("XXXMACOS: implement %s\n", "Id_SetREUid");
   return -1;
}


PlatformAuthRef
Id_AuthGet(void)
{
   return IdAuthGetOrCreate();
}


// The result is a malloc'd copy that the caller must free. On NULL, *size is left unwritten.
void *
Id_AuthGetExternal(size_t *size)
{
   PlatformAuthExternalForm form;
   if (PlatformAuth_MakeExternalForm(IdAuthGetOrCreate(), &form) != PLATFORM_AUTH_OK) {
      Warning("AuthorizationMakeExternalForm() failed.\n");
      return NULL;
   }
   void *copy = malloc(sizeof form);
   if (copy == NULL) {
      Warning("Unable to allocate an AuthorizationExternalForm.\n");
      return NULL;
   }
   memcpy(copy, &form, sizeof form);
   *size = sizeof form;
   return copy;
}


Bool
Id_AuthSet(const void *externalForm, size_t size)
{
   if (externalForm == NULL || size != PLATFORM_AUTH_EXTERNAL_SIZE) {
      Warning("%s: Invalid argument.\n", "Id_AuthSet");
      return FALSE;
   }
   ASSERT(__atomic_load_n(&authRef, __ATOMIC_ACQUIRE) == NULL);
   PlatformAuthExternalForm form;
   // Copying into a local form lets the caller's bytes have any alignment.
   memcpy(&form, externalForm, sizeof form);
   PlatformAuthRef mine = NULL;
   if (PlatformAuth_CreateFromExternalForm(&form, &mine) != PLATFORM_AUTH_OK) {
      Warning("AuthorizationCreateFromExternalForm failed.\n");
      return FALSE;
   }
   PlatformAuthRef expected = NULL;
   if (!__atomic_compare_exchange_n(&authRef, &expected, mine, FALSE, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      NOT_IMPLEMENTED();
   }
   return TRUE;
}


// FALSE covers every status but PLATFORM_AUTH_OK, so a refusal and an error look the same to the
// caller.
Bool
Id_AuthCheck(const char *right, const char *prompt)
{
   return PlatformAuth_CopyRight(IdAuthGetOrCreate(), right, prompt) == PLATFORM_AUTH_OK;
}

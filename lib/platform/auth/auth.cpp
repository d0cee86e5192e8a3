/*
 * Authorization references as opaque tokens; rights follow the process's own identity.
 */
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform_auth.h"

// Hands out authorization references as heap records holding an eight-byte marker followed by
// random bytes, and lets a reference travel as a plain copy of those bytes. An external form
// becomes a new record of its own, so the original and the copy are freed separately. The contents
// of the token play no part in granting a right: that depends on the user ids of the process at
// the time of the call.
struct PlatformAuthRecord {
   PlatformAuthExternalForm form;
};

namespace {

const uint8 kMagic[8] = {'O', 'M', 'B', 'A', 'U', 'T', 'H', 1};

Bool
FillRandom(uint8 *buf, size_t size)
{
   size_t done = 0;
   while (done < size) {
      // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
      // loop goes on from done until the buffer is full.
      ssize_t n = getrandom(buf + done, size - done, 0);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return FALSE;
      }
      done += (size_t)n;
   }
   return TRUE;
}

/* Any of the real, effective or saved ids: a thread that dropped to the real user of a
 * super-user process can still take the rights back. */
Bool
ProcessIsSuperUser()
{
   uid_t r;
   uid_t e;
   uid_t s;
   if (getresuid(&r, &e, &s) != 0) {
      // Without the three ids, the effective one alone decides.
      return geteuid() == 0;
   }
   return r == 0 || e == 0 || s == 0;
}

}  // namespace


PlatformAuthStatus
PlatformAuth_Create(PlatformAuthRef *ref)
{
   *ref = NULL;
   PlatformAuthRecord *rec = (PlatformAuthRecord *)calloc(1, sizeof *rec);
   if (rec == NULL) {
      return PLATFORM_AUTH_INTERNAL;
   }
   memcpy(rec->form.bytes, kMagic, sizeof kMagic);
   // Randomness fills what the marker leaves of the form, with the length taken from the array
   // itself. On failure the record is freed and *ref stays NULL.
   if (!FillRandom(rec->form.bytes + sizeof kMagic, sizeof rec->form.bytes - sizeof kMagic)) {
      free(rec);
      return PLATFORM_AUTH_INTERNAL;
   }
   *ref = rec;
   return PLATFORM_AUTH_OK;
}


void
PlatformAuth_Free(PlatformAuthRef ref)
{
   free(ref);
}


PlatformAuthStatus
PlatformAuth_MakeExternalForm(PlatformAuthRef ref, PlatformAuthExternalForm *out)
{
   if (ref == NULL || out == NULL) {
      return PLATFORM_AUTH_INVALID_REF;
   }
   *out = ref->form;
   return PLATFORM_AUTH_OK;
}


PlatformAuthStatus
PlatformAuth_CreateFromExternalForm(const PlatformAuthExternalForm *form, PlatformAuthRef *ref)
{
   *ref = NULL;
   // A form without the marker is refused before anything is allocated.
   if (form == NULL || memcmp(form->bytes, kMagic, sizeof kMagic) != 0) {
      return PLATFORM_AUTH_INVALID_REF;
   }
   PlatformAuthRecord *rec = (PlatformAuthRecord *)calloc(1, sizeof *rec);
   if (rec == NULL) {
      return PLATFORM_AUTH_INTERNAL;
   }
   rec->form = *form;
   *ref = rec;
   return PLATFORM_AUTH_OK;
}


PlatformAuthStatus
PlatformAuth_CopyRight(PlatformAuthRef ref, const char *right, const char *prompt)
{
   (void)prompt;
   if (ref == NULL || right == NULL) {
      return PLATFORM_AUTH_INVALID_REF;
   }
   // The name of the right must be present but does not change the answer.
   return ProcessIsSuperUser() ? PLATFORM_AUTH_OK : PLATFORM_AUTH_DENIED;
}

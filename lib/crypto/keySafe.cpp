/*
 * Stand-in for key safes until the cryptography library lands. It behaves as if no key
 * material were ever available: nothing unlocks and nothing is sealed, so no KeySafe or
 * CryptoKey object can exist. Calls that would need one therefore never see a non-NULL
 * object from this build.
 */

#include "keySafe.h"
#include "checks.h"

KeySafeError
KeySafe_CreateForKey(struct UserRing *, struct CryptoKey **key, struct KeySafe **keySafe,
                     char **text, size_t *size)
{
   ASSERT(key != NULL);
   ASSERT(size != NULL || text == NULL);
   if (keySafe != NULL) {
      *keySafe = NULL;
   }
   if (text != NULL) {
      *text = NULL;
      *size = 0;
   }
   return KEYSAFE_ERROR_NEEDKEY;
}

KeySafeError
KeySafe_Export(const struct KeySafe *keySafe, char **text, size_t *size)
{
   ASSERT(keySafe != NULL && text != NULL && size != NULL);
   *text = NULL;
   *size = 0;
   return KEYSAFE_ERROR_EXPORT;
}

KeySafeError
KeySafe_Clone(const struct KeySafe *keySafe, struct KeySafe **copy)
{
   ASSERT(keySafe != NULL && copy != NULL);
   *copy = NULL;
   return KEYSAFE_ERROR_EXPORT;
}

void
KeySafe_Destroy(struct KeySafe *keySafe)
{
   // No key safe can be made by this build, so there is never anything to free.
   ASSERT(keySafe == NULL);
}

KeySafeError
KeySafe_ImportUnlockKey(struct KeyLocatorState *state, const char *text, size_t,
                        struct UserRing *ring, struct KeySafe **keySafe,
                        struct CryptoKey **key)
{
   ASSERT(state != NULL || ring != NULL);
   ASSERT(text != NULL);
   ASSERT(keySafe != NULL || key != NULL);
   if (keySafe != NULL) {
      *keySafe = NULL;
   }
   if (key != NULL) {
      *key = NULL;
   }
   return KEYSAFE_ERROR_NEEDKEY;
}

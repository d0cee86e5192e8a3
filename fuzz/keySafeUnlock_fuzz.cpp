/*
 * Key-safe texts from anywhere: KeySafe_Import must take any bytes without a fault, and
 * unlocking what it makes with a fixed ring (a password and a key) and with a state that
 * answers phrases with that password must answer one of its codes. An opened safe holds
 * its data as a NUL-ended buffer; every imported safe exports and imports again.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "fuzzCrypto.h"
#include "keySafe/userRingOps.h"

namespace {

const char kPassword[] = "fuzz password";

struct UserRing *
FixedRing()
{
   static struct UserRing *ring = [] {
      struct UserRing *r = NULL;
      CryptoKey *key = fuzzcrypto::FixedKey();
      if (UserRing_Create(&r) != 0 || UserRing_AddPassword(r, kPassword) != 0 ||
          UserRing_AddKey(r, key) != 0) {
         abort();
      }
      CryptoKey_Free(key);
      return r;
   }();
   return ring;
}

/* A state that gives the password for every phrase and declines the other sources. */
Bool
AnswerPhrases(KeyLocatorState *, void *, const KeyLocatorRecord *record, uint8 **reply,
              size_t *replyLength)
{
   if (record->type != KEYLOCATOR_TYPE_PHRASE) {
      return FALSE;
   }
   *replyLength = strlen(kPassword);
   *reply = (uint8 *)malloc(*replyLength);
   if (*reply == NULL) {
      abort();
   }
   memcpy(*reply, kPassword, *replyLength);
   return TRUE;
}

struct KeySafe *
Import(const char *text, size_t length)
{
   struct KeySafe *safe = (struct KeySafe *)1;
   KeySafeError err = KeySafe_Import(text, length, &safe);
   if ((err == KEYSAFE_ERROR_SUCCESS) != (safe != NULL) ||
       (err != KEYSAFE_ERROR_SUCCESS && err != KEYSAFE_ERROR_EXPORT)) {
      abort();
   }
   return safe;
}

void
Unlock(KeyLocatorState *state, struct KeySafe *safe, struct UserRing *ring)
{
   KeySafeError err = KeySafe_Unlock(state, safe, ring);
   const void *data = NULL;
   size_t length = 0;
   KeySafeError got = KeySafe_GetData(safe, &data, &length);
   switch (err) {
   case KEYSAFE_ERROR_SUCCESS:
      if (got != KEYSAFE_ERROR_SUCCESS || data == NULL || ((const char *)data)[length] != '\0') {
         abort();
      }
      break;
   case KEYSAFE_ERROR_NEEDKEY:
   case KEYSAFE_ERROR_EMPTY:
      if (got != KEYSAFE_ERROR_LOCKED || data != NULL || length != 0) {
         abort();
      }
      break;
   default:
      abort();
   }
   KeySafe_Clear(safe);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   fuzzcrypto::Quiet();
   fuzzcrypto::CapRounds("keySafeUnlock_fuzz");
   static KeyLocatorState *state = [] {
      KeyLocatorState *s = NULL;
      if (!KeyLocator_CreateState(AnswerPhrases, NULL, &s)) {
         abort();
      }
      return s;
   }();
   struct KeySafe *safe = Import((const char *)data, size);
   if (safe == NULL) {
      return 0;
   }
   Unlock(NULL, safe, FixedRing());
   Unlock(state, safe, NULL);

   char *text;
   size_t length;
   if (KeySafe_Export(safe, &text, &length) != KEYSAFE_ERROR_SUCCESS) {
      abort();
   }
   struct KeySafe *again = Import(text, length);
   if (again == NULL) {
      abort();
   }
   OPENSSL_cleanse(text, length);
   free(text);
   KeySafe_Destroy(again);
   KeySafe_Destroy(safe);
   return 0;
}

/*
 * The password-to-key registry and its front ends: key bytes for a cipher from a password,
 * with a new salt when the caller brings none.
 *
 * Round counts come from texts, so an absurd one could keep a caller busy for hours;
 * counts above a setting are refused. The library itself writes 1000, which never needs
 * the setting.
 */

#include <cstdlib>

#include "keyInt.h"
#include "cryptoRandom.h"
#include "config.h"
#include "log.h"
#include "checks.h"

namespace {

const size_t SALT_SIZE = 8;
// Also the floor for the configured limit.
const uint32 ROUNDS_ALWAYS_ALLOWED = 1000;
const int32 DEFAULT_MAX_ROUNDS = 1000000;

} // namespace

const struct CryptoPass2Key *const CryptoPass2KeyRegistry[] = {&CryptoPass2KeyPBKDF2, NULL};

CryptoError
CryptoPass2Key_FromString(const char *name, const struct CryptoPass2Key **pass2key)
{
   ASSERT(name != NULL && pass2key != NULL);
   *pass2key = CryptoRegistryFind(CryptoPass2KeyRegistry, name);
   return *pass2key != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoPass2Key_ToString(const struct CryptoPass2Key *pass2key)
{
   ASSERT(pass2key != NULL);
   return pass2key->name;
}

// A setting below 1000 is raised to it: 0 and -5 both give 1000, while 5000 stays. The comparison
// is signed, so a negative value is caught before the cast would turn it into a huge limit.
uint32
CryptoPass2Key_MaxRounds(void)
{
   int32 max = Config_GetLong(DEFAULT_MAX_ROUNDS, "crypto.pass2key.maxRounds");
   return max < (int32)ROUNDS_ALWAYS_ALLOWED ? ROUNDS_ALWAYS_ALLOWED : (uint32)max;
}

// A NULL *salt asks for a new 8-byte one, which the caller owns on success. A salt passed in is
// used with its *saltLength and is not freed here. On success *keyBytes holds keySize bytes for
// the caller to release; on failure it is NULL with length 0.
CryptoError
CryptoPass2Key_Compute(const struct CryptoPass2Key *pass2key, const struct CryptoCipher *cipher,
                       uint32 rounds, const uint8 *password, size_t passwordLength,
                       uint8 **salt, size_t *saltLength, uint8 **keyBytes, size_t *keyLength)
{
   ASSERT(pass2key != NULL && cipher != NULL && password != NULL);
   ASSERT(salt != NULL && saltLength != NULL && keyBytes != NULL && keyLength != NULL);
   ASSERT(cipher->kind == CRYPTO_CIPHER_SYMMETRIC);
   *keyBytes = NULL;
   *keyLength = 0;

   // Once *salt is filled, it no longer shows who made it, and the cleanup must free only a salt
   // made here.
   bool madeSalt = false;
   if (*salt == NULL) {
      *salt = (uint8 *)malloc(SALT_SIZE);
      if (*salt == NULL) {
         *saltLength = 0;
         return CRYPTO_ERROR_NOMEM;
      }
      *saltLength = SALT_SIZE;
      madeSalt = true;
   }
   size_t size = (size_t)cipher->keySize;
   uint8 *bytes = NULL;
   // From here on a step runs only while err is success, so every failure reaches the one cleanup
   // below.
   CryptoError err = madeSalt ? CryptoRandom_GetBytes(*salt, SALT_SIZE) : CRYPTO_ERROR_SUCCESS;
   if (err == CRYPTO_ERROR_SUCCESS) {
      bytes = (uint8 *)malloc(size);
      err = bytes != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
   }
   if (err == CRYPTO_ERROR_SUCCESS && rounds < 1) {
      Log("CryptoPass2Key_Compute: at least one round required (%d requested)\n", (int)rounds);
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   // The setting is read only above 1000 rounds. With the default limit, 1001 passes and 1000001
   // is refused.
   if (err == CRYPTO_ERROR_SUCCESS && rounds > ROUNDS_ALWAYS_ALLOWED) {
      uint32 max = CryptoPass2Key_MaxRounds();
      if (rounds > max) {
         Log("CryptoPass2Key_Compute: %u rounds requested, more than the limit of %u\n",
             (unsigned)rounds, (unsigned)max);
         err = CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = pass2key->compute(pass2key, rounds, password, passwordLength, *salt, *saltLength,
                              bytes, size);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoFreeSecret(bytes, size);
      if (madeSalt) {
         CryptoFreeSecret(*salt, SALT_SIZE);
         *salt = NULL;
         *saltLength = 0;
      }
      return err;
   }
   *keyBytes = bytes;
   *keyLength = size;
   return CRYPTO_ERROR_SUCCESS;
}

// Derives the key bytes, builds the key from them and wipes them. A new salt goes back to the
// caller, who needs it and the same round count to derive this key again.
CryptoError
CryptoPass2Key_MakeKey(const struct CryptoPass2Key *pass2key, const struct CryptoCipher *cipher,
                       uint32 rounds, const uint8 *password, size_t passwordLength,
                       uint8 **salt, size_t *saltLength, struct CryptoKey **key)
{
   ASSERT(key != NULL && salt != NULL && saltLength != NULL);
   *key = NULL;
   // Has to be read before Compute, which fills *salt.
   bool madeSalt = *salt == NULL;
   uint8 *bytes;
   size_t length;
   CryptoError err = CryptoPass2Key_Compute(pass2key, cipher, rounds, password, passwordLength,
                                            salt, saltLength, &bytes, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CryptoKey_Create(cipher, bytes, length, key);
   // Done whether or not the key was made, as the bytes are secret either way.
   CryptoFreeSecret(bytes, length);
   // Compute has cleaned up after its own failures, so this handles only a failed Create. A salt
   // the caller brought stays untouched.
   if (err != CRYPTO_ERROR_SUCCESS && madeSalt) {
      CryptoFreeSecret(*salt, *saltLength);
      *salt = NULL;
      *saltLength = 0;
   }
   return err;
}

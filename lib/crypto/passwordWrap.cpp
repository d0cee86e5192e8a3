/*
 * Password-wrapped data: a crypto dictionary text that carries the password-to-key
 * function, cipher, round count, salt and keyed hash beside the encryption-with-MAC blob
 * of the data under the derived key. Writing always uses the library's defaults; reading
 * honours what the text names, within the round limit of the password-to-key front end.
 */

#include <cstdlib>

#include "keyInt.h"
#include "cryptoDict.h"
#include "log.h"
#include "checks.h"

namespace {

const uint32 WRAP_ROUNDS = 1000;

struct Dict {
   struct CryptoDict *dict = NULL;
   ~Dict() { CryptoDict_Free(dict); }
};

/* Base64 entries decoded on the way in, wiped on the way out. */
struct Bytes {
   uint8 *data = NULL;
   size_t length = 0;
   ~Bytes() { CryptoFreeSecret(data, length); }
};

/* The first failure of a sequence of fetches. */
void
Keep(CryptoError *first, CryptoError err)
{
   if (*first == CRYPTO_ERROR_SUCCESS) {
      *first = err;
   }
}

} // namespace

CryptoError
Crypto_PasswordWrapData(const char *password, size_t passwordLength, const uint8 *data,
                        size_t dataLength, char **text, size_t *textLength)
{
   ASSERT(password != NULL && data != NULL && text != NULL && textLength != NULL);
   *text = NULL;
   *textLength = 0;
   const struct CryptoPass2Key *pass2key = &CryptoPass2KeyPBKDF2;
   const struct CryptoCipher *cipher = &CryptoCipherAES128;
   const struct CryptoKeyedHash *mac = &CryptoKeyedHashHMACSHA1;

   Bytes salt, blob;
   struct CryptoKey *key = NULL;
   CryptoError err = CryptoPass2Key_MakeKey(pass2key, cipher, WRAP_ROUNDS,
                                            (const uint8 *)password, passwordLength,
                                            &salt.data, &salt.length, &key);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_EncryptWithMAC(key, mac, data, dataLength, &blob.data, &blob.length);
   }
   CryptoKey_Free(key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   Dict d;
   err = CryptoDict_Create(&d.dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   Keep(&err, CryptoDict_Set(d.dict, "type", "wrappedData"));
   Keep(&err, CryptoDict_Set(d.dict, "pass2key", CryptoPass2Key_ToString(pass2key)));
   Keep(&err, CryptoDict_Set(d.dict, "cipher", CryptoCipher_ToString(cipher)));
   Keep(&err, CryptoDict_SetUnsignedLong(d.dict, "rounds", WRAP_ROUNDS));
   Keep(&err, CryptoDict_SetBase64(d.dict, "salt", salt.data, salt.length));
   Keep(&err, CryptoDict_Set(d.dict, "mac", CryptoKeyedHash_ToString(mac)));
   Keep(&err, CryptoDict_SetBase64(d.dict, "data", blob.data, blob.length));
   if (CryptoDict_HadError(d.dict)) {
      return CRYPTO_ERROR_NOMEM;
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   return CryptoDict_Write(d.dict, 0, text, textLength);
}

CryptoError
Crypto_PasswordUnwrapData(const char *password, size_t passwordLength, const char *text,
                          size_t textLength, uint8 **data, size_t *dataLength)
{
   ASSERT(password != NULL && text != NULL && data != NULL && dataLength != NULL);
   *data = NULL;
   *dataLength = 0;
   Dict d;
   CryptoError err = CryptoDict_Read(text, textLength, &d.dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const struct CryptoPass2Key *pass2key;
   const struct CryptoCipher *cipher;
   const struct CryptoKeyedHash *mac;
   uint32 rounds;
   Bytes salt, blob;
   Keep(&err, CryptoPass2Key_FromString(CryptoDict_Get(d.dict, "pass2key"), &pass2key));
   Keep(&err, CryptoCipher_FromString(CryptoDict_Get(d.dict, "cipher"), &cipher));
   Keep(&err, CryptoDict_GetUnsignedLong(d.dict, "rounds", &rounds));
   Keep(&err, CryptoDict_GetBase64(d.dict, "salt", &salt.data, &salt.length));
   Keep(&err, CryptoKeyedHash_FromString(CryptoDict_Get(d.dict, "mac"), &mac));
   Keep(&err, CryptoDict_GetBase64(d.dict, "data", &blob.data, &blob.length));
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   /* A text may name any cipher; only a symmetric one can be derived from a password. */
   if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC) {
      return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   /* An empty salt is still the text's salt; NULL would ask for a new one. */
   uint8 noSalt = 0;
   uint8 *saltBytes = salt.data != NULL ? salt.data : &noSalt;
   size_t saltLength = salt.length;
   struct CryptoKey *key = NULL;
   err = CryptoPass2Key_MakeKey(pass2key, cipher, rounds, (const uint8 *)password,
                                passwordLength, &saltBytes, &saltLength, &key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CryptoKey_DecryptWithMAC(key, mac, blob.data, blob.length, data, dataLength);
   CryptoKey_Free(key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("Crypto_PasswordUnwrapData: decryption failed\n");
      return CRYPTO_ERROR_BAD_PASSWORD;
   }
   return CRYPTO_ERROR_SUCCESS;
}

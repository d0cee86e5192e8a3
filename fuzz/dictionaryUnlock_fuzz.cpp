/*
 * Encrypted configuration files from anywhere, unlocked with a ring of one fixed key (a
 * password would spend each input in its key derivation). The first byte chooses what the
 * rest is:
 *   even: a whole file, encryption lines included, loaded and unlocked as it is;
 *   odd:  a clear body, sealed here under a fixed key safe, so that every input reaches
 *         the lines parsed out of decrypted text.
 * Unlocking must answer without a fault, and an unlocked dictionary exports again.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/crypto.h>

#include "base64.h"
#include "dictionary.h"
#include "fuzzCrypto.h"
#include "keySafe/userRingOps.h"
#include "msg.h"

namespace {

struct UserRing *
FixedRing()
{
   static struct UserRing *ring = [] {
      struct UserRing *r = NULL;
      CryptoKey *key = fuzzcrypto::FixedKey();
      if (UserRing_Create(&r) != 0 || UserRing_AddKey(r, key) != 0) {
         abort();
      }
      CryptoKey_Free(key);
      return r;
   }();
   return ring;
}

/* The fixed key sealed for the ring once, as "encryption.keySafe" holds it. */
const std::string &
FixedKeySafe()
{
   static const std::string text = [] {
      CryptoKey *key = fuzzcrypto::FixedKey();
      char *exported = NULL;
      size_t size = 0;
      if (KeySafe_CreateForKey(FixedRing(), &key, NULL, &exported, &size) != 0) {
         abort();
      }
      std::string s(exported);
      free(exported);
      CryptoKey_Free(key);
      return s;
   }();
   return text;
}

/* The body sealed as an encrypted file's two lines hold it. */
std::string
SealedFile(const uint8_t *body, size_t size)
{
   CryptoKey *key = fuzzcrypto::FixedKey();
   const CryptoKeyedHash *mac = NULL;
   uint8 *sealed = NULL;
   size_t sealedLength = 0;
   char *encoded = NULL;
   if (CryptoKeyedHash_FromString("HMAC-SHA-1", &mac) != 0 ||
       CryptoKey_EncryptWithMAC(key, mac, body, size, &sealed, &sealedLength) != 0 ||
       !Base64_EasyEncode(sealed, sealedLength, &encoded)) {
      abort();
   }
   std::string file = "encryption.keySafe = \"" + FixedKeySafe() + "\"\n" +
                      "encryption.data = \"" + encoded + "\"\n";
   free(encoded);
   free(sealed);
   CryptoKey_Free(key);
   return file;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   fuzzcrypto::Quiet();
   fuzzcrypto::CapRounds("dictionaryUnlock_fuzz");
   if (size == 0) {
      return 0;
   }
   std::string file = (data[0] & 1) != 0 ? SealedFile(data + 1, size - 1)
                                         : std::string((const char *)data + 1, size - 1);
   Dictionary *dict = Dictionary_Create();
   (void)Dictionary_LoadFromString(dict, file.c_str(), 0, FALSE);
   if (Dictionary_Unlock(dict, NULL, FixedRing(), 0) && Dictionary_GetKeySafe(dict) != NULL) {
      char *image = NULL;
      size_t imageSize = 0;
      if (!Dictionary_ExportToBuffer(dict, TRUE, &image, &imageSize)) {
         abort();
      }
      OPENSSL_cleanse(image, imageSize);
      free(image);
   }
   Dictionary_Free(dict);
   Msg_Reset(FALSE);
   return 0;
}

/*
 * The vocabulary of the library: result texts, the registry lookups, and the running-hash
 * front ends with their buffer-size rule.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto/registryInt.h"
#include "cryptoError.h"
#include "cryptoRegistry.h"
#include "support/logCapture.h"

namespace {

TEST(CryptoError, TextsOfEveryCode)
{
   struct Case {
      CryptoError code;
      const char *msg;
   } cases[] = {
      {0, "@&!*@*@(msg.crypto.success)The operation completed successfully"},
      {1, "@&!*@*@(msg.crypto.failed)Cryptographic operation failed"},
      {2, "@&!*@*@(msg.crypto.algorithm)The specified algorithm is unknown"},
      {3, "@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size"},
      {4, "@&!*@*@(msg.crypto.invalid)Invalid operation"},
      {5, "@&!*@*@(msg.crypto.mem)Memory exhausted"},
      {6, "@&!*@*@(msg.crypto.password)Password required for operation"},
      {7, "@&!*@*@(msg.crypto.badPass)Wrong password supplied"},
      {8, "@&!*@*@(msg.crypto.io)I/O error"},
      {9, "@&!*@*@(msg.crypto.unknown)Unknown error"},
      {10, "@&!*@*@(msg.crypto.name)Name not found in dictionary"},
      {11, "@&!*@*@(msg.crypto.noCrypto)Cryptography not supported"},
      {12, "@&!*@*@(msg.crypto.fipsSelfTestFailure)FIPS self-test failure"},
      {13, "@&!*@*@(msg.crypto.fipsIntegrity)FIPS file integrity check failed"},
      {14, "@&!*@*@(msg.crypto.fipsCRNGTFailure)FIPS CRNG test failure"},
      {15, "@&!*@*@(msg.crypto.lockFailure)Locking failure"},
      {16, "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error"},
      {-1, "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.code);
      EXPECT_STREQ(CryptoError_ToMsgString(c.code), c.msg);
      std::string msg = c.msg;
      EXPECT_EQ(CryptoError_ToString(c.code), msg.substr(msg.find(')') + 1));
   }
   EXPECT_STREQ(CryptoError_ToString(7), "Wrong password supplied");
}

TEST(CryptoRegistry, LookupsByExactName)
{
   const CryptoHash *sha1;
   ASSERT_EQ(CryptoHash_FromString("SHA-1", &sha1), 0);

   struct Case {
      const char *name;
      CryptoError hash, keyedHash, pass2key, cipher;
   } cases[] = {
      {"SHA-1", 0, 2, 2, 2},
      {"sha-1", 2, 2, 2, 2},
      {"SHA-1 ", 2, 2, 2, 2},
      {"", 2, 2, 2, 2},
      {"SHA-256", 0, 2, 2, 2},
      {"AES-128", 2, 2, 2, 0},
      {"aes-128", 2, 2, 2, 2},
      {"AES-128 ", 2, 2, 2, 2},
      {"AES-192", 2, 2, 2, 0},
      {"AES-256", 2, 2, 2, 0},
      {"RSA-512", 2, 2, 2, 0},
      {"RSA-4096", 2, 2, 2, 0},
      {"RSA-3072", 2, 2, 2, 2},
      {"HMAC-SHA-1", 2, 0, 2, 2},
      {"HMAC-SHA-1-128", 2, 0, 2, 2},
      {"HMAC-SHA-256", 2, 0, 2, 2},
      {"PBKDF2-HMAC-SHA-1", 2, 2, 0, 2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const CryptoHash *h = sha1;
      const CryptoKeyedHash *k = (const CryptoKeyedHash *)sha1;
      const CryptoPass2Key *p = (const CryptoPass2Key *)sha1;
      const CryptoCipher *ci = (const CryptoCipher *)sha1;
      EXPECT_EQ(CryptoHash_FromString(c.name, &h), c.hash);
      EXPECT_EQ(h != NULL, c.hash == 0);
      EXPECT_EQ(CryptoKeyedHash_FromString(c.name, &k), c.keyedHash);
      EXPECT_EQ(k != NULL, c.keyedHash == 0);
      EXPECT_EQ(CryptoPass2Key_FromString(c.name, &p), c.pass2key);
      EXPECT_EQ(p != NULL, c.pass2key == 0);
      EXPECT_EQ(CryptoCipher_FromString(c.name, &ci), c.cipher);
      EXPECT_EQ(ci != NULL, c.cipher == 0);
      if (ci != NULL) {
         EXPECT_STREQ(CryptoCipher_ToString(ci), c.name);
      }
   }
}

TEST(CryptoRegistry, HashDescriptors)
{
   const CryptoHash *sha1, *sha256;
   ASSERT_EQ(CryptoHash_FromString("SHA-1", &sha1), 0);
   ASSERT_EQ(CryptoHash_FromString("SHA-256", &sha256), 0);
   EXPECT_STREQ(CryptoHash_ToString(sha1), "SHA-1");
   EXPECT_EQ(CryptoHash_GetBlockSize(sha1), 64u);
   EXPECT_EQ(CryptoHash_GetOutputSize(sha1), 20u);
   EXPECT_STREQ(CryptoHash_ToString(sha256), "SHA-256");
   EXPECT_EQ(CryptoHash_GetBlockSize(sha256), 64u);
   EXPECT_EQ(CryptoHash_GetOutputSize(sha256), 32u);
}

TEST(CryptoRegistry, WrongDigestBufferGives3AndLogsOnlyWithABuffer)
{
   const CryptoHash *sha1;
   ASSERT_EQ(CryptoHash_FromString("SHA-1", &sha1), 0);
   ombrel_test::LogCapture log;
   uint8 out[32];
   CryptoHashState *state = CryptoHashState_Create(sha1);
   ASSERT_NE(state, nullptr);
   EXPECT_EQ(CryptoHashState_GetHash(state), sha1);
   CryptoHashState_Process(state, "abc", 3);
   CryptoHashState_Process(state, NULL, 0);
   EXPECT_EQ(CryptoHashState_Finish(state, out, sizeof out), 3);
   ASSERT_EQ(log.Lines().size(), 1u);
   EXPECT_EQ(log.Lines()[0], "hash outputs 20 bytes but buffer is 32 bytes\n");

   /* An abandoned hash: no buffer, no line, nothing leaks. */
   log.Clear();
   EXPECT_EQ(CryptoHashState_Finish(CryptoHashState_Create(sha1), NULL, 0), 3);
   EXPECT_TRUE(log.Lines().empty());
   EXPECT_EQ(CryptoHash_Compute(sha1, "abc", 3, out, 19), 3);
}

/*
 * A keyed hash of the test's own making (key bytes summed into the data's sum), enough to
 * show what the front end adds: piece order, the buffer rule, the freed state.
 */
struct SumContext {
   uint32 sum;
};

CryptoError
SumInit(CryptoKeyedHashState *state, const uint8 *key, size_t keyLength)
{
   SumContext *c = (SumContext *)calloc(1, sizeof *c);
   for (size_t i = 0; i < keyLength; i++) {
      c->sum = c->sum * 31 + key[i];
   }
   state->context = c;
   return 0;
}

void
SumUpdate(CryptoKeyedHashState *state, const uint8 *data, size_t length)
{
   SumContext *c = (SumContext *)state->context;
   for (size_t i = 0; i < length; i++) {
      c->sum = c->sum * 31 + data[i];
   }
}

CryptoError
SumFinal(CryptoKeyedHashState *state, uint8 *out)
{
   SumContext *c = (SumContext *)state->context;
   if (out != NULL) {
      memcpy(out, &c->sum, 4);
   }
   free(c);
   return 0;
}

const CryptoKeyedHash kSum = {"SUM-TEST", 4, SumInit, SumUpdate, SumFinal};

TEST(CryptoRegistry, KeyedHashFrontEnd)
{
   uint32 whole, pieces;
   EXPECT_EQ(CryptoKeyedHash_Compute(&kSum, "k", 1, "abcdef", 6, &whole, 4), 0);
   CryptoIov iov[] = {{"ab", 2}, {NULL, 0}, {"cdef", 4}};
   EXPECT_EQ(CryptoKeyedHash_ComputeIov(&kSum, "k", 1, iov, 3, &pieces, 4), 0);
   EXPECT_EQ(whole, pieces);

   ombrel_test::LogCapture log;
   uint8 big[20];
   EXPECT_EQ(CryptoKeyedHash_Compute(&kSum, NULL, 0, "x", 1, big, sizeof big), 3);
   ASSERT_EQ(log.Lines().size(), 1u);
   EXPECT_EQ(log.Lines()[0], "keyedHash outputs 4 bytes but buffer is 20 bytes\n");
}

TEST(CryptoRegistryDeathTest, NullArgumentsAreFatal)
{
   const CryptoHash *hash;
   EXPECT_DEATH(CryptoHash_FromString(NULL, &hash), "ASSERT lib/crypto/cryptoHash:");
   EXPECT_DEATH(CryptoCipher_FromString("AES-128", NULL), "ASSERT lib/crypto/cipher:");
}

}  // namespace

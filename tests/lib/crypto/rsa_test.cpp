/*
 * RSA keys against openssl: PEM forms both ways, key sizes, encrypted PKCS#8, OAEP and
 * SHA-1 signatures in both directions, size limits and encryption with MAC.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/keyInt.h"
#include "cryptoKey.h"
#include "cryptoRandom.h"
#include "cryptoTestUtil.h"
#include "support/logCapture.h"
#include "support/opensslTool.h"

namespace {

using crypto_test::Bytes;
using crypto_test::ToHex;

std::string
Export(CryptoKey *key, const char *password = NULL)
{
   char *text;
   size_t length;
   EXPECT_EQ(CryptoKey_Export(key, password, &text, &length), 0);
   std::string out(text, length);
   free(text);
   return out;
}

CryptoKey *
Import(const std::string &text, const char *password = NULL, CryptoError expected = 0)
{
   CryptoKey *key = NULL;
   EXPECT_EQ(CryptoKey_Import(text.data(), text.size(), password, &key), expected);
   return key;
}

/* One shared RSA-512 pair for the tests that need any key. */
CryptoKey *
Pair()
{
   static CryptoKey *pair = [] {
      CryptoKey *k = NULL;
      EXPECT_EQ(CryptoKey_Generate(&CryptoCipherRSA512, &k), 0);
      return k;
   }();
   return pair;
}

TEST(Rsa, PemFormsReadWithOpenssl)
{
   OMBREL_REQUIRE_OPENSSL();
   std::string priv = Export(Pair());
   EXPECT_EQ(priv.substr(0, 27), "-----BEGIN PRIVATE KEY-----");
   std::string path = crypto_test::WriteTemp("pair.pem", priv);
   EXPECT_NE(crypto_test::Openssl("pkey -in " + path + " -noout -text").find("512 bit"),
             std::string::npos);
   CryptoKey *pub;
   ASSERT_EQ(CryptoKey_GetPublicKey(Pair(), &pub), 0);
   EXPECT_FALSE(CryptoKey_HasPrivateKey(pub));
   std::string pubText = Export(pub);
   EXPECT_EQ(pubText.substr(0, 30), "-----BEGIN RSA PUBLIC KEY-----");
   std::string pubPath = crypto_test::WriteTemp("pub.pem", pubText);
   crypto_test::Openssl("rsa -RSAPublicKey_in -in " + pubPath + " -noout");
   CryptoKey *back = Import(pubText);
   ASSERT_NE(back, nullptr);
   EXPECT_FALSE(CryptoKey_HasPrivateKey(back));
   CryptoKey_Free(back);
   CryptoKey_Free(pub);
}

TEST(Rsa, OpensslKeysImportWithTheirRow)
{
   OMBREL_REQUIRE_OPENSSL();
   struct Case {
      int bits;
      const CryptoCipher *row;
   } cases[] = {{512, &CryptoCipherRSA512}, {1024, &CryptoCipherRSA1024},
                {2048, &CryptoCipherRSA2048}, {3072, NULL}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.bits);
      std::string pem = crypto_test::Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                                             std::to_string(c.bits) + " 2>/dev/null");
      ombrel_test::LogCapture log;
      CryptoKey *key = Import(pem, NULL, c.row != NULL ? 0 : 2);
      if (c.row == NULL) {
         EXPECT_TRUE(log.Contains("CryptoRSA_Import: bit number not supported.\n"));
         continue;
      }
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(CryptoKey_GetCipher(key), c.row);
      EXPECT_TRUE(CryptoKey_HasPrivateKey(key));
      CryptoKey_Free(key);
   }
   /* 4096 bits, through our own generation (openssl's takes long). */
   CryptoKey *big;
   ASSERT_EQ(CryptoKey_Generate(&CryptoCipherRSA4096, &big), 0);
   CryptoKey *again = Import(Export(big));
   ASSERT_NE(again, nullptr);
   EXPECT_EQ(CryptoKey_GetCipher(again), &CryptoCipherRSA4096);
   CryptoKey_Free(again);
   CryptoKey_Free(big);
}

TEST(Rsa, EncryptedPkcs8NeedsItsPassword)
{
   OMBREL_REQUIRE_OPENSSL();
   std::string path = crypto_test::WriteTemp("plain.pem", Export(Pair()));
   std::string enc = crypto_test::Openssl("pkcs8 -topk8 -v2 aes-128-cbc -passout pass:hush -in " +
                                          path);
   CryptoKey *key = Import(enc, "hush");
   ASSERT_NE(key, nullptr);
   EXPECT_EQ(Export(key), Export(Pair()));
   CryptoKey_Free(key);
   /* Without the password: refused through the callback, never a prompt. */
   EXPECT_EQ(Import(enc, NULL, 1), nullptr);
   EXPECT_EQ(Import(enc, "wrong", 1), nullptr);

   /* Ours encrypted, read by openssl with the password. */
   std::string ours = crypto_test::WriteTemp("ours.pem", Export(Pair(), "hush"));
   EXPECT_EQ(Export(Pair(), "hush").substr(0, 37), "-----BEGIN ENCRYPTED PRIVATE KEY-----");
   crypto_test::Openssl("pkey -passin pass:hush -in " + ours + " -noout");
}

TEST(Rsa, OaepAndSignaturesInteroperate)
{
   OMBREL_REQUIRE_OPENSSL();
   std::string keyPath = crypto_test::WriteTemp("k.pem", Export(Pair()));
   crypto_test::Openssl("pkey -in " + keyPath + " -pubout -out " + keyPath + ".pub");
   Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};

   uint8 *out;
   size_t length;
   ASSERT_EQ(CryptoKey_PublicEncrypt(Pair(), secret.data(), secret.size(), &out, &length), 0);
   std::string ct = crypto_test::WriteTemp("ct", Bytes(out, out + length));
   free(out);
   EXPECT_EQ(crypto_test::Openssl("pkeyutl -decrypt -inkey " + keyPath +
                                  " -pkeyopt rsa_padding_mode:oaep -in " + ct),
             "secret");

   std::string pt = crypto_test::WriteTemp("pt", secret);
   crypto_test::Openssl("pkeyutl -encrypt -pubin -inkey " + keyPath + ".pub" +
                        " -pkeyopt rsa_padding_mode:oaep -in " + pt + " -out " + pt + ".enc");
   Bytes theirs = crypto_test::ReadFileBytes(pt + ".enc");
   size_t consumed = theirs.size();
   ASSERT_EQ(CryptoKey_PrivateDecrypt(Pair(), theirs.data(), &consumed, &out, &length), 0);
   EXPECT_EQ(Bytes(out, out + length), secret);
   free(out);

   const CryptoHash *sha1;
   ASSERT_EQ(CryptoHash_FromString("SHA-1", &sha1), 0);
   ASSERT_EQ(CryptoKey_Sign(Pair(), secret.data(), secret.size(), sha1, &out, &length), 0);
   std::string sig = crypto_test::WriteTemp("sig", Bytes(out, out + length));
   free(out);
   EXPECT_NE(crypto_test::Openssl("dgst -sha1 -verify " + keyPath + ".pub -signature " + sig +
                                  " " + pt).find("Verified OK"), std::string::npos);
   crypto_test::Openssl("dgst -sha1 -sign " + keyPath + " -out " + sig + ".theirs " + pt);
   Bytes theirSig = crypto_test::ReadFileBytes(sig + ".theirs");
   EXPECT_EQ(CryptoKey_Verify(Pair(), secret.data(), secret.size(), sha1, theirSig.data(),
                              theirSig.size()), 0);
   theirSig[3] ^= 1;
   EXPECT_EQ(CryptoKey_Verify(Pair(), secret.data(), secret.size(), sha1, theirSig.data(),
                              theirSig.size()), 1);
   const CryptoHash *sha256;
   ASSERT_EQ(CryptoHash_FromString("SHA-256", &sha256), 0);
   EXPECT_EQ(CryptoKey_Sign(Pair(), secret.data(), secret.size(), sha256, &out, &length), 4);
}

TEST(Rsa, SizeLimitsAndEncryptionWithMac)
{
   uint8 *out;
   size_t length;
   Bytes data(23, 1);
   ASSERT_EQ(CryptoKey_PublicEncrypt(Pair(), data.data(), 22, &out, &length), 0);
   EXPECT_EQ(length, 64u);
   Bytes ct(out, out + length);
   free(out);
   EXPECT_EQ(CryptoKey_PublicEncrypt(Pair(), data.data(), 23, &out, &length), 3);
   size_t in = 63;
   EXPECT_EQ(CryptoKey_PrivateDecrypt(Pair(), ct.data(), &in, &out, &length), 3);
   ct[10] ^= 1;
   in = 64;
   EXPECT_EQ(CryptoKey_PrivateDecrypt(Pair(), ct.data(), &in, &out, &length), 1);
   EXPECT_EQ(out, nullptr);

   const CryptoKeyedHash *mac;
   ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &mac), 0);
   ASSERT_EQ(CryptoKey_EncryptWithMAC(Pair(), mac, data.data(), 5, &out, &length), 0);
   EXPECT_EQ(length, 116u);
   Bytes blob(out, out + length);
   free(out);
   ASSERT_EQ(CryptoKey_DecryptWithMAC(Pair(), mac, blob.data(), blob.size(), &out, &length), 0);
   EXPECT_EQ(Bytes(out, out + length), Bytes(data.begin(), data.begin() + 5));
   free(out);
   CryptoKey *pub;
   ASSERT_EQ(CryptoKey_GetPublicKey(Pair(), &pub), 0);
   ombrel_test::LogCapture log;
   EXPECT_EQ(CryptoKey_DecryptWithMAC(pub, mac, blob.data(), blob.size(), &out, &length), 4);
   EXPECT_TRUE(log.Contains("CryptoKey_DecryptWithMAC: can't decrypt without private key\n"));
   CryptoKey_Free(pub);
}

TEST(Rsa, SeededGeneratorRepeatsGeneration)
{
   Bytes seed(20, 0x5A);
   std::string first, second;
   for (std::string *out : {&first, &second}) {
      ASSERT_EQ(CryptoRandom_Seed(seed.data(), seed.size()), 0);
      CryptoKey *key;
      ASSERT_EQ(CryptoKey_Generate(&CryptoCipherRSA512, &key), 0);
      *out = Export(key);
      CryptoKey_Free(key);
   }
   ASSERT_EQ(CryptoRandom_Seed(NULL, 0), 0);
   EXPECT_EQ(first, second);
}

}  // namespace

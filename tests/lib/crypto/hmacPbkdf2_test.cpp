/*
 * HMAC and PBKDF2 against their published vectors and openssl, and the password-to-key
 * front end's salt and round rules.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/keyInt.h"
#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "cryptoTestUtil.h"
#include "support/logCapture.h"
#include "support/opensslTool.h"

namespace {

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::ToHex;

// The buffer takes its size from the registry row, so the same helper returns 40 hex digits for
// HMAC-SHA-1 and 32 for HMAC-SHA-1-128.
std::string
Hmac(const char *name, const Bytes &key, const Bytes &data)
{
   const CryptoKeyedHash *kh;
   EXPECT_EQ(CryptoKeyedHash_FromString(name, &kh), 0);
   Bytes out(CryptoKeyedHash_GetOutputSize(kh));
   EXPECT_EQ(CryptoKeyedHash_Compute(kh, key.data(), key.size(), data.data(), data.size(),
                                     out.data(), out.size()), 0);
   return ToHex(out);
}

// Takes the characters without a terminating zero, which would otherwise be hashed as data.
Bytes
Text(const std::string &s)
{
   return Bytes(s.begin(), s.end());
}

TEST(Hmac, Rfc2202AndRfc4231)
{
   // These texts go with 80-byte keys, longer than the 64-byte block of SHA-1, so they exercise
   // the path where the key is hashed before use. The 131-byte keys do the same for SHA-256.
   const std::string big1 = "Test Using Larger Than Block-Size Key - Hash Key First";
   const std::string big2 = "Test Using Larger Than Block-Size Key and Larger Than One "
                            "Block-Size Data";
   struct Case {
      const char *name;
      Bytes key, data;
      const char *mac;
   } cases[] = {
      {"HMAC-SHA-1", Bytes(20, 0x0b), Text("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"HMAC-SHA-1", Text("Jefe"), Text("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"HMAC-SHA-1", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"HMAC-SHA-1", FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       Bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"HMAC-SHA-1", Bytes(20, 0x0c), Text("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"HMAC-SHA-1", Bytes(80, 0xaa), Text(big1), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"HMAC-SHA-1", Bytes(80, 0xaa), Text(big2), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"HMAC-SHA-256", Bytes(20, 0x0b), Text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"HMAC-SHA-256", Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"HMAC-SHA-256", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"HMAC-SHA-256", FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"HMAC-SHA-256", Bytes(131, 0xaa),
       Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"HMAC-SHA-256", Bytes(131, 0xaa),
       Text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
   };
   for (const Case &c : cases) {
      // Several cases share a key or a text, so the expected MAC is what identifies the failing
      // one.
      SCOPED_TRACE(std::string(c.name) + " " + c.mac);
      EXPECT_EQ(Hmac(c.name, c.key, c.data), c.mac);
      // The 128-bit variant must be the same MAC cut to its first 16 bytes, which is 32 hex
      // digits. The first case keeps b617318655057264e28bc0b6fb378c8e and loses f146be00.
      if (strcmp(c.name, "HMAC-SHA-1") == 0) {
         EXPECT_EQ(Hmac("HMAC-SHA-1-128", c.key, c.data), std::string(c.mac).substr(0, 32));
      }
   }
   /* RFC 4231 case 5: truncation to 128 bits. */
   EXPECT_EQ(Hmac("HMAC-SHA-256", Bytes(20, 0x0c), Text("Test With Truncation")).substr(0, 32),
             "a3b6167473100ee06e0c796c2955552b");
}

TEST(Hmac, KeysOfOneBlockAreUsedAsTheyAre)
{
   OMBREL_REQUIRE_OPENSSL();
   Bytes data = Text("sixty-four or sixty-five");
   std::string file = crypto_test::WriteTemp("hmacData", data);
   // These lengths lie on both sides of the 64-byte block: 64 bytes fill it exactly, and 65 is the
   // shortest key that has to be hashed first.
   for (size_t length : {64u, 65u}) {
      Bytes key(length);
      for (size_t i = 0; i < length; i++) {
         // No key byte is zero. HMAC pads short keys with zeros, so a zero at the end could hide
         // an implementation that drops the last byte.
         key[i] = (uint8)(i + 1);
      }
      std::string out = crypto_test::Openssl("dgst -sha1 -mac HMAC -macopt hexkey:" + ToHex(key) +
                                             " -r " + file);
      // With -r the digest comes first and the file name after it, so the first 40 characters are
      // the 20 MAC bytes.
      EXPECT_EQ(out.substr(0, 40), Hmac("HMAC-SHA-1", key, data)) << length;
   }
   /* A 65-byte key equals its digest as the key; a 64-byte key does not. */
   Bytes key65(65, 0x42), digest(20);
   const CryptoHash *sha1;
   ASSERT_EQ(CryptoHash_FromString("SHA-1", &sha1), 0);
   ASSERT_EQ(CryptoHash_Compute(sha1, key65.data(), 65, digest.data(), 20), 0);
   EXPECT_EQ(Hmac("HMAC-SHA-1", key65, data), Hmac("HMAC-SHA-1", digest, data));
}

TEST(Pbkdf2, Rfc6070AndOpenssl)
{
   // Password and salt are strings with explicit lengths because the last case has a zero byte
   // inside each: 4 + 1 + 4 = 9 bytes of password and 2 + 1 + 2 = 5 of salt.
   struct Case {
      std::string password, salt;
      uint32 rounds;
      size_t length;
      const char *key;
   } cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
   };
   const CryptoPass2Key *pbkdf2;
   ASSERT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pbkdf2), 0);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.key);
      /* The registry row fills any length (the front end only knows cipher key sizes). */
      Bytes out(c.length);
      // The requested lengths cover the ways blocks are used. SHA-1 gives 20 bytes per block, so
      // 20 is one whole block, 16 is one cut short, and 25 needs a second block of which 5 bytes
      // are kept.
      ASSERT_EQ(pbkdf2->compute(pbkdf2, c.rounds, (const uint8 *)c.password.data(),
                                             c.password.size(), (const uint8 *)c.salt.data(),
                                             c.salt.size(), out.data(), out.size()), 0);
      EXPECT_EQ(ToHex(out), c.key);
      // A password with a zero byte cannot be passed as a command argument, so that case rests on
      // the published value alone.
      if (ombrel_test::HaveOpenssl() && c.password.find('\0') == std::string::npos) {
         std::string theirs = crypto_test::Openssl(
            "kdf -keylen " + std::to_string(c.length) + " -kdfopt digest:SHA1 -kdfopt pass:" +
            c.password + " -kdfopt salt:" + c.salt + " -kdfopt iter:" +
            std::to_string(c.rounds) + " PBKDF2");
         std::string hex;
         // The command prints upper-case pairs separated by colons. Keeping the hex digits in
         // lower case turns "0C:60:C8" into "0c60c8", the form of the table.
         for (char ch : theirs) {
            if (isxdigit((unsigned char)ch)) {
               hex += (char)tolower(ch);
            }
         }
         EXPECT_EQ(hex, c.key);
      }
   }
}

/*
 * RFC 6070's 16,777,216 rounds take seconds in an optimised build and minutes with the
 * sanitizers, so only optimised builds run them.
 */
TEST(Pbkdf2, Rfc6070SixteenMillionRounds)
{
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
   // GTEST_SKIP returns from the test body, so in such builds the code below is compiled but not
   // run.
   GTEST_SKIP() << "runs in optimised builds without sanitizers";
#endif
   const CryptoPass2Key *pbkdf2;
   ASSERT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pbkdf2), 0);
   uint8 out[20];
   // Twenty bytes are a single block, so the 2^24 rounds are run once.
   ASSERT_EQ(pbkdf2->compute(pbkdf2, 16777216, (const uint8 *)"password", 8,
                             (const uint8 *)"salt", 4, out, sizeof out), 0);
   EXPECT_EQ(ToHex(out, sizeof out), "eefe3d61cd4da4e4e9945b3d6ba2158c2634e984");
}

TEST(Pbkdf2, FrontEndSaltsAndRounds)
{
   const CryptoPass2Key *pbkdf2;
   const CryptoCipher *aes;
   ASSERT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pbkdf2), 0);
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   const uint8 *pw = (const uint8 *)"pw";
   // A NULL salt asks the front end to make one. It is returned through the same variable, and the
   // calls after that pass it back in.
   uint8 *salt = NULL, *key = NULL, *again = NULL;
   size_t saltLength = 0, keyLength = 0, againLength = 0;
   ASSERT_EQ(CryptoPass2Key_Compute(pbkdf2, aes, 10, pw, 2, &salt, &saltLength, &key,
                                    &keyLength), 0);
   EXPECT_EQ(saltLength, 8u);
   EXPECT_EQ(keyLength, 16u);
   // With the salt now set, the call must use it unchanged, and so derive the same key. The result
   // goes to a second pointer so that both keys can be compared.
   ASSERT_EQ(CryptoPass2Key_Compute(pbkdf2, aes, 10, pw, 2, &salt, &saltLength, &again,
                                    &againLength), 0);
   EXPECT_EQ(ToHex(key, keyLength), ToHex(again, againLength));
   free(key);
   free(again);

   ombrel_test::LogCapture log;
   // key still holds the old pointer freed above, so the null check below shows that a refused
   // call overwrites it.
   EXPECT_EQ(CryptoPass2Key_Compute(pbkdf2, aes, 0, pw, 2, &salt, &saltLength, &key,
                                    &keyLength), 1);
   EXPECT_TRUE(log.Contains("CryptoPass2Key_Compute: at least one round required (0 requested)\n"));
   EXPECT_EQ(key, nullptr);
   EXPECT_NE(salt, nullptr);   /* the caller's salt stays */

   // 4294967295 is the largest uint32. Finishing within a second shows that the limit is checked
   // before any round is computed.
   auto start = std::chrono::steady_clock::now();
   // A non-null marker, never dereferenced, so that finding nullptr afterwards proves the call
   // wrote it.
   CryptoKey *made = (CryptoKey *)1;
   EXPECT_EQ(CryptoPass2Key_MakeKey(pbkdf2, aes, 4294967295u, pw, 2, &salt, &saltLength, &made),
             1);
   EXPECT_EQ(made, nullptr);
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
   EXPECT_TRUE(log.Contains("more than the limit of 1000000"));
   free(salt);

   uint8 *fresh = NULL;
   size_t freshLength = 0;
   EXPECT_EQ(CryptoPass2Key_Compute(pbkdf2, aes, 0, pw, 2, &fresh, &freshLength, &key,
                                    &keyLength), 1);
   EXPECT_EQ(fresh, nullptr);   /* a salt made for a failed call goes again */
   EXPECT_EQ(freshLength, 0u);
}

}  // namespace

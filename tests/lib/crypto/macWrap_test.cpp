/*
 * Encryption with MAC and password wrapping: blob sizes, every blob read back by openssl
 * alone, the damage that must be refused, and the wrapped-text form both ways with
 * openssl's kdf, enc and dgst.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/keyInt.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoTestUtil.h"
#include "support/logCapture.h"
#include "support/opensslTool.h"

namespace {

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::ToHex;

// The key is fixed at bytes 00 to 0f so that the openssl commands can name it in hex. The blobs
// handled here are a 16-byte IV, the CBC ciphertext and a 20-byte HMAC-SHA-1 over the plaintext,
// with the same key used for both cipher and MAC.
class MacTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &mac), 0);
      Bytes bytes = FromHex("000102030405060708090a0b0c0d0e0f");
      ASSERT_EQ(CryptoKey_Create(&CryptoCipherAES128, bytes.data(), 16, &key), 0);
   }
   void TearDown() override { CryptoKey_Free(key); }

   Bytes Encrypt(const Bytes &plain)
   {
      uint8 *out;
      size_t length;
      // data() of an empty vector may be null, so a valid pointer is passed along with the zero
      // size.
      const uint8 *data = plain.empty() ? (const uint8 *)"" : plain.data();
      EXPECT_EQ(CryptoKey_EncryptWithMAC(key, mac, data, plain.size(), &out, &length), 0);
      Bytes blob(out, out + length);
      free(out);
      return blob;
   }
   CryptoError Decrypt(const Bytes &blob, Bytes *plain = nullptr)
   {
      // The outputs start as non-zero markers, so the checks on failure show that the call cleared
      // them. The free below relies on this too, since the marker was never allocated.
      uint8 *out = (uint8 *)1;
      size_t length = 1;
      CryptoError err = CryptoKey_DecryptWithMAC(key, mac, blob.data(), blob.size(), &out,
                                                 &length);
      if (err == 0 && plain != nullptr) {
         *plain = Bytes(out, out + length);
      }
      if (err != 0) {
         EXPECT_EQ(out, nullptr);
         EXPECT_EQ(length, 0u);
      }
      free(out);
      return err;
   }
   /* A blob whose padded plaintext is given outright, with a MAC over plainPart. */
   Bytes Forge(const Bytes &padded, const Bytes &plainPart)
   {
      // The declarators are initialised in order, so blob has its own copy of the IV before the
      // encryption call receives iv.data().
      Bytes iv(16, 0x11), blob = iv, out(padded.size());
      EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, padded.data(), out.data(),
                                     padded.size()), 0);
      blob.insert(blob.end(), out.begin(), out.end());
      Bytes m(20);
      // The MAC is keyed with the cipher key's own bytes and covers the plaintext without padding,
      // as in a real blob. That lets a forged blob carry bad padding together with a correctly
      // computed MAC.
      EXPECT_EQ(CryptoKeyedHash_Compute(mac, key->keyData, 16, plainPart.data(),
                                        plainPart.size(), m.data(), 20), 0);
      blob.insert(blob.end(), m.begin(), m.end());
      return blob;
   }

   const CryptoKeyedHash *mac = NULL;
   CryptoKey *key = NULL;
};

TEST_F(MacTest, SizesAndOpensslReadsEveryBlob)
{
   OMBREL_REQUIRE_OPENSSL();
   // Padding adds 1 to 16 bytes, and IV and MAC add 36. So 15 bytes pad to 16 and give 52, while
   // 16 bytes need a whole extra block, making 32 and giving 68. Empty input still takes one block
   // of padding.
   struct Case {
      size_t length, blob;
   } cases[] = {{0, 52}, {1, 52}, {15, 52}, {16, 68}, {17, 68}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.length);
      Bytes plain(c.length);
      for (size_t i = 0; i < c.length; i++) {
         plain[i] = (uint8)(0x30 + i);
      }
      Bytes blob = Encrypt(plain), back;
      ASSERT_EQ(blob.size(), c.blob);
      ASSERT_EQ(Decrypt(blob, &back), 0);
      EXPECT_EQ(back, plain);

      // Cuts off the 16 bytes of IV in front and the 20 of MAC at the end, leaving what "openssl
      // enc" can decrypt. The command removes standard padding by itself, so the blob has to use
      // that form.
      std::string body = crypto_test::WriteTemp("body", Bytes(blob.begin() + 16, blob.end() - 20));
      std::string out = body + ".plain";
      crypto_test::Openssl("enc -d -aes-128-cbc -K 000102030405060708090a0b0c0d0e0f -iv " +
                           ToHex(Bytes(blob.begin(), blob.begin() + 16)) + " -in " + body +
                           " -out " + out);
      EXPECT_EQ(crypto_test::ReadFileBytes(out), plain);
      // The digest is taken over the decrypted file, since the MAC covers the plaintext and not
      // the ciphertext.
      std::string digest = crypto_test::Openssl(
         "dgst -sha1 -mac HMAC -macopt hexkey:000102030405060708090a0b0c0d0e0f -r " + out);
      EXPECT_EQ(digest.substr(0, 40), ToHex(Bytes(blob.end() - 20, blob.end())));
   }
}

TEST_F(MacTest, DamageIsRefused)
{
   ombrel_test::LogCapture log;
   // A pad length must be from 1 to the block size of 16, so 0 and 17 lie just outside at either
   // end. Taking 17 bytes off this one block would leave a negative length.
   Bytes pad0(16, 0), pad17(16, 17), pad433(16, 3);
   pad433[12] = 4;   /* ..., 4, 3, 3 as the last bytes of a 3-byte pad */
   // The last byte, 3, claims bytes 13 to 15 as padding, and this 4 breaks the run. The case fails
   // unless each padding byte is checked rather than the last alone.
   pad433[13] = 4;
   struct Case {
      const char *what;
      Bytes padded;
   } cases[] = {{"pad 0", pad0}, {"pad 17", pad17}, {"pad 4,3,3", pad433}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Decrypt(Forge(c.padded, Bytes())), 1);
   }
   // The padding refusals return 1 without logging, unlike the MAC failure below.
   EXPECT_TRUE(log.Lines().empty());

   Bytes blob = Encrypt(Bytes(5, 'x'));
   Bytes flipped = blob;
   // The last byte belongs to the MAC, so decryption and padding succeed and just the final
   // comparison fails.
   flipped.back() ^= 1;
   EXPECT_EQ(Decrypt(flipped), 1);
   EXPECT_TRUE(log.Contains("SymmetricDecryptWithMAC: MAC verification failed\n"));
   flipped = blob;
   // In CBC a flipped IV bit flips the same bit of the first plaintext block, here turning 'x'
   // from 0x78 to 0xf8. The padding in bytes 5 to 15 stays valid, so it is the MAC that catches
   // the change.
   flipped[0] ^= 0x80;
   EXPECT_EQ(Decrypt(flipped), 1);

   log.Clear();
   // The minimum is 52: IV 16, one block 16, MAC 20. At 53 bytes the size check passes and leaves
   // 53 - 36 = 17 bytes of ciphertext, which fails the block check with a different code.
   EXPECT_EQ(Decrypt(Bytes(51, 0)), 1);
   EXPECT_TRUE(log.Contains("inputSize (51 bytes) less than minimum (52 bytes)\n"));
   EXPECT_EQ(Decrypt(Bytes(53, 0)), 3);
   EXPECT_TRUE(log.Contains("DecryptWithPadding: ciphertext (17 bytes) not a multiple of "
                            "block size (16 bytes)\n"));
}

// The decoded bytes are a separate allocation, which the caller frees independently of the
// dictionary.
Bytes
EntryBase64(const std::string &text, const std::string &name)
{
   CryptoDict *dict;
   EXPECT_EQ(CryptoDict_Read(text.data(), text.size(), &dict), 0);
   uint8 *bytes;
   size_t length;
   EXPECT_EQ(CryptoDict_GetBase64(dict, name.c_str(), &bytes, &length), 0);
   Bytes out(bytes, bytes + length);
   free(bytes);
   CryptoDict_Free(dict);
   return out;
}

std::string
Wrap(const std::string &password, const Bytes &data)
{
   char *text;
   size_t length;
   EXPECT_EQ(Crypto_PasswordWrapData(password.c_str(), password.size(), data.data(),
                                     data.size(), &text, &length), 0);
   std::string out(text, length);
   free(text);
   return out;
}

// Returns the code instead of checking it, so that tests can expect failures. data is written only
// on success.
CryptoError
Unwrap(const std::string &password, const std::string &text, Bytes *data = nullptr)
{
   uint8 *out = NULL;
   size_t length = 0;
   CryptoError err = Crypto_PasswordUnwrapData(password.c_str(), password.size(), text.data(),
                                               text.size(), &out, &length);
   if (data != nullptr && err == 0) {
      *data = Bytes(out, out + length);
   }
   free(out);
   return err;
}

// Reduces command output to its hex digits, so "AB:0C" becomes "ab0c". Letters a to f in a file
// name pass the filter too, which is why callers handling "dgst -r" output keep just the first 40
// characters.
std::string
Hex(const std::string &openssl)
{
   std::string hex;
   for (char ch : openssl) {
      if (isxdigit((unsigned char)ch)) {
         hex += (char)tolower(ch);
      }
   }
   return hex;
}

TEST(PasswordWrap, ShapeAndTwoWrapsOfOneData)
{
   // The zero byte inside the data shows that wrapping goes by length and not by a terminator.
   Bytes data = {'k', 'e', 'y', 0, 1};
   std::string a = Wrap("pw", data), b = Wrap("pw", data);
   std::string prefix = "type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:"
                        "rounds=1000:salt=";
   ASSERT_EQ(a.substr(0, prefix.size()), prefix);
   // The salt is 8 bytes, which is 12 base64 characters ending in one '='. That sign is escaped,
   // so after 11 characters come "%3d" and then the next entry.
   EXPECT_EQ(a.substr(prefix.size() + 11, 3 + 5), "%3d:mac=");
   EXPECT_EQ(a.substr(prefix.size() + 11 + 3, 16), ":mac=HMAC-SHA-1:");
   EXPECT_EQ(a.substr(prefix.size() + 11 + 3 + 16, 5), "data=");
   // Equal password and data must still give different texts, and both must unwrap.
   EXPECT_NE(a, b);
   Bytes back;
   ASSERT_EQ(Unwrap("pw", a, &back), 0);
   EXPECT_EQ(back, data);
   ASSERT_EQ(Unwrap("pw", b, &back), 0);
   EXPECT_EQ(back, data);
}

TEST(PasswordWrap, FailuresOfTheText)
{
   std::string text = Wrap("pw", Bytes(3, 'z'));
   ombrel_test::LogCapture log;
   EXPECT_EQ(Unwrap("wrong", text), 7);
   EXPECT_TRUE(log.Contains("Crypto_PasswordUnwrapData: decryption failed\n"));

   // Swaps one "name=value" entry for another text, from the name up to the next colon, or to the
   // end for the last entry, data. The replacement carries its own name, so an entry can also be
   // renamed, as salt is below.
   auto replace = [&](const std::string &entry, const std::string &with) {
      size_t start = text.find(entry + "=");
      size_t end = text.find(':', start);
      end = end == std::string::npos ? text.size() : end;
      return text.substr(0, start) + with + text.substr(end);
   };
   // The time bound shows that an excessive round count taken from the text is refused before any
   // key is derived.
   auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(Unwrap("pw", replace("rounds", "rounds=4294967295")), 1);
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
   // The codes separate the kinds of damage: 10 for a missing entry, 2 for a cipher or MAC name
   // that is not accepted, 1 for a value that cannot be used.
   struct Case {
      std::string text;
      CryptoError expected;
   } cases[] = {
      {replace("salt", "nosalt=AA"), 10},
      {replace("rounds", "rounds=0"), 1},
      {replace("cipher", "cipher=RSA-1024"), 2},
      {replace("cipher", "cipher=AES-999"), 2},
      {replace("mac", "mac=HMAC-MD5"), 2},
      {replace("data", "data=!!"), 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(Unwrap("pw", c.text), c.expected);
   }
}

TEST(PasswordWrap, OpensslAloneBothWays)
{
   OMBREL_REQUIRE_OPENSSL();
   /* Ours to openssl: a key exported with a password. */
   CryptoKey *key;
   ASSERT_EQ(CryptoKey_Generate(&CryptoCipherAES128, &key), 0);
   char *exported;
   size_t length;
   ASSERT_EQ(CryptoKey_Export(key, "open sesame", &exported, &length), 0);
   std::string text(exported, length);
   free(exported);
   Bytes salt = EntryBase64(text, "salt"), blob = EntryBase64(text, "data");
   // Length, digest and rounds repeat what the wrapped text announces. The salt is binary and goes
   // in as hex, and the inner quotes keep the password's space within one argument.
   std::string derived = Hex(crypto_test::Openssl(
      "kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt 'pass:open sesame' -kdfopt hexsalt:" +
      ToHex(salt) + " -kdfopt iter:1000 PBKDF2"));
   std::string body = crypto_test::WriteTemp("wrapped", Bytes(blob.begin() + 16, blob.end() - 20));
   crypto_test::Openssl("enc -d -aes-128-cbc -K " + derived + " -iv " +
                        ToHex(Bytes(blob.begin(), blob.begin() + 16)) + " -in " + body +
                        " -out " + body + ".plain");
   Bytes plain = crypto_test::ReadFileBytes(body + ".plain");
   std::string plainText(plain.begin(), plain.end());
   // The key is generated at random, so just the fixed 28 characters in front of its value can be
   // compared. The MAC check below covers the rest.
   EXPECT_EQ(plainText.substr(0, 28), "type=key:cipher=AES-128:key=");
   // The one derived key serves as both cipher key and MAC key, so openssl needs nothing but the
   // password and the text.
   EXPECT_EQ(Hex(crypto_test::Openssl("dgst -sha1 -mac HMAC -macopt hexkey:" + derived +
                                      " -r " + body + ".plain")).substr(0, 40),
             ToHex(Bytes(blob.end() - 20, blob.end())));
   CryptoKey_Free(key);

   /* Openssl to ours: a wrapped key text made by the commands. */
   std::string inner = "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d";
   std::string innerPath = crypto_test::WriteTemp("inner", inner);
   // Salt and IV are fixed here, since the reader has to accept whatever values the text carries.
   std::string hexSalt = "0102030405060708", iv = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
   std::string k = Hex(crypto_test::Openssl("kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt "
                                            "pass:theirs -kdfopt hexsalt:" + hexSalt +
                                            " -kdfopt iter:1000 PBKDF2"));
   crypto_test::Openssl("enc -aes-128-cbc -K " + k + " -iv " + iv + " -in " + innerPath +
                        " -out " + innerPath + ".enc");
   // The MAC is computed over the inner text before encryption. The cut to 40 characters drops hex
   // letters left over from the file name.
   std::string macHex = Hex(crypto_test::Openssl("dgst -sha1 -mac HMAC -macopt hexkey:" + k +
                                                 " -r " + innerPath)).substr(0, 40);
   // The parts must be joined in the order IV, ciphertext, MAC, because the reader finds them by
   // position.
   Bytes theirBlob = FromHex(iv);
   Bytes enc = crypto_test::ReadFileBytes(innerPath + ".enc");
   theirBlob.insert(theirBlob.end(), enc.begin(), enc.end());
   Bytes m = FromHex(macHex);
   theirBlob.insert(theirBlob.end(), m.begin(), m.end());
   CryptoDict *dict;
   ASSERT_EQ(CryptoDict_Create(&dict), 0);
   Bytes saltBytes = FromHex(hexSalt);
   ASSERT_EQ(CryptoDict_Set(dict, "type", "wrappedData"), 0);
   ASSERT_EQ(CryptoDict_Set(dict, "pass2key", "PBKDF2-HMAC-SHA-1"), 0);
   ASSERT_EQ(CryptoDict_Set(dict, "cipher", "AES-128"), 0);
   ASSERT_EQ(CryptoDict_Set(dict, "rounds", "1000"), 0);
   ASSERT_EQ(CryptoDict_SetBase64(dict, "salt", saltBytes.data(), saltBytes.size()), 0);
   ASSERT_EQ(CryptoDict_Set(dict, "mac", "HMAC-SHA-1"), 0);
   ASSERT_EQ(CryptoDict_SetBase64(dict, "data", theirBlob.data(), theirBlob.size()), 0);
   char *theirText;
   size_t theirLength;
   ASSERT_EQ(CryptoDict_Write(dict, 0, &theirText, &theirLength), 0);
   CryptoDict_Free(dict);
   CryptoKey *imported;
   // The password has to match the "pass:theirs" given to the kdf command. Import undoes both
   // layers: it unwraps the outer text, then reads the key from the inner one.
   ASSERT_EQ(CryptoKey_Import(theirText, theirLength, "theirs", &imported), 0);
   EXPECT_EQ(ToHex(imported->keyData, imported->keyDataLength),
             "000102030405060708090a0b0c0d0e0f");
   CryptoKey_Free(imported);
   free(theirText);
}

}  // namespace

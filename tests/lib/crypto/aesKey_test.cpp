/*
 * AES through keys: the published vectors, the schedules the library keeps, chaining and
 * counter mode against openssl, and the key front ends (references, sizes, text forms,
 * the generic chain of a cipher that brings only block operations).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/aesCipher.h"
#include "crypto/keyInt.h"
#include "cryptoKey.h"
#include "cryptoTestUtil.h"
#include "support/logCapture.h"
#include "support/opensslTool.h"

namespace {

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::ToHex;

// EXPECT rather than ASSERT, because ASSERT needs a void function. A failed lookup is recorded and
// the test goes on with whatever the lookup left in cipher, which starts as NULL.
const CryptoCipher *
Cipher(const char *name)
{
   const CryptoCipher *cipher = NULL;
   EXPECT_EQ(CryptoCipher_FromString(name, &cipher), 0) << name;
   return cipher;
}

// The size handed over is that of bytes, so the hex text must decode to the key size of the named
// cipher. The caller owns the key and releases it with CryptoKey_Free.
CryptoKey *
MakeKey(const char *cipher, const Bytes &bytes)
{
   CryptoKey *key = NULL;
   EXPECT_EQ(CryptoKey_Create(Cipher(cipher), bytes.data(), bytes.size(), &key), 0);
   return key;
}

// The cipher texts are compared as strings with the output of ToHex, so they must be written in
// lower case and without blanks.
struct Fips197 {
   const char *cipher, *key;
   const char *cipherText;
} const kFips197[] = {
   {"AES-128", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
   {"AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
    "dda97ca4864cdfe06eaf70a0ec0d7191"},
   {"AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
    "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, Fips197ExampleVectorsBothWays)
{
   Bytes plain = FromHex("00112233445566778899aabbccddeeff");
   for (const Fips197 &c : kFips197) {
      SCOPED_TRACE(c.cipher);
      CryptoKey *key = MakeKey(c.cipher, FromHex(c.key));
      ASSERT_NE(key, nullptr);
      uint8 out[16], back[16];
      ASSERT_EQ(CryptoKey_ECBEncrypt(key, plain.data(), out, 16), 0);
      EXPECT_EQ(ToHex(out, 16), c.cipherText);
      ASSERT_EQ(CryptoKey_ECBDecrypt(key, out, back, 16), 0);
      EXPECT_EQ(ToHex(back, 16), ToHex(plain));
      // ECB takes whole blocks: 15 bytes are refused with 3, while 0 bytes are a valid request.
      // Both calls reuse out, so they come after its last comparison.
      EXPECT_EQ(CryptoKey_ECBEncrypt(key, plain.data(), out, 15), 3);
      EXPECT_EQ(CryptoKey_ECBEncrypt(key, plain.data(), out, 0), 0);

      /* The length in bits gives the same schedules as the length in bytes. */
      Bytes k = FromHex(c.key);
      // Both arrays start at zero because memcmp covers the full AES_SCHEDULE_WORDS. Words that a
      // shorter key may leave unwritten then compare equal. For AES-128 the two lengths tried are
      // 16 and 128.
      uint32 bytesForm[AES_SCHEDULE_WORDS] = {}, bitsForm[AES_SCHEDULE_WORDS] = {};
      AESExpandEncryptKey(k.data(), k.size(), bytesForm);
      AESExpandEncryptKey(k.data(), k.size() * 8, bitsForm);
      EXPECT_EQ(memcmp(bytesForm, bitsForm, sizeof bytesForm), 0);
      AESExpandDecryptKey(k.data(), k.size(), bytesForm);
      AESExpandDecryptKey(k.data(), k.size() * 8, bitsForm);
      EXPECT_EQ(memcmp(bytesForm, bitsForm, sizeof bytesForm), 0);
      // The key keeps its decryption schedule AES_SCHEDULE_WORDS after its encryption schedule.
      // The comparison runs over the whole array, so the words behind the last round key must
      // match too, not just the round keys.
      EXPECT_EQ(memcmp(AESKeySchedules(key) + AES_SCHEDULE_WORDS, bytesForm,
                       sizeof bytesForm), 0);
      CryptoKey_Free(key);
   }
}

// The library's schedule words hold the key bytes little-endian, the published ones big-endian.
// 0xd014f9a8 becomes 0xa8f914d0 before the comparison.
uint32
Swap(uint32 w)
{
   return __builtin_bswap32(w);
}

// Doubling in the AES field: when the top bit is shifted out, 0x1B is folded in to reduce the
// result. 0x57 gives 0xAE without reduction, and 0xAE gives 0x5C ^ 0x1B = 0x47. The cast drops the
// ninth bit, since the shift is done in int.
uint8
XTime(uint8 x)
{
   return (uint8)((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

/* MixColumns of one little-endian column word, to undo the decryption schedule. */
uint32
MixColumn(uint32 w)
{
   // Row 0 is the low byte, as in the schedule words; taking the bytes from the other end would
   // mix the rows in the wrong direction.
   uint8 a[4] = {(uint8)w, (uint8)(w >> 8), (uint8)(w >> 16), (uint8)(w >> 24)};
   uint32 out = 0;
   for (int r = 0; r < 4; r++) {
      // Row r is 2*a[r] ^ 3*a[r+1] ^ a[r+2] ^ a[r+3] with indexes modulo 4, where 3*x is XTime(x)
      // ^ x. The column db 13 53 45, passed as 0x455313db, gives ad ^ 35 ^ 53 ^ 45 = 8e for row 0
      // and 0xbca14d8e as a whole.
      uint8 v = XTime(a[r]) ^ (uint8)(XTime(a[(r + 1) % 4]) ^ a[(r + 1) % 4]) ^
                a[(r + 2) % 4] ^ a[(r + 3) % 4];
      out |= (uint32)v << (8 * r);
   }
   return out;
}

TEST(Aes, KeyExpansionWordsAndRoundMarkers)
{
   struct Case {
      const char *key;
      // Start of the last round key, 4 * rounds: 40, 48 and 56. An error in an earlier expansion
      // step carries forward, so these four words stand for the whole expansion.
      size_t firstWord;
      uint32 words[4]; /* FIPS-197 Appendix A, big-endian as printed there */
      int rounds;
   } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 40, {0xd014f9a8, 0xc9ee2589, 0xe13f0cc8, 0xb6630ca6},
       10},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 48,
       {0xe98ba06f, 0x448c773c, 0x8ecc7204, 0x01002202}, 12},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 56,
       {0xfe4890d1, 0xe6188d0b, 0x046df344, 0x706c631e}, 14},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.key);
      Bytes key = FromHex(c.key);
      uint32 enc[AES_SCHEDULE_WORDS] = {}, dec[AES_SCHEDULE_WORDS] = {};
      AESExpandEncryptKey(key.data(), key.size(), enc);
      AESExpandDecryptKey(key.data(), key.size(), dec);
      for (size_t i = 0; i < 4; i++) {
         EXPECT_EQ(enc[c.firstWord + i], Swap(c.words[i])) << i;
      }
      // The round count is read back from the schedule alone, with no key length passed, so both
      // schedules must carry enough to tell the three key sizes apart.
      EXPECT_EQ(AESScheduleRounds(enc), c.rounds);
      EXPECT_EQ(AESScheduleRounds(dec), c.rounds);
      if (c.rounds == 10) {
         // AES-128 has round keys in words 0 to 43, so 45, 52 and 53 are all free for markers. The
         // XOR of the three is 0 ^ 10 ^ 0 = 10, the round count.
         EXPECT_EQ(enc[52], 10u);
         EXPECT_EQ(enc[45], 0u);
         EXPECT_EQ(enc[53], 0u);
      } else if (c.rounds == 12) {
         // AES-192 fills words 0 to 51, so word 45 belongs to a round key and only 52 and 53 are
         // free. Word 53 repeats word 45 to cancel it, and the XOR of the three is 12.
         EXPECT_EQ(enc[52], 12u);
         EXPECT_EQ(enc[53], enc[45]);
         // Word 45 of the decryption schedule has been through InvMixColumns, so the repeat must
         // be taken from that schedule after the transformation, not copied over from the
         // encryption one.
         EXPECT_EQ(dec[53], dec[45]);
      } else {
         // AES-256 uses words 0 to 59, so there is no room for a marker here. None is needed: the
         // expansion itself makes word 53 the XOR of words 45 and 52, so the three always cancel
         // to 0, which is neither 10 nor 12.
         EXPECT_EQ(enc[45] ^ enc[52] ^ enc[53], 0u);
      }
      /* Round keys 0 and Nr unchanged, the rest through InvMixColumns. */
      for (int i = 0; i < 4 * (c.rounds + 1); i++) {
         // For AES-128 the inner words are 4 to 39. The decryption schedule keeps the order of the
         // encryption schedule and is not reversed, which is why both sides use the same index.
         bool inner = i >= 4 && i < 4 * c.rounds;
         EXPECT_EQ(inner ? MixColumn(dec[i]) : dec[i], enc[i]) << i;
      }
   }
}

// Four blocks of cipher text for each key size, 128 hex digits, all made from the same kCbcPlain
// and kCbcIv.
struct CbcVector {
   const char *cipher, *key, *cipherText;
} const kSp80038a[] = {
   {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
   {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
    "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
    "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
   {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};
const char kCbcPlain[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                         "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kCbcIv[] = "000102030405060708090a0b0c0d0e0f";

TEST(Aes, Sp80038aCbcBothWaysInAndOutOfPlace)
{
   Bytes plain = FromHex(kCbcPlain);
   for (const CbcVector &c : kSp80038a) {
      SCOPED_TRACE(c.cipher);
      CryptoKey *key = MakeKey(c.cipher, FromHex(c.key));
      Bytes iv = FromHex(kCbcIv), out(plain.size());
      ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data(), out.data(), 64), 0);
      EXPECT_EQ(ToHex(out), c.cipherText);
      // The call overwrites iv with the last cipher block, ready for the next piece. 96 hex digits
      // are 48 bytes, so substr(96) is the fourth block.
      EXPECT_EQ(ToHex(iv), std::string(c.cipherText).substr(96));

      Bytes inPlace = plain;
      // The previous call changed iv, so it is loaded afresh before each independent run. Without
      // this the next run would continue the old chain and give other cipher text.
      iv = FromHex(kCbcIv);
      ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, inPlace.data(), inPlace.data(), 64), 0);
      EXPECT_EQ(inPlace, out);
      iv = FromHex(kCbcIv);
      ASSERT_EQ(CryptoKey_CBCDecrypt(key, iv.data(), 16, inPlace.data(), inPlace.data(), 64), 0);
      EXPECT_EQ(inPlace, plain);
      // Decryption also hands back the last cipher block. In place that block has been overwritten
      // with plain text by now, so the library must have saved it beforehand.
      EXPECT_EQ(ToHex(iv), std::string(c.cipherText).substr(96));

      /* 32 then 16 bytes continue one chain. */
      Bytes split(48);
      iv = FromHex(kCbcIv);
      ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data(), split.data(), 32), 0);
      // iv is deliberately not reloaded: the first call left cipher block 2 in it, and this one
      // has to produce block 3 of the unsplit run.
      ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data() + 32, split.data() + 32,
                                     16), 0);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), split);
      CryptoKey_Free(key);
   }
}

TEST(Aes, WrongKeySizeAndNames)
{
   ombrel_test::LogCapture log;
   // A non-null start value shows that the failing call itself sets the pointer to NULL.
   CryptoKey *key = (CryptoKey *)1;
   Bytes sixteen(16, 7);
   EXPECT_EQ(CryptoKey_Create(Cipher("AES-256"), sixteen.data(), 16, &key), 1);
   EXPECT_EQ(key, nullptr);
   EXPECT_TRUE(log.Contains("can't use 128-bit key with 256-bit cipher\n"));
   const CryptoCipher *cipher;
   EXPECT_EQ(CryptoCipher_FromString("aes-128", &cipher), 2);
   // Names match exactly: lower case and a trailing blank are both unknown, code 2. cipher starts
   // without a value, so the NULL seen below was stored by a failing lookup.
   EXPECT_EQ(CryptoCipher_FromString("AES-128 ", &cipher), 2);
   EXPECT_EQ(cipher, nullptr);
}

/*
 * A cipher with block operations only, over an inner AES-128 key: the key front end must
 * chain and count by itself and agree with AES's own multi-block operations.
 */
CryptoError
PlainInit(CryptoKey *key)
{
   // keyData and keyDataLength of the outer key must be in place before this runs, since the inner
   // key is built from them. The inner key then belongs to the outer one through cipherState, and
   // its creation error becomes the result.
   CryptoKey *inner;
   CryptoError err = CryptoKey_Create(&CryptoCipherAES128, key->keyData, key->keyDataLength,
                                      &inner);
   key->cipherState = inner;
   return err;
}
// Releases just the inner key made by PlainInit; the outer key is not this callback's to free.
void
PlainDestroy(CryptoKey *key)
{
   CryptoKey_Free((CryptoKey *)key->cipherState);
}
// Handles exactly one block. The callback has no way to return an error, so the result is dropped;
// 16 bytes are a whole block, so the length check of the inner call can't fail.
void
PlainEncrypt(CryptoKey *key, const uint8 *in, uint8 *out)
{
   (void)CryptoKey_ECBEncrypt((CryptoKey *)key->cipherState, in, out, 16);
}
void
PlainDecrypt(CryptoKey *key, const uint8 *in, uint8 *out)
{
   (void)CryptoKey_ECBDecrypt((CryptoKey *)key->cipherState, in, out, 16);
}
// The initialiser goes by position, so it must follow the field order of CryptoCipher. PlainInit
// and PlainDestroy have to stay a pair, or the inner key leaks.
const CryptoCipher kBlockOnly = {
   "BLOCK-ONLY", CRYPTO_CIPHER_SYMMETRIC, 16, 16, PlainInit, NULL, NULL, PlainDestroy,
   PlainEncrypt, PlainDecrypt, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
};

TEST(Aes, CounterModeAgainstOpensslAndTheGenericCounter)
{
   OMBREL_REQUIRE_OPENSSL();
   Bytes keyBytes = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
   CryptoKey *aes = MakeKey("AES-128", keyBytes);
   CryptoKey *generic = NULL;
   ASSERT_EQ(CryptoKey_Create(&kBlockOnly, keyBytes.data(), 16, &generic), 0);

   /* Counter blocks 0..4 (index little-endian in bytes 0-7) through openssl's ECB. */
   Bytes counters(5 * 16, 0);
   // These encrypted blocks are the key stream itself: byte n of the stream is what counter mode
   // XORs into the data at offset n.
   for (int i = 0; i < 5; i++) {
      counters[i * 16] = (uint8)i;
   }
   std::string in = crypto_test::WriteTemp("counters", counters);
   std::string outPath = in + ".enc";
   // The input is already whole blocks, and -nopad keeps openssl from adding another, so 80 bytes
   // in give 80 bytes out. No status pointer is passed, so a failing run fails the test.
   crypto_test::Openssl("enc -aes-128-ecb -nopad -K " + ToHex(keyBytes) + " -in " + in +
                        " -out " + outPath);
   Bytes stream = crypto_test::ReadFileBytes(outPath);
   // Fatal on a mismatch, because the loop below indexes stream up to byte 79.
   ASSERT_EQ(stream.size(), 80u);

   // {5, 3} stays inside one block. {30, 40} takes the last 2 bytes of block 1, all of blocks 2
   // and 3 and 6 bytes of block 4. {20, 16} is one block long but unaligned: 12 bytes of block 1
   // and 4 of block 2. The last two are an empty request and the whole stream.
   struct Case {
      uint64 offset;
      size_t length;
   } cases[] = {{5, 3}, {30, 40}, {20, 16}, {0, 0}, {0, 80}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.offset);
      // One byte more than asked for, preset to 0xEE in both outputs, catches a write past the
      // end. It also keeps the buffers from being empty in the zero-length case.
      Bytes data(c.length + 1), ours(c.length + 1, 0xEE), theirs(c.length + 1, 0xEE);
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (uint8)(i * 7 + 1);
      }
      ASSERT_EQ(CryptoKey_CTREncrypt(aes, c.offset, data.data(), ours.data(), c.length), 0);
      // Decrypting here while the AES key encrypts is intended: in counter mode both are the same
      // XOR, so both results must equal expected.
      ASSERT_EQ(CryptoKey_CTRDecrypt(generic, c.offset, data.data(), theirs.data(), c.length), 0);
      Bytes expected(c.length + 1, 0xEE);
      for (size_t i = 0; i < c.length; i++) {
         expected[i] = data[i] ^ stream[c.offset + i];
      }
      EXPECT_EQ(ours, expected);   /* the byte past the end is untouched */
      EXPECT_EQ(theirs, expected);
   }

   /* The generic chain agrees with AES's own, both ways, in place too. */
   Bytes plain = FromHex(kCbcPlain), a = plain, g(64);
   Bytes ivA = FromHex(kCbcIv), ivG = FromHex(kCbcIv);
   // AES works in place and the generic chain out of place. Equal results therefore compare the
   // two buffer arrangements as well as the two implementations.
   ASSERT_EQ(CryptoKey_CBCEncrypt(aes, ivA.data(), 16, a.data(), a.data(), 64), 0);
   ASSERT_EQ(CryptoKey_CBCEncrypt(generic, ivG.data(), 16, plain.data(), g.data(), 64), 0);
   EXPECT_EQ(a, g);
   EXPECT_EQ(ivA, ivG);
   ivG = FromHex(kCbcIv);
   ASSERT_EQ(CryptoKey_CBCDecrypt(generic, ivG.data(), 16, g.data(), g.data(), 64), 0);
   EXPECT_EQ(g, plain);
   CryptoKey_Free(generic);
   CryptoKey_Free(aes);
}

TEST(CryptoKey, ReferencesSizesAndChainingChecks)
{
   CryptoKey *key;
   ASSERT_EQ(CryptoKey_Generate(Cipher("AES-128"), &key), 0);
   // Ref returns the same pointer and adds a reference, so the next Free gives up one of two and
   // the key lives on until the Free at the end of the test.
   EXPECT_EQ(CryptoKey_Ref(key), key);
   CryptoKey_Free(key);
   uint8 block[16] = {1}, out[16];
   EXPECT_EQ(CryptoKey_ECBEncrypt(key, block, out, 16), 0);   /* still usable */

   ombrel_test::LogCapture log;
   // One byte more than a block, so that the 17-byte request further down stays inside the arrays.
   uint8 iv[17] = {9}, text[17] = {1}, result[17];
   // The fill makes the failure visible: the refused call has to clear the output, so 32 zero
   // digits must replace the aa bytes.
   memset(result, 0xAA, sizeof result);
   EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv, 15, text, result, 16), 3);
   EXPECT_TRUE(log.Contains("CryptoKey_CBCEncrypt: wrong IV size (expected 16 bytes, got 15)\n"));
   EXPECT_EQ(ToHex(result, 16), std::string(32, '0'));
   EXPECT_EQ(CryptoKey_CBCDecrypt(key, iv, 16, text, result, 17), 3);
   EXPECT_TRUE(log.Contains("CryptoKey_CBCDecrypt: text size (17 bytes) not a multiple of "
                            "block size (16 bytes)\n"));
   uint8 before[16];
   memcpy(before, iv, 16);
   // With no blocks there is no last cipher block to hand back, so iv must stay as it was.
   EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv, 16, text, result, 0), 0);
   EXPECT_EQ(memcmp(before, iv, 16), 0);
   CryptoKey_Free(key);
}

TEST(CryptoKey, TextFormsRoundTripEverySize)
{
   const char *names[] = {"AES-128", "AES-192", "AES-256"};
   for (const char *name : names) {
      // The cast gives the list one element type; NULL next to a string literal would not deduce.
      for (const char *password : {(const char *)NULL, "secret"}) {
         SCOPED_TRACE(std::string(name) + (password ? " with password" : ""));
         CryptoKey *key, *back;
         ASSERT_EQ(CryptoKey_Generate(Cipher(name), &key), 0);
         char *text;
         size_t length;
         ASSERT_EQ(CryptoKey_Export(key, password, &text, &length), 0);
         EXPECT_EQ(strlen(text), length);
         if (password == NULL) {
            std::string prefix = std::string("type=key:cipher=") + name + ":key=";
            EXPECT_EQ(std::string(text).substr(0, prefix.size()), prefix);
            if (strcmp(name, "AES-128") == 0) {
               // 16 key bytes make 24 base-64 characters, 22 and two '='. The dictionary text
               // writes '=' as %3d, so the padding takes 6 characters instead of 2.
               EXPECT_EQ(length, prefix.size() + 22 + 6);
               EXPECT_EQ(std::string(text).substr(length - 6), "%3d%3d");
            }
         } else {
            EXPECT_EQ(std::string(text).substr(0, 17), "type=wrappedData:");
         }
         // Import gets the password used for the export, NULL included. The text is the caller's
         // and is released with free, while back is a separate key with its own Free.
         ASSERT_EQ(CryptoKey_Import(text, length, password, &back), 0);
         EXPECT_EQ(CryptoKey_GetCipher(back), CryptoKey_GetCipher(key));
         EXPECT_EQ(back->keyDataLength, key->keyDataLength);
         EXPECT_EQ(memcmp(back->keyData, key->keyData, key->keyDataLength), 0);
         CryptoKey_Free(back);
         free(text);
         CryptoKey_Free(key);
      }
   }
}

/*
 * A key or wrapped text that does not import is tried as PEM, and the PEM imports give the
 * answer; the first step's own code says what was wrong with the text.
 */
TEST(CryptoKey, FailedKeyTextsEndInThePemImports)
{
   CryptoKey *key;
   ASSERT_EQ(CryptoKey_Generate(Cipher("AES-128"), &key), 0);
   char *wrapped;
   size_t length;
   ASSERT_EQ(CryptoKey_Export(key, "right", &wrapped, &length), 0);
   ombrel_test::LogCapture log;
   CryptoKey *back = (CryptoKey *)1;
   EXPECT_EQ(ImportEncryptedKey(wrapped, length, NULL, &back), 6);
   EXPECT_EQ(back, nullptr);
   EXPECT_TRUE(log.Contains("ImportEncryptedKey: cannot import encrypted key without password\n"));
   EXPECT_EQ(ImportEncryptedKey(wrapped, length, "wrong", &back), 7);
   // Called directly, ImportEncryptedKey stops at its own error, 6 without a password and 7 with a
   // wrong one, and doesn't go on to the PEM imports.
   EXPECT_FALSE(log.Contains("CryptoRSA_Import"));

   for (const char *password : {(const char *)NULL, "wrong"}) {
      SCOPED_TRACE(password != NULL ? password : "no password");
      // Without clearing, the second round could be satisfied by the message logged in the first.
      log.Clear();
      back = (CryptoKey *)1;
      EXPECT_EQ(CryptoKey_Import(wrapped, length, password, &back), 1);
      EXPECT_EQ(back, nullptr);
      EXPECT_TRUE(log.Contains("CryptoRSA_Import"));   /* the PEM imports were tried */
   }
   // The right password still works on the same text, which shows that the failures above came
   // from the password and left the text intact.
   ASSERT_EQ(CryptoKey_Import(wrapped, length, "right", &back), 0);
   EXPECT_EQ(std::string((const char *)back->keyData, back->keyDataLength),
             std::string((const char *)key->keyData, key->keyDataLength));
   CryptoKey_Free(back);

   // A text without a key gives 10, but one without a cipher gives 2, the same as an unknown name.
   // AAAA decodes to 3 bytes and fails with 1, the code for a wrong key size.
   struct Case {
      const char *text;
      CryptoError first;   /* ImportEncryptedKey's own code */
   } cases[] = {
      {"type=key:cipher=AES-999:key=AAAA", 2},
      {"type=key:cipher=AES-128", 10},
      {"type=key:key=AAAA", 2},
      {"type=key:cipher=AES-128:key=AAAA", 1},   /* 3 bytes for a 16-byte cipher */
      {"type=other", 2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      back = (CryptoKey *)1;
      EXPECT_EQ(ImportEncryptedKey(c.text, strlen(c.text), NULL, &back), c.first);
      EXPECT_EQ(back, nullptr);
      // Set to a non-null value again, so that CryptoKey_Import has to clear it too and can't
      // profit from the call before.
      back = (CryptoKey *)1;
      EXPECT_EQ(CryptoKey_Import(c.text, strlen(c.text), NULL, &back), 1);
      EXPECT_EQ(back, nullptr);
   }
   free(wrapped);
   CryptoKey_Free(key);
}

}  // namespace

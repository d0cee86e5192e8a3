/*
 * Sector ciphers: overheads, the sector IV and chaining checked with openssl, what a
 * wrong sector number spoils, and MAC records with their tamper cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/keyInt.h"
#include "cryptoSector.h"
#include "cryptoTestUtil.h"
#include "support/opensslTool.h"

namespace {

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::ToHex;

class SectorTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(CryptoKey_Create(&CryptoCipherAES128, keyBytes.data(), 16, &key), 0);
      sector = CryptoSector_Create(key, seed.data(), 16);
      ASSERT_NE(sector, nullptr);
      CryptoKey_Free(key);   /* the sector keeps its own reference */
   }
   void TearDown() override { CryptoSector_Free(sector); }

   Bytes Crypt(int encrypt, uint64 number, const Bytes &in)
   {
      Bytes out(512);
      EXPECT_EQ(CryptoSector_Crypt(encrypt, sector, number, in.data(), out.data()), 0);
      return out;
   }

   Bytes keyBytes = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
   Bytes seed = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
   CryptoKey *key = NULL;
   CryptoSector *sector = NULL;
};

Bytes
Pattern(size_t length, uint8 start)
{
   Bytes b(length);
   for (size_t i = 0; i < length; i++) {
      b[i] = (uint8)(start + i * 13);
   }
   return b;
}

TEST_F(SectorTest, Overheads)
{
   struct Case {
      size_t length, overhead;
   } cases[] = {{0, 36}, {16, 36}, {512, 36}, {1, 51}, {17, 51}, {15, 37}};
   for (const Case &c : cases) {
      EXPECT_EQ(CryptoSector_GetOverhead(sector, c.length), c.overhead) << c.length;
   }
   EXPECT_EQ(CryptoSector_GetMaxOverhead(sector), 51u);
   EXPECT_EQ(CryptoSector_GetCipher(sector), &CryptoCipherAES128);
   EXPECT_EQ(ToHex(CryptoSector_GetIVSeed(sector), CryptoSector_GetIVSeedSize(sector)),
             ToHex(seed));
   EXPECT_EQ(CryptoSector_Ref(sector), sector);
   CryptoSector_Free(sector);   /* one reference left for TearDown */
   EXPECT_EQ(CryptoSector_Ref(NULL), nullptr);
   CryptoSector_Free(NULL);
}

TEST_F(SectorTest, SectorIvAndChainingAgainstOpenssl)
{
   OMBREL_REQUIRE_OPENSSL();
   Bytes plain = Pattern(512, 3);
   for (uint64 number : {(uint64)0, ~(uint64)0, (uint64)0x0102030405060708ULL}) {
      SCOPED_TRACE(number);
      Bytes ivIn = seed;
      for (int i = 0; i < 8; i++) {
         ivIn[7 - i] ^= (uint8)(number >> (8 * i));
      }
      std::string ivPath = crypto_test::WriteTemp("iv", ivIn);
      crypto_test::Openssl("enc -aes-128-ecb -nopad -K " + ToHex(keyBytes) + " -in " + ivPath +
                           " -out " + ivPath + ".enc");
      Bytes iv = crypto_test::ReadFileBytes(ivPath + ".enc");
      std::string plainPath = crypto_test::WriteTemp("sector", plain);
      crypto_test::Openssl("enc -aes-128-cbc -nopad -K " + ToHex(keyBytes) + " -iv " +
                           ToHex(iv) + " -in " + plainPath + " -out " + plainPath + ".enc");
      Bytes ours = Crypt(1, number, plain);
      EXPECT_EQ(ours, crypto_test::ReadFileBytes(plainPath + ".enc"));
      EXPECT_EQ(Crypt(0, number, ours), plain);
      Bytes inPlace = plain;
      ASSERT_EQ(CryptoSector_Crypt(1, sector, number, inPlace.data(), inPlace.data()), 0);
      EXPECT_EQ(inPlace, ours);
   }
}

TEST_F(SectorTest, NumbersSeparateSectors)
{
   Bytes plain = Pattern(512, 9);
   Bytes at7 = Crypt(1, 7, plain), at8 = Crypt(1, 8, plain);
   EXPECT_NE(Bytes(at7.begin(), at7.begin() + 16), Bytes(at8.begin(), at8.begin() + 16));
   EXPECT_EQ(Crypt(1, 7, plain), at7);   /* one sector, one ciphertext */
   Bytes wrong = Crypt(0, 8, at7);
   EXPECT_NE(Bytes(wrong.begin(), wrong.begin() + 16), Bytes(plain.begin(), plain.begin() + 16));
   EXPECT_EQ(Bytes(wrong.begin() + 16, wrong.end()), Bytes(plain.begin() + 16, plain.end()));
}

TEST_F(SectorTest, MacRecordsAndTampering)
{
   const uint8 extra[4] = {1, 2, 3, 4};
   for (size_t length : {0u, 1u, 15u, 16u, 17u, 512u}) {
      SCOPED_TRACE(length);
      size_t overhead = CryptoSector_GetOverhead(sector, length);
      Bytes plain = Pattern(length, 5), record = plain;
      record.resize(length + overhead);
      ASSERT_EQ(CryptoSector_EncryptWithMAC(sector, 42, record.data(), length, overhead, extra,
                                            4), 0);
      Bytes second = plain;
      second.resize(length + overhead);
      ASSERT_EQ(CryptoSector_EncryptWithMAC(sector, 42, second.data(), length, overhead, extra,
                                            4), 0);
      EXPECT_NE(second, record);   /* a fresh IV every time */

      size_t padded = length + overhead - 36;
      struct Tamper {
         const char *what;
         uint64 number;
         const uint8 *extra;
         size_t extraLength;
         ssize_t flip;
      } cases[] = {
         {"number", 43, extra, 4, -1},
         {"extra changed", 42, extra + 1, 3, -1},
         {"extra missing", 42, NULL, 0, -1},
         {"ciphertext", 42, extra, 4, 0},
         {"IV", 42, extra, 4, (ssize_t)padded},
         {"MAC", 42, extra, 4, (ssize_t)(padded + 16 + 19)},
      };
      for (const Tamper &t : cases) {
         if (t.flip == 0 && padded == 0) {
            continue;
         }
         SCOPED_TRACE(t.what);
         Bytes damaged = record;
         if (t.flip >= 0) {
            damaged[(size_t)t.flip] ^= 0x10;
         }
         Bytes before = damaged;
         EXPECT_EQ(CryptoSector_DecryptWithMAC(sector, t.number, damaged.data(), length,
                                               overhead, t.extra, t.extraLength), 1);
         EXPECT_EQ(damaged, before);
      }
      ASSERT_EQ(CryptoSector_DecryptWithMAC(sector, 42, record.data(), length, overhead, extra,
                                            4), 0);
      EXPECT_EQ(Bytes(record.begin(), record.begin() + length), plain);
   }
   Bytes empty(36);
   ASSERT_EQ(CryptoSector_EncryptWithMAC(sector, 0, empty.data(), 0, 36, NULL, 0), 0);
   EXPECT_EQ(CryptoSector_DecryptWithMAC(sector, 0, empty.data(), 0, 36, NULL, 0), 0);
}

TEST(CryptoSector, GenerateRefusesPublicKeyCiphers)
{
   CryptoSector *sector = (CryptoSector *)1;
   EXPECT_EQ(CryptoSector_Generate(&CryptoCipherRSA512, &sector), 1);
   EXPECT_EQ(sector, nullptr);
   ASSERT_EQ(CryptoSector_Generate(&CryptoCipherAES256, &sector), 0);
   EXPECT_EQ(CryptoSector_GetIVSeedSize(sector), 16u);
   CryptoSector_Free(sector);
}

}  // namespace

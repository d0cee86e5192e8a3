/*
 * AES-128, AES-192 and AES-256. Each key keeps the library's own schedules (the record
 * other code reads, see aesCipher.h) and runs every block through OpenSSL's EVP contexts
 * made once at init: AES-NI where the processor has it, otherwise OpenSSL's constant-time
 * code. Lookup tables indexed by key-dependent bytes leak the key through cache timing, so
 * even the schedule expansion computes the S-box arithmetically.
 *
 * After init the state is only read, except for the CBC encryption contexts, which a call
 * takes with an atomic flag (encryption chains through its own output, so it needs a
 * context that carries the IV); a call that finds them all taken chains over the
 * single-block context instead. No block operation allocates.
 */

#include "aesCipher.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "keyInt.h"
#include "cryptoRandom.h"
#include "log.h"
#include "checks.h"

namespace {

const size_t BLOCK = 16;
const int CHAIN_SLOTS = 4;
/* Blocks per EVP call of the counter and decryption loops; their buffers live on the stack. */
const size_t CTR_CHUNK = 32;

struct ChainSlot {
   EVP_CIPHER_CTX *ctx;
   uint8 chain[16];   /* the context's chaining value: its last ciphertext block */
   std::atomic<bool> busy;
};

struct AESState {
   uint32 schedules[2 * AES_SCHEDULE_WORDS]; /* first, so the record begins with them */
   EVP_CIPHER_CTX *ecbEncrypt;
   EVP_CIPHER_CTX *ecbDecrypt;
   ChainSlot cbcEncrypt[CHAIN_SLOTS];
};

bool
IsAES(const struct CryptoCipher *cipher)
{
   return cipher == &CryptoCipherAES128 || cipher == &CryptoCipherAES192 ||
          cipher == &CryptoCipherAES256;
}

/* ---- Field arithmetic without tables or branches on data ---- */

uint8
GMul(uint8 a, uint8 b)
{
   uint8 p = 0;
   for (int i = 0; i < 8; i++) {
      p ^= (uint8)(a & (uint8)-(b & 1));
      uint8 high = (uint8)-(a >> 7);
      a = (uint8)((a << 1) ^ (0x1B & high));
      b >>= 1;
   }
   return p;
}

uint8
SBox(uint8 x)
{
   /* x^254 is the inverse (0 stays 0), then the affine map. */
   uint8 x2 = GMul(x, x);
   uint8 x3 = GMul(x2, x);
   uint8 x12 = GMul(GMul(x3, x3), GMul(x3, x3));
   uint8 x15 = GMul(x12, x3);
   uint8 x240 = GMul(x15, x15);
   x240 = GMul(x240, x240);
   x240 = GMul(x240, x240);
   x240 = GMul(x240, x240);
   uint8 b = GMul(GMul(x240, x12), x2);
   uint8 s = b;
   for (int i = 1; i <= 4; i++) {
      s ^= (uint8)((b << i) | (b >> (8 - i)));
   }
   return (uint8)(s ^ 0x63);
}

uint32
SubWord(uint32 w)
{
   return (uint32)SBox((uint8)w) | (uint32)SBox((uint8)(w >> 8)) << 8 |
          (uint32)SBox((uint8)(w >> 16)) << 16 | (uint32)SBox((uint8)(w >> 24)) << 24;
}

uint32
InvMixColumn(uint32 w)
{
   uint8 a[4] = {(uint8)w, (uint8)(w >> 8), (uint8)(w >> 16), (uint8)(w >> 24)};
   uint32 out = 0;
   for (int r = 0; r < 4; r++) {
      uint8 v = GMul(a[r], 14) ^ GMul(a[(r + 1) % 4], 11) ^ GMul(a[(r + 2) % 4], 13) ^
                GMul(a[(r + 3) % 4], 9);
      out |= (uint32)v << (8 * r);
   }
   return out;
}

/* Key words and rounds for a length in bytes or bits; 0 for any other length. */
int
KeyWords(size_t length)
{
   switch (length) {
   case 16: case 128: return 4;
   case 24: case 192: return 6;
   case 32: case 256: return 8;
   default: return 0;
   }
}

void
WriteMarker(uint32 *schedule, int nk)
{
   if (nk == 4) {
      schedule[45] = 0;
      schedule[52] = 10;
      schedule[53] = 0;
   } else if (nk == 6) {
      schedule[52] = 12;
      schedule[53] = schedule[45];
   }
}

/* FIPS-197 KeyExpansion without the marker; false for an unknown length. */
bool
Expand(const uint8 *key, size_t length, uint32 *schedule, int *rounds)
{
   int nk = KeyWords(length);
   if (nk == 0) {
      return false;
   }
   int nr = nk + 6;
   static const uint8 rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
   for (int i = 0; i < nk; i++) {
      schedule[i] = (uint32)key[4 * i] | (uint32)key[4 * i + 1] << 8 |
                    (uint32)key[4 * i + 2] << 16 | (uint32)key[4 * i + 3] << 24;
   }
   for (int i = nk; i < 4 * (nr + 1); i++) {
      uint32 t = schedule[i - 1];
      if (i % nk == 0) {
         t = SubWord((t >> 8) | (t << 24)) ^ rcon[i / nk - 1];
      } else if (nk > 6 && i % nk == 4) {
         t = SubWord(t);
      }
      schedule[i] = schedule[i - nk] ^ t;
   }
   *rounds = nr;
   return true;
}

const EVP_CIPHER *
EcbCipher(const struct CryptoCipher *cipher)
{
   return cipher == &CryptoCipherAES128 ? EVP_aes_128_ecb()
        : cipher == &CryptoCipherAES192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

const EVP_CIPHER *
CbcCipher(const struct CryptoCipher *cipher)
{
   return cipher == &CryptoCipherAES128 ? EVP_aes_128_cbc()
        : cipher == &CryptoCipherAES192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

EVP_CIPHER_CTX *
NewContext(const EVP_CIPHER *type, const uint8 *key, int encrypt)
{
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   if (ctx == NULL) {
      return NULL;
   }
   static const uint8 zeroIv[BLOCK] = {0};   /* where a chaining context starts */
   if (EVP_CipherInit_ex(ctx, type, NULL, key, zeroIv, encrypt) != 1 ||
       EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return NULL;
   }
   return ctx;
}

void
FreeState(AESState *state)
{
   EVP_CIPHER_CTX_free(state->ecbEncrypt);
   EVP_CIPHER_CTX_free(state->ecbDecrypt);
   for (int i = 0; i < CHAIN_SLOTS; i++) {
      EVP_CIPHER_CTX_free(state->cbcEncrypt[i].ctx);
   }
   OPENSSL_cleanse(state->schedules, sizeof state->schedules);
   delete state;
}

AESState *
State(struct CryptoKey *key)
{
   return (AESState *)key->cipherState;
}

/*
 * Whole blocks through an ECB context. The contexts are set up without padding and only
 * ever given whole blocks, so an update changes nothing in them and concurrent callers
 * are safe.
 */
void
Ecb(EVP_CIPHER_CTX *ctx, const uint8 *in, uint8 *out, size_t length)
{
   while (length > 0) {
      int piece = length > (1u << 30) ? (1 << 30) : (int)length;
      int outLength = 0;
      VERIFY(EVP_CipherUpdate(ctx, out, &outLength, in, piece) == 1 && outLength == piece);
      in += piece;
      out += piece;
      length -= (size_t)piece;
   }
}

/* A free chaining context of the set, or NULL when all are in use. */
ChainSlot *
TakeSlot(ChainSlot *slots)
{
   for (int i = 0; i < CHAIN_SLOTS; i++) {
      bool expected = false;
      if (slots[i].busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
         return &slots[i];
      }
   }
   return NULL;
}

/*
 * CBC encryption through a chaining context; false when none is free.
 *
 * Re-initialising a context to a new IV costs more than chaining a whole sector, so the
 * context is never reset: it still holds the last ciphertext block of its previous call
 * (slot->chain), and one lead block D(iv) XOR chain, encrypted first, turns that into the
 * wanted IV: E(D(iv) XOR chain XOR chain) = iv. Its output is dropped.
 */
bool
EncryptOnSlot(AESState *state, const uint8 *in, uint8 *out, uint8 *iv, size_t length)
{
   ChainSlot *slot = TakeSlot(state->cbcEncrypt);
   if (slot == NULL) {
      return false;
   }
   uint8 lead[BLOCK];
   Ecb(state->ecbDecrypt, iv, lead, BLOCK);
   for (size_t j = 0; j < BLOCK; j++) {
      lead[j] ^= slot->chain[j];
   }
   Ecb(slot->ctx, lead, lead, BLOCK);
   Ecb(slot->ctx, in, out, length);
   memcpy(iv, out + length - BLOCK, BLOCK);
   memcpy(slot->chain, iv, BLOCK);
   OPENSSL_cleanse(lead, sizeof lead);
   slot->busy.store(false, std::memory_order_release);
   return true;
}

} // namespace

/* ---- Schedules ---- */

void
AESExpandEncryptKey(const uint8 *key, size_t length, uint32 schedule[AES_SCHEDULE_WORDS])
{
   int rounds;
   if (Expand(key, length, schedule, &rounds)) {
      WriteMarker(schedule, KeyWords(length));
   }
}

void
AESExpandDecryptKey(const uint8 *key, size_t length, uint32 schedule[AES_SCHEDULE_WORDS])
{
   int rounds;
   if (Expand(key, length, schedule, &rounds)) {
      for (int i = 4; i < 4 * rounds; i++) {
         schedule[i] = InvMixColumn(schedule[i]);
      }
      WriteMarker(schedule, KeyWords(length));
   }
}

int
AESScheduleRounds(const uint32 schedule[AES_SCHEDULE_WORDS])
{
   if ((schedule[45] ^ schedule[52] ^ schedule[53]) == 0) {
      return 14;
   }
   return schedule[52] == 10 ? 10 : schedule[52] == 12 ? 12 : 14;
}

const uint32 *
AESKeySchedules(const struct CryptoKey *key)
{
   ASSERT(key != NULL && IsAES(key->cipher) && key->cipherState != NULL);
   return ((const AESState *)key->cipherState)->schedules;
}

/* ---- Descriptor operations ---- */

namespace {

CryptoError
AESCipherInit(struct CryptoKey *key)
{
   ASSERT(key != NULL && IsAES(key->cipher));
   if (key->keyDataLength != (size_t)key->cipher->keySize) {
      Log("can't use %u-bit key with %u-bit cipher\n", (unsigned)(key->keyDataLength * 8),
          (unsigned)(key->cipher->keySize * 8));
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   AESState *state = new (std::nothrow) AESState();
   if (state == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   AESExpandEncryptKey(key->keyData, key->keyDataLength, state->schedules);
   AESExpandDecryptKey(key->keyData, key->keyDataLength, state->schedules + AES_SCHEDULE_WORDS);
   bool made = (state->ecbEncrypt = NewContext(EcbCipher(key->cipher), key->keyData, 1)) &&
               (state->ecbDecrypt = NewContext(EcbCipher(key->cipher), key->keyData, 0));
   for (int i = 0; made && i < CHAIN_SLOTS; i++) {
      made = (state->cbcEncrypt[i].ctx = NewContext(CbcCipher(key->cipher), key->keyData, 1));
   }
   if (!made) {
      FreeState(state);
      return CRYPTO_ERROR_NOMEM;
   }
   key->cipherState = state;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
AESCipherGenerate(const struct CryptoCipher *cipher, uint8 **keyBytes, size_t *keyLength)
{
   ASSERT(IsAES(cipher) && keyBytes != NULL && keyLength != NULL);
   *keyLength = 0;
   *keyBytes = (uint8 *)malloc((size_t)cipher->keySize);
   if (*keyBytes == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CryptoRandom_GetBytes(*keyBytes, (size_t)cipher->keySize);
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoFreeSecret(*keyBytes, (size_t)cipher->keySize);
      *keyBytes = NULL;
      return err;
   }
   *keyLength = (size_t)cipher->keySize;
   return CRYPTO_ERROR_SUCCESS;
}

void
AESCipherDestroy(struct CryptoKey *key)
{
   ASSERT(key != NULL && IsAES(key->cipher));
   if (key->cipherState != NULL) {
      FreeState(State(key));
      key->cipherState = NULL;
   }
}

void
AESCipherEncryptBlock(struct CryptoKey *key, const uint8 *in, uint8 *out)
{
   ASSERT(key != NULL && IsAES(key->cipher) && in != NULL && out != NULL);
   Ecb(State(key)->ecbEncrypt, in, out, BLOCK);
}

void
AESCipherDecryptBlock(struct CryptoKey *key, const uint8 *in, uint8 *out)
{
   ASSERT(key != NULL && IsAES(key->cipher) && in != NULL && out != NULL);
   Ecb(State(key)->ecbDecrypt, in, out, BLOCK);
}

void
AESCipherCBCEncrypt(struct CryptoKey *key, const uint8 *in, uint8 *out, uint8 *iv,
                    size_t blockCount)
{
   AESState *state = State(key);
   size_t length = blockCount * BLOCK;
   if (EncryptOnSlot(state, in, out, iv, length)) {
      return;
   }
   for (size_t i = 0; i < blockCount; i++) {
      uint8 block[BLOCK];
      for (size_t j = 0; j < BLOCK; j++) {
         block[j] = in[i * BLOCK + j] ^ iv[j];
      }
      Ecb(state->ecbEncrypt, block, iv, BLOCK);
      memcpy(out + i * BLOCK, iv, BLOCK);
   }
}

/* out ^= in over length bytes (a multiple of 8), a word at a time. */
void
XorInto(uint8 *out, const uint8 *in, size_t length)
{
   for (size_t j = 0; j < length; j += 8) {
      uint64 a, b;
      memcpy(&a, out + j, 8);
      memcpy(&b, in + j, 8);
      a ^= b;
      memcpy(out + j, &a, 8);
   }
}

void
AESCipherCBCDecrypt(struct CryptoKey *key, const uint8 *in, uint8 *out, uint8 *iv,
                    size_t blockCount)
{
   /*
    * Decryption chains only through ciphertext, so whole runs of blocks go through the
    * single-block context in one call; a copy of each run keeps in-place work correct.
    */
   AESState *state = State(key);
   uint8 saved[CTR_CHUNK * BLOCK];
   while (blockCount > 0) {
      size_t blocks = blockCount < CTR_CHUNK ? blockCount : CTR_CHUNK;
      size_t length = blocks * BLOCK;
      memcpy(saved, in, length);
      Ecb(state->ecbDecrypt, saved, out, length);
      XorInto(out, iv, BLOCK);
      XorInto(out + BLOCK, saved, length - BLOCK);
      memcpy(iv, saved + length - BLOCK, BLOCK);
      in += length;
      out += length;
      blockCount -= blocks;
   }
   OPENSSL_cleanse(saved, sizeof saved);
}

void
StoreCounter(uint8 *block, uint64 counter)
{
   memset(block, 0, BLOCK);
   for (int i = 0; i < 8; i++) {
      block[i] = (uint8)(counter >> (8 * i));
   }
}

void
AESCipherCTR(struct CryptoKey *key, uint64 byteOffset, const uint8 *in, uint8 *out,
             size_t length)
{
   AESState *state = State(key);
   uint64 counter = byteOffset / BLOCK;
   size_t skip = (size_t)(byteOffset % BLOCK);
   uint8 stream[CTR_CHUNK * BLOCK];
   while (length > 0) {
      size_t blocks = (skip + length + BLOCK - 1) / BLOCK;
      if (blocks > CTR_CHUNK) {
         blocks = CTR_CHUNK;
      }
      for (size_t i = 0; i < blocks; i++) {
         StoreCounter(stream + i * BLOCK, counter + i);
      }
      Ecb(state->ecbEncrypt, stream, stream, blocks * BLOCK);
      size_t n = blocks * BLOCK - skip;
      if (n > length) {
         n = length;
      }
      for (size_t i = 0; i < n; i++) {
         out[i] = in[i] ^ stream[skip + i];
      }
      in += n;
      out += n;
      length -= n;
      counter += blocks;
      skip = 0;
   }
   OPENSSL_cleanse(stream, sizeof stream);
}

} // namespace

#define AES_ROW(name, keySize)                                                           \
   {name, CRYPTO_CIPHER_SYMMETRIC, 16, keySize, AESCipherInit, AESCipherGenerate, NULL,  \
    AESCipherDestroy, AESCipherEncryptBlock, AESCipherDecryptBlock, NULL, NULL, NULL,    \
    NULL, NULL, NULL, AESCipherCBCEncrypt, AESCipherCBCDecrypt, AESCipherCTR}

const struct CryptoCipher CryptoCipherAES128 = AES_ROW("AES-128", 16);
const struct CryptoCipher CryptoCipherAES192 = AES_ROW("AES-192", 24);
const struct CryptoCipher CryptoCipherAES256 = AES_ROW("AES-256", 32);

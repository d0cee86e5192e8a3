/*
 * RSA-512, RSA-1024, RSA-2048 and RSA-4096 on OpenSSL's EVP_PKEY. A key keeps its PEM text
 * as key data (unencrypted PKCS#8 for a key pair, PKCS#1 "RSA PUBLIC KEY" for a public key
 * alone) and the parsed EVP_PKEY as its cipher state.
 *
 * Encryption is OAEP with SHA-1 and MGF1-SHA-1, signatures PKCS#1 v1.5 over a SHA-1
 * digest; both are set explicitly rather than left to OpenSSL's defaults. Pass phrases go
 * through an explicit callback, so a key that needs one never makes OpenSSL prompt on the
 * terminal.
 */

#include <cstdlib>
#include <cstring>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "keyInt.h"
#include "randMethod.h"
#include "cryptoFips.h"
#include "ssl.h"
#include "log.h"
#include "checks.h"

namespace {

/* The largest OAEP-SHA-1 plaintext is the modulus less 42 bytes. */
const size_t OAEP_OVERHEAD = 41;

// Tells the rows apart by address. The 0 for any other descriptor is what CheckRow asserts on; the
// other values serve as the size to generate and the size a parsed key must have.
int
Bits(const struct CryptoCipher *cipher)
{
   return cipher == &CryptoCipherRSA512    ? 512
          : cipher == &CryptoCipherRSA1024 ? 1024
          : cipher == &CryptoCipherRSA2048 ? 2048
          : cipher == &CryptoCipherRSA4096 ? 4096 : 0;
}

void
CheckRow(const struct CryptoCipher *cipher)
{
   ASSERT(Bits(cipher) != 0);
}

// The row is checked before the cast because cipherState holds an EVP_PKEY only for the RSA
// ciphers. The key keeps ownership; callers must not free the result.
EVP_PKEY *
Pkey(struct CryptoKey *key)
{
   ASSERT(key != NULL);
   CheckRow(key->cipher);
   return (EVP_PKEY *)key->cipherState;
}

// Also the exact length of a ciphertext: 256 bytes for RSA-2048.
size_t
ModulusBytes(struct CryptoKey *key)
{
   return (size_t)EVP_PKEY_get_size(Pkey(key));
}

// Frees the BIO on every return path. The pointer may be NULL after a failed allocation, so users
// test it first; BIO_free accepts NULL.
struct Bio {
   BIO *bio;
   explicit Bio(BIO *b) : bio(b) {}
   ~Bio() { BIO_free(bio); }
};

// One context per operation, freed on scope exit. Creation can fail, so each user tests ctx for
// NULL before its init call.
struct PkeyCtx {
   EVP_PKEY_CTX *ctx;
   explicit PkeyCtx(EVP_PKEY *pkey) : ctx(EVP_PKEY_CTX_new_from_pkey(NULL, pkey, NULL)) {}
   ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
};

// Takes the newest code for a log line and empties the thread's error queue, so that a later
// failure is not reported with a leftover code. An empty queue gives 0.
unsigned long
LastError(void)
{
   unsigned long code = ERR_peek_last_error();
   ERR_clear_error();
   return code;
}

/* The pass phrase callback: the caller's phrase, or none at all. */
int
PassPhrase(char *buffer, int size, int, void *data)
{
   const char *phrase = (const char *)data;
   if (phrase == NULL) {
      return 0;
   }
   size_t length = strlen(phrase);
   // A phrase that does not fit is refused rather than cut, since a shortened phrase would derive
   // another key. No NUL is copied, as OpenSSL goes by the returned length.
   if (length > (size_t)size) {
      return -1;
   }
   memcpy(buffer, phrase, length);
   return (int)length;
}

/* The private key of a PEM text, or NULL. */
EVP_PKEY *
ReadPrivate(const char *text, size_t length, const char *password)
{
   Bio in(BIO_new_mem_buf(text, (int)length));
   if (in.bio == NULL) {
      return NULL;
   }
   EVP_PKEY *pkey = PEM_read_bio_PrivateKey(in.bio, NULL, PassPhrase, (void *)password);
   // The PEM reader accepts other key types too, such as EC, which the RSA operations could not
   // use.
   if (pkey != NULL && !EVP_PKEY_is_a(pkey, "RSA")) {
      EVP_PKEY_free(pkey);
      pkey = NULL;
   }
   return pkey;
}

/* The PKCS#1 public key of a PEM text, or NULL. */
EVP_PKEY *
ReadPublic(const char *text, size_t length)
{
   EVP_PKEY *pkey = NULL;
   // The decoder stores its result through the address of pkey, so that variable must outlive the
   // context. On success the caller owns the key.
   OSSL_DECODER_CTX *dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", "type-specific", "RSA",
                                                          EVP_PKEY_PUBLIC_KEY, NULL, NULL);
   if (dctx == NULL) {
      return NULL;
   }
   const unsigned char *data = (const unsigned char *)text;
   size_t left = length;
   if (OSSL_DECODER_from_data(dctx, &data, &left) != 1) {
      EVP_PKEY_free(pkey);
      pkey = NULL;
   }
   OSSL_DECODER_CTX_free(dctx);
   return pkey;
}

/* Copies the BIO's text into a new buffer with a NUL that the length does not count. */
CryptoError
TakeText(BIO *bio, uint8 **text, size_t *length)
{
   char *data;
   // The pointer leads into the BIO's own memory, which goes away with the BIO. Hence the copy,
   // and the wipe of the original afterwards, since the text may be an unencrypted private key.
   long size = BIO_get_mem_data(bio, &data);
   *text = (uint8 *)malloc((size_t)size + 1);
   if (*text == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   memcpy(*text, data, (size_t)size);
   (*text)[size] = '\0';
   *length = (size_t)size;
   OPENSSL_cleanse(data, (size_t)size);
   return CRYPTO_ERROR_SUCCESS;
}

/* The key in PEM: PKCS#8 (encrypted under a password) or PKCS#1 for a public key. */
CryptoError
WritePem(EVP_PKEY *pkey, bool isPrivate, const char *password, uint8 **text, size_t *length,
         const char *fn)
{
   Bio out(BIO_new(BIO_s_mem()));
   if (out.bio == NULL) {
      Log("%s: call to BIO_new failed, error code = 0x%lx\n", fn, LastError());
      return CRYPTO_ERROR_NOMEM;
   }
   // A password selects AES-128-CBC for a private key; without one the cipher is NULL and the
   // PKCS#8 text is written in the clear, the form RSAInit reads back. The public branch ignores
   // the password.
   if (isPrivate) {
      const EVP_CIPHER *cipher = password != NULL ? EVP_aes_128_cbc() : NULL;
      if (PEM_write_bio_PKCS8PrivateKey(out.bio, pkey, cipher, NULL, 0, PassPhrase,
                                        (void *)password) != 1) {
         Log("%s: call to PEM_write_bio_PKCS8PrivateKey failed, error code = 0x%lx\n", fn,
             LastError());
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   } else {
      OSSL_ENCODER_CTX *ectx = OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_PUBLIC_KEY, "PEM",
                                                             "type-specific", NULL);
      int ok = ectx != NULL && OSSL_ENCODER_to_bio(ectx, out.bio) == 1;
      OSSL_ENCODER_CTX_free(ectx);
      if (!ok) {
         Log("%s: call to PEM_write_bio_RSAPublicKey failed, error code = 0x%lx\n", fn,
             LastError());
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   return TakeText(out.bio, text, length);
}

// Runs at the start of initialisation, generation, import and export. Encryption and signing need
// no call of their own, because cipherState is set only by RSAInit, which has made it. In FIPS
// mode OpenSSL keeps its own random source.
void
InstallRandom(void)
{
   SSL_Init();
   if (!CryptoFips_IsEnabled()) {
      RAND_set_rand_method(&CryptoRandMethod);
   }
}

/* ---- Descriptor operations ---- */

CryptoError
RSAInit(struct CryptoKey *key)
{
   ASSERT(key != NULL);
   CheckRow(key->cipher);
   InstallRandom();
   const char *text = (const char *)key->keyData;
   // The private form is tried first and its success decides hasPrivateKey; only then is the text
   // read as a public key. No password is passed, so key data must be unencrypted.
   EVP_PKEY *pkey = ReadPrivate(text, key->keyDataLength, NULL);
   key->hasPrivateKey = pkey != NULL;
   if (pkey == NULL) {
      pkey = ReadPublic(text, key->keyDataLength);
   }
   // A public key leaves errors behind from the failed private attempt, so the queue is emptied on
   // success as well.
   ERR_clear_error();
   if (pkey == NULL) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   /* A key made through one row must have that row's modulus. */
   if (EVP_PKEY_get_bits(pkey) != Bits(key->cipher)) {
      EVP_PKEY_free(pkey);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   // Ownership of the EVP_PKEY passes to the key here, after all checks; RSADestroy releases it.
   key->cipherState = pkey;
   return CRYPTO_ERROR_SUCCESS;
}

// Returns the new key pair as unencrypted PKCS#8 text in a buffer the caller owns, which RSAInit
// can parse. On failure the outputs stay NULL and 0 unless the text was already being written.
CryptoError
RSAGenerate(const struct CryptoCipher *cipher, uint8 **keyBytes, size_t *keyLength)
{
   CheckRow(cipher);
   ASSERT(keyBytes != NULL && keyLength != NULL);
   *keyBytes = NULL;
   *keyLength = 0;
   InstallRandom();
   EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(NULL, "RSA", NULL);
   BIGNUM *e = BN_new();
   if (ctx == NULL || e == NULL) {
      EVP_PKEY_CTX_free(ctx);
      BN_free(e);
      return CRYPTO_ERROR_NOMEM;
   }
   EVP_PKEY *pkey = NULL;
   // The order matters: the context takes its size and exponent only after keygen_init. The chain
   // stops at the first failure and leaves pkey NULL, which EVP_PKEY_free accepts. The exponent is
   // copied by the set1 call, so e can be freed right after.
   bool made = BN_set_word(e, RSA_F4) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
               EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, Bits(cipher)) == 1 &&
               EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 &&
               EVP_PKEY_generate(ctx, &pkey) == 1;
   EVP_PKEY_CTX_free(ctx);
   BN_free(e);
   CryptoError err = made ? WritePem(pkey, true, NULL, keyBytes, keyLength, "RSAGenerate")
                          : CRYPTO_ERROR_OPERATION_FAILED;
   EVP_PKEY_free(pkey);
   ERR_clear_error();
   return err;
}

CryptoError
RSAGetPublicKeyData(struct CryptoKey *key, uint8 **bytes, size_t *length)
{
   return WritePem(Pkey(key), false, NULL, bytes, length, "RSAGetPublicKeyData");
}

void
RSADestroy(struct CryptoKey *key)
{
   EVP_PKEY_free(Pkey(key));
   key->cipherState = NULL;
}

// Needs a context already initialised for encryption or decryption, and sets the padding first
// because the digest settings apply only to OAEP. Both directions share it, as differing digests
// would make decryption fail.
bool
SetOaep(EVP_PKEY_CTX *ctx)
{
   return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
          EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
          EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1;
}

CryptoError
RSAPublicEncrypt(struct CryptoKey *key, const uint8 *in, size_t inLength, uint8 **out,
                 size_t *outLength)
{
   ASSERT(in != NULL && inLength != 0);
   size_t modulus = ModulusBytes(key);
   // With the constant at 41, the comparison must be >= to keep the limit at the modulus less 42.
   // For RSA-1024, 128 - 41 is 87, so 87 bytes are refused and 86 pass.
   if (inLength >= modulus - OAEP_OVERHEAD) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   *out = (uint8 *)malloc(modulus);
   if (*out == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   PkeyCtx c(Pkey(key));
   // Goes in as the buffer's capacity and comes back as the bytes produced. Anything but a full
   // modulus is an error, since RSAPrivateDecrypt consumes exactly that much.
   size_t written = modulus;
   if (c.ctx == NULL || EVP_PKEY_encrypt_init(c.ctx) != 1 || !SetOaep(c.ctx) ||
       EVP_PKEY_encrypt(c.ctx, *out, &written, in, inLength) != 1 || written != modulus) {
      ERR_clear_error();
      CryptoFreeSecret(*out, modulus);
      *out = NULL;
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *outLength = modulus;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
RSAPrivateDecrypt(struct CryptoKey *key, const uint8 *in, size_t *inLength, uint8 **out,
                  size_t *outLength)
{
   size_t modulus = ModulusBytes(key);
   // Input may run on past the ciphertext. Only the first modulus bytes are used, and inLength is
   // set to that count so the caller can find what follows: of 300 bytes under RSA-2048, 256 are
   // consumed and 44 remain.
   if (*inLength < modulus) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   *inLength = modulus;
   *out = (uint8 *)malloc(modulus);
   if (*out == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   size_t written = modulus;
   PkeyCtx c(Pkey(key));
   // A key with only its public half ends in the same error as a failed decryption. The whole
   // buffer is wiped by its allocated size, as written may have changed.
   if (!key->hasPrivateKey || c.ctx == NULL || EVP_PKEY_decrypt_init(c.ctx) != 1 ||
       !SetOaep(c.ctx) || EVP_PKEY_decrypt(c.ctx, *out, &written, in, modulus) != 1) {
      ERR_clear_error();
      CryptoFreeSecret(*out, modulus);
      *out = NULL;
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *outLength = written;
   return CRYPTO_ERROR_SUCCESS;
}

// Naming the digest makes OpenSSL put the SHA-1 identifier in front of the digest inside the
// padding, and expect it there when verifying. Signing and verifying must therefore use the same
// settings.
bool
SetSignature(EVP_PKEY_CTX *ctx)
{
   return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
          EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1;
}

CryptoError
RSASign(struct CryptoKey *key, const struct CryptoHash *hash, const uint8 *digest,
        size_t digestLength, uint8 **signature, size_t *signatureLength)
{
   ASSERT(digestLength == CryptoHash_GetOutputSize(hash));
   // The input is a finished digest and SetSignature is fixed to SHA-1, so a digest of another
   // hash would be labelled wrongly.
   if (strcmp(CryptoHash_ToString(hash), "SHA-1") != 0) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   size_t modulus = ModulusBytes(key);
   *signature = (uint8 *)malloc(modulus);
   if (*signature == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   size_t written = modulus;
   PkeyCtx c(Pkey(key));
   if (c.ctx == NULL || EVP_PKEY_sign_init(c.ctx) != 1 || !SetSignature(c.ctx) ||
       EVP_PKEY_sign(c.ctx, *signature, &written, digest, digestLength) != 1) {
      ERR_clear_error();
      free(*signature);
      *signature = NULL;
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *signatureLength = written;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
RSAVerify(struct CryptoKey *key, const struct CryptoHash *hash, const uint8 *digest,
          size_t digestLength, const uint8 *signature, size_t signatureLength)
{
   if (strcmp(CryptoHash_ToString(hash), "SHA-1") != 0) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   PkeyCtx c(Pkey(key));
   // EVP_PKEY_verify returns 0 or a negative value when the signature does not hold, so only 1
   // counts. A mismatch and an internal error give the caller the same result.
   bool good = c.ctx != NULL && EVP_PKEY_verify_init(c.ctx) == 1 && SetSignature(c.ctx) &&
               EVP_PKEY_verify(c.ctx, signature, signatureLength, digest, digestLength) == 1;
   ERR_clear_error();
   return good ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

// Parses the text as a private key and then as a public one, writes it out again in the
// unencrypted form that key data uses, picks the row by modulus size and builds the key from it.
CryptoError
CryptoRSA_Import(const char *text, size_t length, const char *password, struct CryptoKey **key)
{
   ASSERT(text != NULL && key != NULL);
   *key = NULL;
   InstallRandom();
   // BIO_new_mem_buf takes its length as an int, so a longer text would be cut by the cast in
   // ReadPrivate.
   if (length > INT32_MAX) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   /* OpenSSL's decoders take milliseconds to set up; a text without a PEM line is none. */
   static const char begin[] = "-----BEGIN ";
   if (memmem(text, length, begin, sizeof begin - 1) == NULL) {
      Log("CryptoRSA_Import: call to PEM_read_bio_RSAPublicKey failed, error code = 0x%lx\n",
          0ul);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   EVP_PKEY *pkey = ReadPrivate(text, length, password != NULL ? password : "");
   bool isPrivate = pkey != NULL;
   if (pkey == NULL) {
      ERR_clear_error();
      pkey = ReadPublic(text, length);
      if (pkey == NULL) {
         Log("CryptoRSA_Import: call to PEM_read_bio_RSAPublicKey failed, error code = "
             "0x%lx\n", LastError());
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   uint8 *pem = NULL;
   size_t pemLength = 0;
   CryptoError err = WritePem(pkey, isPrivate, NULL, &pem, &pemLength, "CryptoRSA_Import");
   int bits = EVP_PKEY_get_bits(pkey);
   EVP_PKEY_free(pkey);
   // OpenSSL also reads sizes that have no row here, for example 3072 bits; these are refused
   // before a name is built.
   if (err == CRYPTO_ERROR_SUCCESS && bits != 512 && bits != 1024 && bits != 2048 &&
       bits != 4096) {
      Log("CryptoRSA_Import: bit number not supported.\n");
      err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   const struct CryptoCipher *cipher = NULL;
   if (err == CRYPTO_ERROR_SUCCESS) {
      char name[16];
      // The result must match a row's name exactly: 2048 bits give "RSA-2048". The longest, with
      // its NUL, takes 9 of the 16 bytes.
      snprintf(name, sizeof name, "RSA-%d", bits);
      if (CryptoCipher_FromString(name, &cipher) != CRYPTO_ERROR_SUCCESS) {
         Log("CryptoRSA_Import: CryptoCipher_FromString failed.\n");
         err = CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   if (err == CRYPTO_ERROR_SUCCESS &&
       CryptoKey_Create(cipher, pem, pemLength, key) != CRYPTO_ERROR_SUCCESS) {
      Log("CryptoRSA_Import: CryptoKey_Create failed.\n");
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   // Reached on success and failure alike, because pem may hold a private key without encryption.
   CryptoFreeSecret(pem, pemLength);
   return err;
}

// The password counts only for a key pair; a NULL one exports the private key unencrypted. The
// caller owns the returned text.
CryptoError
CryptoKey_PEMExport(struct CryptoKey *key, const char *password, char **text, size_t *length)
{
   InstallRandom();
   return WritePem(Pkey(key), key->hasPrivateKey, key->hasPrivateKey ? password : NULL,
                   (uint8 **)text, length, "CryptoKey_PEMExport");
}

} // namespace

// The entries are positional and must follow the slot order of CryptoCipher. The NULLs are the
// block, CBC and CTR slots, which have no RSA counterpart.
#define RSA_ROW(name)                                                                    \
   {name, CRYPTO_CIPHER_PUBLIC_KEY, -1, -1, RSAInit, RSAGenerate, RSAGetPublicKeyData,   \
    RSADestroy, NULL, NULL, RSAPublicEncrypt, RSAPrivateDecrypt, RSASign, RSAVerify,     \
    CryptoRSA_Import, CryptoKey_PEMExport, NULL, NULL, NULL}

// A further size needs more than a row: Bits must know its address, the size check in
// CryptoRSA_Import must admit it, and the name lookup must find it.
const struct CryptoCipher CryptoCipherRSA512 = RSA_ROW("RSA-512");
const struct CryptoCipher CryptoCipherRSA1024 = RSA_ROW("RSA-1024");
const struct CryptoCipher CryptoCipherRSA2048 = RSA_ROW("RSA-2048");
const struct CryptoCipher CryptoCipherRSA4096 = RSA_ROW("RSA-4096");

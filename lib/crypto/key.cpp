/*
 * Keys: the reference-counted record around a cipher's key material, the block, chaining
 * and public-key front ends, the key text forms, and encryption with MAC.
 *
 * The chaining and counter front ends run a cipher's own multi-block operation when it has
 * one and a generic chain over its block operation otherwise. MACs are compared in
 * constant time.
 */

#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "keyInt.h"
#include "cryptoDict.h"
#include "cryptoRandom.h"
#include "log.h"
#include "checks.h"

namespace {

/* Stack room of the generic chain and counter loops; larger blocks use the heap. */
const size_t STACK_BLOCKS = 64;

// A key starts with a count of 1, so a count of 0 means that the caller holds no reference.
// Relaxed order is enough, as the value is only compared with 0.
void
CheckKey(const struct CryptoKey *key)
{
   ASSERT(key != NULL);
   ASSERT(key->refCount.load(std::memory_order_relaxed) != 0);
}

// Runs CheckKey as well, so front ends that begin with this test or with IsPublicKey need no check
// of their own.
bool
IsSymmetric(const struct CryptoKey *key)
{
   CheckKey(key);
   return key->cipher->kind == CRYPTO_CIPHER_SYMMETRIC;
}

bool
IsPublicKey(const struct CryptoKey *key)
{
   CheckKey(key);
   return key->cipher->kind == CRYPTO_CIPHER_PUBLIC_KEY;
}

// Only resets the caller's variables and frees nothing.
void
ClearOut(uint8 **out, size_t *outLength)
{
   *out = NULL;
   *outLength = 0;
}

} // namespace

// NULL is accepted, so cleanup code can pass buffers that were never allocated. The length must
// cover all secret bytes, since nothing beyond it is wiped.
void
CryptoFreeSecret(void *buffer, size_t length)
{
   if (buffer != NULL) {
      OPENSSL_cleanse(buffer, length);
      free(buffer);
   }
}

/* ---- Life cycle ---- */

CryptoError
CryptoKey_Create(const struct CryptoCipher *cipher, const uint8 *keyBytes, size_t keyLength,
                 struct CryptoKey **key)
{
   ASSERT(cipher != NULL && key != NULL);
   ASSERT(keyBytes != NULL || keyLength == 0);
   *key = NULL;
   struct CryptoKey *k = new (std::nothrow) CryptoKey();
   if (k == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   // malloc(0) may return NULL, which would look like lack of memory, so an empty key gets one
   // byte.
   k->keyData = (uint8 *)malloc(keyLength > 0 ? keyLength : 1);
   if (k->keyData == NULL) {
      delete k;
      return CRYPTO_ERROR_NOMEM;
   }
   if (keyLength > 0) {
      memcpy(k->keyData, keyBytes, keyLength);
   }
   // The length, cipher and count are in place before init runs, because init is handed the key
   // itself.
   k->keyDataLength = keyLength;
   k->cipher = cipher;
   k->refCount.store(1);
   CryptoError err = cipher->init != NULL ? cipher->init(k) : CRYPTO_ERROR_SUCCESS;
   // destroy is not called for a key whose init failed, so init has to release whatever it
   // allocated before it returns an error.
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoFreeSecret(k->keyData, keyLength);
      delete k;
      return err;
   }
   *key = k;
   return CRYPTO_ERROR_SUCCESS;
}

// The cipher produces raw key bytes and CryptoKey_Create copies them, so the first copy is wiped
// whether or not the key was made. A cipher without a generate operation is a caller's mistake and
// is asserted, not reported.
CryptoError
CryptoKey_Generate(const struct CryptoCipher *cipher, struct CryptoKey **key)
{
   ASSERT(cipher != NULL && key != NULL && cipher->generate != NULL);
   *key = NULL;
   uint8 *bytes = NULL;
   size_t length = 0;
   CryptoError err = cipher->generate(cipher, &bytes, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("CryptoKey_Generate: generation of %s key failed\n", cipher->name);
      return err;
   }
   err = CryptoKey_Create(cipher, bytes, length, key);
   CryptoFreeSecret(bytes, length);
   return err;
}

// Returns the same key, not a copy; each call needs its own CryptoKey_Free. Relaxed order is
// enough, because the caller already holds a reference that keeps the key alive.
struct CryptoKey *
CryptoKey_Ref(struct CryptoKey *key)
{
   CheckKey(key);
   key->refCount.fetch_add(1, std::memory_order_relaxed);
   return key;
}

// Drops one reference, and the last one destroys the key. acq_rel order makes the writes of the
// other holders visible to the thread that tears the key down.
void
CryptoKey_Free(struct CryptoKey *key)
{
   if (key == NULL) {
      return;
   }
   CheckKey(key);
   // fetch_sub gives the count before the subtraction, so 1 means that this was the last
   // reference.
   if (key->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   // destroy comes first, while the key data, the cipher and the cipher state it may need are
   // still in place.
   if (key->cipher->destroy != NULL) {
      key->cipher->destroy(key);
   }
   CryptoFreeSecret(key->keyData, key->keyDataLength);
   key->keyData = NULL;
   key->keyDataLength = 0;
   key->cipher = NULL;
   key->cipherState = NULL;
   key->hasPrivateKey = 0;
   delete key;
}

// The bytes are borrowed: they stay valid only while the caller holds a reference, and must not be
// freed.
void
CryptoKey_GetKeyData(const struct CryptoKey *key, const uint8 **bytes, size_t *length)
{
   CheckKey(key);
   ASSERT(bytes != NULL && length != NULL);
   *bytes = key->keyData;
   *length = key->keyDataLength;
}

const struct CryptoCipher *
CryptoKey_GetCipher(const struct CryptoKey *key)
{
   CheckKey(key);
   return key->cipher;
}

/* ---- Symmetric operations ---- */

namespace {

// Handles one block, or nothing at all: with a 16-byte block, lengths 0 and 16 succeed and 32 is
// refused. Longer data has to go through the chaining or counter calls.
CryptoError
Ecb(struct CryptoKey *key, const uint8 *in, uint8 *out, size_t length, bool encrypt)
{
   ASSERT(in != NULL && out != NULL);
   if (!IsSymmetric(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   if (length != (size_t)key->cipher->blockSize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   (encrypt ? key->cipher->encryptBlock : key->cipher->decryptBlock)(key, in, out);
   return CRYPTO_ERROR_SUCCESS;
}

/* Scratch of count blocks: on the stack when it fits, else on the heap. */
class Scratch {
public:
   // The size is in bytes. Two 16-byte blocks need 32 and stay on the stack; two 64-byte blocks
   // need 128 and go to the heap. Ok must be asked before Get is used, since the heap allocation
   // can fail.
   Scratch(size_t size) : size_(size), heap_(size > sizeof stack_ ? (uint8 *)malloc(size) : NULL) {}
   ~Scratch()
   {
      // After a failed allocation Get is NULL, so the length passed is 0.
      OPENSSL_cleanse(Get(), Ok() ? size_ : 0);
      free(heap_);
   }
   bool Ok() const { return size_ <= sizeof stack_ || heap_ != NULL; }
   uint8 *Get() { return size_ <= sizeof stack_ ? stack_ : heap_; }

private:
   size_t size_;
   uint8 stack_[STACK_BLOCKS];
   uint8 *heap_;
};

// Each block is XORed with the ciphertext before it, the first with the IV. On return iv holds the
// last ciphertext block, so a further call continues the same chain;
// CryptoKeySymmetricEncryptWithMAC relies on that for its padded block.
CryptoError
GenericCbcEncrypt(struct CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                  size_t length)
{
   size_t b = (size_t)key->cipher->blockSize;
   for (size_t off = 0; off < length; off += b) {
      for (size_t j = 0; j < b; j++) {
         out[off + j] = in[off + j] ^ iv[j];
      }
      // Input and output are the same block here, so a cipher without its own cbcEncrypt must have
      // an encryptBlock that works in place.
      key->cipher->encryptBlock(key, out + off, out + off);
      memcpy(iv, out + off, b);
   }
   return CRYPTO_ERROR_SUCCESS;
}

// Needs the ciphertext of a block after its plaintext is written, once for the XOR of the next
// block. With in equal to out it would be overwritten by then, hence the saved copy.
CryptoError
GenericCbcDecrypt(struct CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                  size_t length)
{
   size_t b = (size_t)key->cipher->blockSize;
   Scratch scratch(2 * b);
   if (!scratch.Ok()) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8 *saved = scratch.Get();
   uint8 *plain = saved + b;
   for (size_t off = 0; off < length; off += b) {
      memcpy(saved, in + off, b);   /* in may be out */
      key->cipher->decryptBlock(key, saved, plain);
      for (size_t j = 0; j < b; j++) {
         out[off + j] = plain[j] ^ iv[j];
      }
      memcpy(iv, saved, b);
   }
   return CRYPTO_ERROR_SUCCESS;
}

// Checks the sizes, then picks the cipher's own operation or the generic chain. It adds no
// padding: the length must be a multiple of the block size, and 0 succeeds without touching iv.
CryptoError
Cbc(struct CryptoKey *key, uint8 *iv, size_t ivLength, const uint8 *in, uint8 *out,
    size_t length, bool encrypt)
{
   ASSERT(iv != NULL && (length == 0 || (in != NULL && out != NULL)));
   if (!IsSymmetric(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   const char *fn = encrypt ? "CryptoKey_CBCEncrypt" : "CryptoKey_CBCDecrypt";
   size_t b = (size_t)key->cipher->blockSize;
   if (ivLength != b) {
      Log("%s: wrong IV size (expected %u bytes, got %u)\n", fn, (unsigned)b,
          (unsigned)ivLength);
      // The output is zeroed on a size error, so a caller that misses the return code does not go
      // on with old buffer contents. out may be NULL when length is 0.
      if (length > 0) {
         memset(out, 0, length);
      }
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   if (length % b != 0) {
      Log("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", fn,
          (unsigned)length, (unsigned)b);
      memset(out, 0, length);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   auto op = encrypt ? key->cipher->cbcEncrypt : key->cipher->cbcDecrypt;
   if (op != NULL) {
      // The cipher's operation counts blocks, not bytes: 48 bytes with a 16-byte block are passed
      // as 3.
      op(key, in, out, iv, length / b);
      return CRYPTO_ERROR_SUCCESS;
   }
   return encrypt ? GenericCbcEncrypt(key, iv, in, out, length)
                  : GenericCbcDecrypt(key, iv, in, out, length);
}

// XORs the data with a key stream made by encrypting a counter. In the generic loop the stream
// depends only on the key and the byte position, so a caller can start at any offset and split the
// data freely.
CryptoError
Ctr(struct CryptoKey *key, uint64 byteOffset, const uint8 *in, uint8 *out, size_t length)
{
   ASSERT(length == 0 || (in != NULL && out != NULL));
   if (!IsSymmetric(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (key->cipher->ctr != NULL) {
      key->cipher->ctr(key, byteOffset, in, out, length);
      return CRYPTO_ERROR_SUCCESS;
   }
   size_t b = (size_t)key->cipher->blockSize;
   // The block number takes eight bytes of the counter block.
   ASSERT(b >= 8);
   Scratch scratch(2 * b);
   if (!scratch.Ok()) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8 *counter = scratch.Get();
   uint8 *stream = counter + b;
   memset(counter, 0, b);
   // Splits the offset into a block number and a position in that block: offset 35 with 16-byte
   // blocks gives block 2 and skip 3. The number is stored low byte first, and the rest of the
   // counter block stays zero.
   uint64 index = byteOffset / b;
   for (int i = 0; i < 8; i++) {
      counter[i] = (uint8)(index >> (8 * i));
   }
   size_t skip = (size_t)(byteOffset % b);
   size_t done = 0;
   while (done < length) {
      key->cipher->encryptBlock(key, counter, stream);
      for (size_t j = skip; j < b && done < length; j++, done++) {
         out[done] = in[done] ^ stream[j];
      }
      // Only the first block can start in the middle.
      skip = 0;
      // Adds one with carry, from the low byte up. The loop goes on only while a byte wraps to 0,
      // so ff 00 becomes 00 01.
      for (int i = 0; i < 8 && ++counter[i] == 0; i++) {
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}

} // namespace

CryptoError
CryptoKey_ECBEncrypt(struct CryptoKey *key, const uint8 *in, uint8 *out, size_t length)
{
   return Ecb(key, in, out, length, true);
}

CryptoError
CryptoKey_ECBDecrypt(struct CryptoKey *key, const uint8 *in, uint8 *out, size_t length)
{
   return Ecb(key, in, out, length, false);
}

CryptoError
CryptoKey_CBCEncrypt(struct CryptoKey *key, uint8 *iv, size_t ivLength, const uint8 *in,
                     uint8 *out, size_t length)
{
   return Cbc(key, iv, ivLength, in, out, length, true);
}

CryptoError
CryptoKey_CBCDecrypt(struct CryptoKey *key, uint8 *iv, size_t ivLength, const uint8 *in,
                     uint8 *out, size_t length)
{
   return Cbc(key, iv, ivLength, in, out, length, false);
}

CryptoError
CryptoKey_CTREncrypt(struct CryptoKey *key, uint64 byteOffset, const uint8 *in, uint8 *out,
                     size_t length)
{
   return Ctr(key, byteOffset, in, out, length);
}

CryptoError
CryptoKey_CTRDecrypt(struct CryptoKey *key, uint64 byteOffset, const uint8 *in, uint8 *out,
                     size_t length)
{
   // Decryption is the same operation, as a second XOR with the same stream restores the data.
   return Ctr(key, byteOffset, in, out, length);
}

/* ---- Public-key operations ---- */

Bool
CryptoKey_HasPrivateKey(const struct CryptoKey *key)
{
   ASSERT(IsPublicKey(key));
   return key->hasPrivateKey != 0;
}

// The caller gets a reference to free in either case. A key without a private part is its own
// public key and is shared; otherwise a new key is built from the public data.
CryptoError
CryptoKey_GetPublicKey(struct CryptoKey *key, struct CryptoKey **publicKey)
{
   ASSERT(publicKey != NULL && IsPublicKey(key));
   *publicKey = NULL;
   if (!key->hasPrivateKey) {
      *publicKey = CryptoKey_Ref(key);
      return CRYPTO_ERROR_SUCCESS;
   }
   uint8 *bytes = NULL;
   size_t length = 0;
   CryptoError err = key->cipher->getPublicKeyData(key, &bytes, &length);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(key->cipher, bytes, length, publicKey);
   }
   CryptoFreeSecret(bytes, length);
   return err;
}

// Empty input succeeds with a NULL output and never reaches the cipher. On success the caller owns
// the output buffer.
CryptoError
CryptoKey_PublicEncrypt(struct CryptoKey *key, const uint8 *in, size_t inLength, uint8 **out,
                        size_t *outLength)
{
   ASSERT(out != NULL && outLength != NULL);
   ClearOut(out, outLength);
   if (!IsPublicKey(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (inLength == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   ASSERT(in != NULL);
   CryptoError err = key->cipher->publicEncrypt(key, in, inLength, out, outLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      ClearOut(out, outLength);
   }
   return err;
}

// inLength goes both ways: the caller passes the bytes available, and the cipher may set it to the
// bytes it used. CryptoKey_DecryptWithMAC finds the end of the wrapped key that way.
CryptoError
CryptoKey_PrivateDecrypt(struct CryptoKey *key, const uint8 *in, size_t *inLength,
                         uint8 **out, size_t *outLength)
{
   ASSERT(inLength != NULL && out != NULL && outLength != NULL);
   ClearOut(out, outLength);
   if (!IsPublicKey(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   ASSERT(in != NULL || *inLength == 0);
   CryptoError err = key->cipher->privateDecrypt(key, in, inLength, out, outLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      ClearOut(out, outLength);
   }
   return err;
}

CryptoError
CryptoKey_SignInit(const struct CryptoHash *hash, struct CryptoHashState **state)
{
   ASSERT(hash != NULL && state != NULL);
   *state = CryptoHashState_Create(hash);
   // A NULL state is reported as lack of memory even when the hash's init was what failed.
   return *state != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
}

void
CryptoKey_SignUpdate(struct CryptoHashState *state, const uint8 *data, size_t length)
{
   CryptoHashState_Process(state, data, length);
}

namespace {

/* Finishes the state into a new digest buffer; the state is consumed either way. */
CryptoError
FinishDigest(struct CryptoHashState *state, uint8 **digest, size_t *digestLength)
{
   // Asked before finishing, because the state is gone afterwards. On both failures the digest is
   // NULL and the length 0, so callers can pass them to CryptoFreeSecret without a test.
   size_t size = CryptoHash_GetOutputSize(CryptoHashState_GetHash(state));
   *digestLength = 0;
   *digest = (uint8 *)malloc(size);
   if (*digest == NULL) {
      (void)CryptoHashState_Finish(state, NULL, 0);
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CryptoHashState_Finish(state, *digest, size);
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoFreeSecret(*digest, size);
      *digest = NULL;
      return err;
   }
   *digestLength = size;
   return CRYPTO_ERROR_SUCCESS;
}

} // namespace

// Consumes the state on every path, so the caller must not use it again even after an error.
// Passing NULL for both outputs discards the running hash without signing, but the key must still
// have a private part.
CryptoError
CryptoKey_SignFinal(struct CryptoHashState *state, struct CryptoKey *key, uint8 **signature,
                    size_t *signatureLength)
{
   ASSERT(state != NULL);
   ASSERT((signature == NULL) == (signatureLength == NULL));
   if (signature != NULL) {
      ClearOut(signature, signatureLength);
   }
   if (!IsPublicKey(key) || !key->hasPrivateKey) {
      (void)CryptoHashState_Finish(state, NULL, 0);
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // Kept now, because the cipher needs to know the hash after FinishDigest has freed the state.
   const struct CryptoHash *hash = CryptoHashState_GetHash(state);
   uint8 *digest;
   size_t digestLength;
   CryptoError err = FinishDigest(state, &digest, &digestLength);
   if (err == CRYPTO_ERROR_SUCCESS && signature != NULL) {
      err = key->cipher->sign(key, hash, digest, digestLength, signature, signatureLength);
      if (err != CRYPTO_ERROR_SUCCESS) {
         ClearOut(signature, signatureLength);
      }
   }
   CryptoFreeSecret(digest, digestLength);
   return err;
}

CryptoError
CryptoKey_Sign(struct CryptoKey *key, const uint8 *data, size_t length,
               const struct CryptoHash *hash, uint8 **signature, size_t *signatureLength)
{
   struct CryptoHashState *state;
   CryptoError err = CryptoKey_SignInit(hash, &state);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // From here on SignFinal is responsible for the state, so there is nothing to clean up in this
   // function.
   CryptoKey_SignUpdate(state, data, length);
   return CryptoKey_SignFinal(state, key, signature, signatureLength);
}

CryptoError
CryptoKey_VerifyInit(const struct CryptoHash *hash, struct CryptoHashState **state)
{
   return CryptoKey_SignInit(hash, state);
}

void
CryptoKey_VerifyUpdate(struct CryptoHashState *state, const uint8 *data, size_t length)
{
   CryptoHashState_Process(state, data, length);
}

// Recomputes the digest and lets the cipher compare it with the signature. The state is consumed
// on every path; unlike signing, a key without a private part will do.
CryptoError
CryptoKey_VerifyFinal(struct CryptoHashState *state, struct CryptoKey *key,
                      const uint8 *signature, size_t signatureLength)
{
   ASSERT(state != NULL);
   if (!IsPublicKey(key)) {
      (void)CryptoHashState_Finish(state, NULL, 0);
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   const struct CryptoHash *hash = CryptoHashState_GetHash(state);
   uint8 *digest;
   size_t digestLength;
   CryptoError err = FinishDigest(state, &digest, &digestLength);
   if (err == CRYPTO_ERROR_SUCCESS) {
      // An empty signature is refused here, so the cipher is never called with one.
      err = signatureLength == 0 ? CRYPTO_ERROR_OPERATION_FAILED
                                 : key->cipher->verify(key, hash, digest, digestLength,
                                                       signature, signatureLength);
   }
   CryptoFreeSecret(digest, digestLength);
   return err;
}

CryptoError
CryptoKey_Verify(struct CryptoKey *key, const uint8 *data, size_t length,
                 const struct CryptoHash *hash, const uint8 *signature, size_t signatureLength)
{
   struct CryptoHashState *state;
   CryptoError err = CryptoKey_VerifyInit(hash, &state);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   CryptoKey_VerifyUpdate(state, data, length);
   return CryptoKey_VerifyFinal(state, key, signature, signatureLength);
}

/* ---- Text forms ---- */

namespace {

/* Frees a dictionary on every road out. */
struct DictHolder {
   struct CryptoDict *dict = NULL;
   ~DictHolder() { CryptoDict_Free(dict); }
};

// Writes the entries type, cipher and key on one line. The '=' signs that pad base 64 are escaped,
// so a value "AA==" appears as "AA%3d%3d".
CryptoError
ExportPlainKey(struct CryptoKey *key, char **text, size_t *length)
{
   DictHolder d;
   CryptoError err = CryptoDict_Create(&d.dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   (void)CryptoDict_Set(d.dict, "type", "key");
   (void)CryptoDict_Set(d.dict, "cipher", key->cipher->name);
   err = CryptoDict_SetBase64(d.dict, "key", key->keyData, key->keyDataLength);
   // The first two sets are not checked one by one, because hadError remembers a failed allocation
   // in any of the three. err is still looked at afterwards, as a failed base-64 encoding does not
   // set hadError.
   if (CryptoDict_HadError(d.dict)) {
      return CRYPTO_ERROR_NOMEM;
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   return CryptoDict_Write(d.dict, 0, text, length);
}

CryptoError
ExportKeyDefault(struct CryptoKey *key, const char *password, char **text, size_t *length)
{
   char *plain = NULL;
   size_t plainLength = 0;
   CryptoError err = ExportPlainKey(key, &plain, &plainLength);
   // Without a password the plain text itself is the result and passes to the caller. After a
   // failure plain is still NULL, so the same lines hand back NULL and 0.
   if (err != CRYPTO_ERROR_SUCCESS || password == NULL) {
      *text = plain;
      *length = plainLength;
      return err;
   }
   err = Crypto_PasswordWrapData(password, strlen(password), (const uint8 *)plain, plainLength,
                                 text, length);
   // The unwrapped text holds the key in readable form, so it is wiped once the wrapped text has
   // been made.
   CryptoFreeSecret(plain, plainLength);
   return err;
}

} // namespace

// Reads the dictionary forms only: "wrappedData" needs the password and is unwrapped first, "key"
// is built directly. A text without a type entry reads as an empty type, matches neither and ends
// in CRYPTO_ERROR_UNKNOWN_ALGORITHM.
CryptoError
ImportEncryptedKey(const char *text, size_t length, const char *password,
                   struct CryptoKey **key)
{
   ASSERT(text != NULL && key != NULL);
   *key = NULL;
   DictHolder d;
   CryptoError err = CryptoDict_Read(text, length, &d.dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const char *type = CryptoDict_Get(d.dict, "type");
   if (strcmp(type, "wrappedData") == 0) {
      if (password == NULL) {
         Log("ImportEncryptedKey: cannot import encrypted key without password\n");
         return CRYPTO_ERROR_NEED_PASSWORD;
      }
      uint8 *plain = NULL;
      size_t plainLength = 0;
      err = Crypto_PasswordUnwrapData(password, strlen(password), text, length, &plain,
                                      &plainLength);
      if (err == CRYPTO_ERROR_SUCCESS) {
         // The unwrapped text goes through the full import, so it may be a "key" text or a form
         // that one of the ciphers reads. The NULL password means that a second layer of wrapping
         // is not opened.
         err = CryptoKey_Import((const char *)plain, plainLength, NULL, key);
      }
      CryptoFreeSecret(plain, plainLength);
      return err;
   }
   if (strcmp(type, "key") == 0) {
      const struct CryptoCipher *cipher;
      err = CryptoCipher_FromString(CryptoDict_Get(d.dict, "cipher"), &cipher);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
      uint8 *bytes = NULL;
      size_t bytesLength = 0;
      err = CryptoDict_GetBase64(d.dict, "key", &bytes, &bytesLength);
      if (err == CRYPTO_ERROR_SUCCESS) {
         err = CryptoKey_Create(cipher, bytes, bytesLength, key);
      }
      CryptoFreeSecret(bytes, bytesLength);
      return err;
   }
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

// A cipher's own export takes precedence over the dictionary form. The outputs are reset after a
// failure, whatever the export left in them.
CryptoError
CryptoKey_Export(struct CryptoKey *key, const char *password, char **text, size_t *length)
{
   CheckKey(key);
   ASSERT(text != NULL && length != NULL);
   *text = NULL;
   *length = 0;
   CryptoError err = key->cipher->exportKey != NULL
                        ? key->cipher->exportKey(key, password, text, length)
                        : ExportKeyDefault(key, password, text, length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      *text = NULL;
      *length = 0;
   }
   return err;
}

CryptoError
CryptoKey_Import(const char *text, size_t length, const char *password,
                 struct CryptoKey **key)
{
   ASSERT(text != NULL && key != NULL);
   *key = NULL;
   /*
    * Whatever went wrong with a key or wrapped text (no password, a wrong one, a damaged
    * entry), the text is then tried as PEM, and the answer is that of the PEM imports.
    */
   if (ImportEncryptedKey(text, length, password, key) == CRYPTO_ERROR_SUCCESS) {
      return CRYPTO_ERROR_SUCCESS;
   }
   *key = NULL;
   // This remains the answer if no cipher in the registry has an import.
   CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;
   // The registry ends with a NULL entry. The first import that succeeds wins, so its order
   // matters; if all fail, the error of the last one tried is returned.
   for (const struct CryptoCipher *const *c = CryptoCipherRegistry; *c != NULL; c++) {
      if ((*c)->import != NULL) {
         err = (*c)->import(text, length, password, key);
         if (err == CRYPTO_ERROR_SUCCESS) {
            return err;
         }
         *key = NULL;
      }
   }
   return err;
}

/* ---- Encryption with MAC ---- */

CryptoError
CryptoKeySymmetricEncryptWithMAC(struct CryptoKey *key, const struct CryptoKeyedHash *keyedHash,
                                 const uint8 *data, size_t length, uint8 **out,
                                 size_t *outLength)
{
   // The result is IV, ciphertext, MAC. With 16-byte blocks and a 20-byte MAC, 20 bytes of data
   // give whole = 16, padded = 32 and total = 16 + 32 + 20 = 68. There is always padding, so 16
   // bytes of data also take 32.
   size_t b = (size_t)key->cipher->blockSize;
   size_t m = CryptoKeyedHash_GetOutputSize(keyedHash);
   size_t whole = length / b * b;
   size_t padded = whole + b;
   size_t total = b + padded + m;
   uint8 *blob = (uint8 *)malloc(total);
   if (blob == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   Scratch scratch(2 * b);   /* the working IV, then the last block */
   CryptoError err = scratch.Ok() ? CryptoRandom_GetBytes(blob, b) : CRYPTO_ERROR_NOMEM;
   if (err == CRYPTO_ERROR_SUCCESS) {
      uint8 *iv = scratch.Get();
      uint8 *last = iv + b;
      // CBC overwrites the IV it works with, while the blob has to keep the original for
      // decryption.
      memcpy(iv, blob, b);
      // Encrypts the full blocks straight from the caller's data; for data shorter than a block
      // this is an empty call. iv then holds the last ciphertext block, which links the padded
      // block to the chain.
      err = CryptoKey_CBCEncrypt(key, iv, b, data, blob + b, whole);
      if (err == CRYPTO_ERROR_SUCCESS) {
         size_t rest = length - whole;
         // Each padding byte holds the number of padding bytes: 20 bytes of data leave rest = 4
         // and get twelve bytes of 12. With rest = 0 a whole block of padding follows.
         uint8 pad = (uint8)(b - rest);
         if (rest > 0) {
            memcpy(last, data + whole, rest);
         }
         memset(last + rest, pad, pad);
         err = CryptoKey_CBCEncrypt(key, iv, b, last, blob + b + whole, b);
      }
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The MAC covers the data as given, without IV or padding, and is keyed with the bytes of
      // the encryption key. Decryption has to compute it over exactly the same bytes.
      err = CryptoKeyedHash_Compute(keyedHash, key->keyData, key->keyDataLength, data, length,
                                    blob + b + padded, m);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoFreeSecret(blob, total);
      return err;
   }
   *out = blob;
   *outLength = total;
   return CRYPTO_ERROR_SUCCESS;
}

namespace {

// Undoes CryptoKeySymmetricEncryptWithMAC: decrypts, strips the padding, then compares the MAC of
// what is left. The outputs are set only when all of it succeeds.
CryptoError
SymmetricDecryptWithMAC(struct CryptoKey *key, const struct CryptoKeyedHash *keyedHash,
                        const uint8 *blob, size_t length, uint8 **out, size_t *outLength)
{
   size_t b = (size_t)key->cipher->blockSize;
   size_t m = CryptoKeyedHash_GetOutputSize(keyedHash);
   // The shortest blob has the IV, one block of padding and the MAC, which is what empty data
   // gives. The test also keeps the subtraction below from wrapping and c at one block or more, so
   // plain[c - 1] exists.
   if (length < m + 2 * b) {
      Log("SymmetricDecryptWithMAC: inputSize (%u bytes) less than minimum (%u bytes)\n",
          (unsigned)length, (unsigned)(m + 2 * b));
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   size_t c = length - b - m;
   if (c % b != 0) {
      Log("DecryptWithPadding: ciphertext (%u bytes) not a multiple of block size "
          "(%u bytes)\n", (unsigned)c, (unsigned)b);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   uint8 *plain = (uint8 *)malloc(c);
   Scratch scratch(b + m);   /* the working IV and the recomputed MAC */
   if (plain == NULL || !scratch.Ok()) {
      free(plain);
      return CRYPTO_ERROR_NOMEM;
   }
   uint8 *iv = scratch.Get();
   uint8 *mac = iv + b;
   // The caller's blob is const, and decryption changes the IV it works with.
   memcpy(iv, blob, b);
   CryptoError err = CryptoKey_CBCDecrypt(key, iv, b, blob + b, plain, c);
   size_t plainLength = 0;
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The last byte tells how many bytes to strip; it must be between 1 and the block size, and
      // that many bytes at the end must all hold it. From 32 decrypted bytes ending in twelve 12s,
      // 20 remain.
      uint8 p = plain[c - 1];
      bool padOk = p >= 1 && p <= b;
      for (size_t i = 0; padOk && i < p; i++) {
         padOk = plain[c - 1 - i] == p;
      }
      if (!padOk) {
         err = CRYPTO_ERROR_OPERATION_FAILED;
      } else {
         plainLength = c - p;
         OPENSSL_cleanse(plain + plainLength, p);
         err = CryptoKeyedHash_Compute(keyedHash, key->keyData, key->keyDataLength, plain,
                                       plainLength, mac, m);
         // The stored MAC starts right behind the ciphertext, at offset b + c.
         if (err == CRYPTO_ERROR_SUCCESS && CRYPTO_memcmp(mac, blob + b + c, m) != 0) {
            Log("SymmetricDecryptWithMAC: MAC verification failed\n");
            err = CRYPTO_ERROR_OPERATION_FAILED;
         }
      }
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoFreeSecret(plain, c);
      return err;
   }
   *out = plain;
   *outLength = plainLength;
   return CRYPTO_ERROR_SUCCESS;
}

} // namespace

// A symmetric key encrypts the data directly. With a public key, a fresh AES-128 key encrypts the
// data and is itself encrypted with the public key; the result is the wrapped key followed by the
// sealed data. data must not be NULL, even for length 0.
CryptoError
CryptoKey_EncryptWithMAC(struct CryptoKey *key, const struct CryptoKeyedHash *keyedHash,
                         const uint8 *data, size_t length, uint8 **out, size_t *outLength)
{
   CheckKey(key);
   ASSERT(keyedHash != NULL && data != NULL && out != NULL && outLength != NULL);
   ClearOut(out, outLength);
   if (key->cipher->kind == CRYPTO_CIPHER_SYMMETRIC) {
      return CryptoKeySymmetricEncryptWithMAC(key, keyedHash, data, length, out, outLength);
   }
   ASSERT(key->cipher->kind == CRYPTO_CIPHER_PUBLIC_KEY);

   struct CryptoKey *dataKey = NULL;
   CryptoError err = CryptoKey_Generate(&CryptoCipherAES128, &dataKey);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   uint8 *wrapped = NULL, *sealed = NULL;
   size_t wrappedLength = 0, sealedLength = 0;
   err = CryptoKey_PublicEncrypt(key, dataKey->keyData, dataKey->keyDataLength, &wrapped,
                                 &wrappedLength);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKeySymmetricEncryptWithMAC(dataKey, keyedHash, data, length, &sealed,
                                             &sealedLength);
   }
   // No length is stored between the two parts; decryption learns the boundary from the
   // private-key operation.
   if (err == CRYPTO_ERROR_SUCCESS) {
      *out = (uint8 *)malloc(wrappedLength + sealedLength);
      if (*out == NULL) {
         err = CRYPTO_ERROR_NOMEM;
      } else {
         memcpy(*out, wrapped, wrappedLength);
         memcpy(*out + wrappedLength, sealed, sealedLength);
         *outLength = wrappedLength + sealedLength;
      }
   }
   // The wrapped key is already encrypted, so a plain free is enough for it.
   free(wrapped);
   CryptoFreeSecret(sealed, sealedLength);
   CryptoKey_Free(dataKey);
   return err;
}

// The counterpart of CryptoKey_EncryptWithMAC, choosing by the same cipher kind. For a public-key
// cipher the private part recovers the AES-128 key from the front of the blob, and that key opens
// the rest.
CryptoError
CryptoKey_DecryptWithMAC(struct CryptoKey *key, const struct CryptoKeyedHash *keyedHash,
                         const uint8 *data, size_t length, uint8 **out, size_t *outLength)
{
   CheckKey(key);
   ASSERT(keyedHash != NULL && (data != NULL || length == 0));
   ASSERT(out != NULL && outLength != NULL);
   ClearOut(out, outLength);
   if (key->cipher->kind == CRYPTO_CIPHER_SYMMETRIC) {
      return SymmetricDecryptWithMAC(key, keyedHash, data, length, out, outLength);
   }
   ASSERT(key->cipher->kind == CRYPTO_CIPHER_PUBLIC_KEY);
   if (!key->hasPrivateKey) {
      Log("CryptoKey_DecryptWithMAC: can't decrypt without private key\n");
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   uint8 *keyBytes = NULL;
   size_t keyLength = 0;
   // Offered as the whole blob and lowered by the cipher to the size of the wrapped key; the
   // sealed part starts at that offset.
   size_t consumed = length;
   CryptoError err = CryptoKey_PrivateDecrypt(key, data, &consumed, &keyBytes, &keyLength);
   struct CryptoKey *dataKey = NULL;
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(&CryptoCipherAES128, keyBytes, keyLength, &dataKey);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = SymmetricDecryptWithMAC(dataKey, keyedHash, data + consumed, length - consumed,
                                    out, outLength);
   }
   // Either may still be NULL after an early failure, which both calls accept.
   CryptoFreeSecret(keyBytes, keyLength);
   CryptoKey_Free(dataKey);
   return err;
}

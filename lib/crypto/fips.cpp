/*
 * The FIPS switch, whole-file SHA-1 digests and DSA file signatures.
 *
 * The signature operations run on OpenSSL 3's EVP layer; the key forms are the plain DER
 * forms (private: version, p, q, g, public, private; public: public, p, q, g), which
 * d2i_PrivateKey and d2i_PublicKey read for the DSA type.
 */

#include "cryptoFips.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cryptoRegistry.h"
#include "base64.h"
#include "config.h"
#include "dictionary.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "ssl.h"
#include "checks.h"

namespace {

// The most bytes read at a time: a file of 25000 bytes is hashed in pieces of 10000, 10000 and
// 5000.
const size_t READ_PIECE = 10000;

/* The product's own DSA-1024 verification key (public part only). */
const char kVerificationKey[] =
   "MIIBoQKBgC01Yij1VSuI9sBYwFEp+LbHikCcX4dtKuQ96vhg9qzr2iW90lOfsf4Lv1aGmVEqc+ZuUH3/"
   "3lUldmuqTulDEmC74w7p1rUjALa/EjFtDjw0NXX0RIrUN/OUa+BWxn+n3zOvbCpeXQr1K2L+/7AdI0W8"
   "4LtcVT1diDJ8/pru/j+rAoGBAKJEXEvW0i9Tyd+xYIWzob3I0z4QXUiesAB+tW5prAWv79z9gzmS+UXT"
   "o+hGKCgyqJPr8GWiSAfPax70P3Z8hXSnyk7UshDHkI/uZGe0IGvnpnRwdscMLfMKRKYtr++CRe2trCGw"
   "NMoGl2yVoTmdWuoBetq2LzlzcXrBE9FkOvLZAhUA1RkCh1svrXbpurZZOcSmOfe/pGkCgYAU92UmMzVh"
   "b6efvDByaUZ2Zv2f4ZuqYfAgb13uxvux5tRDWTD9NdNwQjzK0M0nAWhCM5yubLKPqcfbjMl6ZXXEY3eq"
   "MWTijTYmFF8XWpNDFXEIYiSPzRGmV3joO65wV/vT+xeayBOy5+XIUll9BT6/7qO4hYhX04DqgAudt//f"
   "oQ==";

// These deleters let the unique_ptr aliases below release their objects on each early return of
// the signing and verifying functions.
struct PkeyFree {
   void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
   void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct DictFree {
   void operator()(Dictionary *d) const { Dictionary_Free(d); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Dict = std::unique_ptr<Dictionary, DictFree>;

/* A heap buffer of secret or plain bytes, wiped before it is freed. */
struct WipedBytes {
   uint8 *data = NULL;
   // The number of bytes to wipe. For a new signature this is the allocated size, not the shorter
   // length that signing reports.
   size_t length = 0;
   ~WipedBytes()
   {
      if (data != NULL) {
         OPENSSL_cleanse(data, length);
         free(data);
      }
   }
};

// For NUL-terminated heap texts such as the base-64 private key; the wipe runs up to the
// terminator.
struct WipedText {
   char *text = NULL;
   ~WipedText()
   {
      if (text != NULL) {
         OPENSSL_cleanse(text, strlen(text));
         free(text);
      }
   }
};

// Takes the oldest error off OpenSSL's queue, so each call uses one up. With NULL as the buffer
// the text sits in static storage of the library, and the next such call overwrites it.
const char *
OpenSSLErrorText(void)
{
   return ERR_error_string(ERR_get_error(), NULL);
}

/* The last path component: the name of a file's entry in a signature file. */
std::string
BaseName(const char *path)
{
   char *base = NULL;
   File_SplitName(path, NULL, NULL, &base);
   // Directories are dropped, so two files with the same name in different directories share one
   // signature entry.
   std::string name = base != NULL ? base : "";
   free(base);
   return name;
}

} // namespace

// A fixed answer: no setting or state is looked at.
Bool
CryptoFips_IsEnabled(void)
{
   return FALSE;
}

// Streams the file through a running hash, so memory use does not grow with the file. On success
// the caller owns a 20-byte heap buffer; on failure the outputs stay NULL and 0. An empty file is
// no error: the loop does not run and the digest is that of no data.
CryptoError
CryptoGetSHA1HashOfFile(const char *path, uint8 **digest, size_t *length)
{
   ASSERT(path != NULL && digest != NULL && length != NULL);
   *digest = NULL;
   *length = 0;

   const struct CryptoHash *sha1;
   VERIFY(CryptoHash_FromString("SHA-1", &sha1) == CRYPTO_ERROR_SUCCESS);
   struct CryptoHashState *state = CryptoHashState_Create(sha1);
   if (state == NULL) {
      Log("CryptoGetSHA1HashOfFile: CHS_C failed\n");
      return CRYPTO_ERROR_NOMEM;
   }
   FileIOHandle fd;
   // Marks the handle as not open, so the cleanup below can tell whether there is anything to
   // close when the open has failed.
   FileIO_Invalidate(&fd);
   uint8 *buffer = NULL;
   uint8 result[20];
   CryptoError err = CRYPTO_ERROR_SUCCESS;

   FileIOResult fr = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   int64 size;
   if (fr != FILEIO_SUCCESS) {
      Log("CryptoGetSHA1HashOfFile: FileIO_Open failed: 0x%X\n", (unsigned)fr);
      err = CRYPTO_ERROR_IOERROR;
   } else if ((buffer = (uint8 *)malloc(READ_PIECE)) == NULL) {
      Log("CryptoGetSHA1HashOfFile: failed to malloc buf\n");
      err = CRYPTO_ERROR_NOMEM;
   } else if ((size = FileIO_GetSize(&fd)) < 0) {
      Log("CryptoGetSHA1HashOfFile: FileIO_GetSize failed\n");
      err = CRYPTO_ERROR_IOERROR;
   } else {
      // The size is taken once before reading, so bytes appended afterwards are not part of the
      // digest.
      uint64 left = (uint64)size;
      while (left > 0) {
         size_t piece = (size_t)MIN(left, (uint64)READ_PIECE);
         fr = FileIO_Read(&fd, buffer, piece, NULL);
         if (fr != FILEIO_SUCCESS) {
            Log("CryptoGetSHA1HashOfFile: FileIO_Read failed: 0x%X\n", (unsigned)fr);
            err = CRYPTO_ERROR_IOERROR;
            break;
         }
         CryptoHashState_Process(state, buffer, piece);
         left -= piece;
      }
   }
   if (FileIO_IsValid(&fd)) {
      FileIO_Close(&fd);
   }
   free(buffer);
   if (err != CRYPTO_ERROR_SUCCESS) {
      // The running hash is freed only by finishing it. Without an output buffer the call just
      // drops it, and its error code is of no interest here.
      CryptoHashState_Finish(state, NULL, 0);
      return err;
   }
   // Finishing refuses only a NULL buffer or a wrong size, and this buffer has exactly the 20
   // bytes of SHA-1.
   VERIFY(CryptoHashState_Finish(state, result, sizeof result) == CRYPTO_ERROR_SUCCESS);
   *digest = (uint8 *)malloc(sizeof result);
   if (*digest == NULL) {
      Log("CryptoGetSHA1HashOfFile: failed to malloc *output\n");
      return CRYPTO_ERROR_NOMEM;
   }
   memcpy(*digest, result, sizeof result);
   *length = sizeof result;
   return CRYPTO_ERROR_SUCCESS;
}

// Signs the SHA-1 digest of the file and stores the signature as base 64 under the file's base
// name. The private key is read from the "dsaPrivKey" entry of a dictionary file. Nothing is
// written to the signature file until signing and encoding have succeeded.
CryptoError
CryptoFips_SignTorvanFile(const char *file, const char *signatureFile,
                          const char *privateKeyFile)
{
   ASSERT(file != NULL && signatureFile != NULL && privateKeyFile != NULL);
   SSL_Init();

   WipedBytes digest;
   CryptoError err = CryptoGetSHA1HashOfFile(file, &digest.data, &digest.length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("CryptoFips_SignTorvanFile: CGSHOF failed: %s\n", CryptoError_ToString(err));
      return err;
   }

   Dict keyDict(Dictionary_Create());
   if (!Dictionary_Load(keyDict.get(), privateKeyFile, 0)) {
      Log("CryptoFips_SignTorvanFile: Dictionary_Load failed for DSA private key file "
          "\"%s\"\n", privateKeyFile);
      return CRYPTO_ERROR_IOERROR;
   }
   WipedText keyText;
   keyText.text = Dictionary_GetString(keyDict.get(), NULL, "dsaPrivKey");
   // The dictionary holds the private key as well, so it is dropped as soon as the text is out.
   // keyText is used after this and freed on its own.
   keyDict.reset();
   if (keyText.text == NULL) {
      Log("CryptoFips_SignTorvanFile: No private key found in file \"%s\"\n", privateKeyFile);
      return CRYPTO_ERROR_IOERROR;
   }
   WipedBytes keyBytes;
   if (!Base64_EasyDecode(keyText.text, &keyBytes.data, &keyBytes.length)) {
      Log("CryptoFips_SignTorvanFile: Base64_EasyDecode failed\n");
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   // d2i_PrivateKey moves the pointer it is given past the bytes it parsed. It gets a copy, since
   // keyBytes.data must still point at the start of the block when it is wiped and freed.
   const unsigned char *p = keyBytes.data;
   Pkey key(d2i_PrivateKey(EVP_PKEY_DSA, NULL, &p, (long)keyBytes.length));
   if (key == NULL) {
      Log("CryptoFips_SignTorvanFile: d2i_DSAPrivateKey failed: %s\n", OpenSSLErrorText());
      return CRYPTO_ERROR_OPERATION_FAILED;
   }

   Dict sigDict(Dictionary_Create());
   // Loading an existing file first keeps the entries of other files. If it cannot be loaded,
   // anything already read is cleared and the write below starts a new set.
   if (File_Exists(signatureFile) && !Dictionary_Load(sigDict.get(), signatureFile, 0)) {
      Dictionary_Clear(sigDict.get());
   }

   // This is the largest DER signature the key can make. The real length varies with the two
   // integers inside, and EVP_PKEY_sign sets sigLength to it, which is the length encoded below.
   size_t sigLength = (size_t)EVP_PKEY_get_size(key.get());
   WipedBytes signature;
   signature.data = (uint8 *)malloc(sigLength);
   if (signature.data == NULL) {
      Log("CryptoFips_SignTorvanFile: Failed to malloc sigDigest\n");
      return CRYPTO_ERROR_NOMEM;
   }
   signature.length = sigLength;
   PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), NULL));
   // EVP_PKEY_sign takes a finished digest and does no hashing itself; naming SHA-1 ties the
   // operation to that 20-byte input.
   if (ctx == NULL || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
       EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0 ||
       EVP_PKEY_sign(ctx.get(), signature.data, &sigLength, digest.data, digest.length) <= 0) {
      Log("CryptoFips_SignTorvanFile: DSA_sign failed: %s\n", OpenSSLErrorText());
      return CRYPTO_ERROR_OPERATION_FAILED;
   }

   char *encoded = NULL;
   if (!Base64_EasyEncode(signature.data, sigLength, &encoded)) {
      Log("CryptoFips_SignTorvanFile: Base64_EasyEncode failed\n");
      return CRYPTO_ERROR_NOMEM;
   }
   /* The entry name comes from outside: passed as an argument, never as the format. */
   Dictionary_SetString(sigDict.get(), encoded, "%s", BaseName(file).c_str());
   free(encoded);
   if (!Dictionary_Write(sigDict.get(), signatureFile)) {
      Log("CryptoFips_SignTorvanFile: Dictionary_Write failed on \"%s\"\n", signatureFile);
      return CRYPTO_ERROR_IOERROR;
   }
   return CRYPTO_ERROR_SUCCESS;
}

// Succeeds only when the signature matches. If the file cannot be hashed, that error is returned
// as it is; each later failure, from an unreadable signature file to a mismatch, gives
// CRYPTO_ERROR_INTEGRITY_FAILED.
CryptoError
CryptoFips_VerifyTorvanFile(const char *file, const char *signatureFile)
{
   ASSERT(file != NULL && signatureFile != NULL);
   SSL_Init();

   WipedBytes digest;
   CryptoError err = CryptoGetSHA1HashOfFile(file, &digest.data, &digest.length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("CryptoFips_VerifyTorvanFile: CGSHOF failed: %s\n", CryptoError_ToString(err));
      return err;
   }
   Dict sigDict(Dictionary_Create());
   if (!Dictionary_Load(sigDict.get(), signatureFile, 0)) {
      Log("CryptoFips_VerifyTorvanFile: Dictionary_Load failed for signature file \"%s\"\n",
          signatureFile);
      return CRYPTO_ERROR_INTEGRITY_FAILED;
   }
   // The lookup uses the same name that signing stored. A signed file may be moved to another
   // directory, but after a rename its entry is no longer found.
   std::string base = BaseName(file);
   WipedText sigText;
   sigText.text = Dictionary_GetString(sigDict.get(), NULL, "%s", base.c_str());
   if (sigText.text == NULL) {
      Log("CryptoFips_VerifyTorvanFile: No signature found for file \"%s\" in file \"%s\"\n",
          base.c_str(), signatureFile);
      return CRYPTO_ERROR_INTEGRITY_FAILED;
   }
   WipedBytes signature;
   if (!Base64_EasyDecode(sigText.text, &signature.data, &signature.length)) {
      Log("CryptoFips_VerifyTorvanFile: Base64_EasyDecode failed\n");
      return CRYPTO_ERROR_INTEGRITY_FAILED;
   }

   WipedText keyText;
   keyText.text = Config_GetString(kVerificationKey, CRYPTO_FIPS_VERIFY_KEY_SETTING);
   WipedBytes keyBytes;
   Pkey key;
   // A missing text, a failed decoding and a failed parse all leave key NULL, so the one test
   // below covers the three.
   if (keyText.text != NULL &&
       Base64_EasyDecode(keyText.text, &keyBytes.data, &keyBytes.length)) {
      const unsigned char *p = keyBytes.data;
      key.reset(d2i_PublicKey(EVP_PKEY_DSA, NULL, &p, (long)keyBytes.length));
   }
   if (key == NULL) {
      Log("CryptoFips_VerifyTorvanFile: d2i_DSAPublicKey failed: %s\n", OpenSSLErrorText());
      return CRYPTO_ERROR_INTEGRITY_FAILED;
   }

   PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), NULL));
   // EVP_PKEY_verify gives 1 for a match, 0 for a wrong signature and a negative value for an
   // error. Starting at -1 makes a failed setup count as an error, not as a mismatch.
   int verdict = -1;
   if (ctx != NULL && EVP_PKEY_verify_init(ctx.get()) > 0 &&
       EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) > 0) {
      verdict = EVP_PKEY_verify(ctx.get(), signature.data, signature.length, digest.data,
                                digest.length);
   }
   if (verdict == 1) {
      return CRYPTO_ERROR_SUCCESS;
   }
   // The two cases differ only in what is logged; the caller gets the same answer.
   if (verdict == 0) {
      Log("CryptoFips_VerifyTorvanFile: Bad signature on file \"%s\"\n", file);
   } else {
      Log("CryptoFips_VerifyTorvanFile: DSA_verify failed: %s\n", OpenSSLErrorText());
   }
   return CRYPTO_ERROR_INTEGRITY_FAILED;
}

/*
 * The FIPS switch and file signatures.
 *
 * CryptoFips_IsEnabled is constant FALSE in this product, so no FIPS-only behaviour runs.
 * The signature operations keep DSA signatures of files' SHA-1 digests in a signature
 * file (configuration-file syntax, one entry per signed file's base name, Base64 DER).
 * Every step that fails writes one "<function>: ..." line to the log.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

/*
 * The DSA public key that CryptoFips_VerifyTorvanFile checks with: the setting of this
 * name, the Base64 text of the DER sequence (public value, p, q, g); by default the
 * product's own key.
 */
#define CRYPTO_FIPS_VERIFY_KEY_SETTING "crypto.fips.verificationKey"

Bool CryptoFips_IsEnabled(void);

/*
 * The SHA-1 digest of the whole file in a new 20-byte buffer (free()). 8 when the file
 * cannot be opened, sized or read; 5 without memory. On failure *digest NULL, *length 0.
 */
CryptoError CryptoGetSHA1HashOfFile(const char *path, uint8 **digest, size_t *length);

/*
 * Signs file with the DSA private key of privateKeyFile (entry "dsaPrivKey": Base64 of the
 * DER private key) into signatureFile, keeping its other entries. 8 for unreadable files
 * or a missing key, 1 for a key that does not decode or parse, 5 without memory.
 */
CryptoError CryptoFips_SignTorvanFile(const char *file, const char *signatureFile,
                                      const char *privateKeyFile);

/*
 * 0 when signatureFile holds a good signature of file under the verification key; the
 * digest's own code when the file cannot be read; 13 for every other failure.
 */
CryptoError CryptoFips_VerifyTorvanFile(const char *file, const char *signatureFile);

/*
 * The OpenSSL random method that routes OpenSSL's randomness (RSA key generation,
 * padding) to CryptoRandom_GetBytes. Installed with RAND_set_rand_method by the code that
 * first uses OpenSSL's public-key operations.
 */
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

extern const RAND_METHOD CryptoRandMethod;

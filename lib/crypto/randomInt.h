/*
 * The random source table, the default source and the host source behind cryptoRandom.h.
 */
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "cryptoRandom.h"

/* The generator takes in fresh host bytes once every this many 20-byte chunks. */
#define CRYPTO_RANDOM_RESEED_CHUNKS 1000000

struct CryptoRandomSource {
   CryptoError (*getBytes)(const struct CryptoRandomSource *source, void *buffer,
                           size_t length);
   void (*unsupported)(const struct CryptoRandomSource *source); /* never called */
   CryptoError (*seed)(const struct CryptoRandomSource *source, const void *seed,
                       size_t length);
   size_t (*seedSize)(const struct CryptoRandomSource *source);
};

extern const struct CryptoRandomSource DefaultRandomSource;

CryptoError DefaultExtractPseudoRandomBytes(const struct CryptoRandomSource *source,
                                            void *buffer, size_t length);
CryptoError DefaultSeedPseudoRandom(const struct CryptoRandomSource *source, const void *seed,
                                    size_t length);
size_t DefaultGetSeedSize(const struct CryptoRandomSource *source);

/* The generator's 20-byte step: G of FIPS 186-2 over XKEY, x into out, XKEY advanced. */
void DefaultGeneratorStep(uint8 xkey[20], uint8 out[20]);

/*
 * size bytes from the operating system (getrandom(2); the "/dev/urandom" device where the
 * kernel lacks the call). FALSE on failure, with a "RandomBytesHost: " log line; the
 * buffer is then not to be used.
 */
Bool RandomBytesHost(void *buffer, size_t size);

/*
 * Test seam: replaces getrandom(2) (flags are always 0). Answers as getrandom does: a
 * count, or -1 with errno. NULL restores the system call.
 */
typedef ssize_t (*RandomHostReadFunc)(void *buffer, size_t length);
void RandomBytesHost_SetReadFunc(RandomHostReadFunc fn);

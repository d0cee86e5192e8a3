/*
 * Random bytes of the cryptography library.
 *
 * By default every request is served straight from the operating system's random source,
 * so no generator state is shared with a forked child. CryptoRandom_Seed with at least 20
 * bytes switches to the deterministic SHA-1 based generator of FIPS 186-2 (reseeded from
 * the host every 1,000,000 chunks of 20 bytes); a NULL seed switches back. One lock
 * serialises requests and seeding; any thread may call.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

/*
 * Fills length bytes. 1 when the host source fails, 15 when the lock fails; on failure the
 * buffer is zeroed.
 */
CryptoError CryptoRandom_GetBytes(void *buffer, size_t length);

/* 3 for fewer than 20 bytes (nothing changes); NULL returns to the host source. */
CryptoError CryptoRandom_Seed(const void *seed, size_t length);

/* 20. */
size_t CryptoRandom_GetSeedSize(void);

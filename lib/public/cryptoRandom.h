/*
 * Random bytes of the cryptography library.
 *
 * Every byte comes from one process-wide deterministic generator (FIPS 186-2, on SHA-1)
 * that reseeds from the operating system at the first chunk of 20 bytes a process draws
 * and then once every 1,000,000 chunks. A forked child reseeds at its first chunk, so it
 * never repeats its parent's bytes. One lock serialises requests and seeding; any thread
 * may call.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

/*
 * Fills length bytes. 1 when the host source fails (the next request tries again), 15 when
 * the lock cannot be made or taken; on failure the buffer is zeroed.
 */
CryptoError CryptoRandom_GetBytes(void *buffer, size_t length);

/*
 * Replaces the generator's key with the first 20 bytes of seed: the output is then a pure
 * function of them until the next reseed. 3 for fewer than 20 bytes (nothing changes). A
 * NULL seed only makes the next chunk reseed from the host.
 */
CryptoError CryptoRandom_Seed(const void *seed, size_t length);

/* 20. */
size_t CryptoRandom_GetSeedSize(void);

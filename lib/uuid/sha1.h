/*
 * SHA-1 (FIPS 180-1) for the identifiers of this module: a 20-byte digest in the
 * standard byte order. Sha1_Final clears the context.
 */
#pragma once

#include "basicTypes.h"

#define SHA1_DIGEST_SIZE 20

struct Sha1Context {
   uint32 state[5];
   uint64 bitCount;
   uint8 block[64];
   size_t blockUsed;
};

void Sha1_Init(Sha1Context *ctx);
void Sha1_Update(Sha1Context *ctx, const void *data, size_t len);
void Sha1_Final(uint8 digest[SHA1_DIGEST_SIZE], Sha1Context *ctx);

/*
 * SHA-1 and SHA-256 (FIPS 180-2) with streaming contexts, and their compression steps.
 *
 * The contexts keep their state as host integers, so the random generator can run the raw
 * compression on a state of its own and read the words back. The routines cannot fail and
 * check nothing: the hash descriptors stop NULL arguments before they get here.
 */
#pragma once

#include "basicTypes.h"

typedef struct CryptoSHA1Context {
   uint32 state[5];
   uint32 count[2];   /* message bits fed so far, low word first */
   uint8 buffer[64];  /* the bytes of the incomplete block */
} CryptoSHA1Context;

typedef struct CryptoSHA256Context {
   uint32 state[8];
   uint32 count[2];
   uint8 buffer[64];
} CryptoSHA256Context;

#define CRYPTO_SHA1_DIGEST_SIZE 20
#define CRYPTO_SHA256_DIGEST_SIZE 32
#define CRYPTO_SHA_BLOCK_SIZE 64

/* The FIPS 180-2 initial hash value of SHA-1. */
extern const uint32 CryptoSHA1_InitialState[5];

void CryptoSHA1_Init(CryptoSHA1Context *ctx);
void CryptoSHA1_Update(CryptoSHA1Context *ctx, const uint8 *data, uint32 length);
/* Writes the digest, then zeroes the whole context. */
void CryptoSHA1_Final(uint8 digest[CRYPTO_SHA1_DIGEST_SIZE], CryptoSHA1Context *ctx);
/* One compression step; the block is only read (it may be read-only or reused). */
void CryptoSHA1_Transform(uint32 state[5], const uint8 block[CRYPTO_SHA_BLOCK_SIZE]);

void CryptoSHA256_Init(CryptoSHA256Context *ctx);
void CryptoSHA256_Update(CryptoSHA256Context *ctx, const uint8 *data, uint32 length);
void CryptoSHA256_Final(uint8 digest[CRYPTO_SHA256_DIGEST_SIZE], CryptoSHA256Context *ctx);
void CryptoSHA256_Transform(uint32 state[8], const uint8 block[CRYPTO_SHA_BLOCK_SIZE]);

/*
 * The AES key schedules as the library keeps them, for the cipher module and its tests.
 *
 * A schedule is 64 words; each word is one round-key column read little-endian (row 0 in
 * the low byte), round 0 first. Words 45, 52 and 53 mark the round count: 10 rounds put
 * 10 in word 52 and 0 in words 45 and 53; 12 rounds put 12 in word 52 and a copy of word
 * 45 in word 53; 14 rounds store nothing, their expansion already makes
 * word 45 XOR word 52 XOR word 53 zero. The decryption schedule is that of the equivalent
 * inverse cipher, round keys in forward order.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"

#define AES_SCHEDULE_WORDS 64

/* The length in bytes (16, 24, 32) or bits (128, 192, 256); others write nothing. */
void AESExpandEncryptKey(const uint8 *key, size_t length, uint32 schedule[AES_SCHEDULE_WORDS]);
void AESExpandDecryptKey(const uint8 *key, size_t length, uint32 schedule[AES_SCHEDULE_WORDS]);
/* The round count a schedule marks. */
int AESScheduleRounds(const uint32 schedule[AES_SCHEDULE_WORDS]);

/*
 * The cipher state of an AES key begins with the two schedules: encryption in words 0-63,
 * decryption in words 64-127.
 */
const uint32 *AESKeySchedules(const struct CryptoKey *key);

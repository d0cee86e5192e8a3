/*
 * Bitmap: a sparse set of bits over the whole 32-bit index space, every bit clear at first.
 * Memory is spent only where bits differ from their neighbours: a three-level radix tree
 * whose slots can stand for a whole all-clear or all-set subtree. No locking, no global
 * state. NULL bitmap arguments are fatal assertions ("ASSERT %s:%d\n").
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"

typedef struct BitmapNode Bitmap;

/*
 * A new bitmap with every bit clear; release it with Bitmap_Destroy. Out of memory is fatal
 * ("Unrecoverable memory allocation failure at %s:%d\n").
 */
[[nodiscard]] Bitmap *Bitmap_Create(void);

/* Frees every node and sets *bitmap to NULL. */
void Bitmap_Destroy(Bitmap **bitmap);

Bool Bitmap_Test(const Bitmap *bitmap, uint32 index);

/*
 * Sets the bit at index to value and answers its previous value. Out of memory while a node
 * is made is fatal.
 */
Bool Bitmap_Set(Bitmap *bitmap, uint32 index, Bool value);

/*
 * The smallest index above start whose bit equals value; start itself when there is none up
 * to 0xFFFFFFFF.
 */
uint32 Bitmap_FindNext(const Bitmap *bitmap, uint32 start, Bool value);

/* The bytes the bitmap's nodes occupy. */
size_t Bitmap_MemoryBytes(const Bitmap *bitmap);

/*
 * PoolCtx: a free-list pool of objects of one size. No locking, no global state.
 *
 * Every object carries a hidden header in front of it (the next free object and its owning
 * pool), so PoolCtx_Free needs only the object. Freed objects stay in the pool for reuse,
 * newest first, until PoolCtx_Destroy; objects still in use are not tracked.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"

struct PoolCtxHeader;

typedef struct PoolCtx {
   size_t objSize;
   struct PoolCtxHeader *freeList;
} PoolCtx;

/* Stores the object size; the free list starts empty. */
void PoolCtx_Init(PoolCtx *pool, size_t objSize);

/*
 * An object of the pool's size: the most recently freed one when there is one (its old bytes
 * left as they were), else a new one whose bytes are not cleared. Out of memory is fatal
 * ("Unrecoverable memory allocation failure at %s:%d\n"). Aligned for any fundamental type.
 */
[[nodiscard]] void *PoolCtx_Alloc(PoolCtx *pool);

/* Returns the object to the front of its pool's free list; NULL does nothing. */
void PoolCtx_Free(void *obj);

/*
 * Frees every object on the free list, clearing its bytes first. Objects still in use are not
 * tracked: they stay valid, and one freed later lands on the emptied list again.
 */
void PoolCtx_Destroy(PoolCtx *pool);

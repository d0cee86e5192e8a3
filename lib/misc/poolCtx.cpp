/*
 * Free-list pool of objects of one size.
 *
 * The header in front of each object records its pool, so an object can be freed without
 * knowing where it came from (completion paths free requests that way). Its size is a
 * multiple of the strictest fundamental alignment, which keeps the object malloc-aligned.
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "poolCtx.h"
#include "util_alloc.h"
#include "checks.h"

struct alignas(std::max_align_t) PoolCtxHeader {
   PoolCtxHeader *next;  /* next free object; NULL while in use */
   PoolCtx *pool;        /* owner */
};

namespace {

PoolCtxHeader *
HeaderOf(void *obj)
{
   return reinterpret_cast<PoolCtxHeader *>(static_cast<char *>(obj) - sizeof(PoolCtxHeader));
}

void *
ObjectOf(PoolCtxHeader *h)
{
   return reinterpret_cast<char *>(h) + sizeof(PoolCtxHeader);
}

}  // namespace

void
PoolCtx_Init(PoolCtx *pool, size_t objSize)
{
   ASSERT(pool != NULL);
   pool->objSize = objSize;
   pool->freeList = NULL;
}

void *
PoolCtx_Alloc(PoolCtx *pool)
{
   ASSERT(pool != NULL);
   PoolCtxHeader *h = pool->freeList;
   if (h != NULL) {
      pool->freeList = h->next;
   } else {
      ASSERT(pool->objSize <= SIZE_MAX - sizeof(PoolCtxHeader));
      h = static_cast<PoolCtxHeader *>(Util_SafeMalloc(sizeof(PoolCtxHeader) + pool->objSize));
      h->pool = pool;
   }
   h->next = NULL;
   return ObjectOf(h);
}

void
PoolCtx_Free(void *obj)
{
   if (obj == NULL) {
      return;
   }
   PoolCtxHeader *h = HeaderOf(obj);
   PoolCtx *pool = h->pool;
   ASSERT(pool != NULL);
   h->next = pool->freeList;
   pool->freeList = h;
}

void
PoolCtx_Destroy(PoolCtx *pool)
{
   ASSERT(pool != NULL);
   while (pool->freeList != NULL) {
      PoolCtxHeader *h = pool->freeList;
      pool->freeList = h->next;
      memset(ObjectOf(h), 0, pool->objSize);
      free(h);
   }
}

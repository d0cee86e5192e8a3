/*
 * Growable byte buffer.
 *
 * Growth arithmetic runs in 64 bits and is checked against the 32-bit size fields before
 * anything is allocated: sizes may come from disk headers, and a wrapped sum must never turn
 * into a short allocation that later appends would overrun.
 */
#include <cstdlib>
#include <cstring>

#include "dynbuf.h"
#include "checks.h"

namespace {

constexpr uint64 MAX_BUF_SIZE = UINT32_MAX;
constexpr uint32 FIRST_ALLOCATION = 1024;

/* Reallocates to exactly newAllocated bytes; nothing changes on failure. */
Bool
DynBufRealloc(DynBuf *b, uint32 newAllocated)
{
   if (newAllocated == 0) {
      /* realloc(p, 0) may free p and answer NULL, which would look like a failure. */
      free(b->data);
      b->data = NULL;
      b->allocated = 0;
      return TRUE;
   }
   void *data = realloc(b->data, newAllocated);
   if (data == NULL) {
      return FALSE;
   }
   b->data = static_cast<char *>(data);
   b->allocated = newAllocated;
   return TRUE;
}

}  // namespace

void
DynBuf_Init(DynBuf *b)
{
   ASSERT(b != NULL);
   b->data = NULL;
   b->size = 0;
   b->allocated = 0;
}

void
DynBuf_Destroy(DynBuf *b)
{
   ASSERT(b != NULL);
   free(b->data);
   b->data = NULL;
}

void *
DynBuf_Get(const DynBuf *b)
{
   ASSERT(b != NULL);
   return b->data;
}

void *
DynBuf_AllocGet(const DynBuf *b)
{
   ASSERT(b != NULL);
   /* At least one byte, so that NULL always means the allocation failed. */
   void *copy = malloc(b->size != 0 ? b->size : 1);
   if (copy != NULL && b->size != 0) {
      memcpy(copy, b->data, b->size);
   }
   return copy;
}

void
DynBuf_Attach(DynBuf *b, size_t size, void *data)
{
   ASSERT(b != NULL);
   ASSERT(size <= MAX_BUF_SIZE);
   ASSERT(data != NULL || size == 0);
   free(b->data);
   b->data = static_cast<char *>(data);
   b->size = static_cast<uint32>(size);
   b->allocated = static_cast<uint32>(size);
}

void *
DynBuf_Detach(DynBuf *b)
{
   ASSERT(b != NULL);
   void *data = b->data;
   b->data = NULL;
   return data;
}

Bool
DynBuf_Enlarge(DynBuf *b, size_t minSize)
{
   ASSERT(b != NULL);
   if (minSize > MAX_BUF_SIZE) {
      return FALSE;
   }
   uint64 newAllocated = b->allocated == 0
                            ? MAX(static_cast<uint64>(FIRST_ALLOCATION), static_cast<uint64>(minSize))
                            : MAX(2 * static_cast<uint64>(b->allocated), static_cast<uint64>(minSize));
   /* minSize fits, so capping the doubling still satisfies the request. */
   newAllocated = MIN(newAllocated, MAX_BUF_SIZE);
   return DynBufRealloc(b, static_cast<uint32>(newAllocated));
}

Bool
DynBuf_Append(DynBuf *b, const void *data, size_t size)
{
   ASSERT(b != NULL);
   if (size == 0) {
      return TRUE;
   }
   ASSERT(data != NULL);
   if (size > MAX_BUF_SIZE - b->size) {
      return FALSE;
   }
   uint32 newSize = b->size + static_cast<uint32>(size);
   if (newSize > b->allocated && !DynBuf_Enlarge(b, newSize)) {
      return FALSE;
   }
   memcpy(b->data + b->size, data, size);
   b->size = newSize;
   return TRUE;
}

Bool
DynBuf_Trim(DynBuf *b)
{
   ASSERT(b != NULL);
   return DynBufRealloc(b, b->size);
}

size_t
DynBuf_GetSize(const DynBuf *b)
{
   ASSERT(b != NULL);
   return b->size;
}

void
DynBuf_SetSize(DynBuf *b, size_t size)
{
   ASSERT(b != NULL);
   ASSERT(size <= b->allocated);
   b->size = static_cast<uint32>(size);
}

size_t
DynBuf_GetAllocatedSize(const DynBuf *b)
{
   ASSERT(b != NULL);
   return b->allocated;
}

Bool
DynBuf_Copy(const DynBuf *src, DynBuf *dest)
{
   ASSERT(src != NULL);
   ASSERT(dest != NULL);
   ASSERT(dest->data == NULL);
   dest->size = src->size;
   dest->allocated = src->allocated;
   if (src->allocated == 0) {
      return TRUE;
   }
   dest->data = static_cast<char *>(malloc(src->allocated));
   if (dest->data == NULL) {
      return FALSE;
   }
   if (src->size != 0) {
      memcpy(dest->data, src->data, src->size);
   }
   return TRUE;
}

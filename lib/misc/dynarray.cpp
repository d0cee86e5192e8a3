/*
 * Growable array of fixed-width elements over a DynBuf.
 *
 * Element counts often come from disk headers, so count x width is formed in 64 bits and
 * refused when it leaves the buffer's 32-bit range, instead of wrapping into a small size.
 */
#include <cstdlib>

#include "dynarray.h"
#include "checks.h"

void
DynArray_Destroy(DynArray *a)
{
   ASSERT(a != NULL);
   DynBuf_Destroy(&a->buf);
}

Bool
DynArray_Init(DynArray *a, uint32 count, uint32 width)
{
   ASSERT(a != NULL);
   DynBuf_Init(&a->buf);
   a->width = width;
   return DynArray_SetCount(a, count);
}

uint32
DynArray_Count(const DynArray *a)
{
   ASSERT(a != NULL);
   ASSERT(a->width != 0);
   return static_cast<uint32>(DynBuf_GetSize(&a->buf) / a->width);
}

uint32
DynArray_AllocCount(const DynArray *a)
{
   ASSERT(a != NULL);
   ASSERT(a->width != 0);
   return static_cast<uint32>(DynBuf_GetAllocatedSize(&a->buf) / a->width);
}

void *
DynArray_AddressOf(const DynArray *a, uint32 i)
{
   ASSERT(a != NULL);
   if (i >= DynArray_Count(a)) {
      return NULL;
   }
   return static_cast<char *>(DynBuf_Get(&a->buf)) + static_cast<size_t>(i) * a->width;
}

Bool
DynArray_SetCount(DynArray *a, uint32 count)
{
   ASSERT(a != NULL);
   uint64 needed = static_cast<uint64>(count) * a->width;
   if (needed > UINT32_MAX) {
      return FALSE;
   }
   if (needed > DynBuf_GetAllocatedSize(&a->buf) && !DynBuf_Enlarge(&a->buf, needed)) {
      return FALSE;
   }
   DynBuf_SetSize(&a->buf, needed);
   return TRUE;
}

Bool
DynArray_Trim(DynArray *a)
{
   ASSERT(a != NULL);
   return DynBuf_Trim(&a->buf);
}

void
DynArray_QSort(DynArray *a, DynArrayCmp compare)
{
   ASSERT(a != NULL);
   ASSERT(compare != NULL);
   uint32 count = DynArray_Count(a);
   if (count > 1) {
      qsort(DynBuf_Get(&a->buf), count, a->width, compare);
   }
}

Bool
DynArray_Copy(const DynArray *src, DynArray *dest)
{
   ASSERT(src != NULL);
   ASSERT(dest != NULL);
   ASSERT(dest->width != 0);
   ASSERT(dest->width == src->width);
   ASSERT(DynArray_AllocCount(dest) == 0);
   return DynBuf_Copy(&src->buf, &dest->buf);
}

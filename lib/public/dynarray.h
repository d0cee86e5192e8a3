/*
 * DynArray: a growable array of fixed-width elements kept in a DynBuf. No locking, no global
 * state. The element count is size / width, the allocated count allocated / width. A NULL
 * array argument is a fatal assertion.
 */
#pragma once

#include "dynbuf.h"
#include "basicTypes.h"

typedef struct DynArray {
   DynBuf buf;
   uint32 width;  /* bytes per element */
} DynArray;

typedef int (*DynArrayCmp)(const void *a, const void *b);

/*
 * Initialises the buffer, stores the width and sets the count. FALSE when the count cannot be
 * allocated (count x width beyond 32 bits, or no memory); the array is then initialised and
 * empty, ready for DynArray_Destroy.
 */
[[nodiscard]] Bool DynArray_Init(DynArray *a, uint32 count, uint32 width);

void DynArray_Destroy(DynArray *a);

uint32 DynArray_Count(const DynArray *a);
uint32 DynArray_AllocCount(const DynArray *a);

/* Element i, or NULL when i is not below the count. Valid until the array next grows. */
void *DynArray_AddressOf(const DynArray *a, uint32 i);

/*
 * Sets the element count, growing the allocation when needed; new elements are not cleared
 * and a smaller count keeps the allocation. FALSE, with the array unchanged, when count x
 * width does not fit in 32 bits or memory fails.
 */
[[nodiscard]] Bool DynArray_SetCount(DynArray *a, uint32 count);

/* Reallocates to exactly the elements in use. */
Bool DynArray_Trim(DynArray *a);

/* Sorts the elements in place with qsort; a NULL comparison is a fatal assertion. */
void DynArray_QSort(DynArray *a, DynArrayCmp compare);

/*
 * Copies src into dest, which must be initialised and empty with src's (non-zero) width;
 * violations are fatal assertions. FALSE when memory fails.
 */
[[nodiscard]] Bool DynArray_Copy(const DynArray *src, DynArray *dest);

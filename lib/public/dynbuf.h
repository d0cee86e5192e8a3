/*
 * DynBuf: a growable byte buffer that owns its heap data. No locking, no global state.
 *
 * A buffer holds data (NULL or a heap block), size (bytes in use) and allocated (bytes
 * allocated); size never exceeds allocated. Sizes are 32-bit: a request that would take the
 * buffer past 4 GiB - 1 answers FALSE and changes nothing, it is never cut short. A NULL
 * buffer argument is a fatal assertion ("ASSERT %s:%d\n").
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"

typedef struct DynBuf {
   char *data;        /* heap bytes or NULL */
   uint32 size;       /* bytes in use */
   uint32 allocated;  /* bytes allocated */
} DynBuf;

/* data NULL, size 0, allocated 0. */
void DynBuf_Init(DynBuf *b);

/*
 * Frees the data and sets data to NULL. Size and allocated keep their values: initialise the
 * buffer again before any further use.
 */
void DynBuf_Destroy(DynBuf *b);

/* The data pointer; still owned by the buffer. */
void *DynBuf_Get(const DynBuf *b);

/*
 * A new heap copy of exactly the size bytes in use (no terminator added); the caller frees
 * it. NULL when the allocation fails.
 */
[[nodiscard]] void *DynBuf_AllocGet(const DynBuf *b);

/*
 * Frees the current data and takes ownership of the heap block 'data' (from malloc): size and
 * allocated both become 'size'.
 */
void DynBuf_Attach(DynBuf *b, size_t size, void *data);

/*
 * Hands the data to the caller (who frees it) and sets data to NULL. Size and allocated keep
 * their values: initialise the buffer again before further use.
 */
[[nodiscard]] void *DynBuf_Detach(DynBuf *b);

/*
 * Grows the allocation to at least minSize bytes: to max(1024, minSize) when nothing is
 * allocated, else to max(2 x allocated, minSize) (the doubling stops at the 32-bit limit).
 * FALSE, with the buffer unchanged, when memory fails or minSize does not fit in 32 bits.
 */
[[nodiscard]] Bool DynBuf_Enlarge(DynBuf *b, size_t minSize);

/*
 * Appends 'size' bytes. A size of 0 succeeds at once (data may then be NULL); otherwise NULL
 * data is a fatal assertion. FALSE, with nothing changed, when the buffer cannot grow.
 */
[[nodiscard]] Bool DynBuf_Append(DynBuf *b, const void *data, size_t size);

/* Reallocates the data to exactly size bytes. FALSE (buffer unchanged) when that fails. */
Bool DynBuf_Trim(DynBuf *b);

size_t DynBuf_GetSize(const DynBuf *b);

/* Sets the bytes in use; a size above the allocation is a fatal assertion. */
void DynBuf_SetSize(DynBuf *b, size_t size);

size_t DynBuf_GetAllocatedSize(const DynBuf *b);

/*
 * Copies src into dest, whose data must be NULL (fatal assertion otherwise): dest gets src's
 * size and allocated, a new block of allocated bytes and the size bytes in use. FALSE when the
 * allocation fails, dest's data then being NULL.
 */
[[nodiscard]] Bool DynBuf_Copy(const DynBuf *src, DynBuf *dest);

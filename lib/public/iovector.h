/*
 * I/O vectors: one disk transfer (which sectors, how many bytes) with the scatter/gather
 * list of memory blocks that hold its data. The module keeps no state and takes no lock.
 *
 * Ownership: a vector made by IOV_Allocate, IOV_Duplicate or IOV_Split is one heap block
 * (header followed by its inline entries) that the caller releases with IOV_Free. A vector
 * filled by IOV_InitSingle or IOV_CopyHeader lives where the caller put it and is never
 * passed to IOV_Free (a list IOV_CopyHeader allocated, allocEntries, is the caller's to
 * free()). The memory the entries point to is never owned by a vector.
 *
 * Broken contracts (NULL vectors, lists or buffers where none is allowed, the no-buffer
 * marker where memory is needed) are fatal assertions.
 */
#pragma once

#include <sys/uio.h>

#include "basicTypes.h"

/*
 * No-buffer marker: the single entry {IOV_NO_BUFFER, 0} of a vector that describes
 * numSectors sectors with no memory behind them (numBytes = numSectors x sector size).
 * Only IOV_Split, IOV_Log and IOV_Free accept such a vector.
 */
#define IOV_NO_BUFFER ((void *)(uintptr_t)0xF0F0)

typedef struct IOVector {
   Bool read;                   /* TRUE for a read, FALSE for a write */
   uint64 startSector;
   uint64 numSectors;
   uint64 numBytes;             /* what the entries hold together */
   uint32 numEntries;
   struct iovec *entries;       /* the list in use */
   struct iovec *allocEntries;  /* a list allocated apart, owned by the vector, or NULL */
} IOVector;

/* A new vector block with room for n inline entries; numEntries = n, the rest unset. */
[[nodiscard]] IOVector *IOV_Allocate(uint32 numEntries);

/*
 * Fills the caller's vector with one entry (kept in *entry) over a flat buffer of
 * numSectors x sectorSize bytes.
 */
void IOV_InitSingle(IOVector *v, struct iovec *entry, uint64 startSector, uint64 numSectors,
                    uint32 sectorSize, void *buffer, Bool read);

/*
 * Copies src's fields into dst. Up to inlineCapacity entries go into inlineEntries
 * (dst->allocEntries NULL); a longer list is copied into a new heap list that
 * dst->allocEntries points to. dst->entries points wherever the copy went.
 */
void IOV_CopyHeader(const IOVector *src, uint32 inlineCapacity, struct iovec *inlineEntries,
                    IOVector *dst);

/* A new vector block holding a copy of v's fields and entries. */
[[nodiscard]] IOVector *IOV_Duplicate(const IOVector *v);

/* Frees v->allocEntries when set, then the vector block. NULL is ignored. */
void IOV_Free(IOVector *v);

/*
 * Cuts the first numSectors sectors off v into a new vector block and advances v past
 * them. v's entry list is changed in place where an entry is cut, so a caller that needs
 * the list unchanged splits a duplicate. numSectors must be 1..v->numSectors. Splitting
 * all sectors leaves v with no sectors, bytes or entries.
 */
[[nodiscard]] IOVector *IOV_Split(IOVector *v, uint64 numSectors, uint32 sectorSize);

/* Zeroes the first numBytes bytes of a read vector's entries. */
void IOV_Zero(IOVector *v);

/* TRUE when every byte of every entry is zero (a vector without entries is zero). */
Bool IOV_IsZero(const IOVector *v);
/* TRUE when the length bytes at buffer are all zero (length 0 is zero). */
Bool IOV_BufferIsZero(const void *buffer, size_t length);

/* Gathers the entries in order into buf until buf is full or the entries end. */
void IOV_WriteIovToBuf(const struct iovec *entries, uint32 numEntries, void *buf,
                       size_t bufLen);

/* Scatters buf into the entries in order until buf is used up or the entries end. */
void IOV_WriteBufToIov(const void *buf, size_t bufLen, const struct iovec *entries,
                       uint32 numEntries);

/*
 * Gathers up to bufLen bytes that start at byte iovOffset of the entries into buf;
 * answers the bytes copied (0 when the offset lies beyond the entries, logged).
 */
size_t IOV_WriteIovToBufAt(const struct iovec *entries, uint32 numEntries, void *buf,
                           size_t bufLen, size_t iovOffset);

/*
 * Scatters buf into the entries starting at byte iovOffset; answers the bytes copied
 * (0 when the offset lies beyond the entries, logged).
 */
size_t IOV_WriteBufToIovAt(const void *buf, size_t bufLen, const struct iovec *entries,
                           uint32 numEntries, size_t iovOffset);

/*
 * Copies the bytes of the sector range both vectors cover from src into dst (sector size
 * 1 << sectorShift); answers the bytes copied, 0 (logged) when they do not overlap.
 */
size_t IOV_WriteIovToIov(const IOVector *src, IOVector *dst, uint32 sectorShift);

/*
 * Checks that numEntries is non-zero and that no entry has a NULL base or a zero length;
 * answers entries + numEntries.
 */
const struct iovec *IOV_EntriesEnd(const struct iovec *entries, uint32 numEntries);

/* Dumps v (or the fact that it is NULL) to the log. */
void IOV_Log(const IOVector *v);

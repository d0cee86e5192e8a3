/*
 * I/O vectors.
 *
 * Invariants kept here:
 *  1. A vector from IOV_Allocate, IOV_Duplicate or IOV_Split is one block: the header and
 *     then its inline entries; only IOV_CopyHeader ever sets allocEntries.
 *  2. The no-buffer marker passes through IOV_Split only; anything that touches memory
 *     stops on it.
 */

#include "iovector.h"

#include <cstdlib>
#include <cstring>

#include "log.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

/* The file's own path as the log lines name it (extension dropped, like the assertions). */
const char *const kSourcePath = "lib/misc/iovector";

// Compares the address only; the marker is never dereferenced, as no memory stands behind it.
Bool
IsMarker(const void *base)
{
   return base == IOV_NO_BUFFER;
}

// The entries start right behind the header, so one free releases both: 3 entries take
// sizeof(IOVector) + 3 * sizeof(struct iovec) bytes. Only the header is zeroed; the entries hold
// garbage until the caller fills them.
IOVector *
NewBlock(uint32 numEntries)
{
   size_t size = sizeof(IOVector) + (size_t)numEntries * sizeof(struct iovec);
   IOVector *v = static_cast<IOVector *>(Util_SafeMalloc(size));
   memset(v, 0, sizeof *v);
   v->numEntries = numEntries;
   v->entries = reinterpret_cast<struct iovec *>(v + 1);
   v->allocEntries = NULL;
   return v;
}

/*
 * The index of the entry holding byte iovOffset (empty entries passed over) and the offset
 * inside it; count when there is none.
 */
int
IOVFindEntry(const struct iovec *entries, int count, size_t iovOffset, size_t *entryOffset)
{
   size_t counted = 0;
   int i = 0;

   if (count > 0) {
      for (i = 0; i < count; i++) {
         size_t len = entries[i].iov_len;
         // With entries of 4, 0 and 8 bytes, offset 4 is not below 4, passes the empty entry and
         // lands on index 2 at inner offset 0. Offset 12 lies past the end and finds nothing.
         if (len != 0 && iovOffset < counted + len) {
            *entryOffset = iovOffset - counted;
            return i;
         }
         counted += len;
      }
   }
   // *entryOffset is not written on this path. The callers preset it to 0, and their loops do not
   // run because the returned index equals the count.
   Log("IOV: %s:%d i %d (of %d), offsets: entry %zu, iov %zu invalid iov offset\n",
       kSourcePath, __LINE__, i, count, counted, iovOffset);
   return count;
}

}  // namespace

IOVector *
IOV_Allocate(uint32 numEntries)
{
   return NewBlock(numEntries);
}

// Nothing is allocated: v points at the caller's entry, which must live as long as v is used. Both
// numBytes and the entry's length come from the sector count, so 8 sectors of 512 bytes give 4096.
void
IOV_InitSingle(IOVector *v, struct iovec *entry, uint64 startSector, uint64 numSectors,
               uint32 sectorSize, void *buffer, Bool read)
{
   ASSERT(v != NULL);
   ASSERT(entry != NULL);
   v->read = read;
   v->startSector = startSector;
   v->numSectors = numSectors;
   v->numBytes = numSectors * sectorSize;
   entry->iov_base = buffer;
   entry->iov_len = v->numBytes;
   v->numEntries = 1;
   v->entries = entry;
   v->allocEntries = NULL;
}

// Gives dst an entry array of its own while the data buffers stay shared with src. With an
// inlineCapacity of 4, a vector of 4 entries uses inlineEntries, which must then outlive dst, and
// one of 5 gets a heap array that dst owns through allocEntries.
void
IOV_CopyHeader(const IOVector *src, uint32 inlineCapacity, struct iovec *inlineEntries,
               IOVector *dst)
{
   ASSERT(src != NULL);
   ASSERT(dst != NULL);
   *dst = *src;
   if (src->numEntries <= inlineCapacity) {
      ASSERT(inlineEntries != NULL || src->numEntries == 0);
      dst->entries = inlineEntries;
      dst->allocEntries = NULL;
   } else {
      dst->allocEntries = static_cast<struct iovec *>(
         Util_SafeMalloc((size_t)src->numEntries * sizeof(struct iovec)));
      dst->entries = dst->allocEntries;
   }
   // An empty vector may have NULL entries, and memcpy must not be given NULL even for zero bytes.
   if (src->numEntries != 0) {
      memcpy(dst->entries, src->entries, (size_t)src->numEntries * sizeof(struct iovec));
   }
}

IOVector *
IOV_Duplicate(const IOVector *v)
{
   ASSERT(v != NULL);
   IOVector *r = NewBlock(v->numEntries);
   // The structure copy below overwrites r->entries with v's pointer, so the inline address is
   // saved here and put back afterwards. Otherwise both vectors would work on the same entries.
   struct iovec *inlineEntries = r->entries;
   *r = *v;
   r->entries = inlineEntries;
   // A copied allocEntries would make both vectors free the same array.
   r->allocEntries = NULL;
   if (v->numEntries != 0) {
      memcpy(r->entries, v->entries, (size_t)v->numEntries * sizeof(struct iovec));
   }
   return r;
}

void
IOV_Free(IOVector *v)
{
   if (v == NULL) {
      return;
   }
   // This is NULL for one-block vectors, and free ignores NULL. The entries pointer is no use for
   // freeing, since it may point inside the block and IOV_Split moves it forward. The data buffers
   // are not released here.
   free(v->allocEntries);
   free(v);
}

// Moves the first numSectors sectors of v into a new vector, which the caller releases with
// IOV_Free, and leaves v as the remainder. Both go on pointing into the same buffers. With
// 512-byte sectors, two entries of 1024 bytes and numSectors 3, r gets 1024 and 512 bytes, and v
// keeps one entry of 512 bytes that starts 512 bytes into the second buffer.
IOVector *
IOV_Split(IOVector *v, uint64 numSectors, uint32 sectorSize)
{
   ASSERT(v != NULL);
   ASSERT(numSectors != 0 && numSectors <= v->numSectors);
   ASSERT(v->numEntries != 0 && v->entries != NULL);

   // How many entries r needs is known only after the walk, so there is room for all of v's; the
   // count is set later.
   IOVector *r = NewBlock(v->numEntries);
   r->read = v->read;
   r->startSector = v->startSector;
   r->numSectors = numSectors;

   uint64 wanted = numSectors * sectorSize;

   // A marker has no address to move forward, so both vectors carry the same entry and only the
   // sector and byte counts are divided.
   if (IsMarker(v->entries[0].iov_base)) {
      ASSERT(v->numEntries == 1);
      r->entries[0] = v->entries[0];
      r->numEntries = 1;
      r->numBytes = wanted;
      v->startSector += numSectors;
      v->numSectors -= numSectors;
      v->numBytes -= wanted;
      return r;
   }

   // Taking everything needs no walk: r gets the whole list, and v ends up empty with startSector
   // just past its old range.
   if (numSectors == v->numSectors) {
      memcpy(r->entries, v->entries, (size_t)v->numEntries * sizeof(struct iovec));
      r->numEntries = v->numEntries;
      r->numBytes = v->numBytes;
      v->startSector += numSectors;
      v->numSectors = 0;
      v->numBytes = 0;
      v->numEntries = 0;
      return r;
   }

   v->startSector += numSectors;
   v->numSectors -= numSectors;

   uint64 taken = 0;
   uint32 n = 0;
   Bool cut = FALSE;
   while (taken < wanted && n < v->numEntries) {
      struct iovec *e = &v->entries[n];
      uint64 room = wanted - taken;
      // Only an entry longer than the room left is cut. One of 512 bytes with 512 bytes of room is
      // taken whole below, so v never keeps an empty tail.
      if (e->iov_len > room) {
         /* The entry crosses the cut: its head goes to r, v keeps the tail in place. */
         r->entries[n].iov_base = e->iov_base;
         r->entries[n].iov_len = room;
         // This edits the entry array that v points at, so the head must already be stored in r.
         e->iov_base = static_cast<uint8 *>(e->iov_base) + room;
         e->iov_len -= room;
         taken += room;
         cut = TRUE;
         n++;
         break;
      }
      r->entries[n] = *e;
      taken += e->iov_len;
      n++;
   }
   r->numEntries = n;
   /* A cut entry stays v's first entry; whole entries taken leave v's list. */
   uint32 consumed = cut ? n - 1 : n;
   v->entries += consumed;
   v->numEntries -= consumed;

   // Fails when the entries hold fewer bytes than the sector counts promise.
   ASSERT(taken == wanted);
   ASSERT(r->numEntries >= 1);
   r->numBytes = taken;
   v->numBytes -= taken;
   return r;
}

// Clears at most numBytes, even when the entries add up to more.
void
IOV_Zero(IOVector *v)
{
   ASSERT(v != NULL);
   ASSERT(v->read);
   uint64 left = v->numBytes;
   for (uint32 i = 0; i < v->numEntries && left > 0; i++) {
      const struct iovec *e = &v->entries[i];
      ASSERT(!IsMarker(e->iov_base));
      size_t n = MIN((uint64)e->iov_len, left);
      // An empty entry may have a NULL base, so it is passed over before the check below.
      if (n == 0) {
         continue;
      }
      ASSERT(e->iov_base != NULL);
      memset(e->iov_base, 0, n);
      left -= n;
   }
}

namespace {

/*
 * Whether len bytes at p are all zero, at memory speed: 64 bytes per step OR-ed together
 * (which the compiler turns into vector instructions), stopping at the first step that holds
 * a non-zero byte. memcpy keeps the word reads legal for buffers of any alignment.
 */
Bool
BytesAreZero(const uint8 *p, size_t len)
{
   size_t k = 0;
   // For 100 bytes this loop takes the first 64, the next one four words up to 96, and the last
   // one the remaining 4 bytes. A length of 0 skips all three and gives TRUE without reading p.
   for (; k + 64 <= len; k += 64) {
      uint64 w[8];
      memcpy(w, p + k, sizeof w);
      if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) {
         return FALSE;
      }
   }
   for (; k + 8 <= len; k += 8) {
      uint64 w;
      memcpy(&w, p + k, 8);
      if (w != 0) {
         return FALSE;
      }
   }
   for (; k < len; k++) {
      if (p[k] != 0) {
         return FALSE;
      }
   }
   return TRUE;
}

}  // namespace

// Scans the full length of every entry and does not consult numBytes, unlike IOV_Zero. A vector
// without entries counts as zero.
Bool
IOV_IsZero(const IOVector *v)
{
   ASSERT(v != NULL);
   for (uint32 i = 0; i < v->numEntries; i++) {
      if (!BytesAreZero(static_cast<const uint8 *>(v->entries[i].iov_base),
                        v->entries[i].iov_len)) {
         return FALSE;
      }
   }
   return TRUE;
}

Bool
IOV_BufferIsZero(const void *buffer, size_t length)
{
   ASSERT(buffer != NULL || length == 0);
   return BytesAreZero(static_cast<const uint8 *>(buffer), length);
}

// Gathers the entries in order until buf is full or they run out: entries of 4 and 8 bytes with a
// bufLen of 10 give 4 and then 6 bytes. If they run out first, the rest of buf keeps its old
// content, and the caller is not told.
void
IOV_WriteIovToBuf(const struct iovec *entries, uint32 numEntries, void *buf, size_t bufLen)
{
   ASSERT(entries != NULL || numEntries == 0);
   ASSERT_BUG(29009, buf != NULL);
   uint8 *out = static_cast<uint8 *>(buf);
   size_t left = bufLen;
   for (uint32 i = 0; i < numEntries && left > 0; i++) {
      ASSERT(entries[i].iov_base != NULL && !IsMarker(entries[i].iov_base));
      size_t n = MIN(entries[i].iov_len, left);
      memcpy(out, entries[i].iov_base, n);
      out += n;
      left -= n;
   }
}

// The reverse of IOV_WriteIovToBuf. Entries beyond the end of the data are neither checked nor
// changed.
void
IOV_WriteBufToIov(const void *buf, size_t bufLen, const struct iovec *entries,
                  uint32 numEntries)
{
   ASSERT(entries != NULL || numEntries == 0);
   ASSERT_BUG(29009, buf != NULL);
   const uint8 *in = static_cast<const uint8 *>(buf);
   size_t left = bufLen;
   for (uint32 i = 0; i < numEntries && left > 0; i++) {
      ASSERT(entries[i].iov_base != NULL && !IsMarker(entries[i].iov_base));
      size_t n = MIN(entries[i].iov_len, left);
      memcpy(entries[i].iov_base, in, n);
      in += n;
      left -= n;
   }
}

// Starts iovOffset bytes into the entries and returns the bytes copied, which is less than bufLen
// when the entries end first and 0 when the offset is past them. Entries of 4 and 8 bytes, offset
// 6 and bufLen 10 give 6 bytes, from inner offset 2 of the second entry.
size_t
IOV_WriteIovToBufAt(const struct iovec *entries, uint32 numEntries, void *buf, size_t bufLen,
                    size_t iovOffset)
{
   ASSERT(entries != NULL);
   ASSERT_BUG(29009, buf != NULL);
   size_t inside = 0;
   int i = IOVFindEntry(entries, (int)numEntries, iovOffset, &inside);
   uint8 *out = static_cast<uint8 *>(buf);
   size_t done = 0;
   for (; i < (int)numEntries && done < bufLen; i++) {
      const struct iovec *e = &entries[i];
      if (e->iov_base == NULL) {
         ASSERT(e->iov_len == 0);
         continue;
      }
      ASSERT(!IsMarker(e->iov_base));
      size_t n = MIN(bufLen - done, e->iov_len - inside);
      memcpy(out + done, static_cast<const uint8 *>(e->iov_base) + inside, n);
      done += n;
      // Only the first entry is entered partway; later ones are read from their start.
      inside = 0;
   }
   return done;
}

// The reverse of IOV_WriteIovToBufAt, with the same short result. IOV_WriteIovToIov calls it once
// for each source piece and relies on that result to notice that the target is full.
size_t
IOV_WriteBufToIovAt(const void *buf, size_t bufLen, const struct iovec *entries,
                    uint32 numEntries, size_t iovOffset)
{
   ASSERT(entries != NULL);
   ASSERT_BUG(29009, buf != NULL);
   size_t inside = 0;
   int i = IOVFindEntry(entries, (int)numEntries, iovOffset, &inside);
   const uint8 *in = static_cast<const uint8 *>(buf);
   size_t done = 0;
   for (; i < (int)numEntries && done < bufLen; i++) {
      const struct iovec *e = &entries[i];
      if (e->iov_base == NULL) {
         ASSERT_BUG(33859, e->iov_len == 0);
         continue;
      }
      ASSERT(!IsMarker(e->iov_base));
      size_t n = MIN(bufLen - done, e->iov_len - inside);
      memcpy(static_cast<uint8 *>(e->iov_base) + inside, in + done, n);
      done += n;
      inside = 0;
   }
   return done;
}

// Copies the bytes where the two sector ranges overlap. With a shift of 9, src at sector 10 and
// dst at sector 12, 4 sectors each, the overlap is bytes 6144 to 7168, so 1024 bytes go from
// offset 1024 in src to offset 0 in dst.
size_t
IOV_WriteIovToIov(const IOVector *src, IOVector *dst, uint32 sectorShift)
{
   ASSERT(src != NULL);
   ASSERT(dst != NULL);

   // The shift must match the sector size behind numBytes, or the starts and ends would be in
   // different units.
   uint64 srcStart = src->startSector << sectorShift;
   uint64 dstStart = dst->startSector << sectorShift;
   uint64 srcEnd = srcStart + src->numBytes;
   uint64 dstEnd = dstStart + dst->numBytes;
   uint64 lo = MAX(srcStart, dstStart);
   uint64 hi = MIN(srcEnd, dstEnd);

   // The ends are exclusive, so ranges that merely touch do not overlap.
   if (lo >= hi) {
      Log("IOV: %s:%d iov [%llu:%llu] and [%llu:%llu] - no overlap!\n", kSourcePath,
          __LINE__, (unsigned long long)src->startSector,
          (unsigned long long)src->numSectors, (unsigned long long)dst->startSector,
          (unsigned long long)dst->numSectors);
      return 0;
   }
   ASSERT(src->entries != NULL);
   ASSERT(dst->entries != NULL);

   uint64 left = hi - lo;
   size_t dstOffset = lo - dstStart;
   size_t inside = 0;
   int i = IOVFindEntry(src->entries, (int)src->numEntries, lo - srcStart, &inside);
   size_t copied = 0;

   for (; i < (int)src->numEntries && left > 0; i++) {
      const struct iovec *e = &src->entries[i];
      if (e->iov_len == 0) {
         continue;
      }
      ASSERT(e->iov_base != NULL && !IsMarker(e->iov_base));
      size_t n = MIN((uint64)(e->iov_len - inside), left);
      size_t moved = IOV_WriteBufToIovAt(static_cast<const uint8 *>(e->iov_base) + inside, n,
                                         dst->entries, dst->numEntries, dstOffset);
      inside = 0;
      copied += moved;
      dstOffset += moved;
      left -= moved;
      // The piece was not empty, so no progress means that the target's entries end before its
      // numBytes says; further pieces would find no room either.
      if (moved == 0) {
         break;
      }
   }
   return copied;
}

// The result points one past the last entry and must not be dereferenced. Each entry has to have a
// base and a length, so a loop up to this end meets no empty ones.
const struct iovec *
IOV_EntriesEnd(const struct iovec *entries, uint32 numEntries)
{
   ASSERT(entries != NULL);
   ASSERT(numEntries != 0);
   for (uint32 i = 0; i < numEntries; i++) {
      ASSERT(entries[i].iov_base != NULL);
      ASSERT(entries[i].iov_len != 0);
   }
   return entries + numEntries;
}

// Prints the addresses without reading the buffers, so a vector holding the marker can be logged
// too.
void
IOV_Log(const IOVector *v)
{
   if (v == NULL) {
      Log("###### iov is NULL!! ######\n");
      return;
   }
   Log("###### dumping content of iov ######\n");
   Log("%s\n", v->read ? "READ" : "WRITE");
   Log("startSector = %lld\n", (long long)v->startSector);
   Log("numSectors = %lld\n", (long long)v->numSectors);
   Log("numBytes = %lld\n", (long long)v->numBytes);
   Log("numEntries = %d\n", (int)v->numEntries);
   for (uint32 i = 0; i < v->numEntries; i++) {
      Log("  entries[%d] = %p / %zu\n", (int)i, v->entries[i].iov_base, v->entries[i].iov_len);
   }
}

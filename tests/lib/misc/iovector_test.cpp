/*
 * Tests the I/O vector helpers: splitting by sectors, copying headers, zero checks, moving bytes
 * between vectors and flat buffers, and logging. MakeVector points entries into buffers owned by
 * the test, so the checks can compare addresses as well as contents, and those buffers must
 * outlive the vector. A split returns the leading sectors as a new vector and shortens the old one
 * in place; both must be freed. Log text is gathered in gLogLines while a LogCapture is in scope.
 */
#include "iovector.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"

namespace {

// The log handler takes no context argument, so the captured lines have to be global.
std::vector<std::string> gLogLines;

void
CaptureLog(const char *fmt, va_list args)
{
   // A line longer than 4095 characters is cut here, which vsnprintf does without overrunning the
   // buffer.
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLogLines.push_back(buf);
}

// Redirects both log handlers for the length of a scope. Registration is global, so two captures
// must not overlap: the end of the inner one would also stop the outer one.
class LogCapture {
public:
   LogCapture() { gLogLines.clear(); Log_RegisterHandlers(CaptureLog, CaptureLog); }
   ~LogCapture() { Log_RegisterHandlers(NULL, NULL); }
};

/* A vector block over caller buffers of the given lengths. */
IOVector *
MakeVector(std::vector<std::vector<uint8>> &buffers, uint64 startSector, Bool read)
{
   IOVector *v = IOV_Allocate((uint32)buffers.size());
   v->read = read;
   v->startSector = startSector;
   v->numBytes = 0;
   for (size_t i = 0; i < buffers.size(); i++) {
      // Only the address is stored. Resizing or destroying a buffer afterwards would leave this
      // entry dangling, while writes into the buffer are seen through the vector.
      v->entries[i].iov_base = buffers[i].data();
      v->entries[i].iov_len = buffers[i].size();
      v->numBytes += buffers[i].size();
   }
   // Rounds up to whole sectors: entries of 3 and 8 bytes give (11 + 511) / 512 = 1.
   v->numSectors = (v->numBytes + 511) / 512;
   return v;
}

std::vector<uint8>
Pattern(size_t len, uint8 seed)
{
   std::vector<uint8> b(len);
   for (size_t i = 0; i < len; i++) {
      // Neighbouring bytes differ, and since 7 is odd the values repeat only after 256 bytes, so a
      // copy shifted by a few bytes does not pass as equal.
      b[i] = (uint8)(seed + i * 7);
   }
   return b;
}

}  // namespace

// One split and its expected outcome; the lengths are in bytes and the cut is in sectors of 512.
struct SplitCase {
   const char *name;
   std::vector<size_t> lengths;
   uint64 sectors;
   std::vector<size_t> frontLengths;  /* the split-off vector's entries */
   std::vector<size_t> restLengths;   /* what the old vector keeps */
   size_t restFirstOffset;            /* how far into its original buffer the rest starts */
};

TEST(IOVectorSplit, CutsAtSectorBoundariesAndAdvancesTheRest)
{
   // In the third case 4 sectors are 2048 bytes: all 1024 of the first entry and 1024 of the
   // second. The rest then starts 1024 bytes into the second buffer, with 1024 bytes left there
   // and the last entry whole.
   const SplitCase cases[] = {
      {"cut inside the first entry", {4096, 4096, 4096}, 3, {1536}, {2560, 4096, 4096}, 1536},
      {"cut at an entry boundary", {4096, 4096, 4096}, 8, {4096}, {4096, 4096}, 0},
      {"cut inside a later entry", {1024, 2048, 1024}, 4, {1024, 1024}, {1024, 1024}, 1024},
      {"all sectors", {4096, 1024}, 10, {4096, 1024}, {}, 0},
   };
   for (const SplitCase &c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::vector<uint8>> buffers;
      for (size_t len : c.lengths) {
         buffers.push_back(Pattern(len, 1));
      }
      IOVector *v = MakeVector(buffers, 100, TRUE);
      // Saved before the split, which lowers both totals in v itself.
      uint64 totalBytes = v->numBytes;
      uint64 totalSectors = v->numSectors;

      IOVector *front = IOV_Split(v, c.sectors, 512);

      ASSERT_EQ(front->numEntries, c.frontLengths.size());
      uint64 frontBytes = 0;
      for (size_t i = 0; i < c.frontLengths.size(); i++) {
         EXPECT_EQ(front->entries[i].iov_len, c.frontLengths[i]);
         // The split moves no data: the front's entries point at the original buffers.
         EXPECT_EQ(front->entries[i].iov_base, buffers[i].data());
         frontBytes += c.frontLengths[i];
      }
      EXPECT_EQ(front->startSector, 100u);
      EXPECT_EQ(front->numSectors, c.sectors);
      EXPECT_EQ(front->numBytes, frontBytes);
      EXPECT_TRUE(front->read);
      // The front has no separately allocated entry array, so IOV_Free is all it needs.
      EXPECT_EQ(front->allocEntries, nullptr);

      EXPECT_EQ(v->startSector, 100 + c.sectors);
      EXPECT_EQ(v->numSectors, totalSectors - c.sectors);
      EXPECT_EQ(v->numBytes, totalBytes - frontBytes);
      // Taking every sector leaves v with no entries and zero totals, yet it still has to be
      // freed.
      ASSERT_EQ(v->numEntries, c.restLengths.size());
      for (size_t i = 0; i < c.restLengths.size(); i++) {
         EXPECT_EQ(v->entries[i].iov_len, c.restLengths[i]);
      }
      if (!c.restLengths.empty()) {
         // Used-up entries are dropped from the start, so the count of remaining ones tells which
         // buffer comes first: 3 buffers with 2 left start at index 1. A buffer that was cut still
         // counts as remaining.
         size_t firstBuffer = buffers.size() - c.restLengths.size();
         EXPECT_EQ(v->entries[0].iov_base, buffers[firstBuffer].data() + c.restFirstOffset);
      }
      IOV_Free(front);
      IOV_Free(v);
   }
}

TEST(IOVectorSplit, RepeatedSplitsReassembleTheOriginalBytes)
{
   std::vector<std::vector<uint8>> buffers = {Pattern(1536, 3), Pattern(3584, 9), Pattern(512, 5)};
   IOVector *v = MakeVector(buffers, 0, FALSE);
   std::vector<uint8> original(v->numBytes);
   // The flat copy is taken before the first split, since afterwards v no longer describes all the
   // bytes.
   IOV_WriteIovToBuf(v->entries, v->numEntries, original.data(), original.size());

   std::vector<uint8> joined;
   // The steps add up to the 11 sectors of 5632 bytes. The cuts fall at sectors 1, 3, 8, 10 and
   // 11, so some lie inside an entry and others exactly at the end of one.
   const uint64 steps[] = {1, 2, 5, 2, 1};
   for (uint64 n : steps) {
      IOVector *front = IOV_Split(v, n, 512);
      std::vector<uint8> part(front->numBytes);
      IOV_WriteIovToBuf(front->entries, front->numEntries, part.data(), part.size());
      joined.insert(joined.end(), part.begin(), part.end());
      IOV_Free(front);
   }
   EXPECT_EQ(v->numSectors, 0u);
   EXPECT_EQ(joined, original);
   IOV_Free(v);
}

TEST(IOVectorSplit, NoBufferMarkerDescribesSectorsWithoutMemory)
{
   IOVector *v = IOV_Allocate(1);
   v->read = TRUE;
   v->startSector = 10;
   v->numSectors = 100;
   v->numBytes = 100 * 512;
   // The marker stands where an address would be and the entry's length is 0, so the sector and
   // byte totals are the only record of the size.
   v->entries[0].iov_base = IOV_NO_BUFFER;
   v->entries[0].iov_len = 0;

   IOVector *front = IOV_Split(v, 40, 512);
   EXPECT_EQ(front->numSectors, 40u);
   EXPECT_EQ(front->numBytes, 20480u);
   EXPECT_EQ(front->startSector, 10u);
   ASSERT_EQ(front->numEntries, 1u);
   // Both halves keep the marker unchanged; adding the cut offset to it would turn it into a bogus
   // address.
   EXPECT_EQ(front->entries[0].iov_base, IOV_NO_BUFFER);
   EXPECT_EQ(v->startSector, 50u);
   EXPECT_EQ(v->numSectors, 60u);
   EXPECT_EQ(v->numBytes, 60u * 512);

   // Calls that would touch the data refuse the marker, as there is no memory behind it. The death
   // happens in a child process, so both vectors are still usable and freed below.
   EXPECT_DEATH(IOV_Zero(front), "ASSERT lib/misc/iovector");
   uint8 buf[512];
   EXPECT_DEATH(IOV_WriteBufToIov(buf, sizeof buf, v->entries, 1), "ASSERT lib/misc/iovector");
   IOV_Free(front);
   IOV_Free(v);
}

TEST(IOVectorSplit, RefusesZeroOrTooManySectors)
{
   std::vector<std::vector<uint8>> buffers = {Pattern(1024, 0)};
   IOVector *v = MakeVector(buffers, 0, TRUE);
   // The vector has 1024 / 512 = 2 sectors, so the valid range is 1 to 2, and both 0 and 3 fall
   // outside it.
   EXPECT_DEATH((void)IOV_Split(v, 0, 512), "ASSERT lib/misc/iovector");
   EXPECT_DEATH((void)IOV_Split(v, 3, 512), "ASSERT lib/misc/iovector");
   IOV_Free(v);
}

TEST(IOVectorCopy, DuplicateIsIndependentOfTheSource)
{
   std::vector<std::vector<uint8>> buffers = {Pattern(1024, 0), Pattern(1024, 1)};
   IOVector *v = MakeVector(buffers, 7, TRUE);
   IOVector *d = IOV_Duplicate(v);
   // With a shared entry array this cut would also shorten d's first entry to 512 bytes. The data
   // buffers themselves stay shared between the two.
   IOVector *front = IOV_Split(v, 1, 512);  /* cuts v's first entry in place */

   EXPECT_EQ(d->startSector, 7u);
   EXPECT_EQ(d->numBytes, 2048u);
   ASSERT_EQ(d->numEntries, 2u);
   EXPECT_EQ(d->entries[0].iov_len, 1024u);
   EXPECT_EQ(d->entries[0].iov_base, buffers[0].data());
   EXPECT_EQ(d->allocEntries, nullptr);
   IOV_Free(front);
   IOV_Free(d);
   IOV_Free(v);
}

TEST(IOVectorCopy, CopyHeaderUsesTheInlineArrayUpToItsCapacity)
{
   const struct {
      uint32 entries;
      bool allocated;
   } cases[] = {{128, false}, {129, true}, {1, false}};
   // The inline array holds 128 entries. A vector of exactly 128 still fits, and 129 is the first
   // size to get a heap array through allocEntries.
   for (const auto &c : cases) {
      SCOPED_TRACE(c.entries);
      std::vector<uint8> data(c.entries * 512);
      IOVector *v = IOV_Allocate(c.entries);
      v->read = FALSE;
      v->startSector = 3;
      v->numSectors = c.entries;
      v->numBytes = data.size();
      for (uint32 i = 0; i < c.entries; i++) {
         v->entries[i].iov_base = data.data() + i * 512;
         v->entries[i].iov_len = 512;
      }
      struct iovec inlineEntries[128];
      IOVector copy;
      IOV_CopyHeader(v, 128, inlineEntries, &copy);
      EXPECT_EQ(copy.allocEntries != nullptr, c.allocated);
      EXPECT_EQ(copy.entries, c.allocated ? copy.allocEntries : inlineEntries);
      EXPECT_EQ(copy.numEntries, c.entries);
      EXPECT_EQ(copy.numBytes, v->numBytes);
      EXPECT_EQ(copy.startSector, 3u);
      EXPECT_EQ(memcmp(copy.entries, v->entries, c.entries * sizeof(struct iovec)), 0);
      // The copied header lives on the stack, so only its entry array may need freeing. In the
      // inline cases the pointer is NULL and free() does nothing.
      free(copy.allocEntries);
      IOV_Free(v);
   }
}

TEST(IOVectorInit, SingleEntryOverAFlatBuffer)
{
   uint8 buf[2048];
   IOVector v;
   struct iovec entry;
   // The header refers to the caller's entry, so that entry must live as long as v. The length is
   // 4 * 512 = 2048, and nothing is allocated.
   IOV_InitSingle(&v, &entry, 9, 4, 512, buf, TRUE);
   EXPECT_EQ(v.numBytes, 2048u);
   EXPECT_EQ(v.numEntries, 1u);
   EXPECT_EQ(v.entries, &entry);
   EXPECT_EQ(entry.iov_base, buf);
   EXPECT_EQ(entry.iov_len, 2048u);
   EXPECT_EQ(v.allocEntries, nullptr);
}

TEST(IOVectorZero, ZeroesOnlyNumBytesOfAReadVector)
{
   std::vector<std::vector<uint8>> buffers = {std::vector<uint8>(512, 0xAA),
                                              std::vector<uint8>(512, 0xAA)};
   IOVector *v = MakeVector(buffers, 0, TRUE);
   // Lowered below the 1024 bytes that the entries cover. Zeroing must stop 700 - 512 = 188 bytes
   // into the second buffer, making index 187 the last one cleared.
   v->numBytes = 700;
   IOV_Zero(v);
   EXPECT_EQ(std::vector<uint8>(512, 0), buffers[0]);
   EXPECT_EQ(buffers[1][187], 0);
   EXPECT_EQ(buffers[1][188], 0xAA);
   EXPECT_EQ(buffers[1][511], 0xAA);

   // A write vector's buffers hold the data to be written, so clearing them is refused.
   v->read = FALSE;
   EXPECT_DEATH(IOV_Zero(v), "ASSERT lib/misc/iovector");
   IOV_Free(v);
}

TEST(IOVectorZero, IsZeroFindsANonZeroByteInEveryTailShape)
{
   /* Entry lengths that leave 0, 1, 2 and 3 bytes after the four-byte words. */
   for (size_t len : {8u, 9u, 10u, 11u}) {
      for (size_t pos = 0; pos < len; pos++) {
         SCOPED_TRACE(testing::Message() << "len " << len << " pos " << pos);
         // The 3-byte entry in front makes the check carry on past a first entry that holds less
         // than one word.
         std::vector<std::vector<uint8>> buffers = {std::vector<uint8>(3, 0),
                                                    std::vector<uint8>(len, 0)};
         IOVector *v = MakeVector(buffers, 0, TRUE);
         EXPECT_TRUE(IOV_IsZero(v));
         // The vector points into this buffer, so the change is visible without rebuilding it.
         buffers[1][pos] = 1;
         EXPECT_FALSE(IOV_IsZero(v));
         IOV_Free(v);
      }
   }
   // A vector with no entries counts as zero, since there is no byte to contradict it.
   IOVector *empty = IOV_Allocate(0);
   EXPECT_TRUE(IOV_IsZero(empty));
   IOV_Free(empty);
}

TEST(IOVectorZero, BufferIsZeroFindsEveryByteAcrossWideStepsAndAlignments)
{
   /* Lengths around the 64-byte steps and the 8-byte words, at every start alignment. */
   std::vector<uint8> backing(300, 0);
   // Eight consecutive starts cover every offset from an 8-byte boundary, however the backing
   // store itself is aligned. The highest index touched is 7 + 200 = 207, within its 300 bytes.
   for (size_t start = 0; start < 8; start++) {
      for (size_t len : {0u, 7u, 63u, 64u, 65u, 127u, 128u, 200u}) {
         uint8 *p = backing.data() + start;
         EXPECT_TRUE(IOV_BufferIsZero(p, len)) << start << " " << len;
         for (size_t pos = 0; pos < len; pos++) {
            // Only the top bit is set, so a check that ignored high bits would miss it. The byte
            // is cleared again below so that each round has a single non-zero byte.
            p[pos] = 0x80;
            EXPECT_FALSE(IOV_BufferIsZero(p, len)) << start << " " << len << " " << pos;
            p[pos] = 0;
         }
         /* A byte just past the end is not looked at. */
         p[len] = 1;
         EXPECT_TRUE(IOV_BufferIsZero(p, len)) << start << " " << len;
         p[len] = 0;
      }
   }
}

TEST(IOVectorGather, ScatterAndGatherStopAtTheShorterSide)
{
   std::vector<uint8> a(3), b(5);
   struct iovec entries[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
   const uint8 flat[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

   // Six bytes fill the first entry and three of the second entry's five; the last two keep their
   // zeros.
   IOV_WriteBufToIov(flat, 6, entries, 2);
   EXPECT_EQ(a, (std::vector<uint8>{1, 2, 3}));
   EXPECT_EQ(b, (std::vector<uint8>{4, 5, 6, 0, 0}));

   // Ten bytes are offered but the entries take 3 + 5 = 8. Reading back stops there too, so the
   // last two bytes of out keep their initial 0.
   IOV_WriteBufToIov(flat, sizeof flat, entries, 2);  /* more than the entries hold */
   uint8 out[10] = {};
   IOV_WriteIovToBuf(entries, 2, out, sizeof out);
   const uint8 expected[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
   EXPECT_EQ(memcmp(out, expected, sizeof out), 0);
}

TEST(IOVectorGather, CopiesAtAnOffsetSkipEmptyEntries)
{
   std::vector<uint8> a(4, 0), b(4, 0);
   // A NULL base is accepted only along with length 0, where the entry is passed over; the last
   // check below shows that NULL with length 4 is fatal.
   struct iovec entries[3] = {{a.data(), a.size()}, {NULL, 0}, {b.data(), b.size()}};
   const uint8 flat[5] = {1, 2, 3, 4, 5};

   // Offset 2 counts across the whole vector: it skips two bytes of a, puts 1 and 2 there, and
   // carries the other three over to b.
   EXPECT_EQ(IOV_WriteBufToIovAt(flat, 5, entries, 3, 2), 5u);
   EXPECT_EQ(a, (std::vector<uint8>{0, 0, 1, 2}));
   EXPECT_EQ(b, (std::vector<uint8>{3, 4, 5, 0}));

   uint8 out[8] = {};
   // Eight bytes are asked for, but only 8 - 3 = 5 lie after the offset, and the returned count
   // says so. The fifth is the zero at the end of b.
   EXPECT_EQ(IOV_WriteIovToBufAt(entries, 3, out, sizeof out, 3), 5u);
   const uint8 expected[8] = {2, 3, 4, 5, 0, 0, 0, 0};
   EXPECT_EQ(memcmp(out, expected, sizeof out), 0);

   LogCapture capture;
   // An offset equal to the total length is past the last byte. It is not fatal: nothing is
   // copied, 0 is returned and one line is logged.
   EXPECT_EQ(IOV_WriteBufToIovAt(flat, 5, entries, 3, 8), 0u);
   ASSERT_EQ(gLogLines.size(), 1u);
   EXPECT_NE(gLogLines[0].find("invalid iov offset"), std::string::npos);
   // Searching backwards from position 0 can match only at the start, so this tests for the
   // prefix.
   EXPECT_EQ(gLogLines[0].rfind("IOV: lib/misc/iovector:", 0), 0u);

   struct iovec bad[1] = {{NULL, 4}};
   EXPECT_DEATH((void)IOV_WriteBufToIovAt(flat, 5, bad, 1, 0), "bugNr=33859");
}

TEST(IOVectorGather, IovToIovCopiesTheOverlappingSectors)
{
   std::vector<std::vector<uint8>> srcBufs = {Pattern(1024, 1), Pattern(3072, 50)};
   // The target's entry edge at 1500 lies on no sector boundary and does not line up with the
   // source's edges, so the copy has to keep separate positions for the two sides.
   std::vector<std::vector<uint8>> dstBufs = {std::vector<uint8>(1500, 0),
                                              std::vector<uint8>(2596, 0)};
   IOVector *src = MakeVector(srcBufs, 0, FALSE);  /* sectors [0, 8) */
   IOVector *dst = MakeVector(dstBufs, 4, TRUE);   /* sectors [4, 12) */

   // The shared range is sectors 4 to 7, that is 4 * 512 = 2048 bytes.
   EXPECT_EQ(IOV_WriteIovToIov(src, dst, 9), 2048u);
   std::vector<uint8> srcFlat(4096), dstFlat(4096);
   IOV_WriteIovToBuf(src->entries, src->numEntries, srcFlat.data(), srcFlat.size());
   IOV_WriteIovToBuf(dst->entries, dst->numEntries, dstFlat.data(), dstFlat.size());
   // Sector 4 is 2048 bytes into the source but the very start of the target. The target's later
   // sectors, 8 to 11, have no source and must stay zero.
   EXPECT_TRUE(std::equal(srcFlat.begin() + 2048, srcFlat.end(), dstFlat.begin()));
   EXPECT_TRUE(std::all_of(dstFlat.begin() + 2048, dstFlat.end(), [](uint8 x) { return x == 0; }));

   LogCapture capture;
   // The source ends just before sector 8, so the two ranges now touch without sharing a sector.
   // The message prints each range as start and count.
   dst->startSector = 8;
   EXPECT_EQ(IOV_WriteIovToIov(src, dst, 9), 0u);
   ASSERT_EQ(gLogLines.size(), 1u);
   EXPECT_NE(gLogLines[0].find("iov [0:8] and [8:8] - no overlap!"), std::string::npos);
   IOV_Free(src);
   IOV_Free(dst);
}

TEST(IOVectorCheck, EntriesEndRefusesEmptyEntries)
{
   uint8 buf[8];
   struct iovec entries[2] = {{buf, 4}, {buf + 4, 4}};
   // The result points one past the last entry, like an end iterator, and must not be
   // dereferenced.
   EXPECT_EQ(IOV_EntriesEnd(entries, 2), entries + 2);
   EXPECT_DEATH((void)IOV_EntriesEnd(entries, 0), "ASSERT lib/misc/iovector");
   // An empty entry is refused even in the last place, as is an array without entries.
   entries[1].iov_len = 0;
   EXPECT_DEATH((void)IOV_EntriesEnd(entries, 2), "ASSERT lib/misc/iovector");
}

TEST(IOVectorLog, DumpsEveryFieldAndEntry)
{
   LogCapture capture;
   // A NULL vector is reported in a single line and not dereferenced.
   IOV_Log(NULL);
   ASSERT_EQ(gLogLines, std::vector<std::string>{"###### iov is NULL!! ######\n"});

   gLogLines.clear();
   uint8 buf[1024];
   IOVector v;
   struct iovec entry;
   IOV_InitSingle(&v, &entry, 5, 2, 512, buf, FALSE);
   IOV_Log(&v);
   // Six lines for the vector itself and one for its only entry. That last line is matched only by
   // its ending, the entry's length.
   ASSERT_EQ(gLogLines.size(), 7u);
   EXPECT_EQ(gLogLines[1], "WRITE\n");
   EXPECT_EQ(gLogLines[2], "startSector = 5\n");
   EXPECT_EQ(gLogLines[4], "numBytes = 1024\n");
   EXPECT_EQ(gLogLines[5], "numEntries = 1\n");
   EXPECT_NE(gLogLines[6].find(" / 1024\n"), std::string::npos);
}

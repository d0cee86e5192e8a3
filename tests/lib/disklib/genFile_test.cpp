/*
 * Generation files: the bytes of a new file and of a store, reopening, damaged files, and
 * the comparison of a higher file against a lower one.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "dynarray.h"
#include "disklib/genFile.h"
#include "sparseHarness.h"
#include "support/logCapture.h"

namespace {

using sparsetest::ReadFile;
using sparsetest::TempDir;
using sparsetest::WriteFile;

// Reads four bytes with the lowest first: 0x14, 0x14, 0, 0 gives 0x1414 = 5140. The top byte is
// widened to unsigned before its shift, since shifting it as an int could reach the sign bit. The
// caller must make sure that at + 3 is inside the vector.
uint32
LE32(const std::vector<uint8> &b, size_t at)
{
   return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32)b[at + 3] << 24);
}

/* Stores {block, counter} pairs into a file and closes it. */
void
Store(const std::string &path, const std::vector<std::pair<uint32, uint16>> &counters)
{
   GenFile *g = NULL;
   ASSERT_EQ(GenFile_Open(path.c_str(), &g), DISKLIBERR_SUCCESS);
   DynArray list;
   ASSERT_TRUE(DynArray_Init(&list, (uint32)counters.size(), sizeof(GenFileCounter)));
   for (size_t i = 0; i < counters.size(); i++) {
      auto *e = static_cast<GenFileCounter *>(DynArray_AddressOf(&list, (uint32)i));
      e->block = counters[i].first;
      e->counter = counters[i].second;
   }
   // FALSE stores the listed counters; Read below passes TRUE to fetch them through the same list
   // type.
   EXPECT_EQ(GenFile_Counters(g, FALSE, &list), DISKLIBERR_SUCCESS);
   DynArray_Destroy(&list);
   GenFile_Close(g);
}

// The list entry works both ways: block goes in, and the call fills in counter. The checks are
// EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a function
// that returns one.
uint16
Read(GenFile *g, uint32 block)
{
   DynArray list;
   EXPECT_TRUE(DynArray_Init(&list, 1, sizeof(GenFileCounter)));
   auto *e = static_cast<GenFileCounter *>(DynArray_AddressOf(&list, 0));
   e->block = block;
   EXPECT_EQ(GenFile_Counters(g, TRUE, &list), DISKLIBERR_SUCCESS);
   uint16 c = e->counter;
   DynArray_Destroy(&list);
   return c;
}

TEST(GenFile, NewFileIsMagicAndZeros)
{
   TempDir dir;
   std::string path = dir.File("d-gen.vmdk");
   ASSERT_EQ(GenFile_Create(path.c_str()), DISKLIBERR_SUCCESS);
   std::vector<uint8> bytes = ReadFile(path);
   // The size is the sum of 20 header bytes, a table of 1024 four-byte entries (4096) and 1024
   // counter blocks of 1024 bytes (1048576).
   ASSERT_EQ(bytes.size(), 1052692u);
   EXPECT_EQ(bytes[0], '1');
   for (size_t i = 1; i < bytes.size(); i++) {
      ASSERT_EQ(bytes[i], 0) << i;
   }
   // A second create on the same path is refused. The low byte of the error holds the code being
   // compared.
   EXPECT_EQ(GenFile_Create(path.c_str()) & 0xFF, DISKLIBERR_GENFILE);
}

// A counter block holds 512 two-byte counters, so block 600 is counter 88 of table 1. Table entry
// 1, at byte 24, then holds 4116 + 1024 = 5140, and the counter is at 5140 + 88 * 2 = 5316, the
// same as 4116 + 1200. Entry 0 stays 0.
TEST(GenFile, StoreWritesTableAndCounterBlock)
{
   TempDir dir;
   std::string path = dir.File("d-gen.vmdk");
   ASSERT_EQ(GenFile_Create(path.c_str()), DISKLIBERR_SUCCESS);
   Store(path, {{600, 5}});
   std::vector<uint8> bytes = ReadFile(path);
   EXPECT_EQ(LE32(bytes, 20 + 4), 5140u);
   EXPECT_EQ(LE32(bytes, 20), 0u);
   EXPECT_EQ(bytes[4116 + 1200], 5);

   GenFile *g = NULL;
   ASSERT_EQ(GenFile_Open(path.c_str(), &g), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Read(g, 600), 5);
   // Two ways to read 0: block 601 shares the stored counter block but was not set, while block 10
   // belongs to table 0, which has no counter block yet.
   EXPECT_EQ(Read(g, 601), 0);
   EXPECT_EQ(Read(g, 10), 0);
   GenFile_Close(g);
}

TEST(GenFile, DamagedFilesAreRefused)
{
   // Each case overwrites a few bytes of a new file. A used entry 3 would have to hold 4116 + 3 *
   // 1024 = 7188; the cases put in 0x1014 = 4116 and 0x1414 = 5140, the places of tables 0 and 1.
   struct Case {
      const char *name;
      size_t offset;
      std::vector<uint8> bytes;
      uint32 code;
   } cases[] = {
      {"another magic", 0, {'2'}, DISKLIBERR_GENFILE},
      {"table entry outside its block", 20 + 4 * 3, {0x14, 0x10, 0, 0}, DISKLIBERR_GENFILE},
      {"table entry of another table", 20 + 4 * 3, {0x14, 0x14, 0, 0}, DISKLIBERR_GENFILE},
      {"block size 64", 4, {64}, DISKLIBERR_GENFILE},
   };
   for (const Case &c : cases) {
      TempDir dir;
      std::string path = dir.File("g");
      ASSERT_EQ(GenFile_Create(path.c_str()), DISKLIBERR_SUCCESS);
      std::vector<uint8> bytes = ReadFile(path);
      // Overwrites in place, so the length stays right and it is the content that gets the file
      // refused.
      std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + c.offset);
      WriteFile(path, bytes);
      GenFile *g = NULL;
      EXPECT_EQ(GenFile_Open(path.c_str(), &g) & 0xFF, c.code) << c.name;
      EXPECT_EQ(g, nullptr) << c.name;
   }
   TempDir dir;
   std::string path = dir.File("short");
   // The first byte is the right magic, but six bytes are less than the 20-byte header, so the
   // failure is a read error and not a format error.
   WriteFile(path, std::vector<uint8>{'1', 0, 0, 0, 0, 0});
   GenFile *g = NULL;
   EXPECT_EQ(GenFile_Open(path.c_str(), &g) & 0xFF, DISKLIBERR_FILEIO);
}

// A block differs when the lower file's counter is above the higher's, as with 3 and 4. Equal
// counters or a larger higher one do not count, and neither does a higher counter of 0, even
// against 4.
TEST(GenFile, CompareFindsModifiedLowerBlocks)
{
   struct Case {
      uint16 higher;
      uint16 lower;
      bool differs;
   } cases[] = {{3, 4, true}, {4, 4, false}, {5, 4, false}, {0, 4, false}};
   for (const Case &c : cases) {
      TempDir dir;
      std::string h = dir.File("h");
      std::string l = dir.File("l");
      ASSERT_EQ(GenFile_Create(h.c_str()), DISKLIBERR_SUCCESS);
      ASSERT_EQ(GenFile_Create(l.c_str()), DISKLIBERR_SUCCESS);
      Store(h, {{10, c.higher}});
      Store(l, {{10, c.lower}});
      GenFile *hg = NULL;
      GenFile *lg = NULL;
      ASSERT_EQ(GenFile_Open(h.c_str(), &hg), DISKLIBERR_SUCCESS);
      ASSERT_EQ(GenFile_Open(l.c_str(), &lg), DISKLIBERR_SUCCESS);
      // collect is both input and output. FALSE on entry asks just for the verdict, which comes
      // back in the same variable, so it must be set again before each call.
      Bool collect = FALSE;
      GenFile_Compare(hg, lg, &collect, NULL, NULL);
      EXPECT_EQ(collect != 0, c.differs) << c.higher << " vs " << c.lower;

      collect = TRUE;
      uint64 blockSize = 0;
      // Left uninitialized on purpose: the compare sets the list up, also when it finds nothing,
      // and the caller destroys it in both cases.
      DynArray list;
      GenFile_Compare(hg, lg, &collect, &blockSize, &list);
      EXPECT_EQ(blockSize, 128u);
      ASSERT_EQ(DynArray_Count(&list), c.differs ? 1u : 0u);
      if (c.differs) {
         auto *e = static_cast<GenFileCounter *>(DynArray_AddressOf(&list, 0));
         EXPECT_EQ(e->block, 10u);
         EXPECT_EQ(e->counter, 0);
      }
      DynArray_Destroy(&list);
      GenFile_Close(hg);
      GenFile_Close(lg);
   }
}

/* A table only the lower file has does not end the comparison: a later modified block
 * is still found. */
TEST(GenFile, CompareGoesOnPastATableOnlyTheLowerHolds)
{
   TempDir dir;
   std::string h = dir.File("h");
   std::string l = dir.File("l");
   ASSERT_EQ(GenFile_Create(h.c_str()), DISKLIBERR_SUCCESS);
   ASSERT_EQ(GenFile_Create(l.c_str()), DISKLIBERR_SUCCESS);
   // Block 2000 is counter 464 of table 3, with 1 in the higher file against 2 in the lower. Block
   // 5 is in table 0, where the higher file reads 0 and so gives no difference; a TRUE can come
   // from block 2000 alone.
   Store(h, {{2000, 1}});
   Store(l, {{5, 1}, {2000, 2}});
   GenFile *hg = NULL;
   GenFile *lg = NULL;
   ASSERT_EQ(GenFile_Open(h.c_str(), &hg), DISKLIBERR_SUCCESS);
   ASSERT_EQ(GenFile_Open(l.c_str(), &lg), DISKLIBERR_SUCCESS);
   Bool collect = FALSE;
   GenFile_Compare(hg, lg, &collect, NULL, NULL);
   EXPECT_TRUE(collect);
   GenFile_Close(hg);
   GenFile_Close(lg);
}

/*
 * The two dumps: the counters held in memory, and those the file holds now (changed here
 * under the open file); a damaged table entry fails the file's dump, which still closes.
 */
TEST(GenFile, DumpsShowTheCountersHeldAndThoseStored)
{
   TempDir dir;
   std::string path = dir.File("d-gen.vmdk");
   ASSERT_EQ(GenFile_Create(path.c_str()), DISKLIBERR_SUCCESS);
   // Blocks 3 and 600 fall into tables 0 and 1, so that the dump has to print two table headings.
   Store(path, {{3, 7}, {600, 2}});
   GenFile *g = NULL;
   ASSERT_EQ(GenFile_Open(path.c_str(), &g), DISKLIBERR_SUCCESS);
   std::vector<uint8> bytes = ReadFile(path);
   bytes[4116 + 3 * 2] = 9;   /* block 3's counter, behind the open file's back */
   WriteFile(path, bytes);

   ombrel_test::LogCapture log;
   GenFile_Dump(g);
   for (const char *line : {"In-memory ", "************ CT 0 ", "GRAIN(3) = {7}",
                            "************ CT 1 ", "GRAIN(600) = {2}"}) {
      EXPECT_TRUE(log.Contains(line)) << line;
   }
   EXPECT_TRUE(log.Contains(path + " end"));
   // The memory dump must still show 7, as the open file keeps the counters it loaded before the
   // bytes changed.
   EXPECT_FALSE(log.Contains("GRAIN(3) = {9}"));

   log.Clear();
   EXPECT_EQ(GenFile_DumpFile(g), DISKLIBERR_SUCCESS);
   for (const char *line : {"DISK ", "GRAIN(3) = {9}", "GRAIN(600) = {2}"}) {
      EXPECT_TRUE(log.Contains(line)) << line;
   }
   EXPECT_TRUE(log.Contains(path + " end"));

   // Entry 5 is at byte 40 and was 0, meaning unused. Its own counter block would start at 4116 +
   // 5 * 1024 = 9236, so 1 is invalid. The file is already open, so the dump's own check has to
   // catch this rather than the one in GenFile_Open.
   bytes[20 + 5 * 4] = 1;   /* table entry 5 names no counter block of its own */
   WriteFile(path, bytes);
   log.Clear();
   EXPECT_EQ(GenFile_DumpFile(g) & 0xFF, DISKLIBERR_GENFILE);
   EXPECT_TRUE(log.Contains(path + " end"));
   GenFile_Close(g);
}

}  // namespace

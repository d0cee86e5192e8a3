/*
 * Exercises the hash table through its calls and also reads its bucket array and bit count
 * directly, so bucket placement and visiting order are fixed by these tests. Keys and values are
 * mostly small integers cast to pointers, which the table stores but must not follow. Tests of
 * value ownership pass RecordFree, which notes each released value in the shared vector freed.
 * Fatal cases run in a child process and leave the parent's table as it was.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hashTable.h"

namespace {

const void *
IntKey(uintptr_t v)
{
   return reinterpret_cast<const void *>(v);
}

void *
IntValue(uintptr_t v)
{
   return reinterpret_cast<void *>(v);
}

/* The one non-empty bucket of a table that holds a single entry, or -1. */
int
OccupiedBucket(const HashTable *ht)
{
   int found = -1;
   for (uint32 i = 0; i < ht->numBuckets; i++) {
      // A bucket head is a circular list node, so an empty bucket is one whose next pointer leads
      // back to itself.
      if (ht->buckets[i].next != &ht->buckets[i]) {
         EXPECT_EQ(-1, found) << "more than one bucket in use";
         found = static_cast<int>(i);
      }
   }
   return found;
}

// The free callback receives only the value and no context, so its record has to be global. A test
// using it must clear it first.
std::vector<void *> freed;

void
RecordFree(void *value)
{
   freed.push_back(value);
}

TEST(Hash, AllocChecksTheBucketCount)
{
   // The two bad counts end differently: 3 gives the readable message, while 0 stops at an
   // assertion.
   EXPECT_EXIT((void)Hash_Alloc(3, HASH_STRING_KEY, NULL), ::testing::ExitedWithCode(255),
               "Hash_Alloc only takes powers of 2 \n");
   EXPECT_EXIT((void)Hash_Alloc(0, HASH_STRING_KEY, NULL), ::testing::ExitedWithCode(255),
               "ASSERT lib/misc/hash:[0-9]+");
   // The bit count is the base-2 logarithm of the bucket count, so 512 gives 9, and a single
   // bucket needs 0 bits.
   struct {
      uint32 buckets;
      uint32 bits;
   } cases[] = {{1, 0}, {2, 1}, {512, 9}};
   for (const auto &c : cases) {
      HashTable *ht = Hash_Alloc(c.buckets, HASH_STRING_KEY, NULL);
      EXPECT_EQ(c.bits, ht->numBits) << c.buckets;
      Hash_Free(ht);
   }
}

struct BucketCase {
   // Becomes the suffix of the generated test's name, so it must be unique and hold only
   // characters that gtest accepts there.
   const char *name;
   int keyType;
   uint32 buckets;
   const void *key;
   int bucket;
};

class HashBucket : public ::testing::TestWithParam<BucketCase> {};

// The table holds a single entry, so the one bucket in use must be that key's. Folding XORs the
// low bits with the bits above them until the value fits: with 4 buckets, key 5 (binary 101) gives
// 01 ^ 01 = 0.
TEST_P(HashBucket, KeyLandsInItsFoldedBucket)
{
   const BucketCase &c = GetParam();
   HashTable *ht = Hash_Alloc(c.buckets, c.keyType, NULL);
   ASSERT_TRUE(Hash_Insert(ht, c.key, IntValue(1)));
   EXPECT_EQ(c.bucket, OccupiedBucket(ht));
   Hash_Free(ht);
}

/*
 * "a" hashes to 0x61 rotated left by 5 = 0xC20, folded in 9 bits to 0x20 ^ 0x6. "ab": (0xC20 ^
 * 0x62) rotated = 0x18840, folded: 0x040 ^ 0xC4 = 0x84. 0x12345 folds to 0x145 ^ 0x91; 0x40000
 * folds to 0x200, which needs a second fold.
 */
INSTANTIATE_TEST_SUITE_P(
   Cases, HashBucket,
   ::testing::Values(BucketCase{"StringA", HASH_STRING_KEY, 512, "a", 0x26},
                     BucketCase{"CaselessUpperA", HASH_ISTRING_KEY, 512, "A", 0x26},
                     BucketCase{"StringAb", HASH_STRING_KEY, 512, "ab", 0x84},
                     BucketCase{"StringInOneBucket", HASH_STRING_KEY, 1, "ab", 0},
                     BucketCase{"IntInOneBucket", HASH_INT_KEY, 1, IntKey(0xFFFF), 0},
                     BucketCase{"IntFolded", HASH_INT_KEY, 512, IntKey(0x12345), 0x1D4},
                     BucketCase{"IntFoldedTwice", HASH_INT_KEY, 512, IntKey(0x40000), 1},
                     BucketCase{"IntFoldedToZero", HASH_INT_KEY, 4, IntKey(5), 0}),
   [](const ::testing::TestParamInfo<BucketCase> &info) { return info.param.name; });

TEST(Hash, KeyKindsDecideWhatIsEqual)
{
   HashTable *caseless = Hash_Alloc(512, HASH_ISTRING_KEY, NULL);
   EXPECT_TRUE(Hash_Insert(caseless, "Foo", IntValue(1)));
   // A key that is already present is refused and the stored value stays, as the lookup of 1 below
   // shows.
   EXPECT_FALSE(Hash_Insert(caseless, "foo", IntValue(2)));
   void *value = NULL;
   EXPECT_TRUE(Hash_Lookup(caseless, "FOO", &value));
   EXPECT_EQ(IntValue(1), value);
   Hash_Free(caseless);

   HashTable *exact = Hash_Alloc(512, HASH_STRING_KEY, NULL);
   EXPECT_TRUE(Hash_Insert(exact, "Foo", IntValue(1)));
   EXPECT_TRUE(Hash_Insert(exact, "foo", IntValue(2)));
   std::string copy = "foo";   /* equal text at another address */
   EXPECT_TRUE(Hash_Lookup(exact, copy.c_str(), &value));
   EXPECT_EQ(IntValue(2), value);
   EXPECT_FALSE(Hash_Lookup(exact, "FOO", &value));
   Hash_Free(exact);

   // Four buckets mean 2 bits, so key 4 (binary 100) folds to 00 ^ 01 = 1 and shares a chain with
   // key 1. Lookups must then compare the keys themselves.
   HashTable *ints = Hash_Alloc(4, HASH_INT_KEY, NULL);
   EXPECT_TRUE(Hash_Insert(ints, IntKey(1), IntValue(10)));
   EXPECT_TRUE(Hash_Insert(ints, IntKey(4), IntValue(40)));   /* same bucket as 1 */
   // This key differs from 1 only above bit 31. If keys were compared as 32-bit numbers, the
   // insert would be refused as a duplicate.
   EXPECT_TRUE(Hash_Insert(ints, IntKey(0x100000001ull), IntValue(50)));  /* same low 32 bits */
   EXPECT_TRUE(Hash_Lookup(ints, IntKey(4), &value));
   EXPECT_EQ(IntValue(40), value);
   // Passing NULL for the out value turns the lookup into a plain test for presence.
   EXPECT_TRUE(Hash_Lookup(ints, IntKey(0x100000001ull), NULL));
   EXPECT_TRUE(Hash_Lookup(ints, IntKey(1), &value));
   EXPECT_EQ(IntValue(10), value);
   EXPECT_FALSE(Hash_Lookup(ints, IntKey(2), &value));
   EXPECT_EQ(IntValue(10), value) << "a failed lookup must leave the out value alone";
   Hash_Free(ints);
}

TEST(Hash, ValuesAreFreedOnDeleteClearAndFreeButKeysNever)
{
   freed.clear();
   /* Keys on the stack: freeing one would be caught by the address checker. */
   char k1[] = "one";
   char k2[] = "two";
   char k3[] = "three";
   // Three keys in two buckets force at least two of them to share a chain.
   HashTable *ht = Hash_Alloc(2, HASH_STRING_KEY, RecordFree);
   ASSERT_TRUE(Hash_Insert(ht, k1, IntValue(1)));
   ASSERT_TRUE(Hash_Insert(ht, k2, IntValue(2)));
   ASSERT_TRUE(Hash_Insert(ht, k3, IntValue(3)));

   // The key is given as a literal, not as k2, so the entry is found by its text and not by its
   // address.
   EXPECT_TRUE(Hash_Delete(ht, "two"));
   EXPECT_EQ((std::vector<void *>{IntValue(2)}), freed);
   EXPECT_FALSE(Hash_Delete(ht, "two"));
   EXPECT_FALSE(Hash_Lookup(ht, "two", NULL));
   EXPECT_EQ(1u, freed.size());

   // Clearing releases the two values still stored, raising the count from 1 to 3, and leaves the
   // table ready for new entries.
   Hash_Clear(ht);
   EXPECT_EQ(3u, freed.size());
   EXPECT_FALSE(Hash_Lookup(ht, "one", NULL));
   EXPECT_TRUE(Hash_Insert(ht, k1, IntValue(4)));
   Hash_Free(ht);
   EXPECT_EQ(4u, freed.size());
   EXPECT_EQ(IntValue(4), freed.back());
}

TEST(Hash, ToArrayAndForEachVisitBucketsInOrder)
{
   HashTable *empty = Hash_Alloc(8, HASH_STRING_KEY, NULL);
   // Both out values start as something other than the expected result, so the call has to write
   // them even when the table is empty.
   void *dummy = NULL;
   void **values = &dummy;
   uint32 count = 99;
   Hash_ToArray(empty, &values, &count);
   EXPECT_EQ(nullptr, values);
   EXPECT_EQ(0u, count);
   Hash_Free(empty);

   /* In 4 buckets: 2 -> 2, 4 -> 1, 1 -> 1, 0 -> 0. */
   HashTable *ht = Hash_Alloc(4, HASH_INT_KEY, NULL);
   for (uintptr_t k : {2, 4, 1, 0}) {
      ASSERT_TRUE(Hash_Insert(ht, IntKey(k), IntValue(k + 100)));
   }
   Hash_ToArray(ht, &values, &count);
   ASSERT_EQ(4u, count);
   // Buckets come in index order and, within bucket 1, entries in insertion order: 4 went in
   // before 1, so 104 precedes 101.
   EXPECT_EQ((std::vector<void *>{IntValue(100), IntValue(104), IntValue(101), IntValue(102)}),
             std::vector<void *>(values, values + count));
   // The array belongs to the caller and is released with free(); the entries remain in the table.
   free(values);

   struct Visit {
      std::vector<uintptr_t> keys;
      uintptr_t stopAt;
   } visit{{}, 1};
   auto cb = [](const void *key, void *value, void *data) -> int {
      Visit *v = static_cast<Visit *>(data);
      uintptr_t k = reinterpret_cast<uintptr_t>(key);
      EXPECT_EQ(IntValue(k + 100), value);
      v->keys.push_back(k);
      // A non-zero result ends the walk and becomes the return value of Hash_ForEach, so with
      // stopAt 1 key 2 in the last used bucket is not reached.
      return k == v->stopAt ? 7 : 0;
   };
   EXPECT_EQ(7, Hash_ForEach(ht, cb, &visit));
   EXPECT_EQ((std::vector<uintptr_t>{0, 4, 1}), visit.keys);

   // No key equals 99, so the callback keeps returning 0 and the walk covers all four entries.
   visit = {{}, 99};
   EXPECT_EQ(0, Hash_ForEach(ht, cb, &visit));
   EXPECT_EQ((std::vector<uintptr_t>{0, 4, 1, 2}), visit.keys);
   Hash_Free(ht);
}

TEST(Hash, BrokenContractsAreFatal)
{
   // An unknown key type is accepted at allocation and becomes fatal only once a key has to be
   // hashed.
   HashTable *ht = Hash_Alloc(4, 3, NULL);
   EXPECT_EXIT((void)Hash_Insert(ht, "x", NULL), ::testing::ExitedWithCode(255),
               "NOT_REACHED lib/misc/hash:[0-9]+");
   Hash_Free(ht);

   ht = Hash_Alloc(4, HASH_STRING_KEY, NULL);
   uint32 count;
   EXPECT_EXIT(Hash_ToArray(ht, NULL, &count), ::testing::ExitedWithCode(255),
               "ASSERT lib/misc/hash:[0-9]+");
   EXPECT_EXIT((void)Hash_ForEach(ht, NULL, NULL), ::testing::ExitedWithCode(255),
               "ASSERT lib/misc/hash:[0-9]+");
   EXPECT_EXIT((void)Hash_Lookup(NULL, "x", NULL), ::testing::ExitedWithCode(255),
               "ASSERT lib/misc/hash:[0-9]+");
   Hash_Free(ht);
}

}  // namespace

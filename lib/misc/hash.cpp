/*
 * Chained hash table over DblLnkLst buckets.
 *
 * The table never owns its keys: the configuration dictionary keys entries by names that live
 * in its own records, so copying them would only double the memory.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "hashTable.h"
#include "checks.h"

namespace {

// One heap node per entry, chained into its bucket's ring through links. For HASH_INT_KEY the key
// field holds the integer itself, not an address to follow.
struct HashEntry {
   DblLnkLst_Links links;
   const void *key;
   void *value;
};

// Must not be given a bucket head, which is a bare link with no entry around it.
HashEntry *
EntryOf(DblLnkLst_Links *l)
{
   return DblLnkLst_Container(l, HashEntry, links);
}

uint32
Rotl5(uint32 h)
{
   return (h << 5) | (h >> 27);
}

// Must agree with KeysEqual: keys that compare equal have to hash alike, or a lookup would search
// the wrong bucket. That is why the HASH_ISTRING_KEY case lowers each character first.
uint32
HashRaw(int keyType, const void *key)
{
   uint32 h = 0;
   switch (keyType) {
   case HASH_STRING_KEY:
      for (const unsigned char *p = static_cast<const unsigned char *>(key); *p != '\0'; p++) {
         // The rotation keeps the bits a plain shift would drop, so early characters still count
         // in long keys. The key "a" (0x61) gives 0xC20.
         h = Rotl5(h ^ *p);
      }
      return h;
   case HASH_ISTRING_KEY:
      for (const unsigned char *p = static_cast<const unsigned char *>(key); *p != '\0'; p++) {
         h = Rotl5(h ^ static_cast<uint32>(tolower(*p)));
      }
      return h;
   case HASH_INT_KEY:
      /* The value of the key itself; on 64-bit only its low 32 bits take part. */
      return static_cast<uint32>(reinterpret_cast<uintptr_t>(key));
   default:
      NOT_REACHED();
   }
}

uint32
HashBucket(const HashTable *ht, const void *key)
{
   uint32 h = HashRaw(ht->keyType, key);
   uint32 mask = ht->numBuckets - 1;
   if (ht->numBits == 0) {
      h = 0;   /* a shift by 0 would never fold */
   } else {
      // Folds the upper bits into the lower ones instead of cutting them off. With 16 buckets,
      // 0xC20 becomes 0x0 ^ 0xC2 = 0xC2, then 0x2 ^ 0xC = 0xE, which is bucket 14.
      while (h > mask) {
         h = (h & mask) ^ (h >> ht->numBits);
      }
   }
   ASSERT(h < ht->numBuckets);
   return h;
}

Bool
KeysEqual(int keyType, const void *a, const void *b)
{
   switch (keyType) {
   case HASH_STRING_KEY:
      return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
   case HASH_ISTRING_KEY:
      return strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
   case HASH_INT_KEY:
      // Compares the full pointer width. Keys that differ only above the low 32 bits share a
      // bucket but remain distinct.
      return a == b;
   default:
      NOT_REACHED();
   }
}

HashEntry *
HashFindInBucket(const HashTable *ht, const void *key, uint32 bucket)
{
   DblLnkLst_Links *head = &ht->buckets[bucket];
   DblLnkLst_Links *cur;
   DblLnkLst_ForEach(cur, head) {
      HashEntry *e = EntryOf(cur);
      if (KeysEqual(ht->keyType, e->key, key)) {
         return e;
      }
   }
   return NULL;
}

// The table stores no running count, so this walks all buckets.
uint32
HashCountEntries(const HashTable *ht)
{
   uint32 n = 0;
   for (uint32 i = 0; i < ht->numBuckets; i++) {
      DblLnkLst_Links *cur;
      DblLnkLst_ForEach(cur, &ht->buckets[i]) {
         n++;
      }
   }
   return n;
}

// The callback gets the value while the entry is still linked, so it must not change this table.
// Unlinking has to come before free, or the neighbours would point into released memory.
void
FreeEntry(HashTable *ht, HashEntry *e)
{
   if (ht->freeEntryFn != NULL) {
      ht->freeEntryFn(e->value);
   }
   DblLnkLst_Unlink1(&e->links);
   free(e);
}

}  // namespace

// The power of two is what lets HashBucket use numBuckets - 1 as a bit mask. Zero would pass that
// test, hence the separate assertion. fn may be NULL when values need no release.
HashTable *
Hash_Alloc(uint32 numBuckets, int keyType, HashFreeEntryFn fn)
{
   ASSERT(numBuckets != 0);
   if ((numBuckets & (numBuckets - 1)) != 0) {
      Panic("Hash_Alloc only takes powers of 2 \n");
   }
   HashTable *ht = static_cast<HashTable *>(malloc(sizeof *ht));
   ASSERT_MEM_ALLOC(ht);
   ht->numBuckets = numBuckets;
   ht->numBits = 0;
   // Ends with numBits as the base-2 logarithm of numBuckets: 16 gives 4 and 1 gives 0.
   while ((1u << ht->numBits) < numBuckets) {
      ht->numBits++;
   }
   ht->keyType = keyType;
   ht->freeEntryFn = fn;
   ht->buckets = static_cast<DblLnkLst_Links *>(malloc(numBuckets * sizeof *ht->buckets));
   ASSERT_MEM_ALLOC(ht->buckets);
   // An empty bucket is a head linked to itself, and linking an entry relies on those pointers
   // being set.
   for (uint32 i = 0; i < numBuckets; i++) {
      DblLnkLst_Init(&ht->buckets[i]);
   }
   return ht;
}

// An existing key is refused and its old value kept; the caller then still has to deal with the
// new value. Only the key pointer is stored, so a string key must stay alive and unchanged while
// its entry is in the table.
Bool
Hash_Insert(HashTable *ht, const void *key, void *value)
{
   ASSERT(ht != NULL);
   uint32 bucket = HashBucket(ht, key);
   if (HashFindInBucket(ht, key, bucket) != NULL) {
      return FALSE;
   }
   HashEntry *e = static_cast<HashEntry *>(malloc(sizeof *e));
   ASSERT_MEM_ALLOC(e);
   DblLnkLst_Init(&e->links);
   e->key = key;
   e->value = value;
   DblLnkLst_LinkLast(&ht->buckets[bucket], &e->links);
   return TRUE;
}

// Pass NULL for value to test only for presence. On a miss *value is left untouched, so a stored
// NULL can be told from a missing key only by the return value.
Bool
Hash_Lookup(const HashTable *ht, const void *key, void **value)
{
   ASSERT(ht != NULL);
   HashEntry *e = HashFindInBucket(ht, key, HashBucket(ht, key));
   if (e == NULL) {
      return FALSE;
   }
   if (value != NULL) {
      *value = e->value;
   }
   return TRUE;
}

// Also hands the value to freeEntryFn if one is set, so pointers obtained earlier from Hash_Lookup
// may no longer be valid.
Bool
Hash_Delete(HashTable *ht, const void *key)
{
   ASSERT(ht != NULL);
   HashEntry *e = HashFindInBucket(ht, key, HashBucket(ht, key));
   if (e == NULL) {
      return FALSE;
   }
   FreeEntry(ht, e);
   return TRUE;
}

// Removes all entries but keeps the bucket array, so the table can be filled again.
void
Hash_Clear(HashTable *ht)
{
   ASSERT(ht != NULL);
   for (uint32 i = 0; i < ht->numBuckets; i++) {
      DblLnkLst_Links *cur;
      DblLnkLst_Links *next;
      // The next link is saved before the body runs, because FreeEntry releases the current entry.
      DblLnkLst_ForEachSafe(cur, next, &ht->buckets[i]) {
         FreeEntry(ht, EntryOf(cur));
      }
   }
}

void
Hash_Free(HashTable *ht)
{
   ASSERT(ht != NULL);
   // Has to come first, since the entries can only be reached through the bucket heads.
   Hash_Clear(ht);
   free(ht->buckets);
   free(ht);
}

// The caller frees the array, but the values in it are the table's own pointers, not copies. An
// empty table gives NULL and a count of 0.
void
Hash_ToArray(const HashTable *ht, void ***values, uint32 *count)
{
   ASSERT(ht != NULL);
   ASSERT(values != NULL);
   ASSERT(count != NULL);
   *values = NULL;
   *count = HashCountEntries(ht);
   if (*count == 0) {
      return;
   }
   void **array = static_cast<void **>(malloc(*count * sizeof *array));
   ASSERT_MEM_ALLOC(array);
   uint32 n = 0;
   // Walks the same rings as HashCountEntries, so it fills exactly *count slots.
   for (uint32 i = 0; i < ht->numBuckets; i++) {
      DblLnkLst_Links *cur;
      DblLnkLst_ForEach(cur, &ht->buckets[i]) {
         array[n++] = EntryOf(cur)->value;
      }
   }
   *values = array;
}

// Visits entries bucket by bucket, so the overall order is not that of insertion. The first
// nonzero callback result stops the walk and is returned; 0 means all entries were visited.
int
Hash_ForEach(const HashTable *ht, HashForEachCallback cb, void *clientData)
{
   ASSERT(ht != NULL);
   ASSERT(cb != NULL);
   for (uint32 i = 0; i < ht->numBuckets; i++) {
      DblLnkLst_Links *cur;
      DblLnkLst_ForEach(cur, &ht->buckets[i]) {
         HashEntry *e = EntryOf(cur);
         // The callback must not delete the current entry, because this walk does not save the
         // next link as Hash_Clear does.
         int result = cb(e->key, e->value, clientData);
         if (result != 0) {
            return result;
         }
      }
   }
   return 0;
}

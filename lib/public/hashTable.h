/*
 * HashTable: chained hashing over DblLnkLst buckets. No locking, no global state.
 *
 * Keys are the caller's pointers, stored and never copied or freed: the caller keeps a key
 * alive while its entry exists. Values are opaque; the table's value-free function (when
 * set) is called on a value when its entry is deleted or cleared. Visiting order is bucket
 * index order, then insertion order within a bucket. Out of memory is fatal
 * ("MEM_ALLOC %s:%d\n"); NULL table arguments are fatal assertions.
 */
#pragma once

#include "dbllnklst.h"
#include "basicTypes.h"

/* Key kinds. */
#define HASH_STRING_KEY  0  /* NUL-terminated string, compared with strcmp */
#define HASH_ISTRING_KEY 1  /* string compared without regard to case (strcasecmp) */
#define HASH_INT_KEY     2  /* pointer-sized value, hashed and compared as itself */

typedef void (*HashFreeEntryFn)(void *value);
typedef int (*HashForEachCallback)(const void *key, void *value, void *clientData);

typedef struct HashTable {
   uint32 numBuckets;         /* a power of two */
   uint32 numBits;            /* log2(numBuckets) */
   int keyType;
   HashFreeEntryFn freeEntryFn;  /* or NULL */
   DblLnkLst_Links *buckets;  /* numBuckets list heads */
} HashTable;

/*
 * A new table with every bucket empty; free it with Hash_Free. numBuckets 0 is a fatal
 * assertion; a count that is not a power of two is fatal ("Hash_Alloc only takes powers of
 * 2 \n"). The key kind is stored unchecked (an unknown kind is fatal at first use).
 */
[[nodiscard]] HashTable *Hash_Alloc(uint32 numBuckets, int keyType, HashFreeEntryFn fn);

/*
 * Adds key -> value at the end of its bucket: TRUE. FALSE, changing nothing, when an equal key
 * is present.
 */
Bool Hash_Insert(HashTable *ht, const void *key, void *value);

/* TRUE, and the value through *value (when value is not NULL), when the key is present. */
Bool Hash_Lookup(const HashTable *ht, const void *key, void **value);

/* Frees the entry of key (value-free function first): TRUE; FALSE when absent. */
Bool Hash_Delete(HashTable *ht, const void *key);

/* Removes every entry (value-free function on each value); keys are never freed. */
void Hash_Clear(HashTable *ht);

/* Hash_Clear, then frees the table. */
void Hash_Free(HashTable *ht);

/*
 * *values becomes NULL and *count the number of entries; when there are entries, *values is a
 * new heap array of that many value pointers in visiting order, which the caller frees. NULL
 * arguments are fatal assertions.
 */
void Hash_ToArray(const HashTable *ht, void ***values, uint32 *count);

/*
 * Calls cb(key, value, clientData) for each entry in visiting order, stopping at the first
 * non-zero result and answering it; 0 when every entry was visited. The callback must not
 * change the table. A NULL callback is a fatal assertion.
 */
int Hash_ForEach(const HashTable *ht, HashForEachCallback cb, void *clientData);

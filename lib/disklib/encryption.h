/*
 * Disk-data encryption: the data-key list of a disk and the one road of sector data between
 * the extent formats and the I/O manager.
 *
 * Data keys: each key ID (u32, written "%08x" in descriptors) names a sector cipher (key and
 * IV seed). A list runs from the newest key to the oldest and holds one reference of each
 * cipher. In a key safe the list is a crypto dictionary, one entry per line, three entries
 * per key numbered from 1 in list order: "dataKey%d.keyID", "dataKey%d.key" (the key text
 * without a password) and "dataKey%d.iv" (the IV seed in Base64).
 *
 * Encrypted I/O: every 512-byte sector is encrypted alone with the cipher and its number in
 * the disk's address space, so any sector can be read or rewritten by itself. The caller's
 * buffers are never changed by a write, and a failed read leaves them as they were. One
 * I/O per request (two for a write that ends inside a sector) through one private buffer.
 * References of one cipher are taken and released by the thread that uses the disk.
 */
#pragma once

#include <cstddef>
#include <sys/uio.h>

#include "basicTypes.h"
#include "aioMgr.h"
#include "diskLib.h"

struct CryptoSector;
struct DataKeyList;
struct KeySafe;
struct UserRing;

/* ---- data keys ---- */

/* An empty list. */
struct DataKeyList *Encryption_NewKeyList(void);
/* Adds keyID at the front with a new reference of the cipher. */
void Encryption_AddKey(struct DataKeyList *list, uint32 keyID, struct CryptoSector *sector);
/* The newest cipher of that ID with a new reference (the caller frees it), or NULL. */
struct CryptoSector *Encryption_FindKey(struct DataKeyList *list, uint32 keyID);
/* Releases every reference and the list; NULL is allowed. */
void Encryption_FreeKeys(struct DataKeyList *list);
/*
 * Seals the list's text in a new key safe for the ring. NOKEY for a ring without keys,
 * CRYPTO (sub-code the CryptoError, 5 when the dictionary ran out of memory) when the text
 * cannot be made, KEYSAFE (sub-code the KeySafeError) when the seal fails; *keySafe is NULL
 * on every failure.
 */
DiskLibError Encryption_KeysToKeySafe(struct UserRing *userRing, struct DataKeyList *list,
                                      struct KeySafe **keySafe);
/*
 * Adds every usable key of a data-key text (untrusted) and answers how many. Numbering
 * stops at the first missing or unreadable key ID; a key that does not import, is not
 * symmetric or has no IV seed of one cipher block is skipped.
 */
int Encryption_KeysFromText(struct DataKeyList *list, const char *text, size_t length);

/*
 * Test seam: the next `stores` stores into a key dictionary succeed and the one after runs
 * out of memory; -1 (the default) never fails.
 */
void Encryption_FailKeyDictionaryAfter(int stores);

/* ---- encrypted I/O ---- */

/*
 * Reads (isWrite 0) or writes bytes at the sector-aligned byte offset. firstSector is the
 * disk sector of the first byte (the cipher's tweak). Without a cipher this is AIOMgr_Queue
 * with the caller's buffers. With doneFn the answer is the queue's (class 1) and
 * doneFn(doneData, tag, min(bytes, transferred), result) runs once; without, the call waits
 * and answers the final result. The caller's buffers must outlive the completion; the
 * entry list is copied. A write that ends inside a sector reads that sector first: past the
 * end of the file its old content counts as zeros, any other failure ends the write with
 * that error and nothing is written.
 */
AIOMgrError Encryption_RWv(struct CryptoSector *sector, AIOMgrHandle *aio,
                           const struct iovec *entries, uint32 count, int isWrite,
                           uint64 offset, uint64 bytes, AIOMgrCallback doneFn, void *doneData,
                           uint64 firstSector);

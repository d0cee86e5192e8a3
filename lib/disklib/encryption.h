/*
 * Disk-data encryption: the one road of sector data between the extent formats and the
 * I/O manager.
 *
 * Only the unencrypted road exists yet: without a sector cipher Encryption_RWv is a plain
 * AIOMgr_Queue; a cipher is refused with the I/O manager's "crypto" class (4), through the
 * completion when one is given.
 */
#pragma once

#include <sys/uio.h>

#include "basicTypes.h"
#include "aioMgr.h"

struct CryptoSector;

/*
 * Reads (isWrite 0) or writes bytes at the sector-aligned byte offset. firstSector is the
 * disk sector of the first byte (the cipher's tweak). With doneFn the answer is the queue's
 * (class 1) and doneFn runs once; without, the call answers the final result.
 */
AIOMgrError Encryption_RWv(struct CryptoSector *sector, AIOMgrHandle *aio,
                           const struct iovec *entries, uint32 count, int isWrite,
                           uint64 offset, uint64 bytes, AIOMgrCallback doneFn, void *doneData,
                           uint64 firstSector);

/*
 * Grain compression: the compressed grain record of a hosted sparse extent and the deflate
 * codec that makes and reads it (zlib, level 1, with the zlib header and checksum).
 *
 * Record at a sector boundary: u32 little-endian L, then L bytes of zlib stream of the whole
 * grain, then zeros to the next 512-byte boundary. A record read from a file is untrusted:
 * a length that exceeds what was read, or a stream that does not inflate to the grain,
 * answers the I/O manager's "corrupt" class (10); a record at or past the end of the file
 * answers "end of file" (9).
 *
 * Encrypted record (a sector cipher): the L stream bytes are zero-padded to the cipher's
 * block, CBC-encrypted under a random IV that follows them, and closed by an HMAC-SHA-1
 * over the grain's disk sector (u64), ciphertext with IV, and the 4 length bytes (which
 * stay in clear); then zeros to the sector boundary. The same sector number must be given
 * on read: a record with another number, or any changed byte, answers "corrupt".
 */
#pragma once

#include <sys/uio.h>

#include "basicTypes.h"
#include "aioMgr.h"

struct CryptoSector;

typedef struct GrainCodec {
   /* Worst-case growth of a stream over its input: bytes / 512 + 13. */
   uint64 (*bound)(uint64 bytes);
   void (*compress)(const struct iovec *entries, uint32 count, uint8 *destination,
                    uint64 destinationSize, uint64 *compressedLength);
   /* Answers an AIOMgrError (success or class 10). */
   AIOMgrError (*decompress)(const uint8 *source, uint64 sourceLength, uint64 skipBytes,
                             const struct iovec *entries, uint32 count, Bool moreFollows);
} GrainCodec;

/* A record made by Compression_CompressGrain, consumed by one Compression_WriteGrain. */
typedef struct CompressedGrainRecord {
   uint8 *buffer;
   uint64 bufferBytes;   /* a multiple of 512 */
   uint64 grainBytes;    /* the grain's uncompressed size */
   AIOMgrCallback doneFn;
   void *doneData;
} CompressedGrainRecord;

/* The deflate codec for 1; NULL for every other algorithm. */
const GrainCodec *Compression_GetCodec(uint32 algorithm);
/* The most sectors a record of a grain of that size can take. */
uint64 DiskLibCompressedGrainSectors(const GrainCodec *codec, struct CryptoSector *crypto,
                                     uint64 grainSectors);
/* Builds a record of the grain data in entries; answers its sectors in *sectors and the
 * record (new) in *record. */
void Compression_CompressGrain(const GrainCodec *codec, struct CryptoSector *crypto,
                               uint64 macSector, const struct iovec *entries, uint32 count,
                               uint64 grainSectors, uint64 *sectors,
                               CompressedGrainRecord **record);
/* Queues the record's write at fileSector; the completion reports the grain's bytes when
 * the whole record was written, else 0; the record is freed after it. */
AIOMgrError Compression_WriteGrain(CompressedGrainRecord *record, AIOMgrHandle *aio,
                                   uint64 fileSector, AIOMgrCallback doneFn, void *doneData);
/*
 * Reads the record at grainFileSector (never past fileEndSector) and delivers wantedBytes
 * of the grain from skipBytes on into entries; *occupiedSectors (may be NULL) receives the
 * record's sectors. With doneFn: asynchronous, doneFn(data, tag, min(read, wanted), error);
 * without: waits and answers the result.
 */
AIOMgrError Compression_ReadGrain(const GrainCodec *codec, struct CryptoSector *crypto,
                                  AIOMgrHandle *aio, const struct iovec *entries,
                                  uint32 count, uint64 grainFileSector, uint64 grainSectors,
                                  uint64 fileEndSector, uint64 *occupiedSectors,
                                  uint64 skipBytes, uint64 wantedBytes, AIOMgrCallback doneFn,
                                  void *doneData, uint64 macSector);

/*
 * The deflate grain codec and the compressed grain record (see compression.h).
 */
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <openssl/crypto.h>

#include <algorithm>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "iovector.h"
#include "cryptoSector.h"
#include "compression.h"

namespace {

// Packs grains into compressed, optionally encrypted records and reads them back. A record is a
// 4-byte little-endian length, a zlib stream of that length, the encryption overhead if any, and
// padding to a full 512-byte sector. Writing takes two steps: Compression_CompressGrain builds the
// record and reports its sectors, then Compression_WriteGrain queues it at a given place and
// WriteDone frees it. Compression_ReadGrain queues one read large enough for the biggest possible
// record, and ReadDone checks the length, decrypts, inflates the wanted part and reports the
// result.
bool versionLogged = false;

uint32
LE32(const uint8 *p)
{
   return (uint32)p[0] | ((uint32)p[1] << 8) | ((uint32)p[2] << 16) | ((uint32)p[3] << 24);
}

void
LogZlibVersionOnce()
{
   if (!versionLogged) {
      versionLogged = true;
      Log("Using zlib version %s\n", zlibVersion());
   }
}

// Gives the room needed beyond the input size, not the total. A 65536-byte grain yields 128 + 13 =
// 141 extra bytes.
uint64
DeflateBound(uint64 bytes)
{
   return bytes / 512 + 13;
}

// Feeds the entries into one zlib stream at level 1, the fastest, and only the last entry finishes
// it. Failure ends in Panic rather than an error code, so destination must be sized with the
// codec's bound.
void
Deflate(const struct iovec *entries, uint32 count, uint8 *destination, uint64 destinationSize,
        uint64 *compressedLength)
{
   IOV_EntriesEnd(entries, count);
   ASSERT(destination != NULL && compressedLength != NULL);
   LogZlibVersionOnce();

   z_stream zs;
   memset(&zs, 0, sizeof zs);
   int rc = deflateInit(&zs, 1);
   if (rc != Z_OK) {
      Panic("Deflate failed (%s)\n", zError(rc));
   }
   zs.next_out = destination;
   zs.avail_out = (uInt)MIN(destinationSize, (uint64)UINT32_MAX);
   for (uint32 i = 0; i < count; i++) {
      zs.next_in = (Bytef *)entries[i].iov_base;
      zs.avail_in = (uInt)entries[i].iov_len;
      int flush = i + 1 == count ? Z_FINISH : Z_NO_FLUSH;
      do {
         rc = deflate(&zs, flush);
      } while (rc == Z_OK && zs.avail_in > 0 && zs.avail_out > 0);
      // With Z_FINISH, Z_OK means that the output space ran out before the stream was complete.
      if (flush == Z_FINISH && rc == Z_OK) {
         rc = Z_BUF_ERROR;
      }
      if (rc != Z_OK && rc != Z_STREAM_END) {
         Panic("Deflate failed (%s)\n", zError(rc));
      }
   }
   if (rc != Z_STREAM_END || zs.total_out >= destinationSize) {
      Panic("Deflate failed (%s)\n", zError(Z_BUF_ERROR));
   }
   *compressedLength = zs.total_out;
   deflateEnd(&zs);
}

// Common exit for failures after inflateInit has succeeded, so that the zlib state is released. rc
// only affects the logged text; the caller gets the corrupt error in each case.
AIOMgrError
InflateFailed(z_stream *zs, int rc)
{
   Warning("Inflate failed (%s)\n", zError(rc));
   inflateEnd(zs);
   return AIOMGR_ERROR_CORRUPT;
}

// Unpacks a part of a grain: drops skipBytes, then fills the entries completely. moreFollows says
// that the grain goes on after the wanted part, in which case the stream's end and checksum are
// not examined.
AIOMgrError
Inflate(const uint8 *source, uint64 sourceLength, uint64 skipBytes, const struct iovec *entries,
        uint32 count, Bool moreFollows)
{
   LogZlibVersionOnce();
   z_stream zs;
   memset(&zs, 0, sizeof zs);
   zs.next_in = (Bytef *)source;
   zs.avail_in = (uInt)sourceLength;
   int rc = inflateInit(&zs);
   if (rc != Z_OK) {
      Warning("Inflate failed (%s)\n", zError(rc));
      return AIOMGR_ERROR_CORRUPT;
   }
   /* The skipped bytes are plaintext of an encrypted grain too; they leave no copy here. */
   struct Scratch {
      uint8 bytes[512];
      ~Scratch() { OPENSSL_cleanse(bytes, sizeof bytes); }
   } wiped;
   uint8 *scratch = wiped.bytes;
   while (skipBytes > 0) {
      // The stream can only be read from its start, so skipped bytes are inflated and dropped in
      // pieces; 1300 bytes take 512, 512 and 276. A stream that ends in here is corrupt, as wanted
      // bytes should still follow.
      uInt step = (uInt)MIN(skipBytes, (uint64)sizeof wiped.bytes);
      zs.next_out = scratch;
      zs.avail_out = step;
      rc = inflate(&zs, Z_SYNC_FLUSH);
      if (rc != Z_OK || zs.avail_out != 0) {
         return InflateFailed(&zs, rc == Z_OK || rc == Z_STREAM_END ? Z_DATA_ERROR : rc);
      }
      skipBytes -= step;
   }
   for (uint32 i = 0; i < count; i++) {
      zs.next_out = (Bytef *)entries[i].iov_base;
      zs.avail_out = (uInt)entries[i].iov_len;
      rc = inflate(&zs, Z_SYNC_FLUSH);
      Bool last = i + 1 == count;
      // The stream may end only in the last entry, and only if the grain ends there too.
      if (rc == Z_STREAM_END && !(last && !moreFollows)) {
         return InflateFailed(&zs, Z_DATA_ERROR);
      }
      if ((rc != Z_OK && rc != Z_STREAM_END) || zs.avail_out != 0) {
         return InflateFailed(&zs, rc == Z_OK || rc == Z_STREAM_END ? Z_DATA_ERROR : rc);
      }
   }
   if (!moreFollows) {
      /*
       * The whole grain was asked for: the stream must end exactly here, which also checks
       * its Adler-32, and nothing may follow it. A stream with more data than the grain, a
       * damaged trailer or bytes after it is corrupt rather than a grain.
       */
      uint8 extra;
      while (rc == Z_OK) {
         zs.next_out = &extra;
         zs.avail_out = 1;
         rc = inflate(&zs, Z_SYNC_FLUSH);
         if (zs.avail_out == 0) {
            return InflateFailed(&zs, Z_DATA_ERROR);
         }
      }
      if (rc != Z_STREAM_END || zs.avail_in != 0) {
         return InflateFailed(&zs, rc == Z_STREAM_END || rc == Z_BUF_ERROR ? Z_DATA_ERROR : rc);
      }
   }
   inflateEnd(&zs);
   return AIOMGR_ERROR_SUCCESS;
}

const GrainCodec deflateCodec = {DeflateBound, Deflate, Inflate};

// Everything one queued read needs until ReadDone. The record owns buffer and its copy of entries,
// but not the memory the entries point to, which must stay valid until then. syncResult is set
// only for a read without doneFn.
struct ReadRecord {
   const GrainCodec *codec;
   struct CryptoSector *crypto;
   uint64 macSector;
   AIOMgrError *syncResult;
   uint64 grainBytes;
   uint64 *occupiedSectors;
   uint64 skipBytes;
   uint64 wantedBytes;
   struct iovec *entries;
   uint32 count;
   AIOMgrCallback doneFn;
   void *doneData;
   uint8 *buffer;
   uint64 bufferBytes;
};

// Completes both kinds of read: the result goes to syncResult or doneFn, and then the record and
// its buffers are freed.
void
ReadDone(void *data, void *tag, uint64 bytesRead, AIOMgrError error)
{
   ReadRecord *r = static_cast<ReadRecord *>(data);
   AIOMgrError result = error;
   if (AIOMGR_ERROR_IS_SUCCESS(error)) {
      uint64 have = MIN(bytesRead, r->bufferBytes);
      uint64 length = have >= 4 ? LE32(r->buffer) : 0;
      uint64 overhead = r->crypto != NULL && have >= 4
                           ? CryptoSector_GetOverhead(r->crypto, (size_t)length)
                           : 0;
      // length comes from the file, so it is compared with the bytes really read before it is
      // used. The sum is 64-bit and cannot wrap with a 32-bit length.
      if (have < 4 || 4 + length + overhead > have) {
         result = AIOMGR_ERROR_CORRUPT;
      } else {
         if (r->occupiedSectors != NULL) {
            *r->occupiedSectors = (4 + length + overhead + 511) / 512;
         }
         /* The MAC covers the length field too, so a changed length is caught here. */
         if (r->crypto != NULL &&
             CryptoSector_DecryptWithMAC(r->crypto, r->macSector, r->buffer + 4,
                                         (size_t)length, (size_t)overhead, r->buffer, 4) !=
                CRYPTO_ERROR_SUCCESS) {
            result = AIOMGR_ERROR_CORRUPT;
         } else {
            result = r->codec->decompress(r->buffer + 4, length, r->skipBytes, r->entries,
                                          r->count,
                                          r->skipBytes + r->wantedBytes < r->grainBytes);
         }
      }
   }
   if (r->syncResult != NULL) {
      *r->syncResult = result;
   }
   if (r->doneFn != NULL) {
      r->doneFn(r->doneData, tag, MIN(bytesRead, r->wantedBytes), result);
   }
   // The decryption worked in place, so the buffer may hold plaintext and is wiped before it is
   // freed.
   if (r->crypto != NULL) {
      OPENSSL_cleanse(r->buffer, r->bufferBytes);
   }
   free(r->buffer);
   free(r->entries);
   delete r;
}

}  // namespace

// Algorithm 1 is the only one known; others give NULL, which the functions below do not accept as
// a codec.
const GrainCodec *
Compression_GetCodec(uint32 algorithm)
{
   return algorithm == 1 ? &deflateCodec : NULL;
}

// The largest size a record can have, rounded up to sectors. A 128-sector grain without encryption
// gives (65536 + 141 + 4 + 511) / 512 = 129, one more than the plain grain, which leaves room for
// data that does not shrink.
uint64
DiskLibCompressedGrainSectors(const GrainCodec *codec, struct CryptoSector *crypto,
                              uint64 grainSectors)
{
   ASSERT(codec != NULL);
   uint64 grainBytes = grainSectors * 512;
   uint64 cryptoBytes = crypto != NULL ? CryptoSector_GetMaxOverhead(crypto) : 0;
   return (grainBytes + codec->bound(grainBytes) + 4 + cryptoBytes + 511) / 512;
}

// Builds the finished record in memory without any file access. The caller then owns *record until
// it is passed to Compression_WriteGrain. The same macSector must be given when the grain is read
// back.
void
Compression_CompressGrain(const GrainCodec *codec, struct CryptoSector *crypto,
                          uint64 macSector, const struct iovec *entries, uint32 count,
                          uint64 grainSectors, uint64 *sectors, CompressedGrainRecord **record)
{
   ASSERT(sectors != NULL && record != NULL);
   uint64 room = DiskLibCompressedGrainSectors(codec, crypto, grainSectors) * 512;
   // Zeroed memory, so the padding after the record's end is written as zeros.
   uint8 *buffer = static_cast<uint8 *>(Util_SafeCalloc(1, room));
   uint64 length = 0;
   codec->compress(entries, count, buffer + 4, room - 4, &length);
   // The length is stored before encrypting, because these four bytes stay readable but are
   // covered by the MAC.
   buffer[0] = (uint8)length;
   buffer[1] = (uint8)(length >> 8);
   buffer[2] = (uint8)(length >> 16);
   buffer[3] = (uint8)(length >> 24);
   uint64 overhead = 0;
   if (crypto != NULL) {
      overhead = CryptoSector_GetOverhead(crypto, (size_t)length);
      ASSERT(4 + length + overhead <= room);
      CryptoError err = CryptoSector_EncryptWithMAC(crypto, macSector, buffer + 4,
                                                    (size_t)length, (size_t)overhead, buffer,
                                                    4);
      VERIFY(err == CRYPTO_ERROR_SUCCESS);
   }

   CompressedGrainRecord *r =
      static_cast<CompressedGrainRecord *>(Util_SafeCalloc(1, sizeof *r));
   r->buffer = buffer;
   // Only the sectors really used are written: a length of 1000 without encryption gives 1004
   // bytes, rounded up to 1024.
   r->bufferBytes = (4 + length + overhead + 511) / 512 * 512;
   r->grainBytes = grainSectors * 512;
   *sectors = r->bufferBytes / 512;
   *record = r;
}

namespace {

// Callers count in uncompressed bytes, so a complete write reports the grain's size, for example
// 65536 for a record of 1024 bytes. A short write reports 0.
void
WriteDone(void *data, void *tag, uint64 bytesWritten, AIOMgrError error)
{
   CompressedGrainRecord *r = static_cast<CompressedGrainRecord *>(data);
   uint64 reported = bytesWritten == r->bufferBytes ? r->grainBytes : 0;
   r->doneFn(r->doneData, tag, reported, error);
   free(r->buffer);
   free(r);
}

}  // namespace

// Takes over the record, which WriteDone frees after calling doneFn, so the caller must not use it
// again.
AIOMgrError
Compression_WriteGrain(CompressedGrainRecord *record, AIOMgrHandle *aio, uint64 fileSector,
                       AIOMgrCallback doneFn, void *doneData)
{
   ASSERT(record != NULL && aio != NULL && doneFn != NULL);
   record->doneFn = doneFn;
   record->doneData = doneData;
   struct iovec entry = {record->buffer, (size_t)record->bufferBytes};
   return AIOMgr_Queue(aio, &entry, 1, 1, fileSector * 512, record->bufferBytes, NULL,
                       WriteDone, record);
}

// Reads wantedBytes of a grain, starting skipBytes into its uncompressed data. With doneFn the
// result arrives there and entries may be dropped on return; without it the function polls and
// returns the result itself.
AIOMgrError
Compression_ReadGrain(const GrainCodec *codec, struct CryptoSector *crypto, AIOMgrHandle *aio,
                      const struct iovec *entries, uint32 count, uint64 grainFileSector,
                      uint64 grainSectors, uint64 fileEndSector, uint64 *occupiedSectors,
                      uint64 skipBytes, uint64 wantedBytes, AIOMgrCallback doneFn,
                      void *doneData, uint64 macSector)
{
   ASSERT(codec != NULL && aio != NULL && entries != NULL && count > 0);
   ASSERT(grainSectors > 0 && wantedBytes > 0);
   uint64 grainBytes = grainSectors * 512;
   ASSERT(skipBytes < grainBytes && skipBytes + wantedBytes <= grainBytes);

   // A grain starting at or past the end of the file is reported as EOF without any I/O, through
   // doneFn if there is one.
   if (grainFileSector >= fileEndSector) {
      if (doneFn != NULL) {
         doneFn(doneData, NULL, 0, AIOMGR_ERROR_EOF);
         return AIOMGR_ERROR_ASYNC;
      }
      return AIOMGR_ERROR_EOF;
   }

   ReadRecord *r = new ReadRecord();
   AIOMgrError syncResult = AIOMGR_ERROR_SUCCESS;
   r->codec = codec;
   r->crypto = crypto;
   r->macSector = macSector;
   r->syncResult = doneFn == NULL ? &syncResult : NULL;
   r->grainBytes = grainBytes;
   r->occupiedSectors = occupiedSectors;
   r->skipBytes = skipBytes;
   r->wantedBytes = wantedBytes;
   r->count = count;
   r->entries = static_cast<struct iovec *>(Util_SafeMalloc(count * sizeof *entries));
   memcpy(r->entries, entries, count * sizeof *entries);
   r->doneFn = doneFn;
   r->doneData = doneData;
   // The record's real size is not known yet, so the maximum is read, cut at the end of the file:
   // with 100 sectors left, a 129-sector maximum becomes 100.
   uint64 sectors = MIN(DiskLibCompressedGrainSectors(codec, crypto, grainSectors),
                        fileEndSector - grainFileSector);
   r->bufferBytes = sectors * 512;
   r->buffer = static_cast<uint8 *>(Util_SafeMalloc(r->bufferBytes));

   struct iovec entry = {r->buffer, (size_t)r->bufferBytes};
   AIOMgrError queued = AIOMgr_Queue(aio, &entry, 1, 0, grainFileSector * 512, r->bufferBytes,
                                     NULL, ReadDone, r);
   ASSERT(AIOMGR_ERROR_CLASS(queued) == AIOMGR_ERROR_ASYNC);
   if (doneFn != NULL) {
      return queued;
   }
   // syncResult lives on this stack frame and r points to it, so ReadDone has to have run before
   // the return.
   while (AIOMgr_Poll(aio, 0, 0)) {
   }
   return syncResult;
}

/*
 * Fuzz target: an encrypted compressed grain record from a file. The input is the record
 * (its first two bytes choose the part of the grain asked for); it is read with a fixed
 * sector cipher. The decoder must answer success, "corrupt" or "end of file", never fault
 * or touch more than the caller's buffer. A record the fuzzer cannot forge (the MAC) is
 * also made from the input's own bytes, so the inflate behind the check is reached too.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aioMgr.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "diskLib.h"
#include "fuzzCrypto.h"
#include "fuzzSupport.h"
#include "disklib/compression.h"

namespace {

constexpr uint64 kGrain = 16;   /* sectors */
constexpr uint64 kMacSector = 4096;

std::string path;
CryptoSector *crypto;

void
Setup()
{
   static const bool done = [] {
      fuzzcrypto::Quiet();
      if (!DiskLib_Init()) {
         abort();
      }
      path = fuzzsupport::MakeRoot("encryptedGrain_fuzz") + "/grain";
      CryptoKey *key = fuzzcrypto::FixedKey();
      static const uint8 seed[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
      crypto = CryptoSector_Create(key, seed, sizeof seed);
      CryptoKey_Free(key);
      return crypto != NULL;
   }();
   if (!done) {
      abort();
   }
}

/* Reads the record in the file into out (wanted bytes); the answer's class. */
uint32
Decode(uint64 skip, uint64 wanted, uint64 fileSectors, std::vector<uint8> *grain)
{
   std::vector<uint8> &out = *grain;
   out.assign(wanted + 64, 0xA5);
   struct iovec entry = {out.data(), (size_t)wanted};
   AIOMgrHandle *aio = NULL;
   if (!AIOMGR_ERROR_IS_SUCCESS(
          AIOMgr_Open(&aio, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Simple"))) {
      abort();
   }
   AIOMgrError err = Compression_ReadGrain(Compression_GetCodec(1), crypto, aio, &entry, 1, 0,
                                           kGrain, fileSectors, NULL, skip, wanted, NULL, NULL,
                                           kMacSector);
   AIOMgr_Close(aio);
   for (size_t i = wanted; i < out.size(); i++) {
      if (out[i] != 0xA5) {
         abort();
      }
   }
   uint32 c = AIOMGR_ERROR_CLASS(err);
   if (c != AIOMGR_ERROR_SUCCESS && c != AIOMGR_ERROR_CORRUPT && c != AIOMGR_ERROR_EOF) {
      abort();
   }
   return c;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Setup();
   if (size < 2) {
      return 0;
   }
   const uint64 grainBytes = kGrain * 512;
   uint64 skip = (data[0] % kGrain) * 512;
   uint64 wanted = (uint64)(data[1] % (kGrain - skip / 512) + 1) * 512;
   data += 2;
   size -= 2;

   /* The input as a stored record. */
   std::vector<uint8> file(data, data + size);
   file.resize((file.size() + 511) / 512 * 512);
   fuzzsupport::WriteBytes(path, file.data(), file.size());
   std::vector<uint8> out;
   (void)Decode(skip, wanted, file.size() / 512, &out);

   /* The input as grain data, sealed properly: it must read back as it was. */
   std::vector<uint8> grain(grainBytes, 0);
   memcpy(grain.data(), data, size < grainBytes ? size : grainBytes);
   struct iovec entry = {grain.data(), grain.size()};
   uint64 sectors = 0;
   CompressedGrainRecord *record = NULL;
   Compression_CompressGrain(Compression_GetCodec(1), crypto, kMacSector, &entry, 1, kGrain,
                             &sectors, &record);
   fuzzsupport::WriteBytes(path, record->buffer, record->bufferBytes);
   free(record->buffer);
   free(record);
   if (Decode(skip, wanted, sectors, &out) != AIOMGR_ERROR_SUCCESS ||
       memcmp(out.data(), grain.data() + skip, wanted) != 0) {
      abort();
   }
   return 0;
}

/*
 * Encrypted-descriptor packages from anywhere: the reader must split or refuse them without
 * a fault, import whatever key-safe text they carry, and agree with the probe.
 *
 * The input is the file; the package is read whole and, once more, behind the first byte
 * (the probe's embedded-area case).
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "disklib/descriptorEncrypted.h"
#include "keySafe.h"
#include "fuzzSupport.h"

namespace {

void
ReadAll(AIOMgrHandle *handle, uint64 offset, uint64 size)
{
   DescriptorNoIOInfo info;
   struct KeySafe *keySafe = NULL;
   uint8 *cipher = NULL;
   size_t length = 0;
   DiskLibError err = ReadEncryptedDescriptorFromAIO(handle, offset, size, &info, &keySafe,
                                                     &cipher, &length);
   if (DISKLIB_FAILED(err) ? keySafe != NULL || cipher != NULL || length != 0
                           : keySafe == NULL || cipher == NULL ||
                                !DescriptorIsEncryptedAt(handle, offset, size)) {
      abort();
   }
   KeySafe_Destroy(keySafe);
   free(cipher);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool started = DiskLib_Init();
   static const std::string path = fuzzsupport::MakeRoot("descriptorPackage_fuzz") + "/package";
   if (!started) {
      return 0;
   }
   fuzzsupport::WriteBytes(path, data, size);
   AIOMgrHandle *handle = NULL;
   if (!AIOMGR_ERROR_IS_SUCCESS(
          AIOMgr_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Simple"))) {
      abort();
   }
   ReadAll(handle, 0, size);
   if (size > 1) {
      ReadAll(handle, 1, size - 1);
   }
   AIOMgr_Close(handle);
   return 0;
}

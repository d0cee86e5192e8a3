/*
 * Descriptor text from anywhere: the parser must refuse or accept it without a fault, and
 * whatever it accepts must come back from a rewrite as a text it accepts again.
 *
 * The first input byte chooses the reader's mode (a file of its own or an embedded area);
 * the rest is the text.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "disklib/descriptor.h"

namespace {

Descriptor *
Parse(const std::string &text, Bool embedded, DiskLibError *err)
{
   Descriptor *d = Descriptor_New("/fuzz/disk.vmdk");
   d->embeddedOffset = embedded ? 512 : 0;
   d->embeddedSize = embedded ? text.size() : 0;
   DescriptorBufferLineState state = {text.data(), text.data() + text.size(), embedded};
   *err = DescriptorParseLines(DescriptorReadBufferLine, &state, d, NULL);
   return d;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool started = DiskLib_Init();
   if (!started || size == 0) {
      return 0;
   }
   Bool embedded = (data[0] & 1) != 0;
   std::string text((const char *)data + 1, size - 1);

   DiskLibError err;
   Descriptor *d = Parse(text, embedded, &err);
   if (!DISKLIB_FAILED(err)) {
      DynBuf buffer;
      DynBuf_Init(&buffer);
      if (!DISKLIB_FAILED(Descriptor_Compose(d, &buffer))) {
         std::string again((const char *)DynBuf_Get(&buffer), DynBuf_GetSize(&buffer));
         DiskLibError err2;
         Descriptor *d2 = Parse(again, FALSE, &err2);
         if (DISKLIB_FAILED(err2) || d2->extentCount != d->extentCount || d2->CID != d->CID ||
             d2->createType != d->createType) {
            abort();
         }
         Descriptor_Free(d2);
      }
      DynBuf_Destroy(&buffer);
   }
   Descriptor_Free(d);
   return 0;
}

/*
 * What the fuzz targets that need files share: a private folder and writing an input into it.
 * Failures abort, as the fuzzer would otherwise go on testing something else than it thinks.
 */
#pragma once

#include <cstddef>
#include <string>

namespace fuzzsupport {

/*
 * A fresh folder "<target>-XXXXXX" under $TMPDIR (else /tmp), removed with everything in it
 * when the process exits. Call once.
 */
std::string MakeRoot(const char *target);

/* Writes size bytes of data to path, replacing what was there. */
void WriteBytes(const std::string &path, const void *data, size_t size);

inline void
WriteBytes(const std::string &path, const std::string &bytes)
{
   WriteBytes(path, bytes.data(), bytes.size());
}

}  // namespace fuzzsupport

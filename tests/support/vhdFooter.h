/*
 * Rewrites a size field of a VHD file's footer, as disk tools leave it when they resize a
 * disk: the footer at the end and, for a dynamic disk, its copy at the start, each with its
 * checksum made again, so that other readers (qemu-img) take the file as it is.
 */
#pragma once

#include <cstdint>
#include <string>

namespace ombrel_test {

/* Footer byte offsets of the two sizes (big-endian u64 bytes). */
constexpr uint32_t kVhdOriginalSize = 40;
constexpr uint32_t kVhdCurrentSize = 48;

/* Writes bytes into the size field at fieldOffset; false when the file cannot be changed. */
bool SetVhdFooterSize(const std::string &path, uint32_t fieldOffset, uint64_t bytes);

}  // namespace ombrel_test

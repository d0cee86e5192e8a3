/*
 * Rewrites a size field of a VHD file's footer, as disk tools leave it when they resize a
 * disk: the footer at the end and, for a dynamic disk, its copy at the start, each with its
 * checksum made again, so that other readers (qemu-img) take the file as it is. And the
 * damage a dynamic VHD may come with, for tests of those who must refuse it.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ombrel_test {

/* Footer byte offsets of the two sizes (big-endian u64 bytes). */
constexpr uint32_t kVhdOriginalSize = 40;
constexpr uint32_t kVhdCurrentSize = 48;

/* Writes bytes into the size field at fieldOffset; false when the file cannot be changed. */
bool SetVhdFooterSize(const std::string &path, uint32_t fieldOffset, uint64_t bytes);

/* Writes sector (big-endian) as block's entry of a dynamic VHD's block table at byte 1536. */
bool SetVhdBlockEntry(const std::string &path, uint32_t block, uint32_t sector);

/* One way to damage a dynamic VHD whose block 0 holds data, or to make it too small. */
struct VhdDamage {
   const char *what;
   std::function<bool(const std::string &path)> apply;   /* false when it cannot be done */
   const char *detail;   /* what the importer's failure detail then says, or "" */
   const char *logged;   /* what the refusal's log line says */
};

/*
 * Block 0 over the footer copy, past the end (0x7FFFFFFF, 0xFFFFF000), at the file's end,
 * the file cut inside block 0, and a footer giving one sector.
 */
std::vector<VhdDamage> DamagedVhdShapes();

}  // namespace ombrel_test

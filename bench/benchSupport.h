/*
 * What the conversion benchmarks share: a scratch folder, running a tool, and the race of
 * our conversion against qemu-img's on the same source, which prints the ratio last.
 * Every message starts with the benchmark's name.
 */
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "basicTypes.h"

namespace bench {

double Seconds(std::chrono::steady_clock::duration d);

/* Fills a chunk with data of its own for every index, which does not compress to nothing. */
void FillChunk(std::vector<uint8> *chunk, uint64 index);

/* A fresh folder under argv[1], else $TMPDIR, else /tmp; "" after a message on failure. */
std::string MakeScratchDir(const char *name, int argc, char **argv);

/*
 * Runs args (args[0] looked up in PATH) with standard output discarded; false after a
 * message when it cannot start or does not exit with 0.
 */
bool Run(const char *name, const std::vector<std::string> &args);

/*
 * An expanding Parallels disk of totalSectors sectors in the usual geometry (16 heads, 63
 * sectors per track): header, track table, then the data of every track t with
 * allocated(t), each track with non-zero data of its own. Tracks without data cost no
 * bytes of the file beyond their table entry. False after a message on failure.
 */
bool WriteExpandingHdd(const char *name, const std::string &path, uint32 totalSectors,
                       const std::function<bool(uint32 track)> &allocated);

/* A progress function that never cancels. */
Bool Quiet(int percent, void *data);

struct Race {
   const char *name;                       /* the benchmark, for messages */
   std::string ours;                       /* the VMDK disk our conversion writes */
   std::string theirs;                     /* the one qemu-img writes */
   std::function<bool()> convert;          /* writes ours; false after a message */
   std::vector<std::string> qemuConvert;   /* the command that writes theirs */
   std::function<bool()> checkFirst;       /* optional: checks the first ours, untimed */
};

/*
 * Runs both conversions in alternation for a few rounds (so both see the same page cache),
 * each started after sync(2); our time includes an fsync of ours, as qemu-img flushes its
 * output before it exits. Each output is removed after its round. Prints every round, the
 * best times and last "ratio ours/qemu: R" of the best times; false when anything failed
 * (then without the ratio).
 */
bool RaceQemu(const Race &race);

}  // namespace bench

/*
 * Times a disk image converter against qemu-img and supplies what such a benchmark needs: a
 * scratch folder, filler data, a synthetic expanding disk image and a way to run a command.
 * RaceQemu alternates the two conversions, one after the other in each round, and compares their
 * best times. Its own side is a callback followed by SyncFile, the other a child process started
 * through Run. Failures are printed to stderr under the caller's name and returned as false or an
 * empty string.
 */
#include "benchSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file.h"

extern char **environ;

namespace bench {

namespace {

const int rounds = 3;

/* Makes the file's data durable, as qemu-img does with its output before it exits. */
bool
SyncFile(const char *name, const std::string &path)
{
   // A read-only descriptor is enough: fsync flushes the file's dirty pages whichever descriptor
   // wrote them.
   int fd = open(path.c_str(), O_RDONLY);
   bool ok = fd >= 0 && fsync(fd) == 0;
   if (fd >= 0) {
      close(fd);
   }
   if (!ok) {
      fprintf(stderr, "%s: fsync: %m\n", name);
   }
   return ok;
}

}  // namespace

double
Seconds(std::chrono::steady_clock::duration d)
{
   return std::chrono::duration<double>(d).count();
}

// The values depend on index and offset, so a chunk can be regenerated for comparison. A tail
// shorter than 8 bytes keeps its old content.
void
FillChunk(std::vector<uint8> *chunk, uint64 index)
{
   for (size_t k = 0; k + 8 <= chunk->size(); k += 8) {
      uint64 v = index * 0x9E3779B97F4A7C15ull + k;
      memcpy(chunk->data() + k, &v, 8);
   }
}

// The parent is argv[1] if given, else a non-empty TMPDIR, else /tmp. Returns an empty string on
// failure; removing the folder is left to the caller.
std::string
MakeScratchDir(const char *name, int argc, char **argv)
{
   const char *tmp = getenv("TMPDIR");
   std::string parent = argc > 1 ? argv[1] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
   std::string pattern = parent + "/" + name + "-XXXXXX";
   // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer.
   std::vector<char> buffer(pattern.begin(), pattern.end());
   buffer.push_back('\0');
   if (mkdtemp(buffer.data()) == nullptr) {
      fprintf(stderr, "%s: mkdtemp: %m\n", name);
      return "";
   }
   return buffer.data();
}

// Runs args[0], looked up in PATH, and waits for it. args must not be empty. Only exit status 0
// counts as success; death by a signal is a failure.
bool
Run(const char *name, const std::vector<std::string> &args)
{
   // argv points into these strings, so copy must stay unchanged until the spawn.
   std::vector<std::string> copy = args;
   std::vector<char *> argv;
   for (std::string &a : copy) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // Discards the child's stdout; its stderr still shows.
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   pid_t pid;
   int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   if (spawned != 0) {
      fprintf(stderr, "%s: cannot run %s\n", name, args[0].c_str());
      return false;
   }
   int status = 0;
   waitpid(pid, &status, 0);
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s: %s failed\n", name, args[0].c_str());
      return false;
   }
   return true;
}

namespace {

void
PutLE32(uint8 *p, uint32 v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8)(v >> (8 * i));
   }
}

}  // namespace

// allocated is asked twice per track, once for the table and once for the data, so it must give
// the same answers both times or the entries point at the wrong data.
bool
WriteExpandingHdd(const char *name, const std::string &path, uint32 totalSectors,
                  const std::function<bool(uint32 track)> &allocated)
{
   const uint32 heads = 16;
   const uint32 sectorsPerTrack = 63;
   const uint32 cylinders = totalSectors / (heads * sectorsPerTrack);
   // Rounded up so that a partial last track gets an entry: 2048 sectors give 33 tracks, but only
   // 2 full cylinders.
   const uint32 tracks = (uint32)(((uint64)totalSectors + sectorsPerTrack - 1) / sectorsPerTrack);
   const size_t trackBytes = (size_t)sectorsPerTrack * 512;
   const size_t headBytes = (64 + (size_t)tracks * 4 + 511) / 512 * 512;

   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      fprintf(stderr, "%s: %s: %m\n", name, path.c_str());
      return false;
   }
   /* The header, then the track table in slices, so that a huge disk's table is never
    * held whole: this program's memory would show in the peaks it measures. */
   std::vector<uint8> slice(64, 0);
   memcpy(slice.data(), "WithoutFreeSpace", 16);
   PutLE32(&slice[16], 2);
   PutLE32(&slice[20], heads);
   PutLE32(&slice[24], cylinders);
   PutLE32(&slice[28], sectorsPerTrack);
   PutLE32(&slice[32], tracks);
   PutLE32(&slice[36], totalSectors);
   bool ok = fwrite(slice.data(), 1, slice.size(), f) == slice.size();
   // Data starts on the first sector after the padded table. With 33 tracks, headBytes is 512, so
   // the first allocated track lies at sector 1 and the next at 64. Entry 0 stays free to mean not
   // allocated.
   uint32 sector = (uint32)(headBytes / 512);
   const uint32 perSlice = 65536;
   for (uint32 first = 0; ok && first < tracks; first += perSlice) {
      const uint32 n = std::min(perSlice, tracks - first);
      slice.assign((size_t)n * 4, 0);
      for (uint32 k = 0; k < n; k++) {
         if (allocated(first + k)) {
            PutLE32(&slice[(size_t)k * 4], sector);
            sector += sectorsPerTrack;
         }
      }
      ok = fwrite(slice.data(), 1, slice.size(), f) == slice.size();
   }
   // Pads the table to a sector boundary: 316 zero bytes for 33 tracks.
   slice.assign(headBytes - 64 - (size_t)tracks * 4, 0);
   ok = ok && fwrite(slice.data(), 1, slice.size(), f) == slice.size();

   std::vector<uint64> track(trackBytes / 8);
   for (uint32 t = 0; ok && t < tracks; t++) {
      if (allocated(t)) {
         for (size_t i = 0; i < track.size(); i++) {
            // The track number fills the upper half and the word index the lower, so no two words
            // of the image are equal.
            track[i] = ((uint64)t << 32 | i) * 0x9E3779B97F4A7C15ull;
         }
         ok = fwrite(track.data(), 1, trackBytes, f) == trackBytes;
      }
   }
   // fclose comes first so that the file is closed even after a failed write, and its own flush
   // errors count.
   ok = fclose(f) == 0 && ok;
   if (!ok) {
      fprintf(stderr, "%s: writing %s: %m\n", name, path.c_str());
   }
   return ok;
}

Bool
Quiet(int, void *)
{
   return TRUE;
}

bool
RaceQemu(const Race &race)
{
   double bestOurs = 1e30;
   double bestQemu = 1e30;
   bool ok = true;
   for (int round = 0; ok && round < rounds; round++) {
      // Flushes earlier dirty data before the clock starts, so neither side pays for the other's
      // writes.
      sync();
      auto start = std::chrono::steady_clock::now();
      if (!race.convert() || !SyncFile(race.name, race.ours)) {
         return false;
      }
      double t = Seconds(std::chrono::steady_clock::now() - start);
      bestOurs = t < bestOurs ? t : bestOurs;
      printf("round %d ours: %.3f s (%lld MiB written)\n", round + 1, t,
             (long long)(File_GetSize(race.ours.c_str()) >> 20));
      // Runs outside the timed span, and before the output is deleted.
      if (round == 0 && race.checkFirst && !race.checkFirst()) {
         return false;
      }
      unlink(race.ours.c_str());

      sync();
      start = std::chrono::steady_clock::now();
      ok = Run(race.name, race.qemuConvert);
      t = Seconds(std::chrono::steady_clock::now() - start);
      bestQemu = t < bestQemu ? t : bestQemu;
      printf("round %d qemu: %.3f s (%lld MiB written)\n", round + 1, t,
             (long long)(File_GetSize(race.theirs.c_str()) >> 20));
      unlink(race.theirs.c_str());
   }
   if (!ok) {
      return false;
   }
   printf("best ours %.3f s, best qemu-img %.3f s\n", bestOurs, bestQemu);
   // Below 1 means that our conversion was faster.
   printf("ratio ours/qemu: %.3f\n", bestOurs / bestQemu);
   return true;
}

}  // namespace bench

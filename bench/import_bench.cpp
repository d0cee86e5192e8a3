/*
 * import_bench [folder] [rounds] [only]: whole imports as a user runs them. For each source (a
 * 2 GiB expanding Parallels disk with every other track allocated, a 2 GiB dynamic Virtual
 * PC disk with every other block allocated and random data, a 1 GiB fixed Virtual PC disk
 * a tenth written, each in a machine of its own) and each of the four target forms,
 * `ombrel-import` converts the machine and `qemu-img convert -O vmdk` of the same subformat
 * converts the disk, in alternation, each started with the source in the page cache and
 * the dirty pages of the run before written out; both times include an fsync of every
 * output file. In the same rounds the physical limit is timed: reading the source's
 * allocated bytes from the page cache, then writing and syncing as many bytes as qemu-img's
 * output keeps. Empty 1 TiB disks of both kinds go to the sparse forms (a flat 1 TiB target
 * would need 1 TiB of space).
 *
 * Every line reports medians of rounds (default 3); per case ours/qemu, ours/limit and the
 * importer's peak resident memory; the worst ours/qemu comes last. Each first conversion of
 * ours is checked against its source with `qemu-img compare`, untimed (an empty 1 TiB one
 * only for holding no more than its grain tables: the compare would take many minutes).
 *
 * With only, just the cases whose label holds that text run, and only their sources are
 * made.
 * ombrel-import is taken from $OMBREL_IMPORT, else from the build tree beside this program.
 * The files go to folder (default: $TMPDIR or /tmp) and are removed at the end; about
 * 12 GiB must be free there.
 */
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "file.h"

extern char **environ;

namespace {

const char *const name = "import_bench";
const uint64 MiB = 1ull << 20;

struct Source {
   std::string label;
   std::string machine;      /* what ombrel-import converts */
   std::string disk;         /* what qemu-img converts */
   const char *qemuFormat;
   bool empty;               /* a huge empty disk: sparse targets only, no limit */
};

struct Target {
   const char *label;
   std::vector<std::string> flags;
   const char *subformat;
   bool sparse;
};

const Target targets[] = {
   {"split sparse", {}, "twoGbMaxExtentSparse", true},
   {"mono sparse", {"--no-split"}, "monolithicSparse", true},
   {"split flat", {"--preallocate"}, "twoGbMaxExtentFlat", false},
   {"mono flat", {"--no-split", "--preallocate"}, "monolithicFlat", false},
};

double
Now()
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double
Median(std::vector<double> v)
{
   std::sort(v.begin(), v.end());
   return v.empty() ? 0 : v[v.size() / 2];
}

/* The regular files of folder (not recursive: bundles and qemu outputs are flat). */
std::vector<std::string>
FilesIn(const std::string &folder)
{
   std::vector<std::string> files;
   DIR *d = opendir(folder.c_str());
   if (d == nullptr) {
      return files;
   }
   while (struct dirent *e = readdir(d)) {
      std::string path = folder + "/" + e->d_name;
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
         files.push_back(path);
      }
   }
   closedir(d);
   return files;
}

bool
SyncAll(const std::string &folder)
{
   bool ok = true;
   for (const std::string &f : FilesIn(folder)) {
      int fd = open(f.c_str(), O_RDONLY);
      ok = fd >= 0 && fsync(fd) == 0 && ok;
      if (fd >= 0) {
         close(fd);
      }
   }
   return ok;
}

uint64
AllocatedBytes(const std::string &folder)
{
   uint64 total = 0;
   for (const std::string &f : FilesIn(folder)) {
      struct stat st;
      if (stat(f.c_str(), &st) == 0) {
         total += (uint64)st.st_blocks * 512;
      }
   }
   return total;
}

/* Reads the data regions of path (holes skipped) in 1 MiB requests; the bytes read. */
uint64
ReadData(const std::string &path)
{
   int fd = open(path.c_str(), O_RDONLY);
   if (fd < 0) {
      return 0;
   }
   std::vector<char> buffer(MiB);
   uint64 total = 0;
   off_t end = lseek(fd, 0, SEEK_END);
   off_t at = 0;
   while (at < end) {
      off_t data = lseek(fd, at, SEEK_DATA);
      if (data < 0) {
         break;
      }
      off_t hole = lseek(fd, data, SEEK_HOLE);
      for (off_t p = data; p < hole;) {
         ssize_t r = pread(fd, buffer.data(), (size_t)std::min<off_t>((off_t)MiB, hole - p), p);
         if (r <= 0) {
            break;
         }
         total += (uint64)r;
         p += r;
      }
      at = hole;
   }
   close(fd);
   return total;
}

/* Writes bytes of non-zero data into a new file in 1 MiB requests and syncs it. */
bool
WriteAndSync(const std::string &path, uint64 bytes)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   if (fd < 0) {
      return false;
   }
   std::vector<char> buffer(MiB, 0x5A);
   bool ok = true;
   for (uint64 done = 0; ok && done < bytes;) {
      size_t n = (size_t)std::min<uint64>(MiB, bytes - done);
      ok = write(fd, buffer.data(), n) == (ssize_t)n;
      done += n;
   }
   ok = fsync(fd) == 0 && ok;
   close(fd);
   unlink(path.c_str());
   return ok;
}

/*
 * Runs args with output discarded and env added; wall seconds including an fsync of every
 * file in syncFolder, and the child's peak resident memory in KiB. -1 on failure.
 */
double
Timed(const std::vector<std::string> &args, const std::vector<std::string> &env,
      const std::string &syncFolder, long *peakKiB)
{
   std::vector<std::string> copy = args;
   std::vector<char *> argv;
   for (std::string &a : copy) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   std::vector<std::string> envCopy = env;
   std::vector<char *> envp;
   for (std::string &e : envCopy) {
      envp.push_back(e.data());
   }
   for (char **e = environ; *e != nullptr; e++) {
      envp.push_back(*e);
   }
   envp.push_back(nullptr);

   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
   double start = Now();
   pid_t pid;
   int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
   posix_spawn_file_actions_destroy(&actions);
   if (spawned != 0) {
      fprintf(stderr, "%s: cannot run %s\n", name, args[0].c_str());
      return -1;
   }
   int status = 0;
   struct rusage usage;
   memset(&usage, 0, sizeof usage);
   wait4(pid, &status, 0, &usage);
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s: %s failed (status %d)\n", name, args[0].c_str(), status);
      return -1;
   }
   if (!SyncAll(syncFolder)) {
      fprintf(stderr, "%s: fsync in %s failed\n", name, syncFolder.c_str());
      return -1;
   }
   if (peakKiB != nullptr) {
      *peakKiB = usage.ru_maxrss;
   }
   return Now() - start;
}

/* Dirty pages of the run before written out, the source's pages cached. */
void
Settle(const Source &source)
{
   sync();
   (void)ReadData(source.disk);
}

std::string
Importer()
{
   const char *env = getenv("OMBREL_IMPORT");
   if (env != nullptr && *env != '\0') {
      return env;
   }
   char self[4096];
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   if (n <= 0) {
      return "ombrel-import";
   }
   self[n] = '\0';
   std::string dir(self);
   dir = dir.substr(0, dir.rfind('/'));
   return dir + "/../apps/import/console/ombrel-import";
}

void
FillRandom(std::vector<uint64> *words, uint64 *state)
{
   for (uint64 &w : *words) {
      /* xorshift64*: incompressible enough that no layer can take a shortcut. */
      *state ^= *state >> 12;
      *state ^= *state << 25;
      *state ^= *state >> 27;
      w = *state * 0x2545F4914F6CDD1Dull;
   }
}

/*
 * A raw image of bytes with random data in every chunk c with written(c), holes elsewhere,
 * converted into a Virtual PC disk of subformat by qemu-img.
 */
bool
MakeVhd(const std::string &vhd, uint64 bytes, uint64 chunk, const char *subformat,
        bool (*written)(uint64 chunk))
{
   const std::string raw = vhd + ".raw";
   int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   if (fd < 0 || ftruncate(fd, (off_t)bytes) != 0) {
      fprintf(stderr, "%s: %s: %m\n", name, raw.c_str());
      return false;
   }
   std::vector<uint64> words(chunk / 8);
   uint64 state = 0x9E3779B97F4A7C15ull;
   bool ok = true;
   for (uint64 c = 0; ok && c < bytes / chunk; c++) {
      if (written(c)) {
         FillRandom(&words, &state);
         ok = pwrite(fd, words.data(), chunk, (off_t)(c * chunk)) == (ssize_t)chunk;
      }
   }
   ok = close(fd) == 0 && ok;
   ok = ok && bench::Run(name, {"qemu-img", "convert", "-q", "-f", "raw", "-O", "vpc", "-o",
                                std::string("subformat=") + subformat + ",force_size=on", raw,
                                vhd});
   unlink(raw.c_str());
   return ok;
}

/* A Virtual PC machine "<folder>/<label>.vpc7" whose one disk is a package holding a new
 * "BaseDrive.vhd"; its path. */
std::string
VpcMachine(const std::string &folder, const std::string &label, std::string *base)
{
   const std::string machine = folder + "/" + label + ".vpc7";
   const std::string package = machine + "/Disk.vhdp";
   mkdir(machine.c_str(), 0777);
   mkdir(package.c_str(), 0777);
   *base = package + "/BaseDrive.vhd";
   FILE *f = fopen((machine + "/Configuration.plist").c_str(), "w");
   if (f != nullptr) {
      fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                 "<key>IDE/Drive/0/Location</key><dict><key>_CFURLString</key>"
                 "<string>file:///Users/old/Virtual%%20PC%%20List/%s.vpc7/Disk.vhdp/</string>"
                 "</dict>\n<key>Memory/RAM Size</key><integer>512</integer>\n"
                 "<key>ServiceVersion/GuestOSShortName</key><string>Windows Vista</string>\n"
                 "</dict></plist>\n", label.c_str());
      fclose(f);
   }
   return machine;
}

std::string
ParallelsMachine(const std::string &folder, const std::string &label, const std::string &hdd)
{
   const std::string pvs = folder + "/" + label + ".pvs";
   FILE *f = fopen(pvs.c_str(), "w");
   if (f != nullptr) {
      fprintf(f, "[System]\nParallels VM Name = %s\nMemory = 512\nOS Type = 149\n"
                 "[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\nDisk 0:0 connected = 1\n"
                 "Disk 0:0 media = 0\nDisk 0:0 image = %s\n", label.c_str(), hdd.c_str());
      fclose(f);
   }
   return pvs;
}

bool EveryOther(uint64 chunk) { return chunk % 2 == 0; }
bool EveryTenth(uint64 chunk) { return chunk % 10 == 3; }
bool Nothing(uint64) { return false; }

long
OwnPeakKiB()
{
   struct rusage usage;
   return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

struct Row {
   std::string label;
   double ours, qemu, limit;
   long peakKiB;
};

/* One case over all rounds; false when anything failed. */
bool
RunCase(const std::string &dir, const Source &source, const Target &target, int rounds,
        Row *row)
{
   const std::string bundle = dir + "/Ours.torvanvm";
   const std::string qemuDir = dir + "/qemu-out";
   const std::vector<std::string> env = {"OMBREL_USER_LIBRARY=" + dir + "/user",
                                         "OMBREL_MACHINE_LIBRARY=" + dir + "/machine"};
   std::vector<std::string> ours = {Importer()};
   ours.insert(ours.end(), target.flags.begin(), target.flags.end());
   ours.push_back(source.machine);
   ours.push_back(bundle);
   const std::vector<std::string> qemu = {"qemu-img", "convert", "-f", source.qemuFormat,
                                          "-O", "vmdk", "-o",
                                          std::string("subformat=") + target.subformat,
                                          source.disk, qemuDir + "/disk.vmdk"};
   std::vector<double> oursT, qemuT, limitT;
   row->peakKiB = 0;
   for (int round = 0; round < rounds; round++) {
      Settle(source);
      long peak = 0;
      double t = Timed(ours, env, bundle, &peak);
      if (t < 0) {
         return false;
      }
      oursT.push_back(t);
      row->peakKiB = std::max(row->peakKiB, peak);
      if (round == 0 && source.empty) {
         /* qemu-img compare walks a huge empty disk for many minutes: an empty copy is
          * checked by holding no data. */
         if (AllocatedBytes(bundle) > 256 * MiB) {
            fprintf(stderr, "%s: %s / %s: ours holds data\n", name, source.label.c_str(),
                    target.label);
            return false;
         }
      } else if (round == 0) {
         std::string vmdk;
         for (const std::string &f : FilesIn(bundle)) {
            if (f.size() > 5 && f.compare(f.size() - 5, 5, ".vmdk") == 0 &&
                (vmdk.empty() || f.size() < vmdk.size())) {
               vmdk = f;   /* the descriptor's name is the shortest */
            }
         }
         if (!bench::Run(name, {"qemu-img", "compare", "-q", "-f", source.qemuFormat,
                                source.disk, "-F", "vmdk", vmdk})) {
            fprintf(stderr, "%s: %s / %s: ours differs from the source\n", name,
                    source.label.c_str(), target.label);
            return false;
         }
      }
      File_DeleteDirectoryTree(bundle.c_str());

      Settle(source);
      mkdir(qemuDir.c_str(), 0777);
      t = Timed(qemu, {}, qemuDir, nullptr);
      if (t < 0) {
         return false;
      }
      qemuT.push_back(t);
      const uint64 kept = AllocatedBytes(qemuDir);
      File_DeleteDirectoryTree(qemuDir.c_str());

      if (!source.empty) {
         Settle(source);
         double start = Now();
         (void)ReadData(source.disk);
         if (!WriteAndSync(dir + "/limit.bin", kept)) {
            fprintf(stderr, "%s: the limit's write failed\n", name);
            return false;
         }
         limitT.push_back(Now() - start);
      }
   }
   row->label = source.label + ", " + target.label;
   row->ours = Median(oursT);
   row->qemu = Median(qemuT);
   row->limit = Median(limitT);
   return true;
}

void
PrintRow(const Row &r)
{
   printf("%-34s ours %7.3f s  qemu %7.3f s  ", r.label.c_str(), r.ours, r.qemu);
   if (r.limit > 0) {
      printf("limit %7.3f s  ours/qemu %.3f  ours/limit %.3f", r.limit, r.ours / r.qemu,
             r.ours / r.limit);
   } else {
      printf("limit       -    ours/qemu %.3f  ours/limit     -", r.ours / r.qemu);
   }
   printf("  peak %ld KiB\n", r.peakKiB);
   fflush(stdout);
}

}  // namespace

int
main(int argc, char **argv)
{
   const std::string dir = bench::MakeScratchDir(name, argc, argv);
   if (dir.empty()) {
      return 1;
   }
   const int rounds = argc > 2 ? std::max(3, atoi(argv[2])) : 3;
   const std::string only = argc > 3 ? argv[3] : "";
   for (const char *sub : {"/user", "/machine", "/vm"}) {
      mkdir((dir + sub).c_str(), 0777);
   }
   const std::string vm = dir + "/vm";

   /* A source is made only when one of its cases is to run. */
   auto wanted = [&only](const std::string &label, bool empty) {
      for (const Target &target : targets) {
         if ((!empty || target.sparse) &&
             (label + ", " + target.label).find(only) != std::string::npos) {
            return true;
         }
      }
      return false;
   };
   std::vector<Source> sources;
   bool ok = true;
   if (wanted("Parallels 2 GiB half", false)) {
      const std::string hdd = vm + "/half.hdd";
      ok = ok && bench::WriteExpandingHdd(name, hdd, 4u << 20,
                                          [](uint32 track) { return track % 2 == 0; });
      sources.push_back({"Parallels 2 GiB half", ParallelsMachine(vm, "Half", hdd), hdd,
                         "parallels", false});
   }
   if (wanted("VHD dynamic 2 GiB half", false)) {
      std::string base;
      std::string machine = VpcMachine(vm, "Dynamic", &base);
      ok = ok && MakeVhd(base, 2ull << 30, 2 * MiB, "dynamic", EveryOther);
      sources.push_back({"VHD dynamic 2 GiB half", machine, base, "vpc", false});
   }
   if (wanted("VHD fixed 1 GiB tenth", false)) {
      std::string base;
      std::string machine = VpcMachine(vm, "Fixed", &base);
      ok = ok && MakeVhd(base, 1ull << 30, MiB, "fixed", EveryTenth);
      sources.push_back({"VHD fixed 1 GiB tenth", machine, base, "vpc", false});
   }
   if (wanted("Parallels 1 TiB empty", true)) {
      const std::string hdd = vm + "/empty.hdd";
      /* Whole cylinders (1 TiB less 64 KiB): qemu-img's reader of the format stops on a
       * capacity that ends inside a track. */
      const uint32 sectors = (1u << 31) / (16 * 63) * (16 * 63);
      ok = ok && bench::WriteExpandingHdd(name, hdd, sectors, [](uint32) { return false; });
      sources.push_back({"Parallels 1 TiB empty", ParallelsMachine(vm, "Empty", hdd), hdd,
                         "parallels", true});
   }
   if (wanted("VHD dynamic 1 TiB empty", true)) {
      std::string base;
      std::string machine = VpcMachine(vm, "EmptyDynamic", &base);
      ok = ok && MakeVhd(base, 1ull << 40, 2 * MiB, "dynamic", Nothing);
      sources.push_back({"VHD dynamic 1 TiB empty", machine, base, "vpc", true});
   }

   std::vector<Row> rows;
   for (const Source &source : sources) {
      for (const Target &target : targets) {
         const std::string label = source.label + ", " + target.label;
         if (!ok || (source.empty && !target.sparse) || label.find(only) == std::string::npos) {
            continue;
         }
         Row row;
         ok = RunCase(dir, source, target, rounds, &row);
         if (ok) {
            PrintRow(row);
            rows.push_back(row);
         }
      }
   }
   File_DeleteDirectoryTree(dir.c_str());
   if (!ok || rows.empty()) {
      return 1;
   }

   const Row *worst = &rows[0];
   long peak = 0;
   for (const Row &r : rows) {
      if (r.ours / r.qemu > worst->ours / worst->qemu) {
         worst = &r;
      }
      peak = std::max(peak, r.peakKiB);
   }
   /* A spawned child starts from its parent's peak, so that is the floor of the measure. */
   printf("medians of %d rounds; largest peak memory of ours: %ld KiB (this program's own "
          "peak, the floor of that measure: %ld KiB)\n", rounds, peak, OwnPeakKiB());
   printf("worst ratio ours/qemu: %.3f (%s)\n", worst->ours / worst->qemu,
          worst->label.c_str());
   return 0;
}

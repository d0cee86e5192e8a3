/*
 * Builds a throwaway loop device for a test by running system tools as child processes. Prepare
 * makes the scratch folder, the watchdog and the image; Make then formats the image, while
 * MakePartitioned writes a table into it, and both go on to Attach, which records the device name
 * that Mount, Repartition and SyncPartitions need. Clean-up hangs on a pipe: once its write end
 * closes, through the destructor or the death of the process, the watchdog's shell script does the
 * work.
 */
#include "loopVolume.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

extern char **environ;

namespace ombrel_test {

namespace {

/*
 * Run by the watchdog once the test process has gone (its end of the pipe closes):
 * $1 the folder, $2 the image. Mounts inside the folder go deepest first.
 */
const char kCleanup[] =
   "read -r _\n"
   "for m in $(awk -v p=\"$1/\" 'index($5, p) == 1 { print $5 }' /proc/self/mountinfo"
   " | sort -r); do umount \"$m\" 2>/dev/null || umount -l \"$m\"; done\n"
   "for d in $(losetup -n -O NAME -j \"$2\"); do losetup -d \"$d\"; done\n"
   "rm -rf \"$1\"\n";

/* Runs argv without a shell; *out gets its standard output. Answers the exit status. */
int
Run(const std::vector<std::string> &args, std::string *out = nullptr)
{
   int fds[2];
   // Close-on-exec keeps both ends out of the new program; the copy that adddup2 puts on
   // descriptor 1 does not carry that flag.
   if (pipe2(fds, O_CLOEXEC) != 0) {
      return -1;
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
   posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
   std::vector<char *> argv;
   for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   pid_t pid = -1;
   int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   // The parent's own write end must go before the loop below, or read would never see the end of
   // the output.
   close(fds[1]);
   std::string text;
   char buf[256];
   ssize_t n;
   // The output is drained before waitpid: a program that writes more than the pipe holds would
   // otherwise block while the parent waits for it.
   while (rc == 0 && ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
      if (n > 0) {
         text.append(buf, (size_t)n);
      }
   }
   close(fds[0]);
   if (rc != 0) {
      return -1;
   }
   int status = 0;
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   if (out != nullptr) {
      *out = text;
   }
   // A program ended by a signal gives -1, just like one that could not be started.
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool
HaveCommand(const char *name)
{
   // "command" is built into the shell, hence sh. The name goes in unquoted, so it must be a plain
   // command name.
   return Run({"sh", "-c", std::string("command -v ") + name}) == 0;
}

}  // namespace

std::string
LoopVolume::Unavailable()
{
   if (geteuid() != 0) {
      return "loop devices can only be made by root";
   }
   int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
   if (control < 0) {
      return std::string("no usable /dev/loop-control: ") + strerror(errno);
   }
   close(control);
   for (const char *tool : {"losetup", "mkfs.ext4", "awk", "umount"}) {
      if (!HaveCommand(tool)) {
         return std::string("the command ") + tool +
                " is missing (packages mount, e2fsprogs, util-linux; scripts/install-deps)";
      }
   }
   return "";
}

std::string
LoopVolume::UnavailablePartitioned()
{
   std::string why = Unavailable();
   for (const char *tool : {"sfdisk", "partx"}) {
      // Tools are probed only while why is empty, so the first reason found is the one reported.
      if (why.empty() && !HaveCommand(tool)) {
         why = std::string("the command ") + tool +
               " is missing (packages fdisk, util-linux; scripts/install-deps)";
      }
   }
   return why;
}

std::string
LoopVolume::Prepare(uint64 bytes)
{
   char pattern[] = "/tmp/ombrel-loop-volume-XXXXXX";
   if (mkdtemp(pattern) == nullptr) {
      return std::string("no scratch folder: ") + strerror(errno);
   }
   folder = pattern;
   image = folder + "/volume.img";
   mountPoint = folder + "/mnt";

   // The watchdog starts before the image and the device exist, so that a failure or crash in a
   // later step still gets cleaned up.
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      return std::string("no pipe: ") + strerror(errno);
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // The script's first read blocks on this end until no process holds the write end.
   posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
   posix_spawnattr_t attr;
   posix_spawnattr_init(&attr);
   /* Its own session: a signal to the test's process group does not end the watchdog. */
   posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
   // With sh -c the word after the script becomes $0, which makes folder $1 and image $2.
   std::vector<std::string> args = {"sh", "-c", kCleanup, "loop-volume-watchdog", folder,
                                    image};
   std::vector<char *> argv;
   for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   int rc = posix_spawnp(&watchdog, "sh", &actions, &attr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   posix_spawnattr_destroy(&attr);
   close(fds[0]);
   if (rc != 0) {
      close(fds[1]);
      // posix_spawnp returns its error instead of setting errno. With watchdog at -1 the
      // destructor removes the folder itself.
      watchdog = -1;
      return std::string("cannot start the watchdog: ") + strerror(rc);
   }
   // Held open until the destructor. It is close-on-exec, so programs started meanwhile do not
   // keep the watchdog waiting.
   watchdogPipe = fds[1];

   /* Others may pass through to nodes and descriptors made here. */
   if (chmod(folder.c_str(), 0711) != 0 || mkdir(mountPoint.c_str(), 0755) != 0) {
      return std::string("cannot prepare the scratch folder: ") + strerror(errno);
   }

   int fd = open(image.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
   // ftruncate only sets the length; the new bytes read as zeros.
   bool sized = fd >= 0 && ftruncate(fd, (off_t)bytes) == 0;
   if (fd >= 0) {
      close(fd);
   }
   if (!sized) {
      return std::string("cannot make the image: ") + strerror(errno);
   }
   return "";
}

std::string
LoopVolume::Attach(bool partitioned)
{
   std::string out;
   std::vector<std::string> args = {"losetup", "--find", "--show"};
   if (partitioned) {
      args.push_back("--partscan");
   }
   args.push_back(image);
   if (Run(args, &out) != 0 || out.empty()) {
      return "losetup could not attach a loop device here";
   }
   // losetup --show prints the device path and a newline, which is cut off here.
   device = out.substr(0, out.find('\n'));
   return "";
}

std::string
LoopVolume::Make(uint64 bytes)
{
   std::string why = Prepare(bytes);
   if (!why.empty()) {
      return why;
   }
   // -F makes mkfs.ext4 accept a regular file in place of a block device.
   if (Run({"mkfs.ext4", "-q", "-F", image}) != 0) {
      return "mkfs.ext4 failed on the image";
   }
   return Attach(false);
}

std::string
LoopVolume::MakePartitioned(uint64 bytes, const std::string &table, uint8 fill)
{
   std::string why = Prepare(bytes);
   if (!why.empty()) {
      return why;
   }
   std::string script = folder + "/table.sfdisk";
   // The temporary stream is closed at the end of this statement, so the script is complete on
   // disk before sfdisk reads it.
   std::ofstream(script) << table;
   // The shell is there only for the redirection; the paths come in as $1 and $2 and are not
   // parsed as shell text.
   if (Run({"sh", "-c", "sfdisk -q \"$1\" < \"$2\"", "sh", image, script}) != 0) {
      return "sfdisk could not write the partition table into the image";
   }
   /* Filled after the table is written: sfdisk syncs the image, and a filled one takes long. */
   if (fill != 0) {
      int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
      std::vector<uint8> chunk(1 << 20, fill);
      // The first 512 bytes hold the partition table and must survive. With bytes at 2 MiB the
      // loop writes 1048576 and then 1048064 bytes, which ends exactly at the image's length.
      bool written = fd >= 0 && lseek(fd, 512, SEEK_SET) == 512;
      for (uint64 done = 512; written && done < bytes;) {
         size_t n = (size_t)std::min<uint64>(chunk.size(), bytes - done);
         // A short write counts as a failure and ends the loop.
         written = write(fd, chunk.data(), n) == (ssize_t)n;
         done += n;
      }
      if (fd >= 0) {
         close(fd);
      }
      if (!written) {
         return std::string("cannot fill the image: ") + strerror(errno);
      }
   }
   why = Attach(true);
   return why.empty() ? SyncPartitions() : why;
}

std::string
LoopVolume::Repartition(const std::string &table)
{
   std::string script = folder + "/table.sfdisk";
   std::ofstream(script) << table;
   // --no-reread skips sfdisk's check for a device in use; SyncPartitions brings the kernel up to
   // date afterwards.
   if (Run({"sh", "-c", "sfdisk -q --no-reread \"$1\" < \"$2\"", "sh", device, script}) != 0) {
      return "sfdisk could not write the partition table through " + device;
   }
   return SyncPartitions();
}

/*
 * The kernel may not read MBR tables itself (then the scan of losetup finds nothing), and a
 * table written through the device is only read again on request: partx tells the kernel
 * every partition of the table. Nodes appear a moment later; the wait ends once every
 * partition of the table has its node at its start and no other partition is left.
 */
std::string
LoopVolume::SyncPartitions()
{
   if (Run({"partx", "-u", device}) != 0) {
      return "partx could not update the partitions of " + device;
   }
   // The result of settle is ignored because the loop below checks the nodes itself.
   if (HaveCommand("udevadm")) {
      Run({"udevadm", "settle"});
   }
   std::string listed;
   if (Run({"partx", "-g", "-o", "NR,START", device}, &listed) != 0) {
      return "partx could not list the partitions of " + device;
   }
   // Partition number to start sector: a listed line "1 2048" becomes want[1] = 2048.
   std::map<int, unsigned long long> want;
   std::istringstream lines(listed);
   int number;
   unsigned long long start;
   while (lines >> number >> start) {
      want[number] = start;
   }
   // "/dev/loop7" gives "loop7", whose first partition is then "loop7p1" in sysfs.
   const std::string name = device.substr(device.rfind('/') + 1);
   const std::string sys = "/sys/class/block/" + name + "/";
   // 250 tries with 20 ms between them: it gives up after about 5 seconds.
   for (int tries = 0; tries < 250; tries++) {
      bool ready = true;
      for (const auto &[nr, first] : want) {
         std::string part = name + "p" + std::to_string(nr);
         // If the start file is missing, at keeps this value, which matches no real start sector.
         unsigned long long at = ~0ULL;
         std::ifstream(sys + part + "/start") >> at;
         struct stat st;
         ready = ready && at == first && stat(PartitionNode(nr).c_str(), &st) == 0 &&
                 S_ISBLK(st.st_mode);
      }
      // Partitions dropped by a new table must have left sysfs too: going from three to two, this
      // waits for p3 to vanish. Numbers above 16 are not looked at.
      for (int nr = 1; ready && nr <= 16; nr++) {
         struct stat st;
         ready = want.count(nr) != 0 ||
                 stat((sys + name + "p" + std::to_string(nr)).c_str(), &st) != 0;
      }
      if (ready) {
         return "";
      }
      usleep(20000);
   }
   return "the partitions of " + device + " did not show as its table says";
}

bool
LoopVolume::Mount(unsigned long flags, const char *data)
{
   return mount(device.c_str(), mountPoint.c_str(), "ext4", flags, data) == 0;
}

bool
LoopVolume::MountAt(const std::string &point, DiskArbMount *mount)
{
   bool found = false;
   for (const DiskArbMount &m : DiskArb_ReadMounts()) {
      if (m.mountPoint == point) {
         *mount = m;   /* the last one is what shows at the point */
         found = true;
      }
   }
   return found;
}

LoopVolume::~LoopVolume()
{
   if (watchdogPipe >= 0) {
      close(watchdogPipe);   /* the watchdog cleans up now */
   }
   // Waiting here means the watchdog has finished its script before the destructor returns, and it
   // leaves no zombie.
   if (watchdog > 0) {
      int status = 0;
      while (waitpid(watchdog, &status, 0) < 0 && errno == EINTR) {
      }
   } else if (!folder.empty()) {
      // Without a watchdog Prepare failed early, before any device was attached, so deleting the
      // folder is enough.
      Run({"rm", "-rf", folder});
   }
}

}  // namespace ombrel_test

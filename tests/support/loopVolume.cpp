#include "loopVolume.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
   close(fds[1]);
   std::string text;
   char buf[256];
   ssize_t n;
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
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool
HaveCommand(const char *name)
{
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
LoopVolume::Make(uint64 bytes)
{
   char pattern[] = "/tmp/ombrel-loop-volume-XXXXXX";
   if (mkdtemp(pattern) == nullptr) {
      return std::string("no scratch folder: ") + strerror(errno);
   }
   folder = pattern;
   image = folder + "/volume.img";
   mountPoint = folder + "/mnt";

   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      return std::string("no pipe: ") + strerror(errno);
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
   posix_spawnattr_t attr;
   posix_spawnattr_init(&attr);
   /* Its own session: a signal to the test's process group does not end the watchdog. */
   posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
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
      watchdog = -1;
      return std::string("cannot start the watchdog: ") + strerror(rc);
   }
   watchdogPipe = fds[1];

   /* Others may pass through to nodes and descriptors made here. */
   if (chmod(folder.c_str(), 0711) != 0 || mkdir(mountPoint.c_str(), 0755) != 0) {
      return std::string("cannot prepare the scratch folder: ") + strerror(errno);
   }

   int fd = open(image.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
   bool sized = fd >= 0 && ftruncate(fd, (off_t)bytes) == 0;
   if (fd >= 0) {
      close(fd);
   }
   if (!sized) {
      return std::string("cannot make the image: ") + strerror(errno);
   }
   if (Run({"mkfs.ext4", "-q", "-F", image}) != 0) {
      return "mkfs.ext4 failed on the image";
   }
   std::string out;
   if (Run({"losetup", "--find", "--show", image}, &out) != 0 || out.empty()) {
      return "losetup could not attach a loop device here";
   }
   device = out.substr(0, out.find('\n'));
   return "";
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
   if (watchdog > 0) {
      int status = 0;
      while (waitpid(watchdog, &status, 0) < 0 && errno == EINTR) {
      }
   } else if (!folder.empty()) {
      Run({"rm", "-rf", folder});
   }
}

}  // namespace ombrel_test

/*
 * Device facts and disk arbitration from sysfs, mountinfo and the block ioctls.
 */
#include "diskArb.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "log.h"

namespace {

// Describes block devices from sysfs, finds where they are mounted, and unmounts, remounts and
// ejects them. The mount table of the process is parsed into records, which are matched to a
// device and its partitions by device number or, for some file systems, by source name. Unmounting
// keeps the records of what it took away in a map under a lock, and mounting again consumes them,
// so only volumes unmounted by this process can be brought back. The order of mounts matters
// throughout: deepest first when unmounting, the reverse when restoring.
Bool
ReadTextFile(const std::string &path, std::string *text)
{
   std::ifstream in(path);
   if (!in) {
      return FALSE;
   }
   std::ostringstream ss;
   ss << in.rdbuf();
   *text = ss.str();
   return TRUE;
}

std::string
Trim(const std::string &s)
{
   // Attribute files in sysfs end in a newline, which would spoil comparisons such as the one with
   // "1".
   size_t b = s.find_first_not_of(" \t\n");
   if (b == std::string::npos) {
      return "";
   }
   size_t e = s.find_last_not_of(" \t\n");
   return s.substr(b, e - b + 1);
}

// A missing attribute and an empty one both come back as "", so callers can compare without asking
// whether the file exists.
std::string
ReadAttr(const std::string &path)
{
   std::string text;
   return ReadTextFile(path, &text) ? Trim(text) : std::string();
}

Bool
Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// Resolves symbolic links; "" means that the path could not be resolved.
std::string
RealPath(const std::string &path)
{
   char *r = realpath(path.c_str(), NULL);
   if (r == NULL) {
      return "";
   }
   std::string s = r;
   free(r);
   return s;
}

std::string
BaseName(const std::string &path)
{
   size_t pos = path.rfind('/');
   return pos == std::string::npos ? path : path.substr(pos + 1);
}

/* "\040" and friends back to their bytes. */
std::string
Unescape(const std::string &s)
{
   std::string out;
   for (size_t i = 0; i < s.size(); i++) {
      // A first digit of at most 3 keeps the value within one byte, as \377 is 255. Example: \040
      // gives (0 << 6) | (4 << 3) | 0 = 32, a space. A backslash that starts no such sequence is
      // copied as it is.
      if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
          s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
         out += (char)(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
         i += 3;
      } else {
         out += s[i];
      }
   }
   return out;
}

Bool
ParseDevNumber(const std::string &text, uint32 *major, uint32 *minor)
{
   unsigned a, b;
   char extra;
   // The extra %c detects trailing text: "8:1" converts two items, "8:1x" three and is refused.
   if (sscanf(text.c_str(), "%u:%u%c", &a, &b, &extra) != 2) {
      return FALSE;
   }
   *major = a;
   *minor = b;
   return TRUE;
}

/* mountPoint is path itself or one of its ancestors. */
Bool
MountCovers(const std::string &mountPoint, const std::string &path)
{
   // The root needs its own case, since the test below expects a slash after the mount point.
   if (mountPoint == "/") {
      return TRUE;
   }
   // The character after the prefix must be a slash: "/mnt/a" covers "/mnt/a/b" but not "/mnt/ab".
   return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
          (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// A number of 0:0 means that it could not be read; such a device is not matched by number.
struct DevId {
   uint32 major;
   uint32 minor;
   std::string name;
};

/* The device and, for a whole disk, its partitions. */
std::vector<DevId>
DeviceFamily(const char *sysRoot, const std::string &name)
{
   std::vector<DevId> family;
   std::string dir = std::string(sysRoot) + "/class/block/" + name;
   DevId self = {0, 0, name};
   if (!ParseDevNumber(ReadAttr(dir + "/dev"), &self.major, &self.minor)) {
      self.major = self.minor = 0;
   }
   family.push_back(self);
   // A partition has no partitions of its own, so the family is complete.
   if (Exists(dir + "/partition")) {
      return family;
   }
   std::string real = RealPath(dir);
   std::string blockDir = std::string(sysRoot) + "/class/block";
   /* Partitions are the sysfs entries whose real path lies inside the whole disk's. */
   std::vector<std::string> entries;
   if (DIR *d = opendir(blockDir.c_str())) {
      while (struct dirent *e = readdir(d)) {
         if (e->d_name[0] != '.') {
            entries.emplace_back(e->d_name);
         }
      }
      closedir(d);
   }
   for (const std::string &entry : entries) {
      std::string path = blockDir + "/" + entry;
      if (entry == name || !Exists(path + "/partition")) {
         continue;
      }
      std::string entryReal = RealPath(path);
      // The slash belongs to the comparison: ".../block/sda/sda1" lies inside ".../block/sda",
      // while ".../block/sdaa" merely starts with the same letters.
      if (real.empty() || entryReal.compare(0, real.size() + 1, real + "/") != 0) {
         continue;
      }
      DevId part = {0, 0, entry};
      if (!ParseDevNumber(ReadAttr(path + "/dev"), &part.major, &part.minor)) {
         part.major = part.minor = 0;
      }
      family.push_back(part);
   }
   return family;
}

/* The volumes unmounted by DiskArb_Unmount, by device name, until DiskArb_Mount. */
std::mutex unmountedLock;
// Keyed by the name from DiskArb_DeviceName, so "sdb" and "/dev/sdb" share an entry. The lists are
// deepest first, as MountAgain expects.
std::map<std::string, std::vector<DiskArbMount>> unmounted;

std::vector<std::string>
SplitOptions(const std::string &text)
{
   std::vector<std::string> out;
   std::istringstream in(text);
   std::string word;
   while (std::getline(in, word, ',')) {
      if (!word.empty()) {
         out.push_back(word);
      }
   }
   return out;
}

#ifndef MS_NOSYMFOLLOW
#define MS_NOSYMFOLLOW 256
#endif

/* The per-mount flags alone: what a bind mount takes. */
unsigned long
PerMountFlags(const std::string &options)
{
   static const struct {
      const char *name;
      unsigned long flag;
   } known[] = {
      {"ro", MS_RDONLY},         {"nosuid", MS_NOSUID},         {"nodev", MS_NODEV},
      {"noexec", MS_NOEXEC},     {"noatime", MS_NOATIME},       {"nodiratime", MS_NODIRATIME},
      {"relatime", MS_RELATIME}, {"nosymfollow", MS_NOSYMFOLLOW},
   };
   unsigned long flags = 0;
   // Words not in the table add nothing: "rw,nosuid,relatime" gives MS_NOSUID | MS_RELATIME.
   for (const std::string &opt : SplitOptions(options)) {
      for (const auto &k : known) {
         if (opt == k.name) {
            flags |= k.flag;
         }
      }
   }
   if ((flags & (MS_NOATIME | MS_RELATIME)) == 0) {
      flags |= MS_STRICTATIME;  /* left out, the kernel would choose relatime */
   }
   return flags;
}

/* Makes the mount at point shared, private or unbindable as it was. */
void
RestorePropagation(const DiskArbMount &m)
{
   // A mount without any propagation field is private.
   unsigned long type = MS_PRIVATE;
   // This is asked first because a mount can be shared and a slave at once, and "shared:" alone
   // would then tell half the truth.
   if (m.propagation.find("master:") != std::string::npos) {
      Log("DISKARB: %s was a slave mount; its master cannot be restored\n",
          m.mountPoint.c_str());
      return;
   }
   if (m.propagation.find("shared:") != std::string::npos) {
      type = MS_SHARED;
   } else if (m.propagation.find("unbindable") != std::string::npos) {
      type = MS_UNBINDABLE;
   }
   // The kernel takes a change of propagation as a call of its own, apart from mounting. A failure
   // is only logged, as the volume itself is back.
   if (mount(NULL, m.mountPoint.c_str(), NULL, type, NULL) != 0) {
      Log("DISKARB: restoring the propagation of %s failed: %s\n", m.mountPoint.c_str(),
          strerror(errno));
   }
}

Bool
MountWhole(const DiskArbMount &m)
{
   unsigned long flags;
   std::string data;
   DiskArb_MountArguments(m, &flags, &data);
   if (mount(m.source.c_str(), m.mountPoint.c_str(), m.fsType.c_str(), flags,
             data.empty() ? NULL : data.c_str()) == 0) {
      return TRUE;
   }
   // Some options that the kernel lists for a mounted file system are not accepted when mounting
   // it, which shows as EINVAL. Only then, and only if there were options, is a second try without
   // them worthwhile.
   if (errno != EINVAL || data.empty()) {
      Log("DISKARB: mounting %s on %s failed: %s\n", m.source.c_str(), m.mountPoint.c_str(),
          strerror(errno));
      return FALSE;
   }
   Log("DISKARB: mounting %s on %s with \"%s\" failed: %s; trying without those options\n",
       m.source.c_str(), m.mountPoint.c_str(), data.c_str(), strerror(errno));
   if (mount(m.source.c_str(), m.mountPoint.c_str(), m.fsType.c_str(), flags, NULL) != 0) {
      Log("DISKARB: mounting %s on %s failed: %s\n", m.source.c_str(), m.mountPoint.c_str(),
          strerror(errno));
      return FALSE;
   }
   return TRUE;
}

/* A folder of the file system bound at m's point, from a mount of its whole file system. */
Bool
MountBound(const DiskArbMount &m)
{
   std::string from;
   // The table is read afresh, because the mount to bind from may have been restored a moment ago
   // by MountAgain.
   for (const DiskArbMount &now : DiskArb_ReadMounts()) {
      if (now.major == m.major && now.minor == m.minor && now.source == m.source &&
          now.root == "/") {
         // With the file system on "/mnt/d" and root "/home", the source is "/mnt/d/home". On "/"
         // the root alone is already the full path.
         from = now.mountPoint == "/" ? m.root : now.mountPoint + m.root;
         break;
      }
   }
   if (from.empty()) {
      Log("DISKARB: %s showed %s of %s, whose file system is no longer mounted\n",
          m.mountPoint.c_str(), m.root.c_str(), m.source.c_str());
      return FALSE;
   }
   // A new bind mount ignores the other per-mount flags, so a second call remounts it with them.
   if (mount(from.c_str(), m.mountPoint.c_str(), NULL, MS_BIND, NULL) != 0 ||
       mount(NULL, m.mountPoint.c_str(), NULL, MS_REMOUNT | MS_BIND | PerMountFlags(m.options),
             NULL) != 0) {
      Log("DISKARB: binding %s on %s failed: %s\n", from.c_str(), m.mountPoint.c_str(),
          strerror(errno));
      return FALSE;
   }
   return TRUE;
}

/* Mounts unmounted (deepest first, as they were unmounted) again. */
Bool
MountAgain(const std::vector<DiskArbMount> &unmountedMounts)
{
   Bool ok = TRUE;
   // Whole file systems come back in the first pass and bound folders in the second, because
   // MountBound needs a mount of the whole file system to bind from.
   for (int pass = 0; pass < 2; pass++) {
      // Walking the deepest-first list backwards restores outer mounts before those that lie
      // inside them.
      for (auto m = unmountedMounts.rbegin(); m != unmountedMounts.rend(); ++m) {
         Bool whole = m->root == "/";
         if (whole != (pass == 0)) {
            continue;
         }
         if (whole ? MountWhole(*m) : MountBound(*m)) {
            RestorePropagation(*m);
         } else {
            // One failure does not stop the others; it only turns the result to FALSE.
            ok = FALSE;
         }
      }
   }
   return ok;
}

}  // namespace

std::string
DiskArb_DeviceName(const char *bsdName)
{
   // NULL becomes the empty name. Only the leading "/dev/" is removed, so "/dev/mapper/x" gives
   // "mapper/x".
   std::string name = bsdName != NULL ? bsdName : "";
   if (name.compare(0, 5, "/dev/") == 0) {
      name.erase(0, 5);
   }
   return name;
}

std::string
DiskArb_NodeName(const char *sysRoot, const char *bsdName)
{
   struct stat st;
   // A path to a block device may be an alias or a link. Its device number leads through the
   // dev/block folder of sysfs to the kernel's own name, such as dm-0 for a node under
   // /dev/mapper. If any step fails, the name is derived from the text alone.
   if (bsdName != NULL && strchr(bsdName, '/') != NULL && stat(bsdName, &st) == 0 &&
       S_ISBLK(st.st_mode)) {
      std::string link = std::string(sysRoot) + "/dev/block/" +
                         std::to_string(major(st.st_rdev)) + ":" +
                         std::to_string(minor(st.st_rdev));
      std::string real = RealPath(link);
      if (!real.empty()) {
         return BaseName(real);
      }
   }
   return DiskArb_DeviceName(bsdName);
}

void
DiskArb_MountArguments(const DiskArbMount &mount, unsigned long *flags, std::string *data)
{
   *flags = PerMountFlags(mount.options);
   data->clear();
   // Options with a mount flag become flags and the rest is passed on as text:
   // "rw,sync,errors=remount-ro" sets MS_SYNCHRONOUS and leaves "errors=remount-ro". The words
   // "rw" and "seclabel" are dropped, the first being the absence of MS_RDONLY and the second a
   // report of the kernel rather than a setting.
   for (const std::string &opt : SplitOptions(mount.superOptions)) {
      if (opt == "ro") {
         *flags |= MS_RDONLY;
      } else if (opt == "sync") {
         *flags |= MS_SYNCHRONOUS;
      } else if (opt == "dirsync") {
         *flags |= MS_DIRSYNC;
      } else if (opt == "lazytime") {
         *flags |= MS_LAZYTIME;
      } else if (opt == "mand") {
         *flags |= MS_MANDLOCK;
      } else if (opt != "rw" && opt != "seclabel") {
         *data += (data->empty() ? "" : ",") + opt;
      }
   }
}

Bool
DiskArb_DescribeDisk(const char *sysRoot, const char *bsdName, DiskArbDescription *out)
{
   std::string name = DiskArb_DeviceName(bsdName);
   // The name becomes one component of a sysfs path, so anything that would lead to another folder
   // is refused.
   if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      return FALSE;
   }
   std::string dir = std::string(sysRoot) + "/class/block/" + name;
   if (!Exists(dir)) {
      return FALSE;
   }
   // Filled locally, so that *out is untouched when the call returns FALSE.
   DiskArbDescription d;
   d.name = name;
   d.wholeDisk = name;
   std::string real = RealPath(dir);
   if (Exists(dir + "/partition") && !real.empty()) {
      // sysfs places a partition inside its disk: ".../block/sda/sda1" gives "sda".
      d.wholeDisk = BaseName(real.substr(0, real.rfind('/')));
   }
   std::string wholeDir = std::string(sysRoot) + "/class/block/" + d.wholeDisk;

   unsigned long long sectors = strtoull(ReadAttr(dir + "/size").c_str(), NULL, 10);
   // Checked before the multiplication, which could otherwise wrap around. An unreadable size
   // counts as 0 sectors.
   if (sectors > UINT64_MAX / 512) {
      Log("DISKARB: %s/size: sector count %llu out of range\n", dir.c_str(), sectors);
      return FALSE;
   }
   d.mediaSize = (uint64)sectors * 512;  /* sysfs counts 512-byte units whatever the medium */
   d.readOnly = ReadAttr(dir + "/ro") == "1";

   // Vendor and model belong to the disk, so a partition takes them from its whole disk. The outer
   // Trim removes the joining space when one of them is missing.
   std::string vendor = ReadAttr(wholeDir + "/device/vendor");
   std::string model = ReadAttr(wholeDir + "/device/model");
   d.mediaName = Trim(vendor + " " + model);

   std::string wholeReal = RealPath(wholeDir);
   // Either the removable flag or a USB, FireWire or Thunderbolt step in the resolved device path
   // makes a disk external.
   d.external = ReadAttr(wholeDir + "/removable") == "1" ||
                wholeReal.find("/usb") != std::string::npos ||
                wholeReal.find("/firewire") != std::string::npos ||
                wholeReal.find("/thunderbolt") != std::string::npos;
   d.loopBackingFile = ReadAttr(wholeDir + "/loop/backing_file");
   *out = d;
   return TRUE;
}

std::vector<DiskArbMount>
DiskArb_ParseMountInfo(const std::string &text)
{
   std::vector<DiskArbMount> mounts;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      std::string w;
      while (fields >> w) {
         f.push_back(w);
      }
      /* id parent major:minor root mountpoint options [optional...] - type source super */
      auto sep = std::find(f.begin(), f.end(), "-");
      // The number of optional fields varies, so the type, source and super options are located
      // from the "-" separator. Six fields must come before it, and a type and a source after it;
      // other lines are skipped.
      if (f.size() < 6 || sep == f.end() || sep - f.begin() < 6 || f.end() - sep < 3) {
         continue;
      }
      DiskArbMount m;
      if (!ParseDevNumber(f[2], &m.major, &m.minor)) {
         continue;
      }
      // Decoding comes after the split, since a decoded space in a name would have broken it into
      // two fields.
      m.root = Unescape(f[3]);
      m.mountPoint = Unescape(f[4]);
      m.options = f[5];
      // The optional fields are joined with spaces, as in "shared:5 master:2", and are searched by
      // RestorePropagation.
      for (auto opt = f.begin() + 6; opt != sep; ++opt) {
         m.propagation += (m.propagation.empty() ? "" : " ") + *opt;
      }
      m.fsType = Unescape(*(sep + 1));
      m.source = Unescape(*(sep + 2));
      if (f.end() - sep > 3) {
         m.superOptions = Unescape(*(sep + 3));
      }
      mounts.push_back(m);
   }
   return mounts;
}

std::vector<DiskArbMount>
DiskArb_ReadMounts(void)
{
   std::string text;
   if (!ReadTextFile("/proc/self/mountinfo", &text)) {
      // An unreadable table looks the same to callers as one without mounts.
      return {};
   }
   return DiskArb_ParseMountInfo(text);
}

std::string
DiskArb_MountSourceOf(const char *path)
{
   struct stat st;
   if (path == NULL || stat(path, &st) != 0) {
      return "";
   }
   // Mount points are listed with links resolved, so the path has to be resolved before comparing
   // prefixes.
   std::string real = RealPath(path);
   if (real.empty()) {
      return "";
   }
   std::vector<DiskArbMount> mounts = DiskArb_ReadMounts();
   // Points into mounts, which therefore must not change while best is in use.
   const DiskArbMount *best = NULL;
   Bool bestSameDev = FALSE;
   for (const DiskArbMount &m : mounts) {
      if (!MountCovers(m.mountPoint, real)) {
         continue;
      }
      // Some file systems, btrfs among them, report a number to stat that their mount line does
      // not show. A covering mount with another number is therefore kept as a fallback instead of
      // being skipped.
      Bool sameDev = m.major == major(st.st_dev) && m.minor == minor(st.st_dev);
      /* The device number decides; among equals the deepest (and latest) mount wins. */
      if (best == NULL || (sameDev && !bestSameDev) ||
          (sameDev == bestSameDev && m.mountPoint.size() >= best->mountPoint.size())) {
         best = &m;
         bestSameDev = sameDev;
      }
   }
   return best != NULL ? best->source : "";
}

std::vector<DiskArbMount>
DiskArb_MountsOfDevice(const std::vector<DiskArbMount> &mounts, const char *sysRoot,
                       const char *bsdName)
{
   std::vector<DevId> family = DeviceFamily(sysRoot, DiskArb_DeviceName(bsdName));
   std::vector<DiskArbMount> found;
   for (const DiskArbMount &m : mounts) {
      /*
       * A mount shows the number of its block device, except for file systems that span
       * devices and show a number of their own: only those are known by the source name,
       * which any other mount may carry as free text.
       */
      Bool anonymous = m.major == 0 && (m.fsType == "btrfs" || m.fsType == "bcachefs");
      for (const DevId &dev : family) {
         // The test for 0:0 keeps a device of unknown number from matching a mount by accident.
         Bool byNumber = (dev.major != 0 || dev.minor != 0) && m.major == dev.major &&
                         m.minor == dev.minor;
         if (byNumber || (anonymous && m.source == "/dev/" + dev.name)) {
            found.push_back(m);
            // A mount is listed once, even if several devices of the family match it.
            break;
         }
      }
   }
   // A mount inside another has the longer path, so sorting by length puts it first, and
   // unmounting in this order does not find an outer mount held by an inner one.
   std::stable_sort(found.begin(), found.end(), [](const DiskArbMount &a, const DiskArbMount &b) {
      return a.mountPoint.size() > b.mountPoint.size();
   });
   return found;
}

int
DiskArb_Unmount(const char *bsdName, Bool force)
{
   std::string name = DiskArb_DeviceName(bsdName);
   std::vector<DiskArbMount> mounts =
      DiskArb_MountsOfDevice(DiskArb_ReadMounts(), "/sys", name.c_str());
   if (mounts.empty()) {
      return DISKARB_NOT_MOUNTED;
   }
   std::vector<DiskArbMount> done;
   for (const DiskArbMount &m : mounts) {
      // With force, the mount is detached at once and cleaned up when it is no longer in use;
      // without it, a busy mount makes the call fail.
      if (umount2(m.mountPoint.c_str(), force ? MNT_DETACH : 0) != 0) {
         // Saved because logging and mounting again may change errno, which the caller is to see
         // as umount2 left it.
         int saved = errno;
         Log("DISKARB: unmounting %s from %s failed: %s\n", m.mountPoint.c_str(),
             m.source.c_str(), strerror(saved));
         /* Half an unmount helps nobody: what went is put back. */
         (void)MountAgain(done);
         errno = saved;
         return DISKARB_FAILED;
      }
      done.push_back(m);
   }
   std::lock_guard<std::mutex> hold(unmountedLock);
   // The records are appended, so a second unmount of the same device adds to those still waiting
   // for DiskArb_Mount.
   std::vector<DiskArbMount> &kept = unmounted[name];
   kept.insert(kept.end(), done.begin(), done.end());
   return DISKARB_UNMOUNTED;
}

Bool
DiskArb_Eject(const char *bsdName)
{
   DiskArbDescription d;
   if (!DiskArb_DescribeDisk("/sys", bsdName, &d)) {
      Log("DISKARB: cannot eject unknown device %s\n", bsdName);
      return FALSE;
   }
   // A partition cannot be ejected alone, so the request goes to its whole disk.
   std::string dev = "/dev/" + d.wholeDisk;
   // O_NONBLOCK lets a drive be opened even when it holds no medium.
   int fd = open(dev.c_str(), O_RDONLY | O_NONBLOCK);
   // A failed open and a failed ioctl share this branch, so the descriptor is closed only if there
   // is one. errno is kept across the logging and the close.
   if (fd < 0 || ioctl(fd, CDROMEJECT, 0) != 0) {
      int saved = errno;
      Log("DISKARB: cannot eject %s: %s\n", dev.c_str(), strerror(saved));
      if (fd >= 0) {
         close(fd);
      }
      errno = saved;
      return FALSE;
   }
   close(fd);
   return TRUE;
}

Bool
DiskArb_Mount(const char *bsdName)
{
   std::string name = DiskArb_DeviceName(bsdName);
   std::vector<DiskArbMount> mounts;
   {
      std::lock_guard<std::mutex> hold(unmountedLock);
      auto it = unmounted.find(name);
      if (it != unmounted.end()) {
         // The list is taken out under the lock and mounted after its release: a slow mount holds
         // up no other caller, and two calls at once cannot restore the same volumes twice.
         mounts.swap(it->second);
         unmounted.erase(it);
      }
   }
   if (mounts.empty()) {
      Log("DISKARB: no volumes of %s were unmounted here; nothing to mount\n", name.c_str());
      return FALSE;
   }
   return MountAgain(mounts);
}

Bool
DiskArb_GetDeviceFacts(int fd, DiskArbDeviceFacts *facts)
{
   uint64 size = 0;
   int sectorSize = 0;
   int readOnly = 0;
   // All three answers are needed; facts is written only after the last has arrived, so a failure
   // leaves it unchanged.
   if (ioctl(fd, BLKGETSIZE64, &size) != 0 || ioctl(fd, BLKSSZGET, &sectorSize) != 0 ||
       ioctl(fd, BLKROGET, &readOnly) != 0) {
      return FALSE;
   }
   facts->sizeBytes = size;
   facts->sectorSize = (uint32)sectorSize;
   facts->readOnly = readOnly != 0;
   return TRUE;
}

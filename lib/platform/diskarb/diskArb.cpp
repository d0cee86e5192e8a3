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
#include <sstream>

#include "log.h"

namespace {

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
   size_t b = s.find_first_not_of(" \t\n");
   if (b == std::string::npos) {
      return "";
   }
   size_t e = s.find_last_not_of(" \t\n");
   return s.substr(b, e - b + 1);
}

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
   if (mountPoint == "/") {
      return TRUE;
   }
   return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
          (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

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

}  // namespace

std::string
DiskArb_DeviceName(const char *bsdName)
{
   std::string name = bsdName != NULL ? bsdName : "";
   if (name.compare(0, 5, "/dev/") == 0) {
      name.erase(0, 5);
   }
   return name;
}

Bool
DiskArb_DescribeDisk(const char *sysRoot, const char *bsdName, DiskArbDescription *out)
{
   std::string name = DiskArb_DeviceName(bsdName);
   if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      return FALSE;
   }
   std::string dir = std::string(sysRoot) + "/class/block/" + name;
   if (!Exists(dir)) {
      return FALSE;
   }
   DiskArbDescription d;
   d.name = name;
   d.wholeDisk = name;
   std::string real = RealPath(dir);
   if (Exists(dir + "/partition") && !real.empty()) {
      d.wholeDisk = BaseName(real.substr(0, real.rfind('/')));
   }
   std::string wholeDir = std::string(sysRoot) + "/class/block/" + d.wholeDisk;

   unsigned long long sectors = strtoull(ReadAttr(dir + "/size").c_str(), NULL, 10);
   if (sectors > UINT64_MAX / 512) {
      Log("DISKARB: %s/size: sector count %llu out of range\n", dir.c_str(), sectors);
      return FALSE;
   }
   d.mediaSize = (uint64)sectors * 512;  /* sysfs counts 512-byte units whatever the medium */
   d.readOnly = ReadAttr(dir + "/ro") == "1";

   std::string vendor = ReadAttr(wholeDir + "/device/vendor");
   std::string model = ReadAttr(wholeDir + "/device/model");
   d.mediaName = Trim(vendor + " " + model);

   std::string wholeReal = RealPath(wholeDir);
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
      if (f.size() < 6 || sep == f.end() || sep - f.begin() < 6 || f.end() - sep < 3) {
         continue;
      }
      DiskArbMount m;
      if (!ParseDevNumber(f[2], &m.major, &m.minor)) {
         continue;
      }
      m.mountPoint = Unescape(f[4]);
      m.fsType = Unescape(*(sep + 1));
      m.source = Unescape(*(sep + 2));
      mounts.push_back(m);
   }
   return mounts;
}

std::vector<DiskArbMount>
DiskArb_ReadMounts(void)
{
   std::string text;
   if (!ReadTextFile("/proc/self/mountinfo", &text)) {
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
   std::string real = RealPath(path);
   if (real.empty()) {
      return "";
   }
   std::vector<DiskArbMount> mounts = DiskArb_ReadMounts();
   const DiskArbMount *best = NULL;
   Bool bestSameDev = FALSE;
   for (const DiskArbMount &m : mounts) {
      if (!MountCovers(m.mountPoint, real)) {
         continue;
      }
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
      for (const DevId &dev : family) {
         Bool byNumber = (dev.major != 0 || dev.minor != 0) && m.major == dev.major &&
                         m.minor == dev.minor;
         if (byNumber || m.source == "/dev/" + dev.name) {
            found.push_back(m);
            break;
         }
      }
   }
   std::stable_sort(found.begin(), found.end(), [](const DiskArbMount &a, const DiskArbMount &b) {
      return a.mountPoint.size() > b.mountPoint.size();
   });
   return found;
}

int
DiskArb_Unmount(const char *bsdName, Bool force)
{
   std::vector<DiskArbMount> mounts =
      DiskArb_MountsOfDevice(DiskArb_ReadMounts(), "/sys", bsdName);
   if (mounts.empty()) {
      return DISKARB_NOT_MOUNTED;
   }
   int result = DISKARB_UNMOUNTED;
   for (const DiskArbMount &m : mounts) {
      if (umount2(m.mountPoint.c_str(), force ? MNT_DETACH : 0) != 0) {
         Log("DISKARB: unmounting %s from %s failed: %s\n", m.mountPoint.c_str(),
             m.source.c_str(), strerror(errno));
         result = DISKARB_FAILED;
      }
   }
   return result;
}

Bool
DiskArb_Eject(const char *bsdName)
{
   DiskArbDescription d;
   if (!DiskArb_DescribeDisk("/sys", bsdName, &d)) {
      Log("DISKARB: cannot eject unknown device %s\n", bsdName);
      return FALSE;
   }
   std::string dev = "/dev/" + d.wholeDisk;
   int fd = open(dev.c_str(), O_RDONLY | O_NONBLOCK);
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
   Log("DISKARB: mounting %s on request is not available on this platform\n", bsdName);
   return FALSE;
}

Bool
DiskArb_GetDeviceFacts(int fd, DiskArbDeviceFacts *facts)
{
   uint64 size = 0;
   int sectorSize = 0;
   int readOnly = 0;
   if (ioctl(fd, BLKGETSIZE64, &size) != 0 || ioctl(fd, BLKSSZGET, &sectorSize) != 0 ||
       ioctl(fd, BLKROGET, &readOnly) != 0) {
      return FALSE;
   }
   facts->sizeBytes = size;
   facts->sectorSize = (uint32)sectorSize;
   facts->readOnly = readOnly != 0;
   return TRUE;
}

/*
 * The host side of device disks: block-device ioctls on a read-only descriptor and the
 * device registry built from sysfs. A device the user may not read is opened again with
 * the super user's rights when the process holds the administrator right.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "deviceCreate.h"
#include "fileIO.h"
#include "id.h"
#include "platform/diskarb/diskArb.h"
#include "platform_registry.h"
#include "str.h"
#include "util.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

/* A read-only descriptor that closes itself; fd is -1 when the device cannot be opened. */
class DeviceFd {
public:
   // The handle is invalidated before the open, so the destructor can tell whether there is
   // anything to close when the open fails.
   explicit DeviceFd(const char *path)
   {
      FileIO_Invalidate(&file);
      FileIOResult res = FileIO_Open(&file, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
      // Only a permission failure is retried with privilege, and only when the process holds the
      // administrator right; other failures leave fd at -1 at once.
      if (res == FILEIO_NO_PERMISSION && Id_AuthCheck("system.privilege.admin", NULL)) {
         res = FileIO_Open(&file, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_PRIVILEGED,
                           FILEIO_OPEN);
      }
      fd = res == FILEIO_SUCCESS ? file.fd : -1;
   }
   // The name is cleared even when the open failed. fd is a plain copy of the handle's descriptor,
   // so users of this class must not close it themselves.
   ~DeviceFd()
   {
      if (FileIO_IsValid(&file)) {
         (void)FileIO_Close(&file);
      }
      FileIO_ClearName(&file);
   }
   // A copy would close the same descriptor a second time.
   DeviceFd(const DeviceFd &) = delete;
   DeviceFd &operator=(const DeviceFd &) = delete;
   int fd;

private:
   FileIOHandle file;
};

// stat follows symbolic links, so a link to a block device passes too.
Bool
HostIsBlockDevice(const char *path)
{
   struct stat st;
   return stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

Bool
HostGetSize(const char *path, uint64 *bytes, uint32 *blockSize)
{
   DeviceFd dev(path);
   DiskArbDeviceFacts facts;
   if (dev.fd < 0 || !DiskArb_GetDeviceFacts(dev.fd, &facts)) {
      return FALSE;
   }
   *bytes = facts.sizeBytes;
   *blockSize = facts.sectorSize;
   return TRUE;
}

Bool
HostGetMaxReadSectors(const char *path, uint64 *sectors)
{
   DeviceFd dev(path);
   // BLKSECTGET stores an unsigned short, so the variable must have exactly that type.
   unsigned short max = 0;
   if (dev.fd < 0 || ioctl(dev.fd, BLKSECTGET, &max) != 0) {
      return FALSE;
   }
   *sectors = max;
   return TRUE;
}

Bool
HostIsWritable(const char *path, Bool *writable)
{
   DeviceFd dev(path);
   DiskArbDeviceFacts facts;
   if (dev.fd < 0 || !DiskArb_GetDeviceFacts(dev.fd, &facts)) {
      return FALSE;
   }
   *writable = !facts.readOnly;
   return TRUE;
}

Bool
HostRead(const char *path, uint64 first, uint64 count, void *buffer)
{
   DeviceFd dev(path);
   // Keeps count * 512 within size_t; a wrapped product would let a short read pass as complete.
   if (dev.fd < 0 || count > SIZE_MAX / 512) {
      return FALSE;
   }
   size_t want = (size_t)(count * 512);
   size_t done = 0;
   // pread may return less than asked, so the loop goes on from done: after 512 of 1024 bytes the
   // next call starts 512 bytes further on. Reaching the end of the device returns 0 and fails the
   // read, though the buffer may already be partly filled.
   while (done < want) {
      ssize_t n = pread(dev.fd, (char *)buffer + done, want - done,
                        (off_t)(first * 512 + done));
      if (n <= 0) {
         if (n < 0 && errno == EINTR) {
            continue;
         }
         return FALSE;
      }
      done += (size_t)n;
   }
   return TRUE;
}

/* The kernel's device tree; only tests move it. */
std::string gSysfsRoot = "/sys";

const std::string &
SysfsRoot()
{
   return gSysfsRoot;
}

/*
 * The registry knows a device by its kernel name, while a disk may name it through any node
 * or link (/dev/disk/by-id/... names every disk): "/dev/" and the kernel name of the block
 * device a path leads to, found through its device number; "" when it leads to none the
 * kernel lists.
 */
std::string
KernelNode(const char *path)
{
   struct stat st;
   if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) {
      return "";
   }
   // For device number 8:1 this builds /sys/dev/block/8:1, a link to a directory ending in a name
   // such as sda1, which gives /dev/sda1.
   std::string numbers = SysfsRoot() + "/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                         std::to_string(minor(st.st_rdev));
   char *sysfs = realpath(numbers.c_str(), NULL);
   if (sysfs == NULL) {
      return "";
   }
   // slash points into the realpath buffer, so the name is copied into node before that buffer is
   // freed.
   const char *slash = strrchr(sysfs, '/');
   std::string node = std::string("/dev/") + (slash != NULL ? slash + 1 : sysfs);
   free(sysfs);
   return node;
}

PlatformRegistryEntry *
EntryOfNode(const char *path)
{
   std::string node = KernelNode(path);
   return node.empty() ? NULL : UtilMacOS_ServiceForBSDName(node.c_str());
}

char *
HostGetInterconnect(const char *path)
{
   std::string node = KernelNode(path);
   return node.empty() ? NULL : UtilMacOS_GetPhysicalInterconnect(node.c_str());
}

char *
DevName(const PlatformRegistryEntry *entry)
{
   char *name = UtilMacOS_GetStringProperty(entry, "BSD Name");
   if (name == NULL) {
      return NULL;
   }
   char *path = Str_Asprintf(NULL, "/dev/%s", name);
   free(name);
   return path;
}

// Climbs from the path's entry to the nearest ancestor marked whole, such as sda for sda1. A path
// that is already whole comes back as given, so a link stays a link.
char *
HostGetWholeDevice(const char *path)
{
   PlatformRegistryEntry *entry = EntryOfNode(path);
   if (entry == NULL) {
      return NULL;
   }
   Bool whole = FALSE;
   Bool known = UtilMacOS_GetBoolProperty(entry, "Whole", &whole);
   ASSERT(known);
   char *answer = NULL;
   if (whole) {
      answer = Util_SafeStrdup(path);
   } else {
      PlatformRegistryEntry *parent = PlatformRegistry_Parent(entry);
      while (parent != NULL && answer == NULL) {
         Bool parentWhole = FALSE;
         if (UtilMacOS_GetBoolProperty(parent, "Whole", &parentWhole) && parentWhole) {
            answer = DevName(parent);
         }
         // The next ancestor is fetched before the current one is released, because the lookup
         // needs it. Once there is an answer nothing more is fetched, which ends the loop.
         PlatformRegistryEntry *up = answer == NULL ? PlatformRegistry_Parent(parent) : NULL;
         PlatformRegistry_ReleaseEntry(parent);
         parent = up;
      }
      if (parent != NULL) {
         PlatformRegistry_ReleaseEntry(parent);
      }
   }
   PlatformRegistry_ReleaseEntry(entry);
   return answer;
}

/* The partition's first byte, from sysfs "start" (512-byte units on every device). */
Bool
PartitionStartBytes(const char *name, uint64 *start)
{
   std::string file = SysfsRoot() + "/class/block/" + name + "/start";
   FILE *f = fopen(file.c_str(), "r");
   if (f == NULL) {
      return FALSE;
   }
   unsigned long long value = 0;
   // Larger values are refused because the product below would wrap. start is written even then,
   // so use it only when the result is TRUE; 2048 gives 1048576.
   Bool ok = fscanf(f, "%llu", &value) == 1 && value <= UINT64_MAX / 512;
   fclose(f);
   *start = value * 512;
   return ok;
}

char *
HostGetPartitionNode(const char *wholePath, uint64 startBytes)
{
   PlatformRegistryEntry *entry = EntryOfNode(wholePath);
   if (entry == NULL) {
      return NULL;
   }
   Bool whole = FALSE;
   Bool known = UtilMacOS_GetBoolProperty(entry, "Whole", &whole);
   ASSERT(known && whole);

   char *answer = NULL;
   PlatformRegistryIterator *it = PlatformRegistry_Children(entry);
   // Runs through all children even after a match, so that each one is released. Testing answer
   // first keeps the first match and avoids losing its text to a second one.
   for (PlatformRegistryEntry *child = it != NULL ? PlatformRegistry_Next(it) : NULL;
        child != NULL; child = PlatformRegistry_Next(it)) {
      Bool leaf = FALSE;
      char *name = UtilMacOS_GetStringProperty(child, "BSD Name");
      uint64 start = 0;
      if (answer == NULL && name != NULL && UtilMacOS_GetBoolProperty(child, "Leaf", &leaf) &&
          leaf && PartitionStartBytes(name, &start) && start == startBytes) {
         answer = Str_Asprintf(NULL, "/dev/%s", name);
      }
      free(name);
      PlatformRegistry_ReleaseEntry(child);
   }
   if (it != NULL) {
      PlatformRegistry_ReleaseIterator(it);
   }
   PlatformRegistry_ReleaseEntry(entry);
   return answer;
}

} // namespace

// A const at namespace scope has internal linkage by default; this declaration lets
// deviceCreate.cpp link to the table.
extern const DeviceProbeOps DeviceCreateHostProbe;
// Entries are positional and must follow the field order of DeviceProbeOps. HostGetInterconnect
// and HostGetWholeDevice share a signature, so swapping them would still compile.
const DeviceProbeOps DeviceCreateHostProbe = {
   HostIsBlockDevice,
   HostGetSize,
   HostGetMaxReadSectors,
   HostIsWritable,
   HostRead,
   HostGetInterconnect,
   HostGetWholeDevice,
   HostGetPartitionNode,
};

// Affects both the lookup by device number and the reading of partition starts. Empty text counts
// like NULL and restores the default.
void
DeviceCreateMacos_SetSysfsRoot(const char *root)
{
   gSysfsRoot = root != NULL && root[0] != '\0' ? root : "/sys";
}

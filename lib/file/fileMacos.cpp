/*
 * Disk arbitration for the file utilities: descriptions, unmounting, ejecting and mounting
 * of devices, over the Linux device layer.
 */
#include "file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fileInt.h"
#include "id.h"
#include "log.h"
#include "msg.h"
#include "platform/diskarb/diskArb.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

const char *const sysRoot = "/sys";

Bool
FileMacosDiskDescription(const char *bsdName, DiskArbDescription *out)
{
   return DiskArb_DescribeDisk(sysRoot, bsdName, out);
}

/* The description of the whole disk under the volume of path. */
Bool
FileMacosWholeDiskDescription(const char *path, DiskArbDescription *out)
{
   char *device = File_GetMountDevice(path);
   if (device == NULL) {
      return FALSE;
   }
   std::string dev = device;
   free(device);
   DiskArbDescription volume;
   if (dev.compare(0, 5, "/dev/") != 0 || !FileMacosDiskDescription(dev.c_str(), &volume)) {
      return FALSE;
   }
   return FileMacosDiskDescription(volume.wholeDisk.c_str(), out);
}

}  // namespace

int
FileMacos_UnmountDev(const char *bsdName, Bool force, Bool eject)
{
   ASSERT(bsdName != NULL);
   /* A node outside /dev or a link to one names its device by number, not by name. */
   std::string name = DiskArb_NodeName(sysRoot, bsdName);
   DiskArbDescription d;
   if (!FileMacosDiskDescription(name.c_str(), &d)) {
      Log("FILE: Failed to create a DA disk.\n");
      return FILEMACOS_UNMOUNT_FAILED;
   }
   int result;
   switch (DiskArb_Unmount(name.c_str(), force)) {
   case DISKARB_UNMOUNTED:
      result = FILEMACOS_UNMOUNT_SUCCESS;
      break;
   case DISKARB_NOT_MOUNTED:
      result = FILEMACOS_UNMOUNT_NOT_MOUNTED;
      break;
   default:
      Log("FILE: DA reported failure to unmount %s: %08X.\n", d.name.c_str(), (unsigned)errno);
      result = FILEMACOS_UNMOUNT_FAILED;
      break;
   }
   if (eject && !DiskArb_Eject(name.c_str())) {
      Log("FILE: DA reported failure to eject %s: %d.\n", d.name.c_str(), errno);
   }
   return result;
}

void
FileMacos_MountDevAsyncNoResult(const char *bsdName, Bool asSuperUser)
{
   ASSERT(bsdName != NULL);
   std::string name = DiskArb_NodeName(sysRoot, bsdName);
   DiskArbDescription d;
   if (!FileMacosDiskDescription(name.c_str(), &d)) {
      Warning("%s: Unable to create disk.\n", "FileMacos_MountDevAsyncNoResult");
      return;
   }
   Bool wasSuperUser = geteuid() == 0;
   if (asSuperUser) {
      Id_SetSuperUser(TRUE);
   }
   /* mount(2) returns once the volume is there, so the request is simply made in place. */
   (void)DiskArb_Mount(name.c_str());
   if (asSuperUser) {
      int saved = errno;
      Id_SetSuperUser(wasSuperUser);
      errno = saved;
   }
}

Bool
FileMacos_HasMountedVolumes(const char *bsdName)
{
   ASSERT(bsdName != NULL);
   std::string name = DiskArb_NodeName(sysRoot, bsdName);
   return !DiskArb_MountsOfDevice(DiskArb_ReadMounts(), sysRoot, name.c_str()).empty();
}

Bool
FileMacos_IsOnExternalDevice(const char *path)
{
   ASSERT(path != NULL);
   DiskArbDescription whole;
   return FileMacosWholeDiskDescription(path, &whole) && whole.external;
}

/* A loop device over an image file that does not occupy its full length. */
Bool
FileMacos_IsOnSparseDiskImage(const char *path)
{
   ASSERT(path != NULL);
   DiskArbDescription whole;
   if (!FileMacosWholeDiskDescription(path, &whole) || whole.loopBackingFile.empty()) {
      return FALSE;
   }
   struct stat st;
   if (stat(whole.loopBackingFile.c_str(), &st) != 0) {
      return FALSE;
   }
   return (uint64)st.st_blocks * 512 < (uint64)st.st_size;
}

char *
FileMacos_GetDeviceDescription(const char *bsdName)
{
   ASSERT(bsdName != NULL);
   DiskArbDescription d;
   if (!FileMacosDiskDescription(bsdName, &d) || d.mediaSize == 0 || d.mediaName.empty()) {
      return NULL;
   }
   char *size = Msg_FormatSizeInBytes(d.mediaSize);
   std::string text = std::string(size) + " " + d.mediaName;
   free(size);
   return Util_SafeStrdup(text.c_str());
}

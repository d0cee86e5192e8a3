/*
 * The Virtual PC property-list reader on arbitrary bytes: it must answer or throw
 * ImportException, never crash, hang or touch anything outside its package folder.
 *
 * Each input becomes "Configuration.plist" in a private ".vpc7" folder, because the reader
 * takes a path (it locates disks and saved state beside the list).
 */
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foreignVmImport/vpcConfig.h"
#include "fuzzSupport.h"
#include "log.h"

namespace {

std::string plistPath;

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
   std::string package = fuzzsupport::MakeRoot("plist_fuzz") + "/Fuzz.vpc7";
   mkdir(package.c_str(), 0777);
   /* One disk the reader can locate, so both the located and the unreachable paths run. */
   mkdir((package + "/Disk.vhdp").c_str(), 0777);
   plistPath = package + "/Configuration.plist";
   /* Warnings about bad inputs are expected by the thousand. */
   Log_SetQuietWarning(TRUE);
   return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   fuzzsupport::WriteBytes(plistPath, data, size);

   try {
      VpcConfig reader(plistPath);
      std::vector<ForeignDiskInfo> disks;
      reader.GetDisks(&disks);
      if (disks.empty() || disks.size() > 3) {
         abort();
      }
      for (const ForeignDiskInfo &disk : disks) {
         reader.SetDiskPath(disk, "/located");
      }
      std::vector<ForeignDiskInfo> cdroms;
      reader.GetCdRoms(&cdroms);
      std::vector<NetworkInfo> networks;
      reader.GetNetworks(&networks);
      if (cdroms.size() != 1 || networks.size() != 1) {
         abort();
      }
      /* No device position may be named twice. */
      for (const ForeignDiskInfo &disk : disks) {
         if (disk.bus == cdroms[0].bus && disk.unit == cdroms[0].unit) {
            abort();
         }
      }
      (void)reader.GetDisplayName();
      (void)reader.GetMemorySize();
      (void)reader.GetGuestOS();
      (void)reader.GetUsb();
      (void)reader.IsSuspended();
   } catch (const ImportException &) {
   }
   (void)VpcConfig_PathFromURL(std::string(reinterpret_cast<const char *>(data), size));
   return 0;
}

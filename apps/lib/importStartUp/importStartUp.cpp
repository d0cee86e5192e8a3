/*
 * The start-up order and the host product's layout, shared by both importers.
 */
#include <cstdio>
#include <cstdlib>

#include "diskLib.h"
#include "file.h"
#include "importStartUp.h"
#include "log.h"
#include "platform_host.h"
#include "preference.h"
#include "util_alloc.h"

const char ImportStartUp_AppName[] = "Ombrel Importer";
const char ImportStartUp_SupportSubPath[] = "Application Support/Torvan Ombrel";
const char ImportStartUp_HelperBundleName[] = "tiru-1.0.torvanvm";
const char ImportStartUp_BundleExtension[] = ".torvanvm";

namespace {

std::string
TakeString(char *heap)
{
   std::string text = heap != NULL ? heap : "";
   free(heap);
   return text;
}

}  // namespace


bool
ImportStartUp_Run(const char *program, const char *appName, const char *appVersion,
                  std::string *userLibrary, std::string *machineLibrary)
{
   if (!DiskLib_Init()) {
      fprintf(stderr, "%s: the disk library cannot be started\n", program);
      return false;
   }
   Preference_DisablePolling();
   (void)Preference_Init();

   *userLibrary = TakeString(PlatformHost_UserLibraryDir());
   *machineLibrary = TakeString(PlatformHost_MachineLibraryDir());
   if (userLibrary->empty() || machineLibrary->empty()) {
      fprintf(stderr, "%s: the user's Library folder cannot be found\n", program);
      return false;
   }
   std::string logDir = *userLibrary + "/Logs/" + appName;
   if (!File_IsDirectory(logDir.c_str()) && !File_CreateDirectoryHierarchy(logDir.c_str())) {
      fprintf(stderr, "%s: cannot create the log folder '%s': %s\n", program,
              logDir.c_str(), Err_ErrString());
      return false;
   }
   std::string logPath = logDir + "/import.log";
   if (!Log_InitEx(Util_SafeStrdup(logPath.c_str()), NULL, NULL, appName, appVersion, TRUE,
                   FALSE, 10, 0, 0, TRUE, 0)) {
      fprintf(stderr, "%s: cannot open the log '%s'\n", program, logPath.c_str());
      return false;
   }
   return true;
}


ImportHostLayout
ImportStartUp_HostLayout(const std::string &userLibrary, const std::string &machineLibrary)
{
   ImportHostLayout layout;
   layout.support = machineLibrary + "/" + ImportStartUp_SupportSubPath;
   layout.engineBundle = layout.support + "/tvx";
   layout.engine = File_IsDirectory(layout.engineBundle.c_str())
                      ? layout.engineBundle + "/torvan-tvx"
                      : layout.support + "/torvan-tvx";
   layout.toolsIso = layout.support + "/isoimages/windows.iso";
   layout.helperVm = layout.support + "/" + ImportStartUp_HelperBundleName;
   layout.helperCopy = userLibrary + "/" + ImportStartUp_SupportSubPath +
                       "/Virtual Machines/Helper/" + ImportStartUp_HelperBundleName;
   return layout;
}


void
ImportStartUp_PrepareHelperCopy(const ImportHostLayout &layout)
{
   if (!File_IsDirectory(layout.helperCopy.c_str())) {
      (void)File_CreateDirectoryHierarchy(layout.helperCopy.c_str());
   }
}


CreatedBundle::~CreatedBundle()
{
   if (!keep && !File_DeleteDirectoryTree(path.c_str())) {
      fprintf(stderr, "%s: could not remove the unfinished bundle '%s'\n", program,
              path.c_str());
   }
}

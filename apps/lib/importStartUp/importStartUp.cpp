/*
 * The start-up order and the host product's layout, shared by both importers.
 */
#include <cstdio>
#include <cstdlib>

#include "diskLib.h"
#include "file.h"
#include "importStartUp.h"
#include "log.h"
#include "msg.h"
#include "platform_host.h"
#include "preference.h"
#include "util_alloc.h"

const char ImportStartUp_AppName[] = "Ombrel Importer";
const char ImportStartUp_SupportSubPath[] = "Application Support/Torvan Ombrel";
const char ImportStartUp_HelperBundleName[] = "tiru-1.0.torvanvm";
const char ImportStartUp_BundleExtension[] = ".torvanvm";

namespace {

// Takes over a malloc'ed string: the text is copied before the buffer is freed, so the caller must
// not use or free the pointer afterwards. NULL comes back as an empty string, which is how
// ImportStartUp_Run recognises a folder that was not found.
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
                  ImportLogPolicy logPolicy, std::string *userLibrary,
                  std::string *machineLibrary)
{
   // Until the log is open, failures can only be told on standard error, hence fprintf here and
   // below.
   if (!DiskLib_Init()) {
      fprintf(stderr, "%s: the disk library cannot be started\n", program);
      return false;
   }
   Preference_DisablePolling();
   (void)Preference_Init();

   *userLibrary = TakeString(PlatformHost_UserLibraryDir());
   *machineLibrary = TakeString(PlatformHost_MachineLibraryDir());
   // An empty folder must stop the run here: with an empty userLibrary the log path would become
   // "/Logs/<appName>/import.log", at the root of the file system.
   if (userLibrary->empty() || machineLibrary->empty()) {
      fprintf(stderr, "%s: the user's Library folder cannot be found\n", program);
      return false;
   }
   std::string logDir = *userLibrary + "/Logs/" + appName;
   std::string logPath = logDir + "/import.log";
   std::string reason;
   // The log is tried only once its folder exists. Either failure leaves its cause in reason and
   // falls through to the policy check; success returns from the last branch.
   if (!File_IsDirectory(logDir.c_str()) && !File_CreateDirectoryHierarchy(logDir.c_str())) {
      reason = std::string("its folder cannot be created: ") + Err_ErrString();
   } else if (!Log_InitEx(Util_SafeStrdup(logPath.c_str()), NULL, NULL, appName, appVersion,
                          TRUE, FALSE, 10, 0, 0, TRUE, 0)) {
      reason = Msg_HasPending() ? Msg_TakePending() : "it cannot be opened";
      // Only the first line fits the one-line message below: "a\nb" becomes "a", and a text
      // without a newline stays whole.
      reason = reason.substr(0, reason.find('\n'));
   } else {
      return true;
   }
   // Comes after reason has been taken, since it discards the pending messages.
   Msg_Reset(FALSE);
   if (logPolicy == IMPORT_LOG_REQUIRED) {
      fprintf(stderr, "%s: cannot open the log '%s' (%s)\n", program, logPath.c_str(),
              reason.c_str());
      return false;
   }
   fprintf(stderr, "%s: importing without the log '%s' (%s)\n", program, logPath.c_str(),
           reason.c_str());
   /* Started without a file: messages are dropped. */
   (void)Log_InitEx(NULL, NULL, NULL, appName, appVersion, TRUE, FALSE, 0, 0, 0, FALSE, 0);
   return true;
}


ImportHostLayout
ImportStartUp_HostLayout(const std::string &userLibrary, const std::string &machineLibrary)
{
   ImportHostLayout layout;
   layout.support = machineLibrary + "/" + ImportStartUp_SupportSubPath;
   layout.engineBundle = layout.support + "/tvx";
   // The choice is made once, when the layout is built; the engine file itself is not checked.
   layout.engine = File_IsDirectory(layout.engineBundle.c_str())
                      ? layout.engineBundle + "/torvan-tvx"
                      : layout.support + "/torvan-tvx";
   layout.toolsIso = layout.support + "/isoimages/windows.iso";
   layout.helperVm = layout.support + "/" + ImportStartUp_HelperBundleName;
   // The only path under the user's Library; the others lie in the machine-wide support folder.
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
   // With keep set, nothing on disk is touched. A failed removal is only reported, as a destructor
   // has no result to return.
   if (!keep && !File_DeleteDirectoryTree(path.c_str())) {
      fprintf(stderr, "%s: could not remove the unfinished bundle '%s'\n", program,
              path.c_str());
   }
}

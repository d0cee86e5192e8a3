/*
 * The engine's entry: the run order of one import, and the one place where an
 * ImportException becomes the run's status.
 */
#include "foreignVmImport.h"

#include <memory>

#include "configFile.h"
#include "foreignConfigFile.h"
#include "importCallback.h"
#include "log.h"
#include "reconfig.h"
#include "checks.h"

// Runs one import from start to finish and turns its outcome into a status. The public entry
// checks its pointers, logs the inputs, fills in default options and hands over to Run, which
// opens the source, settles the questions, converts the disks, lets the helper work on a supported
// guest and writes the target configuration last. Any step may stop the run by throwing an
// ImportException; the entry catches it and returns its status. The reader is shared by the steps
// and may be altered on the way, so their order matters; this deleter lets unique_ptr destroy it
// on success and on a throw alike.
struct DestroyReader {
   void operator()(ForeignConfigFile *reader) const { ForeignConfigFile_Destroy(reader); }
};

static void
LogInputs(const char *srcConfigPath, const char *destVmDir, const ImportOptions *options,
          const ImportSupportInfo &support)
{
   Log("Importing %s\n", srcConfigPath);
   Log("Imported VM to be created in %s\n",
       destVmDir != NULL ? destVmDir : "[folder to be specified later]");
   if (options != NULL) {
      Log("Options: preallocateDisk is %s\n", options->preallocateDisk ? "TRUE" : "FALSE");
      Log("Options: splitDisk is %s\n", options->splitDisk ? "TRUE" : "FALSE");
   } else {
      Log("Options not specified, defaulting to 2GB split sparse disk\n");
   }
   Log("pathOmbrelHelperVm is %s\n", support.pathOmbrelHelperVm);
   Log("pathToolsIso is %s\n", support.pathToolsIso);
   Log("pathTemplateTvx is %s\n", support.pathTemplateTvx);
   Log("pathImporterVm is %s\n", support.pathImporterVm);
   Log("pathTorvanTvx is %s\n", support.pathTorvanTvx);
   Log("pathWindowsCD is %s\n",
       support.pathWindowsCD != NULL ? support.pathWindowsCD : "[unspecified]");
}

static ImportStatus
Run(const char *srcConfigPath, std::string destination, const ImportOptions &options,
    const ImportSupportInfo &support, ImportCallback callback, void *cbData)
{
   ImportStartCallback(callback, cbData);

   std::unique_ptr<ForeignConfigFile, DestroyReader> reader(
      ForeignConfigFile_Create(srcConfigPath));
   if (reader == NULL) {
      throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
   }

   // Must come before the parsed report: answers change disk paths in the reader, and the report
   // then opens the disks at those paths to get their sizes.
   UnreachableDiskCallback(callback, cbData, *reader);
   ParsedConfigCallback(callback, cbData, options, *reader);

   if (reader->IsLocked()) {
      throw ImportException(IMPORT_STATUS_SOURCE_LOCKED);
   }
   if (reader->IsSuspended() && !options.allowSuspended) {
      throw ImportException(IMPORT_STATUS_SOURCE_SUSPENDED);
   }
   // Asked only once the lock and suspend checks have passed. The question throws on an empty
   // answer, so the assertion holds.
   if (destination.empty()) {
      destination = AskDestinationCallback(callback, cbData);
      ASSERT(!destination.empty());
   }
   // Asked before the conversion, so a refusal ends the run with no disk written.
   IgnoreUndoDiskCallback(callback, cbData, *reader);

   ForeignVmImport_ConvertDisks(*reader, options, destination, callback, cbData);

   // Stays the result when the guest is not supported and the helper is skipped.
   ImportStatus status = IMPORT_STATUS_SUCCESS;
   if (Reconfig_IsGuestSupported(*reader)) {
      int32 sourceGuest = reader->GetGuestOS();
      ReconfigStartCallback(callback, cbData);
      Reconfig_SetupHelper(support, destination, *reader);
      Reconfig_RunHelper(support.pathTorvanTvx, support.pathHelperVm, callback, cbData);
      // Starts from the source's value, so a log that names no guest leaves 0 as 0 and the reader
      // untouched.
      int32 helperGuest = sourceGuest;
      status = Reconfig_ReadHelperLog(support.pathHelperVm, &helperGuest);
      /* The helper may name an unknown guest, never replace a known one. */
      if (sourceGuest == 0 && helperGuest != 0) {
         reader->SetGuestOS(helperGuest);
      }
   }

   /* Written also after a helper verdict of 17 or 18: the machine itself is usable. */
   ConfigFile_CreateTarget(destination, support, *reader);
   return status;
}

ImportStatus
ForeignVmImport_Import(const char *srcConfigPath, const char *destVmDir,
                       const ImportOptions *options, const ImportSupportInfo *support,
                       ImportCallback callback, void *cbData)
{
   ASSERT(srcConfigPath != NULL);
   ASSERT(support != NULL);

   // A std::string must not be built from NULL; the empty string stands for it and makes Run ask.
   std::string destination = destVmDir != NULL ? destVmDir : "";
   LogInputs(srcConfigPath, destVmDir, options, *support);
   ForeignDisk_NoteFailure("");

   // In field order: not preallocated, split, suspended sources refused.
   ImportOptions effective = {FALSE, TRUE, FALSE};
   if (options != NULL) {
      effective = *options;
   }

   try {
      return Run(srcConfigPath, destination, effective, *support, callback, cbData);
   } catch (const ImportException &e) {
      Log("ForeignVmImport_Import: import ended with status %d\n", e.status);
      return e.status;
   }
}

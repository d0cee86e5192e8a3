/*
 * The senders of the engine's reports and questions.
 */
#include "importCallback.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "log.h"
#include "checks.h"

/* An answer slot's string, which the engine takes over from the callback. */
struct FreeAnswer {
   void operator()(char *answer) const { free(answer); }
};
typedef std::unique_ptr<char, FreeAnswer> Answer;

/* Byte flags of the step-1 record (std::vector<bool> has no array to point at). */
typedef std::unique_ptr<Bool[]> Flags;

// Builds the report on its own stack and hands back the raw answer instead of throwing, so that a
// caller can first take over a string left in the answer slot. The callback must not be NULL here;
// callers test that before.
static Bool
Send(ImportCallback callback, void *cbData, int32 step, uint32 percent, void *auxData)
{
   ImportProgress progress;
   progress.currentStep = step;
   progress.percentCompleted = percent;
   progress.auxData = auxData;
   return callback(cbData, &progress);
}

void
SendStepCallback(ImportCallback callback, void *cbData, int32 step, uint32 percent)
{
   if (callback == NULL) {
      return;
   }
   if (!Send(callback, cbData, step, percent, NULL)) {
      throw ImportException(IMPORT_STATUS_CANCELLED);
   }
}

void
ImportStartCallback(ImportCallback callback, void *cbData)
{
   SendStepCallback(callback, cbData, IMPORT_STEP_START, 0);
}

void
ConversionStartCallback(ImportCallback callback, void *cbData)
{
   // The disk progress that follows runs from this 5 up to 95, where the reconfiguration reports
   // continue.
   SendStepCallback(callback, cbData, IMPORT_STEP_CONVERSION_START, 5);
}

void
ReconfigStartCallback(ImportCallback callback, void *cbData)
{
   SendStepCallback(callback, cbData, IMPORT_STEP_RECONFIG_START, 95);
}

void
HelperRunningCallback(ImportCallback callback, void *cbData)
{
   SendStepCallback(callback, cbData, IMPORT_STEP_HELPER_RUNNING, 95);
}

/*
 * The whole MB that hold bytes. The space a conversion needs is rounded up per disk: a disk
 * with a few KB on it still needs room, which rounding down reports as none, and a free-space
 * check against it would then pass on a full volume.
 */
static int64
MBHolding(uint64 bytes)
{
   // The shift counts full MB and the mask finds a remainder: 4096 bytes give 0 + 1 = 1, 1048577
   // bytes give 1 + 1 = 2, and 0 bytes give 0.
   return (int64)((bytes >> 20) + ((bytes & 0xFFFFF) != 0 ? 1 : 0));
}

void
ParsedConfigCallback(ImportCallback callback, void *cbData, const ImportOptions &options,
                     const ForeignConfigFile &reader)
{
   // Leaves before any disk is opened, so without a callback a disk whose size cannot be read does
   // not fail at this step.
   if (callback == NULL) {
      return;
   }

   int32 guestOS = reader.GetGuestOS();
   std::string name = reader.GetDisplayName();
   int32 memsize = reader.GetMemorySize();
   int32 sound = reader.GetSound();
   int32 usb = reader.GetUsb();
   std::vector<NetworkInfo> networks;
   reader.GetNetworks(&networks);
   std::vector<FloppyInfo> floppies;
   reader.GetFloppies(&floppies);
   std::vector<ForeignDiskInfo> disks;
   reader.GetDisks(&disks);

   /* The record's arrays point into these, which outlive the report. */
   std::vector<int32> networkTypes;
   // The trailing parentheses zero the flags. A count of 0 is fine too: the array is then empty
   // and is never indexed.
   Flags networkConnected(new Bool[networks.size()]());
   for (size_t i = 0; i < networks.size(); i++) {
      networkTypes.push_back(networks[i].type);
      networkConnected[i] = networks[i].startConnected;
   }
   std::vector<const char *> floppyFiles;
   Flags floppyConnected(new Bool[floppies.size()]());
   for (size_t i = 0; i < floppies.size(); i++) {
      // Borrows the string's buffer, so floppies must not be changed or resized until the report
      // has been sent.
      floppyFiles.push_back(floppies[i].fileName.c_str());
      floppyConnected[i] = floppies[i].startConnected;
   }

   std::vector<int32> diskSizesMB;
   std::vector<std::string> diskNameStrings;
   int64 requiredMB = 0;
   for (const ForeignDiskInfo &disk : disks) {
      uint64 capacity = 0;
      uint64 sizeOnDisk = 0;
      // Throws for a disk that cannot be sized, which ends the run before the caller sees any of
      // the record.
      ForeignDisk_GetSizes(disk, &capacity, &sizeOnDisk);
      diskSizesMB.push_back(ForeignDisk_BytesToMB(capacity));
      // Rounding happens per disk, before adding: two disks of 1.5 MB each count as 2 + 2 = 4, not
      // 3. A preallocated target takes the full capacity, hence the choice.
      requiredMB += MBHolding(options.preallocateDisk ? capacity : sizeOnDisk);
      diskNameStrings.push_back(ForeignVmImport_FileName(disk.path));
   }
   // The sum is kept in 64 bits and capped here, because the record's field has only 32; a plain
   // cast could turn a huge need into a small or negative one.
   int32 required = requiredMB > INT32_MAX ? INT32_MAX : (int32)requiredMB;
   Log("ParsedConfigCallback, preallocate=%s, required=%d\n",
       options.preallocateDisk ? "TRUE" : "FALSE", required);
   std::vector<char *> diskNames;
   // A second loop, because pointers taken while diskNameStrings was still growing could dangle: a
   // reallocation moves the strings, and short ones may carry their characters inside the object.
   // The reference matters as well, since a copy would die at the end of each pass.
   for (std::string &diskName : diskNameStrings) {
      diskNames.push_back(diskName.data());
   }

   std::vector<ForeignDiskInfo> cdroms;
   reader.GetCdRoms(&cdroms);
   std::vector<const char *> cdromPaths;
   Flags cdromConnected(new Bool[cdroms.size()]());
   for (size_t i = 0; i < cdroms.size(); i++) {
      cdromPaths.push_back(cdroms[i].path.c_str());
      cdromConnected[i] = cdroms[i].startConnected;
   }

   ParsedConfigData data;
   data.name = name.data();
   data.guestOS = guestOS;
   data.memsize = memsize;
   data.sound = sound;
   data.usb = usb;
   data.numNetworks = (int32)networks.size();
   data.networkTypes = networkTypes.data();
   data.networkConnected = networkConnected.get();
   data.numFloppies = (int32)floppies.size();
   data.floppyFiles = floppyFiles.data();
   data.floppyConnected = floppyConnected.get();
   data.numCdroms = (int32)cdroms.size();
   data.cdromPaths = cdromPaths.data();
   data.cdromConnected = cdromConnected.get();
   data.numDisks = (int32)disks.size();
   data.diskSizesMB = diskSizesMB.data();
   data.diskNames = diskNames.data();
   data.requiredMB = required;

   // Calls Send directly because SendStepCallback passes no auxData. The record owns nothing; the
   // locals above release everything when this function ends, whether it returns or throws.
   if (!Send(callback, cbData, IMPORT_STEP_PARSED_CONFIG, 0, &data)) {
      throw ImportException(IMPORT_STATUS_CANCELLED);
   }
}

// Asks for one path through an answer slot. A FALSE from the callback means cancelled and wins
// even when the slot is filled; a missing callback, an unfilled slot or an empty string throws the
// status given in unanswered. The result is therefore never empty.
static std::string
AskPath(ImportCallback callback, void *cbData, int32 step, uint32 percent,
        ImportStatus unanswered)
{
   if (callback == NULL) {
      throw ImportException(unanswered);
   }
   char *slot = NULL;
   Bool answer = Send(callback, cbData, step, percent, &slot);
   // Takes ownership before the answer is looked at, so the string is freed on the throwing paths
   // too.
   Answer owned(slot);
   if (!answer) {
      throw ImportException(IMPORT_STATUS_CANCELLED);
   }
   if (owned == NULL || *owned == '\0') {
      throw ImportException(unanswered);
   }
   // The copy is made before owned frees the original.
   return std::string(owned.get());
}

std::string
AskDestinationCallback(ImportCallback callback, void *cbData)
{
   return AskPath(callback, cbData, IMPORT_STEP_ASK_DESTINATION, 0,
                  IMPORT_STATUS_NO_DESTINATION);
}

std::string
RequestFileCallback(ImportCallback callback, void *cbData)
{
   return AskPath(callback, cbData, IMPORT_STEP_REQUEST_FILE, 95,
                  IMPORT_STATUS_FILE_NOT_SUPPLIED);
}

void
UnreachableDiskCallback(ImportCallback callback, void *cbData, ForeignConfigFile &reader)
{
   std::vector<ForeignDiskInfo> disks;
   reader.GetDisks(&disks);

   // Walks a local list, so changing the reader inside the loop does not disturb the iteration.
   // Several unreachable disks are asked about in turn, and the first one left without a new path
   // ends the run.
   for (const ForeignDiskInfo &disk : disks) {
      if (!disk.unreachable) {
         continue;
      }
      if (callback == NULL) {
         throw ImportException(IMPORT_STATUS_DISK_NOT_LOCATED);
      }
      UnreachableDiskQuestion question;
      question.diskPath = disk.path.c_str();
      question.newPath = NULL;
      Bool answer = Send(callback, cbData, IMPORT_STEP_UNREACHABLE_DISK, 0, &question);
      // Owned from here on, so a string supplied together with FALSE is still freed.
      Answer newPath(question.newPath);
      Log("%s: diskPath corrected to %s\n", "UnreachableDiskCallback",
          newPath != NULL ? newPath.get() : "NULL");
      if (!answer) {
         throw ImportException(IMPORT_STATUS_CANCELLED);
      }
      /* An empty answer locates nothing either. */
      if (newPath == NULL || *newPath == '\0') {
         throw ImportException(IMPORT_STATUS_DISK_NOT_LOCATED);
      }
      reader.SetDiskPath(disk, newPath.get());
   }
}

void
IgnoreUndoDiskCallback(ImportCallback callback, void *cbData, const ForeignConfigFile &reader)
{
   std::vector<ForeignDiskInfo> disks;
   reader.GetDisks(&disks);

   for (const ForeignDiskInfo &disk : disks) {
      std::unique_ptr<ForeignDisk> object(ForeignDisk_Create(disk));
      bool hasUndo = object->HasUndoDisk();
      // The disk object is released before the callback runs, so it is not held while the caller
      // waits for an answer.
      object.reset();
      if (!hasUndo) {
         continue;
      }
      if (callback == NULL) {
         throw ImportException(IMPORT_STATUS_UNDO_NOT_ASKED);
      }
      SendStepCallback(callback, cbData, IMPORT_STEP_IGNORE_UNDO_DISK, 0);
      Log("%s: undo disks are being ignored\n", "IgnoreUndoDiskCallback");
      // One consent covers all disks, so the rest are not examined.
      return;
   }
}

Bool
DiskProgressCallback(const char *diskPath, int percent, ImportCallback callback, void *cbData)
{
   if (callback == NULL) {
      return TRUE;
   }
   const char *path = diskPath;
   // Multiplies before dividing, as 9 / 10 alone would be 0 in integers. A percent of 0 gives 5,
   // 33 gives 5 + 29 = 34, and 100 gives 95. The callback gets the address of the local pointer,
   // valid only during the call.
   return Send(callback, cbData, IMPORT_STEP_DISK_PROGRESS, (uint32)(5 + percent * 9 / 10),
               &path);
}

/*
 * Shared pieces of the engine's and the importer's tests: a temporary folder, file helpers,
 * a reader whose answers a test sets, a callback that records every report, and child
 * processes (the built importer, qemu tools) run with their output captured.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foreignVmImport/foreignConfigFile.h"
#include "foreignVmImport/foreignVmImport.h"
#include "support/scratchFolder.h"

namespace enginetest {

/* A fresh folder under the temporary directory, removed with everything in it. */
class TempDir : public ombrel_test::ScratchFolder {
public:
   TempDir() : ScratchFolder("enginetest") {}
};

void WriteFile(const std::string &path, const std::string &contents);
/* A heap string taken over and freed; "(null)" for NULL, so a test can compare it. */
std::string TakeString(char *heap);
std::string ReadFile(const std::string &path);
bool Exists(const std::string &path);
/* Names in folder, sorted, without "." and "..". */
std::vector<std::string> ListDir(const std::string &folder);
/* How often what occurs in text, overlaps included. */
size_t Count(const std::string &text, const std::string &what);

/* The status call throws as ImportException, or -1 when it returns. */
ImportStatus StatusOf(const std::function<void()> &call);

/* A drive at bus:unit holding path. */
ForeignDiskInfo Drive(int bus, int unit, bool connected, const std::string &path);

/* What a reader lists, each kind on its own. */
std::vector<ForeignDiskInfo> Disks(const ForeignConfigFile &reader);
std::vector<ForeignDiskInfo> CdRoms(const ForeignConfigFile &reader);
std::vector<NetworkInfo> Networks(const ForeignConfigFile &reader);

/* The build tree: OMBREL_BUILD_DIR, else the folder above this test program's "tests". */
std::string BuildDir();
/* The built console importer, ombrel-import. */
std::string ImporterPath();
/* The stand-in for the host product's engine, built beside the tests. */
std::string StandInEnginePath();
/* The disks real products wrote: OMBREL_REAL_IMAGES, else ../shared/real-images. */
std::string RealImages();

/* How a child process ended: 128 + the signal when one killed it. */
struct Outcome {
   int exitCode = -1;
   std::string out;
   std::string err;
   long peakKiB = 0;   /* the child's peak resident memory */
};

/*
 * Runs args (args[0] looked up in PATH unless it holds a "/") in cwd ("": this process's),
 * with standard input /dev/null and this process's environment, each "NAME=value" of env
 * replacing the variable of that name. Standard output and error pass through two files in
 * scratch, removed afterwards. A child that cannot start fails the test (exitCode -1).
 */
Outcome Spawn(const std::vector<std::string> &args, const std::vector<std::string> &env,
              const std::string &scratch, const std::string &cwd = "");

/*
 * ombrel-import with args as a user runs it: its Library folders are <dir>/user and
 * <dir>/machine (the caller makes them), its output passes through dir.
 */
Outcome RunImporter(const std::vector<std::string> &args, const TempDir &dir,
                    const std::string &cwd = "");

/* A reader that answers what the test put into its fields. */
class FakeReader : public ForeignConfigFile {
public:
   int32 GetMemorySize() const override { return memory; }
   std::string GetDisplayName() const override { return name; }
   int32 GetGuestOS() const override { return guestOS; }
   bool IsLocked() const override { return locked; }
   bool IsSuspended() const override { return suspended; }
   void GetDisks(std::vector<ForeignDiskInfo> *out) const override;
   void GetCdRoms(std::vector<ForeignDiskInfo> *out) const override;
   void GetNetworks(std::vector<NetworkInfo> *out) const override;
   void GetFloppies(std::vector<FloppyInfo> *out) const override;
   int32 GetSound() const override { return sound; }
   int32 GetUsb() const override { return usb; }
   void SetGuestOS(int32 code) override { guestOS = code; }
   void SetDiskPath(const ForeignDiskInfo &disk, const std::string &newPath) override;
   std::string GetSourceFolder() const override { return folder; }

   int32 memory = 256;
   std::string name = "Fake";
   int32 guestOS = 0;
   bool locked = false;
   bool suspended = false;
   std::vector<ForeignDiskInfo> disks;
   std::vector<ForeignDiskInfo> cdroms;
   std::vector<NetworkInfo> networks;
   std::vector<FloppyInfo> floppies;
   int32 sound = 0;
   int32 usb = 0;
   std::vector<std::pair<ForeignDiskInfo, std::string>> pathsSet;
   std::string folder;   /* resolved; "" holds no image */
};

/* One report as the callback saw it. */
struct Report {
   int32 step;
   uint32 percent;
};

/*
 * Records every report; answers TRUE unless the step is noStep. answer (optional) runs
 * first and may fill answer slots or decide the answer itself.
 */
class Recorder {
public:
   static Bool Callback(void *data, const ImportProgress *progress);
   std::vector<int32> Steps() const;

   std::vector<Report> reports;
   int32 noStep = -1;
   std::function<Bool(const ImportProgress &)> answer;
};

/* A support record with the template at templatePath (which must outlive it) and paths
 * that do not exist elsewhere. */
ImportSupportInfo SupportWithTemplate(const std::string &templatePath);

}  // namespace enginetest

/*
 * Shared pieces of the engine's tests: a temporary folder, file helpers, a reader whose
 * answers a test sets, and a callback that records every report.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foreignVmImport/foreignConfigFile.h"
#include "foreignVmImport/foreignVmImport.h"

namespace enginetest {

/* A fresh folder under the temporary directory, removed with everything in it. */
class TempDir {
public:
   TempDir();
   ~TempDir();
   TempDir(const TempDir &) = delete;
   TempDir &operator=(const TempDir &) = delete;

   const std::string &Path() const { return path; }
   std::string operator/(const std::string &name) const { return path + "/" + name; }

private:
   std::string path;
};

void WriteFile(const std::string &path, const std::string &contents);
std::string ReadFile(const std::string &path);
bool Exists(const std::string &path);
/* Names in folder, sorted, without "." and "..". */
std::vector<std::string> ListDir(const std::string &folder);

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

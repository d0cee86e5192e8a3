#include "engineTestSupport.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "file.h"

namespace enginetest {

TempDir::TempDir()
{
   const char *tmp = getenv("TMPDIR");
   std::string pattern = std::string(tmp != NULL && *tmp != '\0' ? tmp : "/tmp") +
                         "/enginetest-XXXXXX";
   std::vector<char> buffer(pattern.begin(), pattern.end());
   buffer.push_back('\0');
   if (mkdtemp(buffer.data()) == NULL) {
      throw std::runtime_error("mkdtemp failed");
   }
   path = buffer.data();
}

TempDir::~TempDir()
{
   File_DeleteDirectoryTree(path.c_str());
}

void
WriteFile(const std::string &path, const std::string &contents)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << contents;
   if (!out) {
      throw std::runtime_error("cannot write " + path);
   }
}

std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

bool
Exists(const std::string &path)
{
   return access(path.c_str(), F_OK) == 0;
}

std::vector<std::string>
ListDir(const std::string &folder)
{
   std::vector<std::string> names;
   DIR *dir = opendir(folder.c_str());
   if (dir == NULL) {
      return names;
   }
   while (struct dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") {
         names.push_back(name);
      }
   }
   closedir(dir);
   std::sort(names.begin(), names.end());
   return names;
}

void
FakeReader::GetDisks(std::vector<ForeignDiskInfo> *out) const
{
   out->insert(out->end(), disks.begin(), disks.end());
}

void
FakeReader::GetCdRoms(std::vector<ForeignDiskInfo> *out) const
{
   out->insert(out->end(), cdroms.begin(), cdroms.end());
}

void
FakeReader::GetNetworks(std::vector<NetworkInfo> *out) const
{
   out->insert(out->end(), networks.begin(), networks.end());
}

void
FakeReader::GetFloppies(std::vector<FloppyInfo> *out) const
{
   out->insert(out->end(), floppies.begin(), floppies.end());
}

void
FakeReader::SetDiskPath(const ForeignDiskInfo &disk, const std::string &newPath)
{
   pathsSet.emplace_back(disk, newPath);
   for (ForeignDiskInfo &own : disks) {
      if (own == disk) {
         own.path = newPath;
         own.unreachable = false;
      }
   }
}

Bool
Recorder::Callback(void *data, const ImportProgress *progress)
{
   Recorder *self = static_cast<Recorder *>(data);
   self->reports.push_back({progress->currentStep, progress->percentCompleted});
   if (self->answer) {
      return self->answer(*progress);
   }
   return progress->currentStep != self->noStep;
}

std::vector<int32>
Recorder::Steps() const
{
   std::vector<int32> steps;
   for (const Report &report : reports) {
      steps.push_back(report.step);
   }
   return steps;
}

ImportSupportInfo
SupportWithTemplate(const std::string &templatePath)
{
   ImportSupportInfo support;
   support.pathOmbrelHelperVm = "/nonexistent/helper.torvanvm";
   support.pathToolsIso = "/nonexistent/windows.iso";
   support.pathTemplateTvx = templatePath.c_str();
   support.pathImporterVm = "/nonexistent/importerVM";
   support.pathHelperVm = "/nonexistent/Helper";
   support.pathTorvanTvx = "/nonexistent/torvan-tvx";
   support.pathWindowsCD = NULL;
   return support;
}

}  // namespace enginetest

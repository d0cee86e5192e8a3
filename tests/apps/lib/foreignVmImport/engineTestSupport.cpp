#include "engineTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char **environ;

namespace enginetest {

// Replaces an existing file. A stream failure seen here throws, so that a test does not carry on
// with missing input.
void
WriteFile(const std::string &path, const std::string &contents)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << contents;
   if (!out) {
      throw std::runtime_error("cannot write " + path);
   }
}

// Takes ownership of a malloc'd string and frees it, so the caller must not use the pointer again.
// Null becomes the text "(null)", which makes a comparison fail readably instead of crashing.
std::string
TakeString(char *heap)
{
   std::string text = heap != NULL ? heap : "(null)";
   free(heap);
   return text;
}

// A file that cannot be opened reads as empty; use Exists where the difference matters.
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

// A folder that cannot be opened gives an empty list, just like an empty folder. Hidden files are
// included.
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
   // readdir promises no order, and tests compare the list with fixed names.
   std::sort(names.begin(), names.end());
   return names;
}

// The search resumes one character after each match, so overlapping ones count: "aa" occurs twice
// in "aaa".
size_t
Count(const std::string &text, const std::string &what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      n++;
   }
   return n;
}

// Returns -1 when the call throws nothing. Exceptions of other types pass through to the test.
ImportStatus
StatusOf(const std::function<void()> &call)
{
   try {
      call();
   } catch (const ImportException &e) {
      return e.status;
   }
   return -1;
}

ForeignDiskInfo
Drive(int bus, int unit, bool connected, const std::string &path)
{
   ForeignDiskInfo info;
   info.bus = bus;
   info.unit = unit;
   info.startConnected = connected;
   info.path = path;
   return info;
}

// Starts from a fresh list because the reader's getters may append, as those of FakeReader do.
std::vector<ForeignDiskInfo>
Disks(const ForeignConfigFile &reader)
{
   std::vector<ForeignDiskInfo> list;
   reader.GetDisks(&list);
   return list;
}

std::vector<ForeignDiskInfo>
CdRoms(const ForeignConfigFile &reader)
{
   std::vector<ForeignDiskInfo> list;
   reader.GetCdRoms(&list);
   return list;
}

std::vector<NetworkInfo>
Networks(const ForeignConfigFile &reader)
{
   std::vector<NetworkInfo> list;
   reader.GetNetworks(&list);
   return list;
}

// An empty variable counts as unset. Otherwise two path parts are cut from the running program:
// "/b/tests/engine" gives "/b/tests" and then "/b".
std::string
BuildDir()
{
   const char *build = getenv("OMBREL_BUILD_DIR");
   if (build != NULL && *build != '\0') {
      return build;
   }
   char self[4096];
   ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
   // readlink adds no terminating zero, so the length is passed along; a failure, -1, becomes an
   // empty string.
   std::string exe(self, length > 0 ? (size_t)length : 0);
   std::string testsDir = exe.substr(0, exe.rfind('/'));
   return testsDir.substr(0, testsDir.rfind('/'));
}

std::string
ImporterPath()
{
   return BuildDir() + "/apps/import/console/ombrel-import";
}

std::string
StandInEnginePath()
{
   return BuildDir() + "/tests/standInEngine/torvan-tvx";
}

std::string
RealImages()
{
   const char *dir = getenv("OMBREL_REAL_IMAGES");
   return dir != nullptr && *dir != '\0' ? dir
                                         : std::string(OMBREL_TEST_SOURCE_DIR) +
                                              "/../shared/real-images";
}

// Runs a program to its end and returns its output, exit code and peak memory. Entries in env take
// the place of inherited ones with the same name. The output files have fixed names, so runs
// sharing a scratch folder must follow one another.
Outcome
Spawn(const std::vector<std::string> &args, const std::vector<std::string> &env,
      const std::string &scratch, const std::string &cwd)
{
   std::vector<std::string> fullEnv = env;
   for (char **e = environ; *e != NULL; e++) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string &x : env) {
         // Compares up to and including the equals sign: "A=1" replaces an inherited "A=0" but
         // leaves "AB=0" alone.
         replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
      }
      if (!replaced) {
         fullEnv.push_back(entry);
      }
   }
   std::vector<char *> envp;
   for (std::string &e : fullEnv) {
      // These pointers lead into the strings of fullEnv, which must not change from here until the
      // child is started.
      envp.push_back(e.data());
   }
   envp.push_back(NULL);
   std::vector<std::string> argStrings = args;
   std::vector<char *> argv;
   for (std::string &a : argStrings) {
      argv.push_back(a.data());
   }
   argv.push_back(NULL);

   // Files rather than pipes, because the output is read only after the child has ended; a full
   // pipe would block it for good.
   const std::string outPath = scratch + "/spawn.out";
   const std::string errPath = scratch + "/spawn.err";
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0644);
   posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0644);
   if (!cwd.empty()) {
      // The actions run in order, so a relative scratch path has already been opened from the
      // test's own folder by now.
      posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
   }
   Outcome outcome;
   pid_t pid;
   // The error comes back as the return value, not through errno.
   int spawned = posix_spawnp(&pid, argv[0], &actions, NULL, argv.data(), envp.data());
   posix_spawn_file_actions_destroy(&actions);
   EXPECT_EQ(0, spawned) << args[0];
   if (spawned != 0) {
      return outcome;
   }
   int status = 0;
   struct rusage usage = {};
   // Unlike waitpid, this also reports the resources used by this one child; Linux gives the peak
   // memory in KiB.
   wait4(pid, &status, 0, &usage);
   outcome.peakKiB = usage.ru_maxrss;
   // A child ended by a signal gets 128 plus its number, as in a shell: signal 9 gives 137.
   outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
   outcome.out = ReadFile(outPath);
   outcome.err = ReadFile(errPath);
   unlink(outPath.c_str());
   unlink(errPath.c_str());
   return outcome;
}

// Both library locations are set to folders under the test's own directory, overriding any the
// environment already names.
Outcome
RunImporter(const std::vector<std::string> &args, const TempDir &dir, const std::string &cwd)
{
   std::vector<std::string> command = {ImporterPath()};
   command.insert(command.end(), args.begin(), args.end());
   return Spawn(command,
                {"OMBREL_USER_LIBRARY=" + (dir / "user"),
                 "OMBREL_MACHINE_LIBRARY=" + (dir / "machine")},
                dir.Path(), cwd);
}

// Appends, as the other getters here do, and leaves what the caller's list already holds.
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
   // Recorded before the list is changed, since the argument may refer to one of its own entries.
   // A disk that matches no entry is still recorded.
   pathsSet.emplace_back(disk, newPath);
   for (ForeignDiskInfo &own : disks) {
      if (own == disk) {
         own.path = newPath;
         own.unreachable = false;
      }
   }
}

// The recorder itself travels as the opaque data pointer. A report is stored before it is
// answered, so a refused step still shows up in Steps. If an answer function is set it decides
// alone; otherwise only noStep is refused.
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

// The template path is stored as a pointer into the caller's string, which must outlive the
// result. The other paths lead to no real file, so a test that needs one has to set it.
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

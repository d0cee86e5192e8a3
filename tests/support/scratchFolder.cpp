#include "support/scratchFolder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ombrel_test {

namespace fs = std::filesystem;

namespace {

const char kProgramFolderVariable[] = "OMBREL_TEST_SCRATCH_ROOT";

/* A fresh folder from pattern ("...XXXXXX"); "" when none can be made. */
std::string
MakeFolder(std::string pattern)
{
   return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

/* Gives the owner every right on dir and the folders below it, so that they can be emptied. */
void
OpenUp(const fs::path &dir)
{
   std::error_code ec;
   if (!fs::is_directory(fs::symlink_status(dir, ec))) {
      return;
   }
   fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
   for (const fs::directory_entry &entry : fs::directory_iterator(dir, ec)) {
      OpenUp(entry.path());
   }
}

/* The folder of this test program (point 1 of the header), or the inherited one (point 2). */
class ProgramFolder {
public:
   ProgramFolder()
   {
      const char *inherited = getenv(kProgramFolderVariable);
      struct stat st;
      if (inherited != nullptr && *inherited != '\0' && stat(inherited, &st) == 0 &&
          S_ISDIR(st.st_mode)) {
         path = inherited;
         return;
      }
      path = MakeFolder(TemporaryDirectory() + "/" + program_invocation_short_name + "-XXXXXX");
      if (path.empty()) {
         throw std::runtime_error("cannot make a folder in " + TemporaryDirectory() + ": " +
                                  std::strerror(errno));
      }
      /* Search for all: a test's child that runs as another user must reach its folder. */
      chmod(path.c_str(), 0711);
      setenv(kProgramFolderVariable, path.c_str(), 1);
      owner = getpid();
   }
   ~ProgramFolder()
   {
      if (owner == getpid() && !RemoveTree(path)) {
         fprintf(stderr, "scratch folder %s could not be removed\n", path.c_str());
      }
   }
   ProgramFolder(const ProgramFolder &) = delete;
   ProgramFolder &operator=(const ProgramFolder &) = delete;

   std::string path;

private:
   pid_t owner = 0;
};

ProgramFolder &
TheProgramFolder()
{
   static ProgramFolder folder;
   return folder;
}

/*
 * Made as the program starts, so that it belongs to the first process even when a death
 * test's child is the first to ask for a scratch folder. A failure here is reported by the
 * first ScratchFolder.
 */
[[maybe_unused]] const bool programFolderMade = [] {
   try {
      TheProgramFolder();
      return true;
   } catch (const std::exception &) {
      return false;
   }
}();

}  // namespace

std::string
TemporaryDirectory()
{
   const char *tmp = getenv("TMPDIR");
   return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

bool
RemoveTree(const std::string &path)
{
   std::error_code ec;
   fs::remove_all(path, ec);
   if (ec) {
      OpenUp(path);
      ec.clear();
      fs::remove_all(path, ec);
   }
   return !ec;
}

ScratchFolder::ScratchFolder(const std::string &name)
   : path(MakeFolder(TheProgramFolder().path + "/" + name + "-XXXXXX")), owner(getpid())
{
   if (path.empty()) {
      throw std::runtime_error("cannot make a scratch folder in " + TheProgramFolder().path +
                               ": " + std::strerror(errno));
   }
}

ScratchFolder::~ScratchFolder()
{
   if (owner == getpid() && !RemoveTree(path)) {
      fprintf(stderr, "scratch folder %s could not be removed\n", path.c_str());
   }
}

}  // namespace ombrel_test

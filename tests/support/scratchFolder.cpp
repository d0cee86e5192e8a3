#include "support/scratchFolder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

namespace ombrel_test {

namespace fs = std::filesystem;

namespace {

const char kProgramFolderVariable[] = "OMBREL_TEST_SCRATCH_ROOT";
const char kFolderForAllVariable[] = "OMBREL_TEST_SCRATCH_ROOT_FOR_ALL";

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

/* TRUE when dir and every folder above it (links resolved) let others search them. */
bool
OthersCanPass(const std::string &dir)
{
   std::error_code ec;
   fs::path path = fs::canonical(dir, ec);
   if (ec) {
      return false;
   }
   for (;;) {
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) {
         return false;
      }
      if (path == path.root_path()) {
         return true;
      }
      path = path.parent_path();
   }
}

/*
 * A root of scratch folders (points 1, 2 and 5 of the header): the one a parent process
 * named in variable, else "<parent()>/<program>-XXXXXX" made here, or, when parent()
 * answers "", the program folder itself.
 */
class RootFolder {
public:
   RootFolder(const char *variable, const std::function<std::string()> &parent)
   {
      const char *inherited = getenv(variable);
      struct stat st;
      if (inherited != nullptr && *inherited != '\0' && stat(inherited, &st) == 0 &&
          S_ISDIR(st.st_mode)) {
         path = inherited;
         return;
      }
      const std::string where = parent();
      if (where.empty()) {
         path = TheProgramFolder().path;
      } else {
         path = MakeFolder(where + "/" + program_invocation_short_name + "-XXXXXX");
         if (path.empty()) {
            throw std::runtime_error("cannot make a folder in " + where + ": " +
                                     std::strerror(errno));
         }
         /* Search for all: a test's child that runs as another user must reach its folder. */
         chmod(path.c_str(), 0711);
         owner = getpid();
      }
      setenv(variable, path.c_str(), 1);
   }
   ~RootFolder()
   {
      if (owner == getpid() && !RemoveTree(path)) {
         fprintf(stderr, "scratch folder %s could not be removed\n", path.c_str());
      }
   }
   RootFolder(const RootFolder &) = delete;
   RootFolder &operator=(const RootFolder &) = delete;

   static RootFolder &TheProgramFolder()
   {
      static RootFolder folder(kProgramFolderVariable, [] { return TemporaryDirectory(); });
      return folder;
   }

   static RootFolder &TheFolderForAll()
   {
      static RootFolder folder(kFolderForAllVariable, []() -> std::string {
         if (OthersCanPass(TheProgramFolder().path)) {
            return "";
         }
         for (const char *candidate : {"/tmp", "/var/tmp"}) {
            if (OthersCanPass(candidate)) {
               return candidate;
            }
         }
         return "";   /* nowhere better: such tests fail as they would have anyway */
      });
      return folder;
   }

   std::string path;

private:
   pid_t owner = 0;
};

/*
 * Made as the program starts, so that they belong to the first process even when a death
 * test's child is the first to ask for a scratch folder. A failure here is reported by the
 * first ScratchFolder.
 */
[[maybe_unused]] const bool programFolderMade = [] {
   try {
      RootFolder::TheProgramFolder();
      RootFolder::TheFolderForAll();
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

ScratchFolder::ScratchFolder(const std::string &name, ScratchReach reach) : owner(getpid())
{
   const std::string &root = reach == ScratchReach::OtherUsers
                                ? RootFolder::TheFolderForAll().path
                                : RootFolder::TheProgramFolder().path;
   path = MakeFolder(root + "/" + name + "-XXXXXX");
   if (path.empty()) {
      throw std::runtime_error("cannot make a scratch folder in " + root + ": " +
                               std::strerror(errno));
   }
}

ScratchFolder::~ScratchFolder()
{
   if (owner == getpid() && !RemoveTree(path)) {
      fprintf(stderr, "scratch folder %s could not be removed\n", path.c_str());
   }
}

}  // namespace ombrel_test

/*
 * Gives a fuzz process one private folder, deleted at normal exit, and writes input files whole.
 */
#include "fuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "file.h"

namespace fuzzsupport {

namespace {

// Holds one path, so a second MakeRoot would leave the first folder behind.
std::string root;

void
RemoveRoot()
{
   if (!root.empty()) {
      File_DeleteDirectoryTree(root.c_str());
   }
}

}  // namespace

std::string
MakeRoot(const char *target)
{
   const char *tmp = getenv("TMPDIR");
   std::string pattern = std::string(tmp != NULL && *tmp != '\0' ? tmp : "/tmp") + "/" +
                         target + "-XXXXXX";
   // mkdtemp overwrites the X's in place, so it needs a writable, NUL-ended copy.
   std::vector<char> buffer(pattern.begin(), pattern.end());
   buffer.push_back('\0');
   if (mkdtemp(buffer.data()) == NULL) {
      perror("mkdtemp");
      abort();
   }
   root = buffer.data();
   atexit(RemoveRoot);
   return root;
}

void
WriteBytes(const std::string &path, const void *data, size_t size)
{
   FILE *f = fopen(path.c_str(), "wb");
   // Size 0 passes, since fwrite returns 0, and leaves an empty file.
   if (f == NULL || fwrite(data, 1, size, f) != size) {
      perror(path.c_str());
      abort();
   }
   fclose(f);
}

}  // namespace fuzzsupport

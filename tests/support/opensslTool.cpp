/*
 * Lets tests run openssl through the shell: a probe for the command, a runner that collects
 * output, and quoting for arguments.
 */
#include "support/opensslTool.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace ombrel_test {

bool
HaveOpenssl()
{
   // Looked up on the first call only; later changes to PATH go unnoticed.
   static const bool have = std::system("command -v openssl >/dev/null 2>&1") == 0;
   return have;
}

std::string
RunCapture(const std::string &command, int *status, bool withStderr)
{
   std::string full = command + (withStderr ? " 2>&1" : "");
   FILE *p = popen(full.c_str(), "r");
   std::string out;
   if (p == nullptr) {
      if (status != nullptr) {
         *status = -1;
      }
      return out;
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   int rc = pclose(p);
   if (status != nullptr) {
      *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
   }
   return out;
}

std::string
ShellQuote(const std::string &text)
{
   std::string q = "'";
   for (char c : text) {
      if (c == '\'') {
         // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
         q += "'\\''";
      } else {
         q += c;
      }
   }
   return q + "'";
}

}  // namespace ombrel_test

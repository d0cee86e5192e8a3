/*
 * Turns hex text into bytes and back, and passes data to openssl through files. WriteTemp puts the
 * input into one scratch folder shared by the whole process and returns its path, which the caller
 * builds into the arguments for Openssl; ReadFileBytes fetches what openssl wrote.
 */
#include "cryptoTestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "support/opensslTool.h"
#include "support/scratchFolder.h"

namespace crypto_test {

Bytes
FromHex(const std::string &hex)
{
   Bytes out;
   std::string digits;
   for (char c : hex) {
      if (c != ' ' && c != '\n') {
         digits += c;
      }
   }
   // Works in pairs; an odd last digit is dropped.
   for (size_t i = 0; i + 1 < digits.size(); i += 2) {
      out.push_back((uint8)strtoul(digits.substr(i, 2).c_str(), NULL, 16));
   }
   return out;
}

std::string
ToHex(const uint8 *bytes, size_t length)
{
   std::string out;
   char two[3];
   for (size_t i = 0; i < length; i++) {
      snprintf(two, sizeof two, "%02x", bytes[i]);
      out += two;
   }
   return out;
}

std::string
ToHex(const Bytes &bytes)
{
   return ToHex(bytes.data(), bytes.size());
}

namespace {

const std::string &
Folder()
{
   // Made on first use and kept until exit, so returned paths stay valid between calls. Writing
   // the same name again replaces the file.
   static const ombrel_test::ScratchFolder folder("cryptoTest");
   return folder.Path();
}

} // namespace

std::string
WriteTemp(const std::string &name, const std::string &text)
{
   std::string path = Folder() + "/" + name;
   std::ofstream(path, std::ios::binary) << text;
   return path;
}

std::string
WriteTemp(const std::string &name, const Bytes &bytes)
{
   return WriteTemp(name, std::string(bytes.begin(), bytes.end()));
}

Bytes
ReadFileBytes(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string
Openssl(const std::string &arguments, int *status)
{
   int rc = 0;
   std::string out = ombrel_test::RunCapture("openssl " + arguments, &rc);
   // A caller that passes status judges the exit code itself; otherwise a non-zero one is recorded
   // as a test failure.
   if (status != nullptr) {
      *status = rc;
   } else {
      EXPECT_EQ(rc, 0) << "openssl " << arguments;
   }
   return out;
}

}  // namespace crypto_test

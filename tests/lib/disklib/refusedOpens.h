/*
 * Opens of chosen files that the I/O manager refuses, as when the process runs out of file
 * descriptors: a back end registered under the name "Simple" shadows the built-in one (the
 * newest registration of a name wins) and both back-end options point at it, so that no
 * open escapes to another back end. Every other open and every transfer goes to the built-in
 * "Simple" operations. For tests of a DiskFolderTest fixture, which puts the options back;
 * the library's exit drops the registration.
 */
#pragma once

#include <string>

namespace disklibtest {

class RefusedOpens {
public:
   RefusedOpens();
   ~RefusedOpens();
   /* From now on opens of path (as the extent names it) fail with EMFILE. */
   void Refuse(const std::string &path);
   /* Opens succeed again. */
   void Allow();
   /* How many opens were refused. */
   int Refused() const;
};

}  // namespace disklibtest

/*
 * One environment variable set or cleared for the life of an object, then put back.
 */
#pragma once

#include <cstdlib>
#include <string>

namespace ombrel_test {

class ScopedEnv {
public:
   /* value NULL clears the variable. */
   ScopedEnv(const char *name, const char *value) : name_(name)
   {
      const char *old = getenv(name);
      hadOld_ = old != NULL;
      if (hadOld_) {
         old_ = old;
      }
      if (value != NULL) {
         setenv(name, value, 1);
      } else {
         unsetenv(name);
      }
   }
   ~ScopedEnv()
   {
      if (hadOld_) {
         setenv(name_.c_str(), old_.c_str(), 1);
      } else {
         unsetenv(name_.c_str());
      }
   }
   ScopedEnv(const ScopedEnv &) = delete;
   ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
   std::string name_;
   std::string old_;
   bool hadOld_;
};

}  // namespace ombrel_test

/*
 * A user ring holding one password (or none), for the tests of encrypted disks and their
 * key lists; destroyed with its holder.
 */
#pragma once

#include <gtest/gtest.h>

#include "keySafe/userRingOps.h"

namespace disklibtest {

class PasswordRing {
public:
   /* NULL: an empty ring. */
   explicit PasswordRing(const char *password)
   {
      EXPECT_EQ(UserRing_Create(&ring_), 0);
      if (password != NULL) {
         EXPECT_EQ(UserRing_AddPassword(ring_, password), 0);
      }
   }
   ~PasswordRing() { UserRing_Destroy(ring_); }
   PasswordRing(const PasswordRing &) = delete;
   PasswordRing &operator=(const PasswordRing &) = delete;
   struct UserRing *get() const { return ring_; }

private:
   struct UserRing *ring_ = NULL;
};

}  // namespace disklibtest

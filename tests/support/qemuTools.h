/*
 * The qemu tools serve the interoperability tests as an independent reader and writer.
 * Without them a developer's run skips those tests; under CI=true it fails, so a missing
 * install step can never pass as green.
 */
#pragma once

#include <gtest/gtest.h>

namespace ombrel_test {

bool HaveQemuTools();   /* qemu-img and qemu-io on PATH */
bool UnderCi();         /* CI=true */

}  // namespace ombrel_test

#define OMBREL_REQUIRE_QEMU()                                                                  \
   do {                                                                                        \
      if (!ombrel_test::HaveQemuTools()) {                                                     \
         if (ombrel_test::UnderCi()) {                                                         \
            FAIL() << "qemu-img and qemu-io are required under CI=true (package qemu-utils)"; \
         }                                                                                     \
         GTEST_SKIP() << "qemu-img and qemu-io are not installed";                            \
      }                                                                                        \
   } while (0)

/*
 * The openssl command serves the cryptography tests as an independent reference: digests,
 * signatures, certificates and a peer for the TLS tests. Without it a developer's run
 * skips those tests; under CI=true it fails.
 */
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/qemuTools.h"

namespace ombrel_test {

bool HaveOpenssl();   /* openssl on PATH */

/* Runs a shell command; its standard output (standard error joins it with withStderr). */
std::string RunCapture(const std::string &command, int *status = nullptr,
                       bool withStderr = false);

/* Quotes text for the shell. */
std::string ShellQuote(const std::string &text);

}  // namespace ombrel_test

#define OMBREL_REQUIRE_OPENSSL()                                                      \
   do {                                                                               \
      if (!ombrel_test::HaveOpenssl()) {                                              \
         if (ombrel_test::UnderCi()) {                                                \
            FAIL() << "openssl is required under CI=true (package openssl)";          \
         }                                                                            \
         GTEST_SKIP() << "openssl is not installed";                                  \
      }                                                                               \
   } while (0)

/*
 * Hex texts and openssl runs for the cryptography tests.
 */
#pragma once

#include <string>
#include <vector>

#include "basicTypes.h"

namespace crypto_test {

using Bytes = std::vector<uint8>;

Bytes FromHex(const std::string &hex);   /* blanks are skipped */
std::string ToHex(const Bytes &bytes);
std::string ToHex(const uint8 *bytes, size_t length);

/* A file of the bytes in a fresh scratch folder; the folder goes at exit. */
std::string WriteTemp(const std::string &name, const Bytes &bytes);
std::string WriteTemp(const std::string &name, const std::string &text);
Bytes ReadFileBytes(const std::string &path);

/* openssl with arguments (shell syntax); its standard output. Fails the test on a non-zero exit. */
std::string Openssl(const std::string &arguments, int *status = nullptr);

}  // namespace crypto_test

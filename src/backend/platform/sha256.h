// File: sha256.h
//
// SHA-256 digests as lower-case hexadecimal text (OpenSSL's EVP underneath).
// Files are hashed as a stream of 1 MiB reads, so a model file of several
// hundred megabytes never sits in memory whole.
//
//   auto digest = vorpix::sha256_file_hex(path);
//   if (!digest) return fail("read failed: " + digest.error());
//   if (*digest != expected) ...
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorpix {

/// The digest of \p bytes: 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// A file's digest and length, read once.
struct FileDigest {
  std::string sha256;  ///< 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

/// Hashes the file at \p path in 1 MiB reads; fails with the system's text
/// when it cannot be opened or read, and at once when it is not a regular
/// file (see open_regular_file()).
std::expected<FileDigest, std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace vorpix

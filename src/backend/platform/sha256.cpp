/*
 * Computes SHA-256 digests as lowercase hex, either of bytes in memory or of a file read in
 * pieces. Both paths feed one running digest that is started on construction, updated any number
 * of times and finished once. A failure in OpenSSL throws, while a file that can't be opened or
 * read comes back as an error text.
 */
#include "backend/platform/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/platform/file_safety.h"
#include "backend/platform/regular_file.h"

namespace vorpix {

namespace {

constexpr std::size_t kReadBytes = 1 << 20;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One running digest; throws only when OpenSSL itself fails (out of memory).
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 cannot start");
    }
  }
  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("SHA-256 failed");
  }
  // Ends the digest, so no update may follow. The array has room for OpenSSL's largest digest;
  // length says how much was filled, 32 bytes here, giving 64 characters.
  std::string finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      // High half first: the byte 0xA7 becomes "a7".
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finish_hex();
}

std::expected<FileDigest, std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error().text));
  const int fd = file->fd();
  Sha256 digest;
  std::vector<char> buffer(kReadBytes);
  FileDigest out;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before it took any data, so trying again skips nothing.
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    // Counts the bytes hashed, so size and digest agree even if the file grows after opening.
    out.size += static_cast<std::uint64_t>(n);
  }
  out.sha256 = digest.finish_hex();
  return out;
}

}  // namespace vorpix

/*
 * Seals short texts with AES-256-GCM under a per-user key file and opens them again. Sealing reads
 * or creates the key, draws a nonce and joins magic, nonce, ciphertext and tag into one string;
 * opening cuts that string at the same offsets and returns text only once the tag has checked out.
 * Both read the key from disk on each call, so the key file is the state they share, and only
 * sealing may create it.
 */
#include "backend/platform/user_data_protection.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "backend/platform/file_safety.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "VPXSEAL1";
constexpr std::size_t kKeyBytes = 32;
// Twelve bytes is GCM's default nonce length in OpenSSL, so neither direction sets a length;
// another size here would need EVP_CTRL_GCM_SET_IVLEN.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kKeyFileName = "user-data.key";

using MasterKey = std::array<unsigned char, kKeyBytes>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Reads the master key; none when there is no key file yet.
std::expected<std::optional<MasterKey>, std::string> read_master_key(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as no key yet. Any other failure, such as a symbolic link refused
    // by O_NOFOLLOW, is an error, so make_master_key does not go on to create a key.
    if (errno == ENOENT) return std::optional<MasterKey>{};
    return std::unexpected(fmt::format("open '{}': {}", file.string(), os_error_text(errno)));
  }
  MasterKey key{};
  std::size_t got = 0;
  unsigned char extra = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Probes for a 33rd byte: a key file must end right after 32, so a longer file is refused just
  // like a short one.
  const ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  if (got != key.size() || more != 0) {
    return std::unexpected(fmt::format("'{}' is not a key file of this program", file.string()));
  }
  return std::optional<MasterKey>(key);
}

std::expected<MasterKey, std::string> make_master_key(const fs::path& folder) {
  const fs::path file = folder / kKeyFileName;
  VORPIX_ASSIGN_OR_RETURN(const std::optional<MasterKey> existing, read_master_key(file));
  if (existing) return *existing;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("create '{}': {}", folder.string(), ec.message()));
  ::chmod(folder.c_str(), 0700);

  MasterKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return std::unexpected("no random bytes for the master key");
  }
  // Written under a temporary name and linked into place without replacing:
  // when another process made a key meanwhile, that one wins and is used.
  fs::path temp = folder / fmt::format("{}.{}.tmp", kKeyFileName, ::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("create '{}': {}", temp.string(), os_error_text(errno)));
  // Flushed to disk before it gets its final name, so that the name is not given to a key whose
  // bytes are still unwritten.
  const bool ok =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("write '{}': {}", temp.string(), os_error_text(errno)));
  }
  auto linked = rename_noreplace(temp, file);
  ::unlink(temp.c_str());
  // Reads back what now bears the final name instead of returning the local key: if another
  // process won, data sealed under the local bytes could not be opened later.
  VORPIX_ASSIGN_OR_RETURN(const std::optional<MasterKey> now, read_master_key(file));
  if (!now) return std::unexpected(linked ? "master key vanished" : linked.error());
  return *now;
}

}  // namespace

std::expected<fs::path, std::string> user_data_key_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative or empty values are passed over, or the key's place would depend on the working
  // directory: with XDG_CONFIG_HOME=conf and HOME=/home/u the answer is /home/u/.config/vorpix.
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "vorpix";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".config" / "vorpix";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    return fs::path(pw->pw_dir) / ".config" / "vorpix";
  }
  return std::unexpected("no home folder for the current user");
}

std::expected<std::string, std::string> protect_user_data(std::string_view plain) {
  VORPIX_ASSIGN_OR_RETURN(const fs::path folder, user_data_key_folder());
  VORPIX_ASSIGN_OR_RETURN(const MasterKey key, make_master_key(folder));

  // GCM must not see the same nonce twice under one key. It is not secret and travels with the
  // sealed data.
  std::array<unsigned char, kNonceBytes> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return std::unexpected("no random bytes for the nonce");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The spare 16 bytes keep out.data() non-null for an empty text; with a null output pointer
  // OpenSSL takes the input as additional authenticated data, which is how the magic is passed
  // below.
  std::vector<unsigned char> out(plain.size() + 16);
  int len = 0;
  int tail = 0;
  std::array<unsigned char, kTagBytes> tag{};
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                          tag.data()) == 1;
  if (!ok) return std::unexpected("encryption failed");
  // Layout: 8 bytes of magic, 12 of nonce, ciphertext as long as the text, 16 of tag. Six bytes of
  // text give 42. unprotect_user_data relies on this order.
  std::string sealed(kMagic);
  sealed.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  sealed.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len + tail));
  sealed.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return sealed;
}

bool is_sealed_user_data(std::string_view data) {
  return data.starts_with(kMagic);
}

std::expected<std::string, std::string> unprotect_user_data(std::string_view sealed) {
  // 36 bytes is the sealed form of an empty text. The check must precede the subtraction for
  // body_len, which would wrap around on shorter input.
  if (sealed.size() < kMagic.size() + kNonceBytes + kTagBytes || !sealed.starts_with(kMagic)) {
    return std::unexpected("not sealed data");
  }
  VORPIX_ASSIGN_OR_RETURN(const fs::path folder, user_data_key_folder());
  VORPIX_ASSIGN_OR_RETURN(const std::optional<MasterKey> key,
                          read_master_key(folder / kKeyFileName));
  if (!key) return std::unexpected("no master key");

  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
  const std::size_t body_len = sealed.size() - kMagic.size() - kNonceBytes - kTagBytes;
  const auto* body = nonce + kNonceBytes;
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(body + body_len, kTagBytes, tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::vector<unsigned char> out(body_len + 16);
  int len = 0;
  int tail = 0;
  // The magic goes in before the body, as when sealing, and the tag before the final call, which
  // compares it. Until that succeeds the bytes in out are unverified and must not be returned.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(body_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
  if (!ok) return std::unexpected("sealed data does not open with this user's key");
  return std::string(reinterpret_cast<const char*>(out.data()),
                     static_cast<std::size_t>(len + tail));
}

}  // namespace vorpix

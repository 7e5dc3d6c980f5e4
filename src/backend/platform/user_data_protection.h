#pragma once
// Keeping a small secret (the AI provider's API key) protected at rest for
// the current user. The data is sealed with AES-256-GCM under a per-user
// master key: 32 random bytes in `$XDG_CONFIG_HOME/vorpix/user-data.key`
// (`~/.config/vorpix/` when the variable is unset), created on first use with
// mode 0600 in a 0700 folder. Sealed data carries a magic prefix, so a file
// that was written in plain text is recognised as not sealed.
//
//   auto sealed = vorpix::protect_user_data(key_text);
//   if (!sealed) return fail(sealed.error());
//   write(sealed.value());
//   ...
//   auto plain = vorpix::unprotect_user_data(bytes);   // error: not ours / tampered

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorpix {

/// The folder of the master key: $XDG_CONFIG_HOME/vorpix when that variable
/// holds an absolute path, else $HOME/.config/vorpix (the home folder from
/// the password database when HOME is unset).
std::expected<std::filesystem::path, std::string> user_data_key_folder();

/// Seals \p plain for the current user, creating the master key when there
/// is none. Fails with a text when the key cannot be made or read.
std::expected<std::string, std::string> protect_user_data(std::string_view plain);

/// True when \p data carries the mark of sealed data (whether or not it opens).
bool is_sealed_user_data(std::string_view data);

/// Opens data sealed by protect_user_data. Fails when \p sealed is not sealed
/// data, was sealed under another key, or was altered; never creates a key.
std::expected<std::string, std::string> unprotect_user_data(std::string_view sealed);

}  // namespace vorpix

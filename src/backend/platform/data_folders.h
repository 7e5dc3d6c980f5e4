// File: data_folders.h
//
// Where the backend keeps what it stores: the model components and the
// AI-provider settings live in folders under the backend folder, beside the
// web pages. An installed program's backend folder is usually read-only
// (/usr/share/vorpix); the folders then move to the user's data folder,
// keeping their names.
//
//   api.model_components_dir = vorpix::writable_data_folder(backend_dir, "model_components");
#pragma once

#include <filesystem>
#include <string_view>

namespace vorpix {

/// The user's data folder: $XDG_DATA_HOME/vorpix when that variable holds an
/// absolute path, else $HOME/.local/share/vorpix. Touches no file.
std::filesystem::path user_data_folder();

/// \p backend_dir / \p name when we may write there (the folder exists and
/// is writable, or it does not exist yet and \p backend_dir is a writable
/// folder); otherwise user_data_folder() / \p name. Creates nothing.
std::filesystem::path writable_data_folder(const std::filesystem::path& backend_dir,
                                           std::string_view name);

}  // namespace vorpix

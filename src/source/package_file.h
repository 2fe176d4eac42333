#pragma once
// The check a downloaded package file must pass before it is handed on: the signed size and SHA-256.

#include <filesystem>
#include <string_view>

#include "framework/asset_record.h"
#include "platform/error.h"

namespace kelvane {

// Succeeds when the file at `path` is exactly `asset.size` bytes long and its SHA-256 equals
// `asset.sha256` (hexadecimal in any letter case). The file is read once, in 64 KiB blocks.
// Errors: "Package size mismatch", "Package checksum mismatch", or a file error (file_error).
// Any thread.
Status verify_package_file(const std::filesystem::path& path, const framework::AssetRecord& asset);

// A file-system failure as one message that names the action, the file and the operating system's
// reason, e.g. "Cannot open /x/a.nupkg: No such file or directory (os error 2)". One message, because
// the update framework passes on only the outermost message of a download failure.
Error file_error(std::string_view action, const std::filesystem::path& path, int errnum);

}  // namespace kelvane

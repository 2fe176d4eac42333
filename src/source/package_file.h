#pragma once
// The check a downloaded package file must pass before it is handed on: the signed size and SHA-256.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "framework/asset_record.h"
#include "platform/digest.h"
#include "platform/error.h"

namespace kelvane {

// Succeeds when the file at `path` is exactly `asset.size` bytes long and its SHA-256 equals
// `asset.sha256` (hexadecimal in any letter case). The file is read once, in 64 KiB blocks.
// Errors: "Package size mismatch", "Package checksum mismatch", or a file error (file_error).
// Any thread.
Status verify_package_file(const std::filesystem::path& path, const framework::AssetRecord& asset);

// The two halves of that check, for a caller that hashed the bytes as it wrote them:
// "Package size mismatch" unless `length` is asset.size; "Package checksum mismatch" unless the raw
// SHA-256 `digest` is asset.sha256.
Status check_package_size(std::uint64_t length, const framework::AssetRecord& asset);
Status check_package_sha256(std::string_view digest, const framework::AssetRecord& asset);

// Feeds the first `length` bytes of the open file `fd` (named `path` in errors) to `digest`, reading
// from offset 0 in 64 KiB blocks whatever the descriptor's position. A file shorter than `length` is
// "Package size mismatch"; a read failure is a file error.
Status hash_file_start(int fd, std::uint64_t length, Digest& digest, const std::filesystem::path& path);

// A file-system failure as one message that names the action, the file and the operating system's
// reason, e.g. "Cannot open /x/a.nupkg: No such file or directory (os error 2)". One message, because
// the update framework passes on only the outermost message of a download failure.
Error file_error(std::string_view action, const std::filesystem::path& path, int errnum);

}  // namespace kelvane

#pragma once
// Resumable, verified package downloads. A package is fetched into a resume file beside the destination
// ("{FileName}.resume"), which survives failures and is continued with a range request on the next
// attempt; it is moved to the destination only once it has the signed size and SHA-256.

#include <filesystem>
#include <optional>
#include <string>

#include "framework/asset_record.h"
#include "platform/channel.h"
#include "platform/error.h"
#include "src/source/http_client.h"

namespace kelvane {

// The resume file of `asset` for `destination`: the destination's folder, then FileName + ".resume".
std::filesystem::path resume_path_for(const std::filesystem::path& destination, const framework::AssetRecord& asset);

// Downloads `url` (the package of `asset`) to `destination`:
//  - a resume file of full size that verifies is moved to the destination without any request;
//  - one of full size that does not verify, or a longer one, is deleted and the download starts over;
//  - otherwise a GET with "Accept-Encoding: identity", plus "Range: bytes={n}-" when n bytes are on
//    disk. A 206 must carry exactly "Content-Range: bytes {n}-{Size-1}/{Size}" and is appended; a 200
//    restarts the file from zero; any other status fails;
//  - the body is copied in 64 KiB chunks; a chunk that would take the file past Size fails before it is
//    written; after each chunk the whole percentage is sent to `progress` when it has changed (a
//    receiver that is gone is ignored); at the end the file is flushed to stable storage once;
//  - the file must then have Size bytes and the signed SHA-256, which is computed on the way (the bytes
//    already on disk once when appending, then each chunk as it is written; the file is not read again),
//    and is renamed to the destination.
// Errors, with what becomes of the resume file:
//  "Server returned an incorrect download range", "Unexpected download response",
//  "Download exceeds expected size", "Package size mismatch" (kept); "Package checksum mismatch"
//  (deleted when it had full size); the client's message and file errors (kept).
// `client` builds the HTTP client (new_update_http_client with the source's settings); it is called only
// when a request is needed. Runs on the caller's thread; nobody else may touch the resume file meanwhile.
Status download_package(const std::string& url, const framework::AssetRecord& asset,
                        const std::filesystem::path& destination, std::optional<ProgressSender> progress,
                        const UpdateClientSettings& client);

}  // namespace kelvane

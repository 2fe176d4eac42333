/*
 * NoneSource ignores all of its arguments and fails both operations with NotSupported. A
 * coordinator built on it can still locate an installation, but its checks and downloads always
 * fail.
 */
#include "framework/release_source.h"

namespace kelvane::framework {

FwResult<std::vector<AssetRecord>> NoneSource::fetch_release_feed(const std::string&, const PackageManifest&,
                                                                  const std::string&) {
  return std::unexpected(FrameworkError::not_supported("None source does not checking release feed"));
}

FwStatus NoneSource::download_asset(const AssetRecord&, const std::filesystem::path&, std::optional<ProgressSender>) {
  return std::unexpected(FrameworkError::not_supported("None source does not support downloads"));
}

}  // namespace kelvane::framework

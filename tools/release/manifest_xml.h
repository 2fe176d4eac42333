#pragma once
// The manifest entry ("ID.nuspec") of a package written by the release tool: a small XML document with
// one element per manifest field, which the framework's manifest reader reads back.

#include <string>
#include <utility>
#include <vector>

#include "framework/bundle.h"
#include "platform/error.h"

namespace kelvane::release {

// Element names and texts, in the order they are written; each name must be a manifest field's element
// name ("id", "version", "title", "channel", "releaseNotes", ...), given at most once.
using ManifestFields = std::vector<std::pair<std::string, std::string>>;

// The XML text of the manifest, and the manifest as the framework reads it back. Fails on an unknown or
// repeated element name, text that is not UTF-8 or holds a control character XML cannot carry, and
// whatever the framework's reader refuses (a missing id or version, a version that is not semantic).
struct RenderedManifest {
  std::string xml;
  framework::PackageManifest manifest;
};
Result<RenderedManifest> render_manifest(const ManifestFields& fields);

}  // namespace kelvane::release

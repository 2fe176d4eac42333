/*
 * Writes a package manifest as XML from element name and text pairs, then parses that text back
 * with the framework's reader, so the caller gets both the exact bytes to store and the manifest
 * as the framework sees it. Each name must be one of kElements and come at most once; each text is
 * checked as UTF-8, refused if it holds a control character, and escaped before it goes into its
 * element.
 */
#include "tools/release/manifest_xml.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "platform/semver.h"
#include "platform/utf8.h"

namespace kelvane::release {

namespace {

// The accepted element names; their order here does not matter, since elements are written in the
// caller's order.
constexpr std::array<std::string_view, 16> kElements = {"id",
                                                        "version",
                                                        "title",
                                                        "authors",
                                                        "description",
                                                        "machineArchitecture",
                                                        "runtimeDependencies",
                                                        "mainExe",
                                                        "os",
                                                        "osMinVersion",
                                                        "channel",
                                                        "shortcutLocations",
                                                        "shortcutAmuid",
                                                        "releaseNotes",
                                                        "releaseNotesHtml",
                                                        "splashProgressColor"};

// Texts go only into element content, never attributes, so quotes pass through unescaped. Bytes of
// 0x80 and above are copied as they are, since the whole text was checked as UTF-8 first.
Result<std::string> escape(std::string_view name, std::string_view text) {
  if (!is_valid_utf8(text)) return fail("Manifest field " + std::string(name) + " is not UTF-8 text");
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;  // a literal one would be folded into a line feed
      default:
        // Line feed and tab pass through; any other byte below 0x20, such as 0x07, is refused.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
          return fail("Manifest field " + std::string(name) + " holds a control character");
        }
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<RenderedManifest> render_manifest(const ManifestFields& fields) {
  std::set<std::string> seen;
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package>\n  <metadata>\n";
  for (const auto& [name, text] : fields) {
    // The name is checked against kElements before it is used in a tag, so a caller cannot inject
    // markup through an element name.
    if (std::find(kElements.begin(), kElements.end(), name) == kElements.end()) {
      return fail("Unknown manifest field " + name);
    }
    if (!seen.insert(name).second) return fail("Manifest field " + name + " given twice");
    if (name == "version") {
      // The framework's reader would wrap the parser's error in its own; the parser's says it all.
      if (auto version = parse_version(text); !version) return std::unexpected(version.error());
    }
    auto escaped = escape(name, text);
    if (!escaped) return std::unexpected(escaped.error());
    xml += "    <" + name + ">" + *escaped + "</" + name + ">\n";
  }
  xml += "  </metadata>\n</package>\n";
  // Parsing the text just built means the result is refused here unless the framework's reader
  // accepts it.
  auto manifest = framework::parse_manifest(xml);
  if (!manifest) return std::unexpected(manifest.error().to_error());
  return RenderedManifest{std::move(xml), std::move(*manifest)};
}

}  // namespace kelvane::release

#pragma once
// One release package record of a release list, as the update manager consumes it. Reading it from a
// signed feed is the updater's business; the framework only uses the fields.

#include <cstdint>
#include <string>

namespace kelvane::framework {

struct AssetRecord {
  std::string package_id;      // "PackageId"
  std::string version;         // "Version": semantic-version text
  std::string type;            // "Type": "Full" or "Delta" (the framework ignores ASCII case)
  std::string file_name;       // "FileName"
  std::string sha1;            // "SHA1": hex
  std::string sha256;          // "SHA256": hex
  std::uint64_t size = 0;      // "Size": bytes
  std::string notes_markdown;  // "NotesMarkdown"
  std::string notes_html;      // "NotesHtml"

  friend bool operator==(const AssetRecord&, const AssetRecord&) = default;
};

}  // namespace kelvane::framework

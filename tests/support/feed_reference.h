/*
 * Reads a feed by walking a parsed JSON tree with field tables, as an independent statement of the
 * feed's rules. It renders either the feed or its error as one text, so that two readers' results
 * can be compared. Each table entry pairs a key with a reader that writes straight into the feed
 * or into the current AssetRecord. Top-level keys are matched exactly, while keys inside each
 * asset are matched ignoring case.
 */
#pragma once
// The feed's rules written as records read from a document tree (json::read_record), the way every
// format's rules are stated once: the reference the streaming feed reader is held to, by the feed
// reader test and the feed fuzz target.

#include <string>
#include <string_view>

#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "src/trust/feed.h"

namespace kelvane::reference {

using json::Context;
using json::Field;
using json::Value;

inline Result<Feed> read_feed_from_tree(std::string_view text) {
  Feed feed;
  // text_field returns a reader bound by reference to one string, so the tables below hold no
  // values of their own; the feed and each asset must outlive them.
  auto text_field = [](std::string& out) {
    return [&out](const Value& v, Context& c) { return json::read_string(v, c, out); };
  };
  // The table is rebuilt on each call because its readers bind to the AssetRecord of the element
  // being read.
  auto read_asset = [&](const Value& value, Context& context, AssetRecord& asset) {
    const Field fields[] = {
        {"PackageId", false, text_field(asset.package_id)},
        {"Version", false, text_field(asset.version)},
        {"Type", false, text_field(asset.type)},
        {"FileName", false, text_field(asset.file_name)},
        {"SHA1", false, text_field(asset.sha1)},
        {"SHA256", false, text_field(asset.sha256)},
        {"Size", false, [&](const Value& v, Context& c) { return json::read_u64(v, c, asset.size); }},
        {"NotesMarkdown", false, text_field(asset.notes_markdown)},
        {"NotesHtml", false, text_field(asset.notes_html)},
    };
    return json::read_record(value, context, fields, json::RecordForm{json::KeyMatch::IgnoreCase, false});
  };
  const Field fields[] = {
      {"Assets", true,
       [&](const Value& v, Context& c) {
         // The list is emptied first, so it holds exactly the elements of the array this reader is
         // given.
         feed.assets.clear();
         return json::read_array(v, c, [&](const Value& element, Context& ec) {
           AssetRecord asset;
           // A failing element stops read_array with its status and is not appended.
           if (auto status = read_asset(element, ec, asset); !status) return status;
           feed.assets.push_back(std::move(asset));
           return Status{};
         });
       }},
      {"Protocol", true, [&](const Value& v, Context& c) { return json::read_u32(v, c, feed.protocol); }},
      {"Platform", true, text_field(feed.platform)},
      {"MinimumClientVersion", true, text_field(feed.minimum_client_version)},
      {"RequiredBackendCommit", true, text_field(feed.required_backend_commit)},
      {"SourceCommits", true,
       [&](const Value& v, Context& c) { return json::read_string_map(v, c, feed.source_commits); }},
      {"ContentTrees", true,
       [&](const Value& v, Context& c) { return json::read_string_map(v, c, feed.content_trees); }},
  };
  // A failing status becomes the error of the Result, and the partly filled feed is discarded.
  if (auto status = json::read_document(text, fields, json::RecordForm{json::KeyMatch::Exact, true}); !status) {
    return std::unexpected(status.error());
  }
  return feed;
}

// The feed read, or the error, as one text for comparison.
inline std::string outcome(const Result<Feed>& feed) {
  using json::quote;
  if (!feed) return "error: " + feed.error().render();
  // The header line joins raw text with spaces, while asset and map strings go through quote; each
  // record gets its own line, and size is written as a plain number among them.
  std::string out = "protocol " + std::to_string(feed->protocol) + " " + feed->platform + " " +
                    feed->minimum_client_version + " " + feed->required_backend_commit + "\n";
  for (const AssetRecord& a : feed->assets) {
    out += "asset " + quote(a.package_id) + quote(a.version) + quote(a.type) + quote(a.file_name) + quote(a.sha1) +
           quote(a.sha256) + std::to_string(a.size) + quote(a.notes_markdown) + quote(a.notes_html) + "\n";
  }
  for (const auto& [k, v] : feed->source_commits) out += "commit " + quote(k) + quote(v) + "\n";
  for (const auto& [k, v] : feed->content_trees) out += "tree " + quote(k) + quote(v) + "\n";
  return out;
}

}  // namespace kelvane::reference

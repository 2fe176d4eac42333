// read_feed: the feed's typed rules applied while the text is read, without building the document.
//
// The rules are those of a record read from a tree (json::read_record): the feed is an object with its
// seven keys in exact case (a key given twice refused, other keys ignored) or an array of seven
// elements in field order; each asset is an object whose keys match ignoring case, the value under the
// spelling that sorts last in byte order counting and every matching value checked for its type; the
// two maps take the last value of a repeated key. When a document breaks several rules, the error
// reported is the one the tree reader reports: a syntax error anywhere first, then a repeated feed key
// (or, in the array form, the wrong number of elements), then the first field that fails in document
// order, where within an asset the failing spelling that sorts first counts, then a missing key. So the
// reader records what it finds and goes on to the end of the text before it reports.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_reader.h"
#include "src/trust/feed.h"

namespace kelvane {
namespace {

using json::Context;
using json::Value;

// The feed's fields, in the order of its array form.
enum FeedField : std::size_t {
  kAssets,
  kProtocol,
  kPlatform,
  kMinimumClientVersion,
  kRequiredBackendCommit,
  kSourceCommits,
  kContentTrees,
  kFeedFieldCount,
};
constexpr std::array<std::string_view, kFeedFieldCount> kFeedFieldNames = {
    "Assets", "Protocol", "Platform", "MinimumClientVersion", "RequiredBackendCommit", "SourceCommits", "ContentTrees",
};

// An asset's fields: a string member, or (without one) the size.
struct AssetField {
  std::string_view name;
  std::string AssetRecord::*text;
};
constexpr std::array<AssetField, 9> kAssetFields = {{
    {"PackageId", &AssetRecord::package_id},
    {"Version", &AssetRecord::version},
    {"Type", &AssetRecord::type},
    {"FileName", &AssetRecord::file_name},
    {"SHA1", &AssetRecord::sha1},
    {"SHA256", &AssetRecord::sha256},
    {"Size", nullptr},
    {"NotesMarkdown", &AssetRecord::notes_markdown},
    {"NotesHtml", &AssetRecord::notes_html},
}};

Value container(bool is_array) {
  Value v;
  v.kind = is_array ? Value::Kind::Array : Value::Kind::Object;
  return v;
}

class FeedReader final : public json::EventReader {
 public:
  explicit FeedReader(Feed& feed) : feed_(feed) {
    for (std::size_t i = 0; i < kAssetFields.size(); ++i) {
      folded_asset_names_[i] = json::lower_case_for_ascii_match(kAssetFields[i].name);
    }
  }

  // What the document broke, in the order of precedence above; called once the text has been read
  // without a syntax error.
  Status result() {
    if (result_) return std::unexpected(std::move(*result_));
    return {};
  }

  void scalar(Value& value) override {
    if (skip_depth_ > 0) return;
    read_scalar(take_slot(), value);
  }

  void key(std::string& key) override {
    if (skip_depth_ > 0) return;
    Frame& frame = frames_.back();
    frame.key = std::move(key);
    if (frame.kind == FrameKind::Feed) note_feed_key(frame);
  }

  void begin(bool is_array) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return;
    }
    const Slot slot = take_slot();
    const FrameKind opened = open_kind(slot, is_array);
    if (opened == FrameKind::None) {
      skip_depth_ = 1;
      return;
    }
    frames_.push_back(Frame{.kind = opened, .is_array = is_array, .slot = slot});
    if (opened == FrameKind::Assets) feed_.assets.clear();
    if (opened == FrameKind::Asset) asset_ = AssetState{};
    if (opened == FrameKind::Map) map_.clear();
  }

  void end() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return;
    }
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    switch (frame.kind) {
      case FrameKind::Feed: finish_feed(frame); break;
      case FrameKind::Asset: finish_asset(); break;
      case FrameKind::Map: finish_map(frame.slot); break;
      case FrameKind::Assets:
      case FrameKind::None: break;
    }
  }

 private:
  // Where a value goes: the field (of the feed or of an asset) it is read into, or nowhere.
  enum class SlotKind { Skip, Root, FeedField, AssetsElement, AssetField, MapValue };
  struct Slot {
    SlotKind kind = SlotKind::Skip;
    std::size_t field = 0;  // FeedField, AssetField: which
  };
  // What an open container is being read as.
  enum class FrameKind { None, Feed, Assets, Asset, Map };
  struct Frame {
    FrameKind kind;
    bool is_array;
    Slot slot;                                 // the slot the container itself fills
    std::size_t count = 0;                     // arrays: elements begun so far
    std::string key = {};                      // objects: the key of the member being read, as spelled
    std::array<bool, kFeedFieldCount> seen{};  // the feed object: keys met so far
  };
  struct AssetState {
    AssetRecord record;
    std::array<std::optional<std::string>, kAssetFields.size()> winning_key;
    std::optional<std::pair<std::string, Error>> error;  // the failing member whose key sorts first
  };

  // The slot of the value that begins now; in arrays this also counts the element.
  Slot take_slot() {
    if (frames_.empty()) return {SlotKind::Root};
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case FrameKind::Feed: {
        if (frame.is_array) {
          const std::size_t index = frame.count++;
          return index < kFeedFieldNames.size() ? Slot{SlotKind::FeedField, index} : Slot{};
        }
        const auto field = feed_field(frame.key);
        // A repeated key is refused before any value is looked at; its second value is not read.
        if (!field || current_feed_key_repeated_) return {};
        return {SlotKind::FeedField, *field};
      }
      case FrameKind::Assets: ++frame.count; return {SlotKind::AssetsElement};
      case FrameKind::Asset: {
        const std::string folded = json::lower_case_for_ascii_match(frame.key);
        for (std::size_t i = 0; i < folded_asset_names_.size(); ++i) {
          if (folded == folded_asset_names_[i]) return {SlotKind::AssetField, i};
        }
        return {};
      }
      case FrameKind::Map: return {SlotKind::MapValue};
      case FrameKind::None: break;
    }
    return {};
  }

  static std::optional<std::size_t> feed_field(std::string_view key) {
    for (std::size_t i = 0; i < kFeedFieldNames.size(); ++i) {
      if (key == kFeedFieldNames[i]) return i;
    }
    return std::nullopt;
  }

  void note_feed_key(Frame& frame) {
    current_feed_key_repeated_ = false;
    const auto field = feed_field(frame.key);
    if (!field) return;
    if (frame.seen[*field]) {
      current_feed_key_repeated_ = true;
      if (!repeated_key_) repeated_key_ = Context().error("duplicate key \"" + frame.key + "\"");
      return;
    }
    frame.seen[*field] = true;
  }

  // The place of the value being read, for an error message.
  Context place() const {
    Context context;
    for (const Frame& frame : frames_) {
      if (frame.is_array) {
        context.push_index(frame.count - 1);
      } else {
        context.push_key(frame.key);
      }
    }
    return context;
  }

  // Keeps the first failure of a feed field in document order.
  void fail_field(Error error) {
    if (!field_error_) field_error_ = std::move(error);
  }

  // An asset member that fails: of an asset's failures, the one under the key that sorts first counts.
  void fail_asset_member(Error error) {
    const std::string& key = frames_.back().key;
    if (!asset_.error || key < asset_.error->first) asset_.error.emplace(key, std::move(error));
  }

  // The kind of frame a container opens in `slot`, or None (after noting the failure) when it is not
  // read: not wanted, or not of the type the slot needs.
  FrameKind open_kind(const Slot& slot, bool is_array) {
    const Value found = container(is_array);
    switch (slot.kind) {
      case SlotKind::Skip: return FrameKind::None;
      case SlotKind::Root: return FrameKind::Feed;
      case SlotKind::FeedField:
        if (slot.field == kAssets) {
          if (is_array) return FrameKind::Assets;
          fail_field(json::type_mismatch(found, place(), "an array"));
        } else if (slot.field == kSourceCommits || slot.field == kContentTrees) {
          if (!is_array) return FrameKind::Map;
          fail_field(json::type_mismatch(found, place(), "an object"));
        } else {
          read_feed_scalar(slot.field, found);
        }
        return FrameKind::None;
      case SlotKind::AssetsElement:
        if (!is_array) return FrameKind::Asset;
        fail_field(json::type_mismatch(found, place(), "an object"));
        return FrameKind::None;
      case SlotKind::AssetField: read_asset_scalar(slot.field, found); return FrameKind::None;
      case SlotKind::MapValue: fail_field(json::type_mismatch(found, place(), "a string")); return FrameKind::None;
    }
    return FrameKind::None;
  }

  void read_scalar(const Slot& slot, Value& value) {
    switch (slot.kind) {
      case SlotKind::Root: result_ = json::type_mismatch(value, Context(), "an object or an array"); break;
      case SlotKind::FeedField: read_feed_scalar(slot.field, value); break;
      case SlotKind::AssetsElement: fail_field(json::type_mismatch(value, place(), "an object")); break;
      case SlotKind::AssetField: read_asset_scalar(slot.field, value); break;
      case SlotKind::MapValue:
        if (value.kind == Value::Kind::String) {
          map_[frames_.back().key] = std::move(value.string);
        } else {
          fail_field(json::type_mismatch(value, place(), "a string"));
        }
        break;
      case SlotKind::Skip: break;
    }
  }

  // A feed field given as a scalar or as a container (`value` of kind Array or Object).
  void read_feed_scalar(std::size_t field, const Value& value) {
    Context context = place();
    Status status;
    switch (field) {
      case kAssets: status = std::unexpected(json::type_mismatch(value, context, "an array")); break;
      case kProtocol: status = json::read_u32(value, context, feed_.protocol); break;
      case kPlatform: status = json::read_string(value, context, feed_.platform); break;
      case kMinimumClientVersion: status = json::read_string(value, context, feed_.minimum_client_version); break;
      case kRequiredBackendCommit: status = json::read_string(value, context, feed_.required_backend_commit); break;
      case kSourceCommits:
      case kContentTrees: status = std::unexpected(json::type_mismatch(value, context, "an object")); break;
    }
    if (!status) fail_field(std::move(status.error()));
  }

  void read_asset_scalar(std::size_t field, const Value& value) {
    const AssetField& target = kAssetFields[field];
    std::string text;
    std::uint64_t size = 0;
    const auto read = [&](Context& context) {
      return target.text != nullptr ? json::read_string(value, context, text) : json::read_u64(value, context, size);
    };
    // Assets are most of a feed: the place, which only an error message needs, is made only for one.
    if (Context unplaced; !read(unplaced)) {
      Context context = place();
      fail_asset_member(read(context).error());
      return;
    }
    // Of the spellings of one field, the value under the one that sorts last counts, and of two equal
    // spellings the later one.
    const std::string& key = frames_.back().key;
    auto& winner = asset_.winning_key[field];
    if (winner && key < *winner) return;
    winner = key;
    if (target.text != nullptr) {
      asset_.record.*target.text = std::move(text);
    } else {
      asset_.record.size = size;
    }
  }

  void finish_asset() {
    if (asset_.error) fail_field(std::move(asset_.error->second));
    feed_.assets.push_back(std::move(asset_.record));
  }

  void finish_map(const Slot& slot) {
    auto& out = slot.field == kSourceCommits ? feed_.source_commits : feed_.content_trees;
    out = std::move(map_);
    map_.clear();
  }

  void finish_feed(const Frame& frame) {
    if (frame.is_array) {
      if (frame.count != kFeedFieldNames.size()) {
        result_ = Context().error("expected an array of " + std::to_string(kFeedFieldNames.size()) +
                                  " elements, found " + std::to_string(frame.count));
        return;
      }
      result_ = std::move(field_error_);
      return;
    }
    if (repeated_key_) {
      result_ = std::move(repeated_key_);
      return;
    }
    if (field_error_) {
      result_ = std::move(field_error_);
      return;
    }
    for (std::size_t i = 0; i < kFeedFieldNames.size(); ++i) {
      if (!frame.seen[i]) {
        result_ = Context().error("missing key \"" + std::string(kFeedFieldNames[i]) + "\"");
        return;
      }
    }
  }

  Feed& feed_;
  std::array<std::string, kAssetFields.size()> folded_asset_names_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;  // containers open inside a value that is not read
  bool current_feed_key_repeated_ = false;
  AssetState asset_;                        // the asset being read
  std::map<std::string, std::string> map_;  // the map being read
  std::optional<Error> repeated_key_;       // the feed's first repeated key
  std::optional<Error> field_error_;        // the first failing feed field
  std::optional<Error> result_;
};

}  // namespace

Result<Feed> read_feed(std::string_view text) {
  Feed feed;
  FeedReader reader(feed);
  if (auto read = json::read_events(text, reader); !read) return std::unexpected(read.error());
  if (auto status = reader.result(); !status) return std::unexpected(status.error());
  return feed;
}

}  // namespace kelvane

#include "platform/json_reader.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace kelvane::json {
namespace {

constexpr std::string_view kPrefix = "invalid JSON";

Error invalid(std::string_view what) { return Error(std::string(kPrefix) + ": " + std::string(what)); }

Error parse_failure(const nlohmann::detail::exception& e) {
  // what() reads "[json.exception.parse_error.101] parse error at line 1, column 2: ..."; the
  // bracketed id means nothing to a reader of our messages.
  std::string_view text = e.what();
  if (const auto close = text.find("] "); !text.empty() && text.front() == '[' && close != std::string_view::npos) {
    text.remove_prefix(close + 2);
  }
  return invalid(text);
}

// Runs nlohmann's strict SAX parser over exactly the bytes of `text`. Its lexer takes a NUL byte for the
// end of the input (a convenience for C strings), which would let anything after one pass unread; a raw
// NUL is never valid JSON, so it is refused before parsing. nlohmann also skips a leading byte-order
// mark silently, where the formats we read allow only whitespace.
template <typename Handler>
Status run_sax(std::string_view text, Handler& handler) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(invalid("byte-order mark before the value"));
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(invalid("NUL byte at offset " + std::to_string(nul)));
  }
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &handler, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(invalid(e.what()));
  }
  if (auto error = handler.take_error()) return std::unexpected(std::move(*error));
  if (!ok) return std::unexpected(invalid("unreadable document"));
  return {};
}

Error too_deep() { return invalid("nesting deeper than " + std::to_string(kMaxDepth) + " levels"); }

// nlohmann's SAX events with every scalar made a Value. `Reader` implements on_scalar(Value&),
// on_open(bool is_array), on_close() and on_key(std::string&), each returning false (after setting
// `error_`) to stop reading; a binary value or a syntax error ends reading here.
template <typename Reader>
class ValueEvents {
 public:
  using json = nlohmann::json;

  bool null() {
    Value v;
    return reader().on_scalar(v);
  }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Boolean;
    v.boolean = b;
    return reader().on_scalar(v);
  }
  bool number_integer(json::number_integer_t n) {
    Value v;
    v.kind = Value::Kind::Integer;
    v.integer = n;
    return reader().on_scalar(v);
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_integer = n;
    return reader().on_scalar(v);
  }
  bool number_float(json::number_float_t n, const json::string_t& text) {
    Value v;
    v.kind = Value::Kind::Float;
    v.floating = n;
    v.string = text;
    return reader().on_scalar(v);
  }
  bool string(json::string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.string = std::move(s);
    return reader().on_scalar(v);
  }
  bool binary(json::binary_t& /*unused*/) {
    error_ = invalid("unexpected binary value");
    return false;
  }
  bool start_object(std::size_t /*size*/) { return reader().on_open(false); }
  bool start_array(std::size_t /*size*/) { return reader().on_open(true); }
  bool end_object() { return reader().on_close(); }
  bool end_array() { return reader().on_close(); }
  bool key(json::string_t& k) { return reader().on_key(k); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
    error_ = parse_failure(e);
    return false;
  }

  std::optional<Error> take_error() { return std::move(error_); }

 protected:
  std::optional<Error> error_;

 private:
  Reader& reader() { return static_cast<Reader&>(*this); }
};

// Hands nlohmann's SAX events to an EventReader, refusing nesting deeper than kMaxDepth.
class EventAdapter : public ValueEvents<EventAdapter> {
 public:
  explicit EventAdapter(EventReader& reader) : reader_(reader) {}

  bool on_scalar(Value& value) {
    reader_.scalar(value);
    return true;
  }
  bool on_open(bool is_array) {
    if (depth_ >= kMaxDepth) {
      error_ = too_deep();
      return false;
    }
    ++depth_;
    reader_.begin(is_array);
    return true;
  }
  bool on_close() {
    --depth_;
    reader_.end();
    return true;
  }
  bool on_key(std::string& key) {
    reader_.key(key);
    return true;
  }

 private:
  EventReader& reader_;
  std::size_t depth_ = 0;
};

// Builds a Value tree from the events without recursion; only the open containers are on `open_`, and
// each of them is the last child of the one below it, so growing a container never moves one that is
// still open.
class TreeBuilder final : public EventReader {
 public:
  void scalar(Value& value) override { add(std::move(value)); }
  void key(std::string& key) override { key_ = std::move(key); }
  void begin(bool is_array) override {
    Value v;
    v.kind = is_array ? Value::Kind::Array : Value::Kind::Object;
    open_.push_back(add(std::move(v)));
  }
  void end() override { open_.pop_back(); }

  Value take_root() { return std::move(root_); }

 private:
  Value* add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.elements.push_back(std::move(v));
      return &parent.elements.back();
    }
    parent.members.push_back(Member{std::move(key_), std::move(v)});
    key_.clear();
    return &parent.members.back().value;
  }

  Value root_;
  std::vector<Value*> open_;
  std::string key_;
};

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean: return value.boolean ? "true" : "false";
    case Value::Kind::Integer: return "the integer " + std::to_string(value.integer);
    case Value::Kind::Unsigned: return "the integer " + std::to_string(value.unsigned_integer);
    case Value::Kind::Float: {
      constexpr std::size_t kShown = 40;
      return "the number " + value.string.substr(0, kShown) + (value.string.size() > kShown ? "..." : "");
    }
    case Value::Kind::String: return "a string";
    case Value::Kind::Array: return "an array";
    case Value::Kind::Object: return "an object";
  }
  return "an unknown value";
}

Status mismatch(const Value& value, Context& context, std::string_view expected) {
  return std::unexpected(type_mismatch(value, context, expected));
}

// The value as an unsigned integer, when it was written as an integer that is not below zero.
std::optional<std::uint64_t> non_negative_integer(const Value& value) {
  if (value.kind == Value::Kind::Unsigned) return value.unsigned_integer;
  if (value.kind == Value::Kind::Integer && value.integer == 0) return 0;  // "-0"
  return std::nullopt;
}

Status read_object(const Value& value, Context& context, std::span<const Field> fields, KeyMatch keys) {
  struct Match {
    std::size_t field;
    const Member* member;
  };
  std::vector<Match> matches;
  std::vector<std::string> folded_names;
  if (keys == KeyMatch::IgnoreCase) {
    for (const Field& f : fields) folded_names.push_back(lower_case_for_ascii_match(f.name));
  }
  for (const Member& m : value.members) {
    const std::string folded = keys == KeyMatch::IgnoreCase ? lower_case_for_ascii_match(m.key) : std::string();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const bool same = keys == KeyMatch::Exact ? m.key == fields[i].name : folded == folded_names[i];
      if (same) matches.push_back({i, &m});
    }
  }

  std::vector<bool> seen(fields.size(), false);
  if (keys == KeyMatch::Exact) {
    for (const Match& match : matches) {
      if (seen[match.field]) {
        return std::unexpected(context.error("duplicate key \"" + std::string(fields[match.field].name) + "\""));
      }
      seen[match.field] = true;
    }
  } else {
    // Read every candidate, the winning spelling last, so its value is the one that stays.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.member->key < b.member->key; });
  }
  for (const Match& match : matches) {
    seen[match.field] = true;
    auto scope = context.enter_key(match.member->key);
    if (auto status = fields[match.field].read(match.member->value, context); !status) return status;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(context.error("missing key \"" + std::string(fields[i].name) + "\""));
    }
  }
  return {};
}

// Reads a record of strings straight from nlohmann's SAX events. `frames_` holds the records being
// read, innermost last; a value no field wants is skipped by counting the containers it opens, so it
// builds nothing. Every value event first asks `take_target` which field (if any) the value is for.
class StringRecordReader : public ValueEvents<StringRecordReader> {
 public:
  explicit StringRecordReader(std::span<const StringField> fields) : root_{"", nullptr, fields} {}

  bool on_scalar(Value& value) {
    if (skip_depth_ > 0) return true;
    const StringField* field = nullptr;
    if (!take_target(field)) return false;
    if (field == nullptr) return true;
    if (field->text == nullptr || value.kind != Value::Kind::String) {
      return mismatch_here(field->text != nullptr ? "a string" : expected_record(), describe(value));
    }
    *field->text = std::move(value.string);
    return leave(*field);
  }
  bool on_key(std::string& k) {
    if (skip_depth_ > 0) return true;
    Frame& frame = frames_.back();
    frame.pending = nullptr;
    for (std::size_t i = 0; i < frame.field->members.size(); ++i) {
      if (frame.field->members[i].name != k) continue;
      if (frame.seen[i]) {
        error_ = context_.error("duplicate key \"" + k + "\"");
        return false;
      }
      frame.seen[i] = true;
      frame.pending = &frame.field->members[i];
    }
    return true;
  }

  bool on_open(bool is_array) {
    if (frames_.size() + skip_depth_ >= kMaxDepth) {
      error_ = too_deep();
      return false;
    }
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const StringField* field = nullptr;
    if (!take_target(field)) return false;
    if (field == nullptr) {
      skip_depth_ = 1;
      return true;
    }
    if (field->text != nullptr) return mismatch_here("a string", is_array ? "an array" : "an object");
    frames_.push_back(Frame{field, is_array, std::vector<bool>(field->members.size(), false)});
    return true;
  }

  bool on_close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame& frame = frames_.back();
    const auto& members = frame.field->members;
    if (frame.is_array && frame.count != members.size()) {
      error_ = context_.error("expected an array of " + std::to_string(members.size()) + " elements, found " +
                              std::to_string(frame.count));
      return false;
    }
    for (std::size_t i = 0; !frame.is_array && i < members.size(); ++i) {
      if (!frame.seen[i]) {
        error_ = context_.error("missing key \"" + std::string(members[i].name) + "\"");
        return false;
      }
    }
    const StringField& field = *frame.field;
    frames_.pop_back();
    return leave(field);
  }

 private:
  struct Frame {
    const StringField* field;
    bool is_array;
    std::vector<bool> seen;                // object form: members met so far, by field index
    std::size_t count = 0;                 // array form: elements met so far, wanted or not
    const StringField* pending = nullptr;  // object form: the field the next value belongs to
  };

  // Finds the field the value that starts now belongs to, or nullptr for a value nobody wants, and
  // moves the error context onto it. False after setting an error.
  bool take_target(const StringField*& field) {
    if (frames_.empty()) {
      if (started_) return false;  // nlohmann reports a second value itself; never reached
      started_ = true;
      field = &root_;
      return true;
    }
    Frame& frame = frames_.back();
    if (frame.is_array) {
      const std::size_t index = frame.count++;
      field = index < frame.field->members.size() ? &frame.field->members[index] : nullptr;
      if (field != nullptr) context_.push_index(index);
    } else {
      field = std::exchange(frame.pending, nullptr);
      if (field != nullptr) context_.push_key(field->name);
    }
    return true;
  }

  // Leaves the context of a finished value of `field`.
  bool leave(const StringField& field) {
    if (&field != &root_) context_.pop();
    return true;
  }

  static std::string_view expected_record() { return "an object or an array"; }

  bool mismatch_here(std::string_view expected, std::string_view found) {
    error_ = context_.error("expected " + std::string(expected) + ", found " + std::string(found));
    return false;
  }

  const StringField root_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;  // containers open inside a skipped value
  bool started_ = false;
  Context context_;
};

// The form string records are published in, read without the general parser: objects whose keys are
// all fields, each exactly once, holding strings of printable ASCII without escapes. That is the whole
// of every envelope and Ready record this program writes, and reading a feed's envelope this way spares
// the general parser's byte-by-byte work on its long Base64 member. `read` returns false for anything
// else (another key, an array, an escape or any other byte, a repeated or missing key, something after
// the record) and the general reader then reads the document with its own rules and errors; when it
// returns true the fields hold exactly what the general reader would have put there.
class PlainRecordScanner {
 public:
  explicit PlainRecordScanner(std::string_view text) : text_(text) {}

  bool read(std::span<const StringField> fields) {
    skip_whitespace();
    if (!record(fields)) return false;
    skip_whitespace();
    return position_ == text_.size();
  }

 private:
  static bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Printable ASCII without the backslash stands for itself inside a JSON string. Written without an
  // early exit so that the compiler can check many bytes at a time.
  static bool is_plain(std::string_view text) {
    unsigned other = 0;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      other |= static_cast<unsigned>(byte < 0x20U) | static_cast<unsigned>(byte > 0x7EU) |
               static_cast<unsigned>(byte == '\\');
    }
    return other == 0;
  }

  void skip_whitespace() {
    while (position_ < text_.size() && is_whitespace(text_[position_])) ++position_;
  }

  bool take(char c) {
    skip_whitespace();
    if (position_ >= text_.size() || text_[position_] != c) return false;
    ++position_;
    return true;
  }

  bool plain_string(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t close = text_.find('"', position_);
    if (close == std::string_view::npos) return false;
    out = text_.substr(position_, close - position_);
    position_ = close + 1;
    return is_plain(out);
  }

  bool record(std::span<const StringField> fields) {
    if (!take('{')) return false;
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t read = 0; read < fields.size(); ++read) {
      if (read > 0 && !take(',')) return false;
      std::string_view key;
      if (!plain_string(key) || !take(':')) return false;
      const auto field =
          std::find_if(fields.begin(), fields.end(), [&](const StringField& f) { return f.name == key; });
      if (field == fields.end()) return false;
      const auto index = static_cast<std::size_t>(field - fields.begin());
      if (seen[index]) return false;
      seen[index] = true;
      if (field->text == nullptr) {
        if (!record(field->members)) return false;
        continue;
      }
      std::string_view value;
      if (!plain_string(value)) return false;
      field->text->assign(value);
    }
    return take('}');
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

Status read_events(std::string_view text, EventReader& reader) {
  EventAdapter adapter(reader);
  return run_sax(text, adapter);
}

Error type_mismatch(const Value& found, const Context& context, std::string_view expected) {
  return context.error("expected " + std::string(expected) + ", found " + describe(found));
}

Result<Value> parse(std::string_view text) {
  TreeBuilder builder;
  if (auto status = read_events(text, builder); !status) return std::unexpected(status.error());
  return builder.take_root();
}

Status read_string_record(std::string_view text, std::span<const StringField> fields) {
  if (PlainRecordScanner(text).read(fields)) return {};
  StringRecordReader reader(fields);
  return run_sax(text, reader);
}

Error Context::error(std::string_view what) const {
  if (path_.empty()) return invalid(what);
  std::string where;
  for (const Segment& s : path_) {
    if (s.is_index) {
      where += "[" + std::to_string(s.index) + "]";
    } else {
      if (!where.empty()) where += '.';
      where += s.key;
    }
  }
  return Error(std::string(kPrefix) + " at " + where + ": " + std::string(what));
}

Context::Scope Context::enter_key(std::string_view key) {
  push_key(key);
  return Scope(*this);
}

Context::Scope Context::enter_index(std::size_t index) {
  push_index(index);
  return Scope(*this);
}

void Context::push_key(std::string_view key) { path_.push_back(Segment{std::string(key), 0, false}); }

void Context::push_index(std::size_t index) { path_.push_back(Segment{{}, index, true}); }

void Context::pop() { path_.pop_back(); }

Status read_record(const Value& value, Context& context, std::span<const Field> fields, RecordForm form) {
  if (value.kind == Value::Kind::Object) return read_object(value, context, fields, form.keys);
  if (!form.array_form) return mismatch(value, context, "an object");
  if (value.kind != Value::Kind::Array) return mismatch(value, context, "an object or an array");
  if (value.elements.size() != fields.size()) {
    return std::unexpected(context.error("expected an array of " + std::to_string(fields.size()) + " elements, found " +
                                         std::to_string(value.elements.size())));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto scope = context.enter_index(i);
    if (auto status = fields[i].read(value.elements[i], context); !status) return status;
  }
  return {};
}

Status read_document(std::string_view text, std::span<const Field> fields, RecordForm form) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  Context context;
  return read_record(*value, context, fields, form);
}

Status read_string(const Value& value, Context& context, std::string& out) {
  if (value.kind != Value::Kind::String) return mismatch(value, context, "a string");
  out = value.string;
  return {};
}

Status read_u32(const Value& value, Context& context, std::uint32_t& out) {
  const auto n = non_negative_integer(value);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
    return mismatch(value, context, "an integer from 0 to 4294967295");
  }
  out = static_cast<std::uint32_t>(*n);
  return {};
}

Status read_u64(const Value& value, Context& context, std::uint64_t& out) {
  const auto n = non_negative_integer(value);
  if (!n) return mismatch(value, context, "a non-negative integer");
  out = *n;
  return {};
}

Status read_string_map(const Value& value, Context& context, std::map<std::string, std::string>& out) {
  if (value.kind != Value::Kind::Object) return mismatch(value, context, "an object");
  std::map<std::string, std::string> result;
  for (const Member& m : value.members) {
    auto scope = context.enter_key(m.key);
    std::string text;
    if (auto status = read_string(m.value, context, text); !status) return status;
    result[m.key] = std::move(text);
  }
  out = std::move(result);
  return {};
}

Status read_array(const Value& value, Context& context, const ValueReader& element) {
  if (value.kind != Value::Kind::Array) return mismatch(value, context, "an array");
  for (std::size_t i = 0; i < value.elements.size(); ++i) {
    auto scope = context.enter_index(i);
    if (auto status = element(value.elements[i], context); !status) return status;
  }
  return {};
}

std::string lower_case_for_ascii_match(std::string_view key) {
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i).starts_with(kKelvinSign)) {
      out.push_back('k');
      i += kKelvinSign.size() - 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kelvane::json

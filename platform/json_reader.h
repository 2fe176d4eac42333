#pragma once
// Strict JSON reading for records whose form is fixed by a published format (feeds, envelopes, the
// embedded configuration, state records). Two steps:
//
//   1. `parse` turns the text into a `Value` tree that keeps what a map-based document loses: every
//      object member in document order, repeated keys included, and the kind of every number token.
//   2. `read_record` and the typed readers below turn a `Value` into a record with exact JSON types,
//      integer ranges, required keys and the duplicate-key rules of the format.
//
// Records made only of strings (the signed envelope, the Ready record) are read in one streaming pass
// instead, by `read_string_record`, which builds nothing but the strings it keeps: what other members
// hold costs no memory however large it is.
//
// Both read the text by its length: a NUL byte is never taken as the end of the document.
//
// Errors name the place in the document: "invalid JSON at Assets[2].Size: expected a non-negative
// integer, found a string". Everything here is pure and may run on any thread; nothing throws.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kelvane::json {

struct Member;

struct Value {
  enum class Kind {
    Null,
    Boolean,
    Integer,   // an integer token written with a minus sign ("-0" included); in `integer`
    Unsigned,  // an integer token without a minus sign, up to 2^64-1; in `unsigned_integer`
    Float,     // a token with a fraction or an exponent, or an integer too large for 64 bits
    String,
    Array,
    Object,
  };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string string;           // Kind::String: the text, valid UTF-8; Kind::Float: the token as written
  std::vector<Value> elements;  // Kind::Array
  std::vector<Member> members;  // Kind::Object, in document order, repeated keys kept
};

struct Member {
  std::string key;
  Value value;
};

// Objects and arrays nested deeper than this are refused, so hostile input cannot exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses exactly one JSON value (RFC 8259) with nothing but JSON whitespace (space, tab, line feed,
// carriage return) around it: no byte-order mark, no comments, no second value, no NUL byte anywhere
// (inside a string it would have to be escaped). Strings must be valid UTF-8. Errors start with
// "invalid JSON: ".
Result<Value> parse(std::string_view text);

// The position of the value being read, kept while a reader descends so errors can say where they
// happened. Not shared between threads.
class Context {
 public:
  // "invalid JSON at <path>: <what>", or "invalid JSON: <what>" at the top of the document.
  Error error(std::string_view what) const;

  // Enters an object member or an array element until the returned scope ends.
  class [[nodiscard]] Scope {
   public:
    explicit Scope(Context& context) : context_(context) {}
    ~Scope() { context_.pop(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Context& context_;
  };
  Scope enter_key(std::string_view key);
  Scope enter_index(std::size_t index);

  // The same steps for a streaming reader, which cannot keep a Scope across its events; every push is
  // matched by one pop.
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop();

 private:
  struct Segment {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;
  };
  std::vector<Segment> path_;
};

// Reads one value into its destination; returns an error made with `Context::error`.
using ValueReader = std::function<Status(const Value&, Context&)>;

struct Field {
  std::string_view name;  // as the format spells it
  bool required = false;  // a missing optional field leaves its destination as it was
  ValueReader read;
};

enum class KeyMatch {
  // Keys compared byte for byte; a known key given twice is an error.
  Exact,
  // Keys compared after Unicode lower-casing of both sides; field names must be ASCII. Among members
  // matching one field, the value under the spelling that sorts last in byte order counts, and of
  // identical spellings the later one. Every matching value must still have the field's type.
  IgnoreCase,
};

struct RecordForm {
  KeyMatch keys = KeyMatch::Exact;
  // Also accept an array of exactly one element per field, in field order.
  bool array_form = false;
};

// Reads `value` as a record: an object (keys not among `fields` are ignored, missing required fields
// are errors) or, when the form allows it, an array. Each field's reader runs with the context
// positioned on that member.
Status read_record(const Value& value, Context& context, std::span<const Field> fields, RecordForm form = {});

// Parses `text` and reads the whole document as a record.
Status read_document(std::string_view text, std::span<const Field> fields, RecordForm form = {});

// One member of a record read by `read_string_record`: a string, or a nested record of the same kind.
struct StringField {
  std::string_view name;                      // as the format spells it
  std::string* text = nullptr;                // a string member: where its text goes
  std::span<const StringField> members = {};  // otherwise: the members of the nested record
};

// Reads a document that is a record of required strings and nested records, with the rules the signed
// formats share, in one pass over `text` without building the document: each record is an object (keys
// compared byte for byte and in any order, other keys skipped without being kept, each field exactly
// once) or an array of exactly one element per field, in field order. The input rules are those of
// `parse`; errors name the place as the typed readers do ("invalid JSON at envelope.payload: expected a
// string, found an array"). Memory is the kept strings plus the largest single token.
Status read_string_record(std::string_view text, std::span<const StringField> fields);

// The events of a document, in order, for readers that fill their records as the text goes by instead
// of building a tree first. Keys come before their member's value; containers are announced by
// `begin` and `end`; scalars come as a Value of a scalar kind (its string may be moved from).
class EventReader {
 public:
  virtual ~EventReader() = default;
  virtual void scalar(Value& value) = 0;
  virtual void key(std::string& key) = 0;
  virtual void begin(bool is_array) = 0;
  virtual void end() = 0;
};

// Reads `text` with the input rules of `parse`, handing every event to `reader`. Returns only the
// errors of the text itself (syntax, encoding, NUL byte, byte-order mark, nesting deeper than
// kMaxDepth), with `parse`'s messages; a reader keeps its own findings and tells them afterwards.
Status read_events(std::string_view text, EventReader& reader);

// "expected <expected>, found <what `found` is>" at the context's place, worded as the typed readers
// word it. For a container only its kind matters: a Value of kind Array or Object without content.
Error type_mismatch(const Value& found, const Context& context, std::string_view expected);

// Typed readers. Each refuses every other JSON type with "expected <type>, found <what was there>".
Status read_string(const Value& value, Context& context, std::string& out);
Status read_u32(const Value& value, Context& context, std::uint32_t& out);
Status read_u64(const Value& value, Context& context, std::uint64_t& out);
// An object whose values are all strings; a key repeated inside it keeps its last value.
Status read_string_map(const Value& value, Context& context, std::map<std::string, std::string>& out);
// An array; `element` runs once per element, in order, with the context on that element.
Status read_array(const Value& value, Context& context, const ValueReader& element);

// Unicode lower-casing, exact wherever the result is compared with an ASCII name: ASCII letters and
// U+212A KELVIN SIGN (whose lower case is "k") are mapped; no other character lower-cases into ASCII.
std::string lower_case_for_ascii_match(std::string_view key);

}  // namespace kelvane::json

/*
 * Tests the JSON layer. parse builds a value tree and refuses anything except one value with
 * whitespace around it. read_document and read_record fill typed fields described by Field tables,
 * in object or array form, and name the failing path, such as tags.b or list[1].n.
 * read_string_record reads string fields and nested records in one streaming pass without building
 * the values it skips. Every refusal is checked by its exact rendered message.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvane::json {
namespace {

// Reduces a result to "parsed" or the rendered error, so each refusal compares as one string.
std::string parse_error(std::string_view text) {
  auto value = parse(text);
  return value ? "parsed" : value.error().render();
}

TEST(JsonParse, AcceptsOneValueWithWhitespaceAround) {
  auto value = parse(" \t\r\n{\"a\":[1,-2,1.5,\"x\",true,null]} \n");
  ASSERT_TRUE(value.has_value()) << value.error().render();
  ASSERT_EQ(value->members.size(), 1u);
  const auto& a = value->members[0].value.elements;
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].kind, Value::Kind::Unsigned);
  EXPECT_EQ(a[1].kind, Value::Kind::Integer);
  EXPECT_EQ(a[1].integer, -2);
  EXPECT_EQ(a[2].kind, Value::Kind::Float);
  EXPECT_EQ(a[3].string, "x");
  EXPECT_TRUE(a[4].boolean);
  EXPECT_EQ(a[5].kind, Value::Kind::Null);
}

TEST(JsonParse, KeepsRepeatedKeysInDocumentOrder) {
  // parse keeps every member, repeats included, in document order; only the record readers below
  // refuse a repeated known key.
  auto value = parse(R"({"k":1,"j":2,"k":3})");
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->members.size(), 3u);
  EXPECT_EQ(value->members[2].key, "k");
  EXPECT_EQ(value->members[2].value.unsigned_integer, 3u);
}

TEST(JsonParse, RefusesAnythingAroundTheValue) {
  EXPECT_EQ(parse_error("\xEF\xBB\xBF{}"), "invalid JSON: byte-order mark before the value");
  EXPECT_EQ(parse_error("{} x"),
            "invalid JSON: parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
            "last read: '{} x'; expected end of input");
  EXPECT_EQ(parse_error("{}{}"),
            "invalid JSON: parse error at line 1, column 3: syntax error while parsing value - unexpected '{'; "
            "expected end of input");
  EXPECT_EQ(parse_error(""),
            "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
            "input; expected '[', '{', or a literal");
  EXPECT_EQ(parse_error("{} // note"),
            "invalid JSON: parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
            "last read: '{} /'; expected end of input");
  // The text is read by its length: a NUL does not end it, and is never valid JSON outside or inside a
  // string (where it would have to be escaped).
  using namespace std::string_literals;
  EXPECT_EQ(parse_error("{}\0 this is not JSON {{{"s), "invalid JSON: NUL byte at offset 2");
  EXPECT_EQ(parse_error("{} \0"s), "invalid JSON: NUL byte at offset 3");
  EXPECT_EQ(parse_error("\0"s), "invalid JSON: NUL byte at offset 0");
  EXPECT_EQ(parse_error("[\"a\0b\"]"s), "invalid JSON: NUL byte at offset 3");
  EXPECT_EQ(parse_error("\"\xFF\""),
            "invalid JSON: parse error at line 1, column 2: syntax error while parsing value - invalid string: "
            "ill-formed UTF-8 byte; last read: '\"\xFF'");
}

TEST(JsonParse, LimitsNesting) {
  // kMaxDepth levels parse. Wrapping the same text in one object adds a level and is refused, so
  // kMaxDepth is the deepest nesting allowed, and the message shows it is 128.
  const std::string deepest_allowed = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(deepest_allowed).has_value());
  EXPECT_EQ(parse_error("{\"a\":" + deepest_allowed + "}"), "invalid JSON: nesting deeper than 128 levels");
  // Far deeper than any stack would survive if the tree were built or destroyed recursively.
  EXPECT_EQ(parse_error(std::string(1000000, '[')), "invalid JSON: nesting deeper than 128 levels");
}

// A record of every typed reader, read the way the formats of this program read theirs.
struct Sample {
  std::string name;
  std::uint32_t small = 0;
  std::uint64_t big = 0;
  std::map<std::string, std::string> tags;
};

// Each Field gives a key, whether it is required, and a reader that stores into s. The default
// RecordForm expects an object, and s is returned only if read_document succeeds.
Result<Sample> read_sample(std::string_view text, RecordForm form = {}) {
  Sample s;
  const Field fields[] = {
      {"name", true, [&](const Value& v, Context& c) { return read_string(v, c, s.name); }},
      {"small", true, [&](const Value& v, Context& c) { return read_u32(v, c, s.small); }},
      {"big", false, [&](const Value& v, Context& c) { return read_u64(v, c, s.big); }},
      {"tags", false, [&](const Value& v, Context& c) { return read_string_map(v, c, s.tags); }},
  };
  // The error is passed on unchanged, so the tests see read_document's own message.
  if (auto status = read_document(text, fields, form); !status) return std::unexpected(status.error());
  return s;
}

TEST(JsonRecord, ReadsTypedFieldsAndIgnoresUnknownKeys) {
  // The unknown key "x" appears twice and holds a nested array, yet this is neither a
  // duplicate-key error nor a type error, because only named fields are checked. Both integers sit
  // at the maximum of their type.
  auto s = read_sample(
      R"({"x":{"deep":[1]},"name":"n","small":4294967295,"big":18446744073709551615,"tags":{"a":"1","a":"2"},"x":0})");
  ASSERT_TRUE(s.has_value()) << s.error().render();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->small, 4294967295u);
  EXPECT_EQ(s->big, 18446744073709551615u);
  EXPECT_EQ(s->tags, (std::map<std::string, std::string>{{"a", "2"}}));  // a repeated map key keeps its last value
}

// Errors inside a field name its path after "at", and errors about the whole document have none.
// Keys match exactly by default, so "Name" does not fill "name".
TEST(JsonRecord, RefusesWrongDocuments) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name":"n","small":1,"name":"m"})", R"(invalid JSON: duplicate key "name")"},
      {R"({"name":"n"})", R"(invalid JSON: missing key "small")"},
      {R"({"Name":"n","small":1})", R"(invalid JSON: missing key "name")"},
      {R"({"name":null,"small":1})", "invalid JSON at name: expected a string, found null"},
      {R"({"name":1,"small":1})", "invalid JSON at name: expected a string, found the integer 1"},
      {R"({"name":"n","small":4294967296})",
       "invalid JSON at small: expected an integer from 0 to 4294967295, found the integer 4294967296"},
      {R"({"name":"n","small":-1})",
       "invalid JSON at small: expected an integer from 0 to 4294967295, found the integer -1"},
      {R"({"name":"n","small":1.0})",
       "invalid JSON at small: expected an integer from 0 to 4294967295, found the number 1.0"},
      {R"({"name":"n","small":"1"})",
       "invalid JSON at small: expected an integer from 0 to 4294967295, found a string"},
      {R"({"name":"n","small":1,"big":18446744073709551616})",
       "invalid JSON at big: expected a non-negative integer, found the number 18446744073709551616"},
      {R"({"name":"n","small":1,"big":true})", "invalid JSON at big: expected a non-negative integer, found true"},
      {R"({"name":"n","small":1,"tags":{"a":"1","b":[]}})",
       "invalid JSON at tags.b: expected a string, found an array"},
      {R"({"name":"n","small":1,"tags":[]})", "invalid JSON at tags: expected an object, found an array"},
      {R"(["n",1,2,{}])", "invalid JSON: expected an object, found an array"},
      {R"("n")", "invalid JSON: expected an object, found a string"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().render(), c.error) << c.text;
  }
  // "-0" is zero, not a negative number.
  EXPECT_EQ(read_sample(R"({"name":"n","small":-0})")->small, 0u);
}

TEST(JsonRecord, ArrayFormTakesOneElementPerFieldInOrder) {
  // The second member of RecordForm turns on the array form, where elements are matched to fields
  // by position. Every field, optional or not, needs an element, so three elements for four fields
  // are refused.
  const RecordForm form{KeyMatch::Exact, true};
  auto s = read_sample(R"(["n",7,8,{"t":"v"}])", form);
  ASSERT_TRUE(s.has_value()) << s.error().render();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->small, 7u);
  EXPECT_EQ(s->big, 8u);
  EXPECT_EQ(s->tags.at("t"), "v");
  EXPECT_EQ(read_sample(R"(["n",7,8])", form).error().render(),
            "invalid JSON: expected an array of 4 elements, found 3");
  // In array form the path is the element's index, here [1].
  EXPECT_EQ(read_sample(R"(["n","7",8,{}])", form).error().render(),
            "invalid JSON at [1]: expected an integer from 0 to 4294967295, found a string");
  EXPECT_EQ(read_sample("true", form).error().render(), "invalid JSON: expected an object or an array, found true");
}

// Reads one optional "Size" field with keys matched ignoring case. On failure the rendered error
// is written to error when a string is given.
std::optional<std::uint64_t> read_size_ignoring_case(std::string_view text, std::string* error = nullptr) {
  std::uint64_t size = 0;
  const Field fields[] = {{"Size", false, [&](const Value& v, Context& c) { return read_u64(v, c, size); }}};
  auto status = read_document(text, fields, RecordForm{KeyMatch::IgnoreCase, false});
  if (!status) {
    if (error) *error = status.error().render();
    return std::nullopt;
  }
  return size;
}

TEST(JsonRecord, CaseInsensitiveKeysLetTheSpellingLastInByteOrderWin) {
  const struct {
    std::string text;
    std::uint64_t size;
  } cases[] = {
      {R"({"SIZE":5})", 5},
      {R"({"Size":1,"size":2})", 2},
      {R"({"size":2,"Size":1})", 2},           // "size" sorts after "Size" whatever the document order
      {R"({"SIZE":3,"sIzE":4,"Size":1})", 4},  // "sIzE" sorts last
      {R"({"size":1,"size":9})", 9},           // identical spellings: the later one
      {"{\"Si\xC5\xBA"
       "e\":1}",
       0},  // "z" with an accent is another letter
      {R"({})", 0},
  };
  // Keys equal to "size" ignoring case compete, and the spelling that sorts last bytewise wins:
  // "sIzE" beats "SIZE" and "Size" because lower-case letters sort after upper-case ones. When no
  // key matches, size keeps its default of 0.
  for (const auto& c : cases) EXPECT_EQ(read_size_ignoring_case(c.text), c.size) << c.text;
  std::string error;
  // Every matching spelling is read, not only the winner. "size" sorts last, yet the string under
  // "SIZE" still fails the read, and the path keeps the document's spelling.
  EXPECT_EQ(read_size_ignoring_case(R"({"size":1,"SIZE":"x"})", &error), std::nullopt);
  EXPECT_EQ(error, "invalid JSON at SIZE: expected a non-negative integer, found a string");
}

TEST(JsonRecord, KelvinSignLowerCasesToK) {
  // U+212A lower-cases to "k", so it matches a field name containing that letter.
  EXPECT_EQ(lower_case_for_ascii_match("Pac\xE2\x84\xAA"
                                       "ageID"),
            "package"
            "id");
  EXPECT_EQ(lower_case_for_ascii_match("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // other letters stay
}

TEST(JsonRecord, ArrayReaderNamesTheFailingElement) {
  auto value = parse(R"({"list":[{"n":1},{"n":"x"}]})");
  ASSERT_TRUE(value.has_value());
  std::vector<std::uint64_t> numbers;
  const Field fields[] = {
      {"list", true, [&](const Value& v, Context& c) {
         // read_array calls the lambda for each element with a context extended by the element's
         // index, so the inner field's path becomes list[1].n.
         return read_array(v, c, [&](const Value& e, Context& ec) {
           std::uint64_t n = 0;
           const Field inner[] = {{"n", true, [&](const Value& x, Context& xc) { return read_u64(x, xc, n); }}};
           auto status = read_record(e, ec, inner);
           if (status) numbers.push_back(n);
           return status;
         });
       }}};
  Context context;
  auto status = read_record(*value, context, fields);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().render(), "invalid JSON at list[1].n: expected a non-negative integer, found a string");
  // The first element was stored before the second failed: reading stops at the first error, but
  // what earlier readers stored remains.
  EXPECT_EQ(numbers, std::vector<std::uint64_t>{1});
}

// A record of strings with a nested record, read in one streaming pass.
struct Pair {
  std::string a, b, c;
};

// Each StringField gives a key and either a string to fill or, with nullptr, a nested field table.
// The nested "in" record can be written as an object or as a two-element array.
std::string read_pair(std::string_view text, Pair& out) {
  const StringField inner[] = {{"b", &out.b}, {"c", &out.c}};
  const StringField fields[] = {{"a", &out.a}, {"in", nullptr, inner}};
  auto status = read_string_record(text, fields);
  return status ? "read" : status.error().render();
}

TEST(JsonStringRecord, ReadsBothFormsAndSkipsWhatNoFieldWants) {
  const struct {
    std::string text;
  } cases[] = {
      {R"({"a":"1","in":{"b":"2","c":"3"}})"},
      {R"( {"in":{"c":"3","x":{"b":"no"},"b":"2"},"z":[[{"a":"no"}],1,-1.5e3,null,true,"s"],"a":"1"} )"},
      {R"(["1",["2","3"]])"},
      {R"(["1",{"b":"2","c":"3"}])"},
      {R"({"a":"1","in":["2","3"],"deep":)" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}"},
  };
  // Every case must fill the same three strings, whatever the form at each level and wherever
  // skipped keys appear. The skipped "deep" value sits one level inside the record, so kMaxDepth -
  // 1 brackets reach the limit exactly.
  for (const auto& c : cases) {
    Pair pair;
    EXPECT_EQ(read_pair(c.text, pair), "read") << c.text;
    EXPECT_EQ(pair.a + pair.b + pair.c, "123") << c.text;
  }
  // Whitespace and member order are free; a key spelled with an escape is the same key.
  for (const std::string text : {"\t{ \"in\" : { \"c\" : \"3\" ,\n\"b\":\"2\" } , \"a\" : \"1\" }\r\n",
                                 R"({"\u0061":"1","in":{"b":"2","c":"3"}})"}) {
    Pair pair;
    EXPECT_EQ(read_pair(text, pair), "read") << text;
    EXPECT_EQ(pair.a + pair.b + pair.c, "123") << text;
  }
  Pair escaped;
  EXPECT_EQ(read_pair(R"({"a":"\u00e9\"","in":["\n",""]})", escaped), "read");
  EXPECT_EQ(escaped.a, "\xC3\xA9\"");
  EXPECT_EQ(escaped.b, "\n");
}

TEST(JsonStringRecord, Refusals) {
  using namespace std::string_literals;
  const struct {
    std::string text, error;
  } cases[] = {
      {R"({"a":"1","in":["2","3"],"a":"4"})", "invalid JSON: duplicate key \"a\""},
      {R"({"a":"1","in":{"b":"2","b":"2","c":"3"}})", "invalid JSON at in: duplicate key \"b\""},
      {R"({"in":["2","3"]})", "invalid JSON: missing key \"a\""},
      {R"({"a":"1","in":{"b":"2"}})", "invalid JSON at in: missing key \"c\""},
      {R"({"a":1,"in":["2","3"]})", "invalid JSON at a: expected a string, found the integer 1"},
      {R"({"a":-1.5e300,"in":["2","3"]})", "invalid JSON at a: expected a string, found the number -1.5e300"},
      {R"({"a":["x"],"in":["2","3"]})", "invalid JSON at a: expected a string, found an array"},
      {R"({"a":"1","in":"2"})", "invalid JSON at in: expected an object or an array, found a string"},
      {R"({"a":"1","in":["2",null]})", "invalid JSON at in[1]: expected a string, found null"},
      {R"({"a":"1","in":["2","3",{"x":[]}]})", "invalid JSON at in: expected an array of 2 elements, found 3"},
      {R"(["1"])", "invalid JSON: expected an array of 2 elements, found 1"},
      {R"(true)", "invalid JSON: expected an object or an array, found true"},
      {R"({"a":"1","in":["2","3"]} "x")",
       "invalid JSON: parse error at line 1, column 28: syntax error while parsing value - unexpected string "
       "literal; expected end of input"},
      {"{\"a\":\"1\",\"in\":[\"2\",\"3\"]}\0 not JSON {{{"s, "invalid JSON: NUL byte at offset 24"},
      {"\xEF\xBB\xBF[\"1\",[\"2\",\"3\"]]", "invalid JSON: byte-order mark before the value"},
      // Records that look like the plain published form up to one flaw.
      {R"({"a":"1","in":{"b":"2","c":"3"},})",
       "invalid JSON: parse error at line 1, column 33: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {R"({"a":"1","in":{"b":"2","c":"3"}} {})",
       "invalid JSON: parse error at line 1, column 34: syntax error while parsing value - unexpected '{'; expected "
       "end of input"},
      {R"({"a":"1","in":{"b":"2","c":"3"})",
       "invalid JSON: parse error at line 1, column 32: syntax error while parsing object - unexpected end of input; "
       "expected '}'"},
      {"{\"a\":\"\x01\",\"in\":{\"b\":\"2\",\"c\":\"3\"}}",
       "invalid JSON: parse error at line 1, column 7: syntax error while parsing value - invalid string: control "
       "character U+0001 (SOH) must be escaped to \\u0001; last read: '\"<U+0001>'"},
      {"{\"a\":\"\xFF\",\"in\":{\"b\":\"2\",\"c\":\"3\"}}",
       "invalid JSON: parse error at line 1, column 7: syntax error while parsing value - invalid string: ill-formed "
       "UTF-8 byte; last read: '\"\xFF'"},
      {R"({"a":"1","in":{"b":"2","c":"3"},"a":"1"})", "invalid JSON: duplicate key \"a\""},
      {R"({"a":"1","in":{"c":"3"}})", "invalid JSON at in: missing key \"b\""},
      // Skipped values are not built, but their nesting is limited all the same.
      {R"({"a":"1","in":["2","3"],"deep":)" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}",
       "invalid JSON: nesting deeper than 128 levels"},
  };
  // The streaming reader gives the same messages as the tree readers, with paths for nested
  // errors, and refuses trailing text, NUL bytes and a byte-order mark just as parse does. In the
  // last case kMaxDepth brackets inside the record are one level too deep.
  for (const auto& c : cases) {
    Pair pair;
    EXPECT_EQ(read_pair(c.text, pair), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kelvane::json

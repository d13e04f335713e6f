// JSON: one generic value tree, a reader and a writer.
//
// The writer prints exactly what Go's json.MarshalIndent(v, "", "  ") prints for the same
// value, because the program's JSON outputs are an interface that scripts and router web
// pages parse. The reader keeps numbers as their decimal text (no precision is lost), turns
// invalid UTF-8 inside strings into U+FFFD instead of failing, and keeps object members in
// the order they were written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace tavo::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Value {
  Kind kind = Kind::Null;
  bool flag = false;         // Bool
  std::string text;          // Number: the decimal text as written; String: the UTF-8 content
  std::vector<Value> items;  // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in order

  // Declared here and defined with the reader: clang cannot complete the member list's pair type
  // while an implicit destructor of this struct is being instantiated inside its own definition.
  Value() = default;
  ~Value();
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;

  static Value null();
  static Value boolean(bool b);
  static Value number(std::int64_t n);
  static Value number(std::uint64_t n);
  static Value number(int n);
  // Go's float64 encoding (strconv.FormatFloat 'f', or 'e' for very small or large values).
  static Value number(double d);
  // A number given by its decimal text; the text must be a valid JSON number.
  static Value numberText(std::string text);
  static Value string(std::string s);
  static Value array();
  static Value object();

  // Object: append a member (no check for duplicates). Returns *this for chaining.
  Value& add(std::string key, Value v);
  // Array: append an item. Returns *this for chaining.
  Value& push(Value v);

  // Object lookup: the last member with this key (as Go's decoder keeps the last), or nullptr.
  const Value* find(std::string_view key) const;

  bool isNull() const { return kind == Kind::Null; }
  bool isString() const { return kind == Kind::String; }
  bool isNumber() const { return kind == Kind::Number; }
  bool isBool() const { return kind == Kind::Bool; }
  bool isArray() const { return kind == Kind::Array; }
  bool isObject() const { return kind == Kind::Object; }
};

inline Value Value::null() {
  return {};
}
inline Value Value::number(int n) {
  return number(static_cast<std::int64_t>(n));
}

// Deep equality: numbers compare by their text ("1.0" is not "1"), members in order.
bool operator==(const Value& a, const Value& b);

// Go's json.MarshalIndent(v, "", "  "), without a trailing newline.
//
// A Number whose text is not a JSON number cannot be written, as in Go: Value::number(double)
// keeps NaN and infinities as "NaN", "+Inf" and "-Inf", which fail with Go's
// "json: unsupported value: NaN"; any other bad text fails with
// `json: invalid number literal "01"`. An empty Number text is written as 0, as Go writes the
// zero json.Number. tryMarshalIndent reports the failure; marshalIndent returns an empty string
// for it (what Go's MarshalIndent leaves when its error is ignored).
Result<std::string> tryMarshalIndent(const Value& v);
std::string marshalIndent(const Value& v);
// Go's json.Marshal(v): compact, same string escaping and the same failures.
Result<std::string> tryMarshal(const Value& v);
std::string marshal(const Value& v);
// Appends the Go-escaped, quoted form of a string (HTML-safe escaping, U+2028/U+2029
// escaped, each invalid UTF-8 byte as \ufffd).
void appendQuoted(std::string& out, std::string_view s);

// Containers may nest this deep in parsed input, as in Go's decoder.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses one JSON document (surrounding white space allowed, nothing else after it).
// Errors carry the texts of Go's encoding/json, e.g. "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value". Numbers keep their text ("-0",
// "1e400" and "9007199254740993" stay as written); an escaped lone surrogate and every invalid
// UTF-8 byte inside a string become U+FFFD.
Result<Value> parse(std::string_view text);

}  // namespace tavo::json

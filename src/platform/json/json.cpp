#include "platform/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text/text.h"

namespace tavo::json {

// ---------------------------------------------------------------------------------------------
// Values

Value::~Value() = default;

Value Value::boolean(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.flag = b;
  return v;
}

namespace {

template <class Int>
Value integer(Int n) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  return Value::numberText(std::string(buf.data(), res.ptr));
}

}  // namespace

Value Value::number(std::int64_t n) {
  return integer(n);
}
Value Value::number(std::uint64_t n) {
  return integer(n);
}

// Go's float64 encoder: the shortest digits that read back to the same double, in plain
// decimal (padded with zeros, never more digits than needed: 6.729229025487775e17 is
// "672922902548777500") unless the magnitude is below 1e-6 or at least 1e21, where it takes
// exponent form with a one-digit negative exponent where possible ("1e-7", but "1e+21").
// NaN and the infinities keep strconv's texts, which the writer refuses.
Value Value::number(double d) {
  if (std::isnan(d)) return numberText("NaN");
  if (std::isinf(d)) return numberText(d > 0 ? "+Inf" : "-Inf");
  std::string s = std::signbit(d) ? "-" : "";
  if (d == 0) return numberText(s + "0");
  const double mag = std::fabs(d);
  const auto [digits, exp] = text::shortestDecimal(d);
  if (mag < 1e-6 || mag >= 1e21) {
    s += digits[0];
    if (digits.size() > 1) {
      s += '.';
      s.append(digits, 1);
    }
    s += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    // strconv writes at least two exponent digits; Go's encoder then drops the zero of a
    // negative one ("e-07" becomes "e-7") but keeps "e+07".
    if (a < 10 && exp > 0) s += '0';
    s += std::to_string(a);
  } else if (exp < 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-exp - 1), '0');
    s += digits;
  } else {
    const auto intDigits = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intDigits) {
      s += digits;
      s.append(intDigits - digits.size(), '0');
    } else {
      s.append(digits, 0, intDigits);
      s += '.';
      s.append(digits, intDigits);
    }
  }
  return numberText(std::move(s));
}

Value Value::numberText(std::string text) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::move(text);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

Value& Value::add(std::string key, Value v) {
  members.emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::push(Value v) {
  items.push_back(std::move(v));
  return *this;
}

const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.flag == b.flag;
    case Kind::Number:
    case Kind::String:
      return a.text == b.text;
    case Kind::Array:
      return a.items == b.items;
    case Kind::Object:
      return a.members == b.members;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are: printable, and none of '"', '\\', '<', '>', '&'.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The JSON number grammar, as Go checks a json.Number before writing it.
bool isValidNumber(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i == n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i + 1 < n && s[i] == '.' && isDigit(s[i + 1])) {
    i += 2;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i + 1 < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i == n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i == n;
}

void newline(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(2 * level, ' ');
}

// A scalar or an empty container. False for a Number that cannot be written.
bool appendLeaf(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += v.flag ? "true" : "false";
      break;
    case Kind::Number:
      if (v.text.empty()) {
        out.push_back('0');  // Go's zero json.Number
      } else if (isValidNumber(v.text)) {
        out += v.text;
      } else {
        return false;
      }
      break;
    case Kind::String:
      appendQuoted(out, v.text);
      break;
    case Kind::Array:
      out += "[]";
      break;
    case Kind::Object:
      out += "{}";
      break;
  }
  return true;
}

std::size_t childCount(const Value& v) {
  if (v.kind == Kind::Array) return v.items.size();
  if (v.kind == Kind::Object) return v.members.size();
  return 0;
}

// Writes v into out, walking the tree with an explicit stack so that a deeply nested value
// (the reader allows kMaxDepth levels) does not exhaust the call stack. Returns the first
// Number that cannot be written, or nullptr.
const Value* appendTree(std::string& out, const Value& root, bool indent) {
  struct Level {
    const Value* container;
    std::size_t next;  // index of the next child to write
  };
  std::vector<Level> stack;
  const Value* cur = &root;
  for (;;) {
    if (childCount(*cur) == 0) {
      if (!appendLeaf(out, *cur)) return cur;
    } else {
      out.push_back(cur->kind == Kind::Array ? '[' : '{');
      stack.push_back({cur, 0});
    }
    // Move on to the next child to write, closing every container that is complete.
    for (;;) {
      if (stack.empty()) return nullptr;
      Level& top = stack.back();
      const Value& c = *top.container;
      if (top.next == childCount(c)) {
        stack.pop_back();
        if (indent) newline(out, stack.size());
        out.push_back(c.kind == Kind::Array ? ']' : '}');
        continue;
      }
      if (top.next > 0) out.push_back(',');
      if (indent) newline(out, stack.size());
      if (c.kind == Kind::Array) {
        cur = &c.items[top.next];
      } else {
        const auto& [key, member] = c.members[top.next];
        appendQuoted(out, key);
        out += indent ? ": " : ":";
        cur = &member;
      }
      ++top.next;
      break;
    }
  }
}

Result<std::string> write(const Value& v, bool indent) {
  std::string out;
  const Value* bad = appendTree(out, v, indent);
  if (bad == nullptr) return out;
  const std::string& t = bad->text;
  if (t == "NaN" || t == "+Inf" || t == "-Inf") return fail("json: unsupported value: " + t);
  return fail("json: invalid number literal " + text::quote(t));
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kPlain[b]) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      out.push_back('\\');
      switch (b) {
        case '"':
        case '\\':
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:  // other controls and the HTML-sensitive '<', '>', '&'
          out += "u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const text::Decoded d = text::decodeRune(s.substr(i));
    if (d.rune == text::kRuneError && d.width == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid in JSON but line breaks to JavaScript, so always escaped.
      out.append(s, start, i - start);
      out += "\\u202";
      out.push_back(kHex[d.rune & 0xF]);
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

Result<std::string> tryMarshalIndent(const Value& v) {
  return write(v, true);
}
Result<std::string> tryMarshal(const Value& v) {
  return write(v, false);
}

std::string marshalIndent(const Value& v) {
  return tryMarshalIndent(v).value_or(std::string());
}
std::string marshal(const Value& v) {
  return tryMarshal(v).value_or(std::string());
}

// ---------------------------------------------------------------------------------------------
// Reader
//
// One pass over the input with an explicit stack of open containers, so deep nesting costs heap
// rather than call stack. Syntax errors name the first offending byte with the context Go's
// scanner gives it. Where Go meets the end of input in the middle of a token it reports the
// token as if a space followed ("invalid character ' ' in numeric literal" for "-"); byteAt
// gives the same effect by reading a space past the end.

namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

struct Reader {
  std::string_view in;
  std::size_t pos = 0;
  std::string err;

  bool atEnd() const { return pos >= in.size(); }
  char byteAt(std::size_t i) const { return i < in.size() ? in[i] : ' '; }

  void skipSpace() {
    while (pos < in.size()) {
      const char c = in[pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos;
    }
  }

  // Always false, for `return r.fail(...)`.
  bool fail(std::string_view message) {
    err = message;
    return false;
  }
  bool failAt(char c, std::string_view context);
};

// Go's quoteChar: the byte as a one-character Go literal, '\'' and '"' spelled out.
std::string quoteChar(char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  text::appendRune(rune, static_cast<unsigned char>(c));
  const std::string q = text::quote(rune);
  std::string out = "'";
  out.append(q, 1, q.size() - 2);
  out += '\'';
  return out;
}

bool Reader::failAt(char c, std::string_view context) {
  err = "invalid character " + quoteChar(c) + " ";
  err += context;
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a well-formed \uXXXX at i, or -1.
int escapedUnit(std::string_view in, std::size_t i) {
  if (i + 6 > in.size() || in[i] != '\\' || in[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(in[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// The \uXXXX escape at r.pos (already known to start with "\u"). A surrogate pair becomes
// one character; any other surrogate becomes U+FFFD, as Go's decoder does.
bool readUnicodeEscape(Reader& r, std::string& out) {
  for (std::size_t k = r.pos + 2; k < r.pos + 6; ++k) {
    if (hexValue(r.byteAt(k)) < 0) return r.failAt(r.byteAt(k), "in \\u hexadecimal character escape");
  }
  const auto unit = static_cast<char32_t>(escapedUnit(r.in, r.pos));
  r.pos += 6;
  if (unit < 0xD800 || unit > 0xDFFF) {
    text::appendRune(out, unit);
    return true;
  }
  const int next = escapedUnit(r.in, r.pos);
  if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
    text::appendRune(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(next) - 0xDC00));
    r.pos += 6;
    return true;
  }
  text::appendRune(out, text::kRuneError);
  return true;
}

// The string starting at the quote at r.pos, its content appended to out.
bool readString(Reader& r, std::string& out) {
  const std::string_view in = r.in;
  std::size_t i = r.pos + 1;
  std::size_t start = i;  // first content byte not yet copied
  for (;;) {
    if (i >= in.size()) return r.fail(kUnexpectedEnd);
    const char c = in[i];
    const auto b = static_cast<unsigned char>(c);
    if (c == '"') {
      out.append(in, start, i - start);
      r.pos = i + 1;
      return true;
    }
    if (b < 0x20) {
      r.pos = i;
      return r.failAt(c, "in string literal");
    }
    if (c == '\\') {
      out.append(in, start, i - start);
      r.pos = i;
      const char e = r.byteAt(i + 1);
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          if (!readUnicodeEscape(r, out)) return false;
          break;
        default:
          return r.failAt(e, "in string escape code");
      }
      if (plain != 0) {
        out.push_back(plain);
        r.pos += 2;
      }
      i = start = r.pos;
      continue;
    }
    if (b < 0x80) {
      ++i;
      continue;
    }
    const text::Decoded d = text::decodeRune(in.substr(i));
    if (d.rune == text::kRuneError && d.width == 1) {
      out.append(in, start, i - start);
      text::appendRune(out, text::kRuneError);
      start = ++i;
      continue;
    }
    i += d.width;
  }
}

bool readNumber(Reader& r, Value& v) {
  const std::size_t start = r.pos;
  if (r.byteAt(r.pos) == '-') {
    ++r.pos;
    if (!isDigit(r.byteAt(r.pos))) return r.failAt(r.byteAt(r.pos), "in numeric literal");
  }
  if (r.byteAt(r.pos) == '0') {
    ++r.pos;  // no more integer digits: "01" ends the number before the 1
  } else {
    while (isDigit(r.byteAt(r.pos))) ++r.pos;
  }
  if (r.byteAt(r.pos) == '.') {
    ++r.pos;
    if (!isDigit(r.byteAt(r.pos))) return r.failAt(r.byteAt(r.pos), "after decimal point in numeric literal");
    while (isDigit(r.byteAt(r.pos))) ++r.pos;
  }
  if (r.byteAt(r.pos) == 'e' || r.byteAt(r.pos) == 'E') {
    ++r.pos;
    if (r.byteAt(r.pos) == '+' || r.byteAt(r.pos) == '-') ++r.pos;
    if (!isDigit(r.byteAt(r.pos))) return r.failAt(r.byteAt(r.pos), "in exponent of numeric literal");
    while (isDigit(r.byteAt(r.pos))) ++r.pos;
  }
  v = Value::numberText(std::string(r.in.substr(start, r.pos - start)));
  return true;
}

bool readLiteral(Reader& r, std::string_view word) {
  for (std::size_t k = 1; k < word.size(); ++k) {
    const char c = r.byteAt(r.pos + k);
    if (c != word[k]) {
      r.pos += k;
      return r.failAt(c, "in literal " + std::string(word) + " (expecting '" + word[k] + "')");
    }
  }
  r.pos += word.size();
  return true;
}

// An object key and its colon, starting after optional space at r.pos.
bool readKey(Reader& r, std::string& key) {
  r.skipSpace();
  if (r.atEnd()) return r.fail(kUnexpectedEnd);
  if (r.in[r.pos] != '"') return r.failAt(r.in[r.pos], "looking for beginning of object key string");
  if (!readString(r, key)) return false;
  r.skipSpace();
  if (r.atEnd()) return r.fail(kUnexpectedEnd);
  if (r.in[r.pos] != ':') return r.failAt(r.in[r.pos], "after object key");
  ++r.pos;
  return true;
}

struct Open {
  Value value;      // the array or object being filled
  std::string key;  // object: the key of the member being read
};

// The value starting after optional space at r.pos. A scalar or an empty container is stored
// in done; a container with content is pushed on the stack instead and opened is set.
bool readValue(Reader& r, std::vector<Open>& stack, Value& done, bool& opened) {
  r.skipSpace();
  if (r.atEnd()) return r.fail(kUnexpectedEnd);
  const char c = r.in[r.pos];
  switch (c) {
    case '[':
    case '{': {
      if (stack.size() >= kMaxDepth) return r.failAt(c, "exceeded max depth");
      ++r.pos;
      r.skipSpace();
      if (r.atEnd()) return r.fail(kUnexpectedEnd);
      const bool isArray = c == '[';
      if (r.in[r.pos] == (isArray ? ']' : '}')) {
        ++r.pos;
        done = isArray ? Value::array() : Value::object();
        return true;
      }
      Open open{isArray ? Value::array() : Value::object(), {}};
      if (!isArray && !readKey(r, open.key)) return false;
      stack.push_back(std::move(open));
      opened = true;
      return true;
    }
    case '"':
      done = Value::string({});
      return readString(r, done.text);
    case 't':
      done = Value::boolean(true);
      return readLiteral(r, "true");
    case 'f':
      done = Value::boolean(false);
      return readLiteral(r, "false");
    case 'n':
      done = Value::null();
      return readLiteral(r, "null");
    default:
      if (c == '-' || isDigit(c)) return readNumber(r, done);
      return r.failAt(c, "looking for beginning of value");
  }
}

// After the complete value done: hands it to its container and closes containers as the
// input says. Sets more when another value follows (after a comma, and a key in an object);
// leaves it false when the document is complete, with the whole tree in done.
bool finishValue(Reader& r, std::vector<Open>& stack, Value& done, bool& more) {
  for (;;) {
    r.skipSpace();
    if (stack.empty()) {
      if (!r.atEnd()) return r.failAt(r.in[r.pos], "after top-level value");
      return true;
    }
    if (r.atEnd()) return r.fail(kUnexpectedEnd);
    Open& top = stack.back();
    const char c = r.in[r.pos++];
    if (top.value.kind == Kind::Array) {
      top.value.items.push_back(std::move(done));
      if (c == ',') break;
      if (c != ']') return r.failAt(c, "after array element");
    } else {
      top.value.members.emplace_back(std::move(top.key), std::move(done));
      if (c == ',') {
        top.key.clear();
        if (!readKey(r, top.key)) return false;
        break;
      }
      if (c != '}') return r.failAt(c, "after object key:value pair");
    }
    done = std::move(top.value);
    stack.pop_back();
  }
  more = true;
  return true;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Reader r{.in = text, .pos = 0, .err = {}};
  std::vector<Open> stack;
  Value done;
  for (;;) {
    bool opened = false;
    if (!readValue(r, stack, done, opened)) return fail(std::move(r.err));
    if (opened) continue;
    bool more = false;
    if (!finishValue(r, stack, done, more)) return fail(std::move(r.err));
    if (!more) return done;
  }
}

}  // namespace tavo::json

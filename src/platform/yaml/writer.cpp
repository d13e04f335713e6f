// The writer: block style, two-space indentation, flow style for empty collections and for
// everything nested deeper than kFlowIndent (a block line repeats its indentation, so a deep
// structure written in block style would grow with the square of its depth).
// Every scalar is written so that yaml.v3 reads back the same kind and value: numbers,
// booleans and timestamps in their plain spelling, a string plain only when that spelling
// reads as the same string, else double-quoted with escapes for what cannot stand raw.
#include <algorithm>
#include <string>
#include <string_view>

#include "platform/text/text.h"
#include "platform/yaml/scalar.h"
#include "platform/yaml/yaml.h"

namespace tavo::yaml {
namespace {

// A key longer than this (as written) goes in the explicit "? key" form: YAML readers give up
// looking for the ':' of an implicit key after 1024 characters.
constexpr std::size_t kMaxImplicitKey = 1000;

// Collections that would start at this indentation or deeper are written in flow style.
constexpr std::size_t kFlowIndent = 48;

struct Scan {
  bool utf8 = true;        // valid UTF-8
  bool plainChars = true;  // nothing inside that a plain scalar cannot hold
};

// What scan looks at in a byte: nothing for most ASCII.
enum ByteClass : unsigned char { kOrdinary, kControl, kColon, kHash, kMultibyte };
struct ByteClasses {
  ByteClass of[256];
  bool indicator[256];  // cannot start a plain scalar
  constexpr ByteClasses() : of(), indicator() {
    for (int c = 0; c < 256; ++c) {
      of[c] = c >= 0x80                 ? kMultibyte
              : (c < 0x20 || c == 0x7F) ? kControl
              : c == ':'                ? kColon
              : c == '#'                ? kHash
                                        : kOrdinary;
    }
    for (const char c : std::string_view("-?:,[]{}#&*!|>'\"%@`"))
      indicator[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ByteClasses kByteClasses;

// The width of the UTF-8 sequence at s[i] (a byte of 0x80 or more), or 0 when it is not one
// Go would decode: overlong forms, surrogates and cut-off sequences are not. `unprintable` is
// set, by their encodings, for the characters outside ASCII that a plain scalar cannot hold:
// the C1 controls (NEL among them), the line breaks LS and PS, the byte-order mark and the
// non-characters U+FFFE and U+FFFF.
std::size_t sequenceAt(std::string_view s, std::size_t i, bool& unprintable) {
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  const unsigned b0 = at(0), b1 = at(1);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(b1)) return 0;
    if (b0 == 0xC2 && b1 <= 0x9F) unprintable = true;  // C1 controls, NEL among them
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    const unsigned b2 = at(2);
    if (b1 < lo || b1 > hi || !cont(b2)) return 0;
    if ((b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) ||
        (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) ||
        (b0 == 0xEF && b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF))) {
      unprintable = true;  // LS, PS, the byte-order mark, U+FFFE and U+FFFF
    }
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(at(2)) || !cont(at(3))) return 0;
    return 4;
  }
  return 0;
}

// One pass over a string: is it UTF-8, and could its characters stand in a plain scalar
// (no controls or breaks, no ": " and no " #", no ':' at the end)?
Scan scan(std::string_view s) {
  Scan r;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const ByteClass cls = kByteClasses.of[c];
    if (cls == kOrdinary) {
      ++i;
      continue;
    }
    if (cls != kMultibyte) {
      if (cls == kControl) r.plainChars = false;
      if (cls == kColon && (i + 1 == s.size() || s[i + 1] == ' ')) r.plainChars = false;
      if (cls == kHash && i > 0 && s[i - 1] == ' ') r.plainChars = false;
      ++i;
      continue;
    }
    bool unprintable = false;
    const std::size_t width = sequenceAt(s, i, unprintable);
    if (width == 0) {
      r.utf8 = false;
      return r;
    }
    if (unprintable) r.plainChars = false;
    i += width;
  }
  return r;
}

// Whether the plain spelling of s reads back as the string s (its characters already scanned),
// in block context or inside a flow collection.
bool plainOK(std::string_view s, const Scan& sc, bool flow) {
  if (!sc.plainChars || s.empty() || s == "<<") return false;
  if (flow && s.find_first_of(",[]{}:#") != std::string_view::npos) return false;
  if (kByteClasses.indicator[static_cast<unsigned char>(s[0])]) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.starts_with("...")) return false;
  if (detail::resolve(s, true).kind != detail::Plain::Str) return false;
  return !(s.size() <= 3 && detail::isOldBool(s)) && !detail::isBase60Float(s);
}

void appendHex2(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back(kHex[(v >> 4) & 15]);
  out.push_back(kHex[v & 15]);
}

void appendDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case 0x00:
          out += "\\0";
          break;
        case 0x07:
          out += "\\a";
          break;
        case 0x08:
          out += "\\b";
          break;
        case 0x09:
          out += "\\t";
          break;
        case 0x0A:
          out += "\\n";
          break;
        case 0x0B:
          out += "\\v";
          break;
        case 0x0C:
          out += "\\f";
          break;
        case 0x0D:
          out += "\\r";
          break;
        case 0x1B:
          out += "\\e";
          break;
        default:
          out += "\\x";
          appendHex2(out, c);
      }
      ++i;
      continue;
    }
    const auto d = text::decodeRune(s.substr(i));
    if (d.rune == 0x85) {
      out += "\\N";
    } else if (d.rune == 0x2028) {
      out += "\\L";
    } else if (d.rune == 0x2029) {
      out += "\\P";
    } else if (d.rune >= 0x80 && d.rune <= 0x9F) {
      out += "\\x";
      appendHex2(out, static_cast<unsigned>(d.rune));
    } else if (d.rune == 0xFEFF || d.rune == 0xFFFE || d.rune == 0xFFFF) {
      out += "\\u";
      appendHex2(out, static_cast<unsigned>(d.rune >> 8));
      appendHex2(out, static_cast<unsigned>(d.rune & 0xFF));
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

void appendString(std::string& out, std::string_view s, bool timestamp, bool flow = false) {
  if (timestamp && detail::resolve(s, true).kind == detail::Plain::Timestamp) {
    out.append(s);
    return;
  }
  const Scan sc = scan(s);
  if (!sc.utf8) {
    // Bytes that are not UTF-8 cannot stand in a YAML text; yaml.v3 reads !!binary back into
    // the same bytes.
    out += "!!binary ";
    out += detail::encodeBase64(s);
  } else if (plainOK(s, sc, flow)) {
    out.append(s);
  } else {
    appendDoubleQuoted(out, s);
  }
}

// Room the written document will need, roughly, so that the output grows once.
std::size_t estimate(const Node& n, std::size_t indent) {
  std::size_t size = n.text.size() + 6;
  const std::size_t next = std::min(indent + 2, kFlowIndent);
  for (const Node& item : n.items) size += indent + 3 + estimate(item, next);
  for (const Entry& e : n.entries) size += indent + e.key.size() + 4 + estimate(e.value, next);
  return size;
}

class Writer {
 public:
  std::string out;
  // Set when the writer owns the tree: each part is freed once written, so that the tree and
  // the text are not both held whole.
  bool release = false;

  void document(const Node& n) {
    if (n.kind == Kind::Map && !n.entries.empty()) {
      mapBody(n, 0, true);
    } else if (n.kind == Kind::Seq && !n.items.empty()) {
      seqBody(n, 0, true);
    } else {
      inlineValue(n);
      out.push_back('\n');
    }
  }

 private:
  void pad(std::size_t indent) { out.append(indent, ' '); }

  void inlineValue(const Node& n) {
    switch (n.kind) {
      case Kind::Null:
        out += "null";
        return;
      case Kind::Bool:
      case Kind::Int:
      case Kind::Float:
        if (n.text.empty()) {
          out += "null";
        } else {
          out += n.text;
        }
        return;
      case Kind::Text:
        appendString(out, n.text, n.timestamp);
        return;
      case Kind::Seq:
        out += "[]";
        return;
      case Kind::Map:
        out += "{}";
        return;
    }
  }

  static bool deep(const Node& n, std::size_t indent) {
    return indent >= kFlowIndent && (!n.items.empty() || !n.entries.empty());
  }

  // A value in flow style, on the current line.
  void flowValue(const Node& n) {
    if (n.kind == Kind::Seq) {
      out.push_back('[');
      bool first = true;
      for (const Node& item : n.items) {
        if (!first) out += ", ";
        first = false;
        flowValue(item);
        done(item);
      }
      out.push_back(']');
    } else if (n.kind == Kind::Map) {
      out.push_back('{');
      bool first = true;
      for (const Entry& e : n.entries) {
        if (!first) out += ", ";
        first = false;
        const std::size_t start = out.size();
        if (e.bareKey) {
          out += e.key.empty() ? std::string_view("null") : std::string_view(e.key);
        } else {
          appendString(out, e.key, false, true);
        }
        if (out.size() - start > kMaxImplicitKey) out.insert(start, "? ");
        out += ": ";
        flowValue(e.value);
        done(e.value);
      }
      out.push_back('}');
    } else if (n.kind == Kind::Text) {
      appendString(out, n.text, n.timestamp, true);
    } else {
      inlineValue(n);
    }
  }

  // The value after "key:" (the colon not yet written).
  void afterKey(const Node& v, std::size_t indent) {
    if (deep(v, indent + 2)) {
      out += ": ";
      flowValue(v);
      out.push_back('\n');
    } else if (v.kind == Kind::Map && !v.entries.empty()) {
      out += ":\n";
      mapBody(v, indent + 2, true);
    } else if (v.kind == Kind::Seq && !v.items.empty()) {
      out += ":\n";
      seqBody(v, indent + 2, true);
    } else {
      out += ": ";
      inlineValue(v);
      out.push_back('\n');
    }
  }

  void key(const Entry& e, std::size_t indent) {
    const std::size_t start = out.size();
    if (e.bareKey) {
      out += e.key.empty() ? std::string_view("null") : std::string_view(e.key);
    } else {
      appendString(out, e.key, false);
    }
    if (out.size() - start > kMaxImplicitKey) {
      out.insert(start, "? ");
      out.push_back('\n');
      pad(indent);
    }
  }

  // Entries of a non-empty map; the first one continues the current line when padFirst is false.
  void mapBody(const Node& m, std::size_t indent, bool padFirst) {
    bool first = true;
    for (const Entry& e : m.entries) {
      if (!first || padFirst) pad(indent);
      first = false;
      key(e, indent);
      afterKey(e.value, indent);
      done(e.value);
    }
  }

  void done(const Node& n) {
    // The writer only frees nodes of a tree handed to it by value (emit(Node&&)).
    if (release) const_cast<Node&>(n) = Node();
  }

  void seqBody(const Node& s, std::size_t indent, bool padFirst) {
    bool first = true;
    for (const Node& item : s.items) {
      if (!first || padFirst) pad(indent);
      first = false;
      out += "- ";
      if (deep(item, indent + 2)) {
        flowValue(item);
        out.push_back('\n');
      } else if (item.kind == Kind::Map && !item.entries.empty()) {
        mapBody(item, indent + 2, false);
      } else if (item.kind == Kind::Seq && !item.items.empty()) {
        seqBody(item, indent + 2, false);
      } else {
        inlineValue(item);
        out.push_back('\n');
      }
      done(item);
    }
  }
};

}  // namespace

std::string emit(const Node& doc) {
  Writer w;
  w.out.reserve(estimate(doc, 0));
  w.document(doc);
  return std::move(w.out);
}

std::string emit(Node&& doc, std::size_t expected) {
  Writer w;
  w.release = true;
  w.out.reserve(expected != 0 ? expected : estimate(doc, 0));
  w.document(doc);
  doc = Node();
  return std::move(w.out);
}

}  // namespace tavo::yaml

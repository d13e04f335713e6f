// The block scanner: the reader's events for the block YAML profiles are written in (block
// mappings and sequences, one-line plain and quoted scalars, one-line flow collections, anchors,
// aliases and comments), exactly the events libyaml gives for such a document. Anything else
// (tags, block and multi-line scalars, tabs, explicit keys, directives, a second document, and
// whatever libyaml would refuse) it leaves alone, and the reader then reads the document with
// libyaml: the scanner only ever says yes for what it knows to read the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/text/text.h"
#include "platform/yaml/events.h"

namespace tavo::yaml::detail {
namespace {

class BlockScanner {
 public:
  BlockScanner(std::string_view doc, Sink sink, void* context) : s_(doc), sink_(sink), context_(context) {}

  // True when the whole document was read and the sink took every event.
  bool run() {
    if (s_.starts_with("\xEF\xBB\xBF")) p_ = lineStart_ = 3;
    if (!valid()) return false;
    if (!emit(EvType::StreamStart) || !skipToContent(true)) return false;
    if (atEnd()) return false;  // no content: libyaml's business
    if (s_.compare(p_, 3, "---") == 0 && p_ == lineStart_ && blankz(p_ + 3)) {
      p_ += 3;
      if (!restOfLine() || !skipToContent(false)) return false;
    }
    if (atEnd() || indent_ != 0) return false;
    if (!emit(EvType::DocumentStart)) return false;
    if (!(seqEntry(p_) ? blockSeq(0, {}) : blockMap(0, {}))) return false;
    return atEnd() && emit(EvType::DocumentEnd) && emit(EvType::StreamEnd);
  }

 private:
  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
  static constexpr int kMaxDepth = 64;
  static constexpr std::size_t kMaxKey = 1000;  // libyaml gives up on a key past 1024 characters

  // ---- Characters.
  std::size_t size() const { return s_.size(); }
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  bool eol(std::size_t i) const { return i >= s_.size() || s_[i] == '\n' || s_[i] == '\r'; }
  bool blankz(std::size_t i) const { return eol(i) || s_[i] == ' '; }
  static bool flowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }
  bool atEnd() const { return indent_ == kEnd; }
  std::size_t column(std::size_t i) const { return i - lineStart_; }

  // Every character one libyaml reads as printable, no tabs, and no line breaks but LF and
  // CRLF; a byte-order mark only at the start.
  bool valid() const {
    const auto* b = reinterpret_cast<const unsigned char*>(s_.data());
    const std::size_t n = s_.size();
    std::size_t i = p_;
    while (i < n) {
      if (n - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, b + i, 8);
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
        // A byte under 0x20, or of 0x7F and more: looked at one by one.
        const std::uint64_t low = (w - 0x20 * kOnes) & ~w & kHigh;
        const std::uint64_t del = ((w ^ (0x7F * kOnes)) - kOnes) & ~(w ^ (0x7F * kOnes)) & kHigh;
        if (((w & kHigh) | low | del) == 0) {
          i += 8;
          continue;
        }
      }
      const unsigned c = b[i];
      if (c < 0x80) {
        if (c == '\n' || (c >= 0x20 && c != 0x7F)) {
          ++i;
        } else if (c == '\r' && i + 1 < n && b[i + 1] == '\n') {
          i += 2;
        } else {
          return false;
        }
        continue;
      }
      std::uint32_t cp;
      std::size_t width;
      if (c >= 0xC2 && c <= 0xDF) {
        width = 2;
        cp = c & 0x1F;
      } else if (c >= 0xE0 && c <= 0xEF) {
        width = 3;
        cp = c & 0x0F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        width = 4;
        cp = c & 0x07;
      } else {
        return false;
      }
      if (n - i < width) return false;
      for (std::size_t k = 1; k < width; ++k) {
        if ((b[i + k] & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b[i + k] & 0x3F);
      }
      // Overlong forms, surrogates and what lies past U+10FFFF; then what libyaml refuses
      // (C1 controls, NEL among them, U+FFFE and U+FFFF) or breaks lines at (LS, PS), and a
      // byte-order mark inside.
      if ((width == 3 && cp < 0x800) || (width == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
      if (cp < 0xA0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp == 0x2028 ||
          cp == 0x2029 || cp == 0xFEFF) {
        return false;
      }
      i += width;
    }
    return true;
  }

  // ---- Lines.
  void nextLine() {
    while (p_ < size() && s_[p_] != '\n') ++p_;
    if (p_ < size()) ++p_;
    lineStart_ = p_;
    ++line_;
  }

  // Spaces and a comment up to the end of the line, then the next line.
  bool restOfLine() {
    const std::size_t from = p_;
    while (at(p_) == ' ') ++p_;
    if (!eol(p_) && !(at(p_) == '#' && p_ > from)) return false;
    nextLine();
    return true;
  }

  // From the start of a line: past blank and comment lines to the next content, noting its
  // indentation (kEnd at the end). A document marker there is libyaml's business.
  bool skipToContent(bool first) {
    for (;;) {
      if (p_ >= size()) {
        indent_ = kEnd;
        return true;
      }
      std::size_t i = p_;
      while (at(i) == ' ') ++i;
      if (eol(i) || at(i) == '#') {
        p_ = i;
        nextLine();
        continue;
      }
      p_ = i;
      indent_ = column(i);
      if (indent_ == 0 && ((s_.compare(i, 3, "---") == 0 && !first) || s_.compare(i, 3, "...") == 0) &&
          blankz(i + 3)) {
        return false;
      }
      if (at(i) == '%' && indent_ == 0) return false;
      return true;
    }
  }

  bool seqEntry(std::size_t i) const { return at(i) == '-' && blankz(i + 1); }

  // ---- Events.
  bool emit(EvType type, std::string_view anchor = {}) {
    Ev e;
    e.type = type;
    e.anchor = anchor;
    e.line = e.endLine = line_;
    return sink_(context_, e);
  }
  bool emitScalar(std::string_view value, Style style, std::size_t at, std::string_view anchor) {
    Ev e;
    e.type = EvType::Scalar;
    e.style = style;
    e.value = value;
    e.anchor = anchor;
    e.at = at;
    e.index = Ev::kNowhere;
    e.line = e.endLine = line_;
    return sink_(context_, e);
  }

  // ---- Scalars.

  // Whether a plain scalar may start at i (libyaml's rule).
  bool plainStart(std::size_t i, bool flow) const {
    if (blankz(i)) return false;
    const char c = s_[i];
    if (c == '-') return !blankz(i + 1);
    if (c == '?' || c == ':') return !flow && !blankz(i + 1);
    return std::string_view(",[]{}#&*!|>'\"%@`").find(c) == std::string_view::npos;
  }

  // A plain scalar from p_ to where it ends on this line: its end (spaces dropped) and the place
  // that ended it. False when libyaml would refuse it or it goes on in a way left to libyaml.
  enum class Stop { Line, Colon, Comment, Flow };
  bool plain(bool flow, std::size_t& end, Stop& stop) {
    std::size_t i = p_;
    for (;;) {
      if (eol(i)) {
        stop = Stop::Line;
        break;
      }
      const char c = s_[i];
      if (c == ':') {
        if (blankz(i + 1)) {
          stop = Stop::Colon;
          break;
        }
        if (flow && (flowIndicator(at(i + 1)) || at(i + 1) == '?')) return false;
      } else if (c == '#' && s_[i - 1] == ' ') {
        stop = Stop::Comment;
        break;
      } else if (flow && flowIndicator(c)) {
        stop = Stop::Flow;
        break;
      }
      ++i;
    }
    end = i;
    while (end > p_ && s_[end - 1] == ' ') --end;
    return true;
  }

  // A quoted scalar on one line, at p_; p_ is left after it. Its escapes (libyaml's set) and
  // a single-quoted one's '' are undone in scratch_.
  bool quoted(std::string_view& value, Style& style, std::size_t& where) {
    const char q = s_[p_];
    const std::size_t from = p_ + 1;
    bool escaped = false;
    std::size_t i = from;
    for (;; ++i) {
      if (eol(i)) return false;
      const char c = s_[i];
      if (q == '"' && c == '\\') {
        const std::size_t width = escapeWidth(i);
        if (width == 0) return false;
        escaped = true;
        i += width - 1;
        continue;
      }
      if (c == q) {
        if (q == '\'' && at(i + 1) == '\'') {
          escaped = true;
          ++i;
          continue;
        }
        break;
      }
    }
    style = q == '"' ? Style::Double : Style::Single;
    if (!escaped) {
      value = s_.substr(from, i - from);
      where = from;
    } else {
      scratch_.clear();
      for (std::size_t k = from; k < i;) {
        if (s_[k] == '\'' && q == '\'') {
          scratch_.push_back('\'');
          k += 2;
        } else if (s_[k] == '\\' && q == '"') {
          k += unescape(k);
        } else {
          scratch_.push_back(s_[k++]);
        }
      }
      value = scratch_;
      where = Ev::kNowhere;
    }
    p_ = i + 1;
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static std::size_t codeLength(char c) { return c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0; }

  // The bytes of the escape at i (a backslash), or 0 when libyaml refuses it or it continues
  // the scalar on the next line.
  std::size_t escapeWidth(std::size_t i) const {
    const char c = at(i + 1);
    if (std::string_view("0abtnvfre \"/\\N_LP").find(c) != std::string_view::npos && c != '\0') return 2;
    const std::size_t digits = codeLength(c);
    if (digits == 0) return 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int d = hexDigit(at(i + 2 + k));
      if (d < 0) return 0;
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    return 2 + digits;
  }

  // Appends what the escape at i stands for; its width.
  std::size_t unescape(std::size_t i) {
    const char c = s_[i + 1];
    switch (c) {
      case '0':
        scratch_.push_back('\0');
        return 2;
      case 'a':
        scratch_.push_back('\x07');
        return 2;
      case 'b':
        scratch_.push_back('\x08');
        return 2;
      case 't':
        scratch_.push_back('\x09');
        return 2;
      case 'n':
        scratch_.push_back('\x0A');
        return 2;
      case 'v':
        scratch_.push_back('\x0B');
        return 2;
      case 'f':
        scratch_.push_back('\x0C');
        return 2;
      case 'r':
        scratch_.push_back('\x0D');
        return 2;
      case 'e':
        scratch_.push_back('\x1B');
        return 2;
      case 'N':
        scratch_ += "\xC2\x85";
        return 2;
      case '_':
        scratch_ += "\xC2\xA0";
        return 2;
      case 'L':
        scratch_ += "\xE2\x80\xA8";
        return 2;
      case 'P':
        scratch_ += "\xE2\x80\xA9";
        return 2;
      default:
        break;
    }
    const std::size_t digits = codeLength(c);
    if (digits == 0) {
      scratch_.push_back(c);  // a space, '"', '/' or '\\'
      return 2;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k)
      v = (v << 4) | static_cast<std::uint32_t>(hexDigit(s_[i + 2 + k]));
    text::appendRune(scratch_, static_cast<char32_t>(v));  // escapeWidth let no surrogate through
    return 2 + digits;
  }

  bool name(std::string_view& out) {
    const std::size_t from = ++p_;
    while (p_ < size()) {
      const char c = s_[p_];
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
            c == '-'))
        break;
      ++p_;
    }
    out = s_.substr(from, p_ - from);
    return !out.empty();
  }

  // ---- Block collections.

  // Whether a key ("text:" or "'text':" then a blank) starts at i.
  bool keyAt(std::size_t i) {
    // The scalar is read as key() will read it, and the place restored.
    const std::size_t saved = p_;
    p_ = i;
    bool found = false;
    if (at(p_) == '"' || at(p_) == '\'') {
      std::string_view value;
      Style style;
      std::size_t where;
      if (quoted(value, style, where)) {
        spaces();
        found = at(p_) == ':' && blankz(p_ + 1);
      }
    } else if (plainStart(p_, false)) {
      std::size_t end;
      Stop stop;
      found = plain(false, end, stop) && stop == Stop::Colon;
    }
    p_ = saved;
    return found;
  }

  // A key at p_, through its ':'.
  bool key() {
    const std::size_t from = p_;
    const char c = at(p_);
    if (c == '"' || c == '\'') {
      std::string_view value;
      Style style;
      std::size_t where;
      if (!quoted(value, style, where)) return false;
      while (at(p_) == ' ') ++p_;
      if (at(p_) != ':' || !blankz(p_ + 1) || p_ - from > kMaxKey) return false;
      ++p_;
      return emitScalar(value, style, where, {});
    }
    if (!plainStart(p_, false)) return false;
    std::size_t end;
    Stop stop;
    if (!plain(false, end, stop) || stop != Stop::Colon) return false;
    p_ = end;
    while (at(p_) == ' ') ++p_;
    if (p_ - from > kMaxKey) return false;
    ++p_;  // the ':'
    return emitScalar(s_.substr(from, end - from), Style::Plain, from, {});
  }

  bool blockMap(std::size_t m, std::string_view anchor) {
    if (++depth_ > kMaxDepth || !emit(EvType::MapStart, anchor)) return false;
    for (;;) {
      if (!key() || !value(m, true)) return false;
      if (atEnd() || indent_ < m) break;
      if (indent_ > m || seqEntry(p_)) return false;
    }
    --depth_;
    return emit(EvType::MapEnd);
  }

  bool blockSeq(std::size_t n, std::string_view anchor) {
    if (++depth_ > kMaxDepth || !emit(EvType::SeqStart, anchor)) return false;
    for (;;) {
      ++p_;  // the '-'
      while (at(p_) == ' ') ++p_;
      if (eol(p_) || at(p_) == '#') {
        const std::size_t dash = line_;
        nextLine();
        if (!emptyValue(n, false, {}, dash)) return false;
      } else if (seqEntry(p_)) {
        return false;
      } else if (keyAt(p_)) {
        if (!blockMap(column(p_), {})) return false;
      } else if (!inlineValue(n, false, {})) {
        return false;
      }
      if (atEnd() || indent_ < n) break;
      if (indent_ > n) return false;
      if (!seqEntry(p_)) break;  // a key after a sequence at its mapping's indentation
    }
    --depth_;
    return emit(EvType::SeqEnd);
  }

  // The value after a key's ':', of a mapping at indentation n.
  bool value(std::size_t n, bool inMap) {
    while (at(p_) == ' ') ++p_;
    if (eol(p_) || at(p_) == '#') {
      const std::size_t keyLine = line_;
      nextLine();
      return emptyValue(n, inMap, {}, keyLine);
    }
    return inlineValue(n, inMap, {});
  }

  // Nothing on the line: a block below, a sequence at the key's own indentation, or null
  // (which libyaml places on the line of its key or dash).
  bool emptyValue(std::size_t n, bool inMap, std::string_view anchor, std::size_t line) {
    if (!skipToContent(false)) return false;
    if (!atEnd() && indent_ > n) return seqEntry(p_) ? blockSeq(indent_, anchor) : blockMap(indent_, anchor);
    if (inMap && !atEnd() && indent_ == n && seqEntry(p_)) return blockSeq(n, anchor);
    const std::size_t here = line_;
    line_ = line;
    const bool ok = emitScalar({}, Style::Plain, Ev::kNowhere, anchor);
    line_ = here;
    return ok;
  }

  // A value on the line of its key or dash, in a collection at indentation n; then past it
  // to the next content, which must not be further in (a continued scalar, or an error).
  bool inlineValue(std::size_t n, bool inMap, std::string_view anchor) {
    const char c = at(p_);
    if (c == '&') {
      if (anchor.data() != nullptr) return false;
      std::string_view a;
      if (!name(a) || !blankz(p_)) return false;
      while (at(p_) == ' ') ++p_;
      if (eol(p_) || at(p_) == '#') {
        const std::size_t anchorLine = line_;
        nextLine();
        return emptyValue(n, inMap, a, anchorLine);
      }
      if (keyAt(p_)) return false;
      return inlineValue(n, inMap, a);
    }
    if (c == '*') {
      if (anchor.data() != nullptr) return false;
      std::string_view a;
      if (!name(a) || !blankz(p_)) return false;
      Ev e;
      e.type = EvType::Alias;
      e.anchor = a;
      e.line = e.endLine = line_;
      if (!sink_(context_, e)) return false;
    } else if (c == '"' || c == '\'') {
      std::string_view value;
      Style style;
      std::size_t where;
      if (!quoted(value, style, where) || !emitScalar(value, style, where, anchor)) return false;
    } else if (c == '[' || c == '{') {
      if (!flowNode(anchor)) return false;
    } else {
      if (!plainStart(p_, false)) return false;
      std::size_t end;
      Stop stop;
      if (!plain(false, end, stop) || stop == Stop::Colon) return false;
      const std::size_t from = p_;
      p_ = end;
      if (!emitScalar(s_.substr(from, end - from), Style::Plain, from, anchor)) return false;
    }
    if (!restOfLine() || !skipToContent(false)) return false;
    return atEnd() || indent_ <= n;
  }

  // ---- Flow collections, on one line.

  void spaces() {
    while (at(p_) == ' ') ++p_;
  }

  bool flowNode(std::string_view anchor) {
    const char c = at(p_);
    if (c == '&') {
      if (anchor.data() != nullptr) return false;
      std::string_view a;
      if (!name(a) || at(p_) != ' ') return false;
      spaces();
      return flowNode(a);
    }
    if (c == '*') {
      if (anchor.data() != nullptr) return false;
      std::string_view a;
      if (!name(a)) return false;
      const char next = at(p_);
      if (!(next == ' ' || next == ',' || next == ']' || next == '}')) return false;
      Ev e;
      e.type = EvType::Alias;
      e.anchor = a;
      e.line = e.endLine = line_;
      return sink_(context_, e);
    }
    if (c == '[') return flowSeq(anchor);
    if (c == '{') return flowMap(anchor);
    if (c == '"' || c == '\'') {
      std::string_view value;
      Style style;
      std::size_t where;
      return quoted(value, style, where) && emitScalar(value, style, where, anchor);
    }
    if (!plainStart(p_, true)) return false;
    std::size_t end;
    Stop stop;
    if (!plain(true, end, stop) || stop == Stop::Line || stop == Stop::Comment) return false;
    const std::size_t from = p_;
    p_ = end;
    return emitScalar(s_.substr(from, end - from), Style::Plain, from, anchor);
  }

  // After an entry of a flow collection: its end (closed), or a ',' and another entry; a
  // trailing ',' and an empty entry are left to libyaml.
  bool nextEntry(char close, bool& closed) {
    spaces();
    if (at(p_) == close) {
      closed = true;
      return true;
    }
    if (at(p_) != ',') return false;
    ++p_;
    spaces();
    return at(p_) != close && at(p_) != ',';
  }

  bool flowSeq(std::string_view anchor) {
    if (++depth_ > kMaxDepth || !emit(EvType::SeqStart, anchor)) return false;
    ++p_;
    spaces();
    if (at(p_) != ']') {
      for (bool closed = false; !closed;) {
        // A ':' after an entry makes a pair, which is left to libyaml.
        if (!flowNode({}) || !nextEntry(']', closed)) return false;
      }
    }
    ++p_;
    --depth_;
    return emit(EvType::SeqEnd);
  }

  bool flowMap(std::string_view anchor) {
    if (++depth_ > kMaxDepth || !emit(EvType::MapStart, anchor)) return false;
    ++p_;
    spaces();
    if (at(p_) != '}') {
      for (bool closed = false; !closed;) {
        const char c = at(p_);
        const std::size_t from = p_;
        if (c == '"' || c == '\'') {
          std::string_view value;
          Style style;
          std::size_t where;
          if (!quoted(value, style, where)) return false;
          spaces();
          if (at(p_) != ':' || p_ - from > kMaxKey || !emitScalar(value, style, where, {})) return false;
          ++p_;
        } else {
          if (!plainStart(p_, true)) return false;
          std::size_t end;
          Stop stop;
          if (!plain(true, end, stop) || stop != Stop::Colon) return false;
          p_ = end;
          spaces();
          if (p_ - from > kMaxKey || !emitScalar(s_.substr(from, end - from), Style::Plain, from, {}))
            return false;
          ++p_;  // the ':'
        }
        spaces();
        if (eol(p_) || at(p_) == ',' || at(p_) == '}' || at(p_) == '#') return false;
        if (!flowNode({}) || !nextEntry('}', closed)) return false;
      }
    }
    ++p_;
    --depth_;
    return emit(EvType::MapEnd);
  }

  std::string_view s_;
  Sink sink_;
  void* context_;
  std::size_t p_ = 0;
  std::size_t lineStart_ = 0;
  std::size_t line_ = 0;
  std::size_t indent_ = 0;  // of the content line at hand, or kEnd
  int depth_ = 0;
  std::string scratch_;
};

}  // namespace

bool scanBlock(std::string_view doc, Sink sink, void* context) {
  return BlockScanner(doc, sink, context).run();
}

}  // namespace tavo::yaml::detail

namespace tavo::yaml {

Result<Node> parse(std::string_view bytes, const Limits& limits) {
  // The block scanner reads most profiles; what it leaves is read with libyaml.
  if (auto fast = detail::parseWithScanner(bytes, limits)) return std::move(*fast);
  return detail::parseWithLibyaml(bytes, limits);
}

}  // namespace tavo::yaml

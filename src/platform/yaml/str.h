// The text of a tree node or key, in 12 bytes. It is one of three things:
//  - short text (up to 8 bytes, most keys and numbers) held inline;
//  - a copy of its own on the heap;
//  - a view into the document the reader was given, when the reader was asked to borrow
//    (parse with Limits::borrow): a plain scalar of a downloaded profile is then neither
//    allocated nor copied. Copying a borrowed text copies the view, so every copy must be gone
//    before the document is.
// It reads as a std::string_view; str() makes a std::string.
#pragma once

#include <compare>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace tavo::yaml {

class Str {
 public:
  // Texts up to this many bytes are held inline.
  static constexpr std::size_t kInline = 8;

  Str() noexcept = default;
  Str(std::string_view s) { assign(s); }  // NOLINT(google-explicit-constructor): a text is a text
  Str(const std::string& s) : Str(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  Str(const char* s) : Str(std::string_view(s)) {}         // NOLINT(google-explicit-constructor)
  Str(const Str& other) { copyFrom(other); }
  Str(Str&& other) noexcept { take(other); }
  Str& operator=(const Str& other) {
    if (this != &other) {
      Str copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Str& operator=(Str&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  Str& operator=(std::string_view s) {
    Str fresh(s);
    return *this = std::move(fresh);
  }
  Str& operator=(const std::string& s) { return *this = std::string_view(s); }
  Str& operator=(const char* s) { return *this = std::string_view(s); }
  ~Str() { release(); }

  // A view of s, which must outlive this text and every copy of it.
  static Str borrowed(std::string_view s) noexcept {
    Str t;
    if (s.size() <= kInline) {
      t.setInline(s);
    } else {
      t.setFar(s.data());
      t.meta_ = static_cast<std::uint32_t>(s.size()) | kView;
    }
    return t;
  }

  std::size_t size() const noexcept { return meta_ & kSizeMask; }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept { return mode() == kInlineMode ? near_ : farPtr(); }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  bool starts_with(std::string_view p) const noexcept { return view().starts_with(p); }
  // Keeps the first n bytes (n <= size()) where they are: a view stays a view.
  void truncate(std::size_t n) noexcept {
    if (n < size()) meta_ = static_cast<std::uint32_t>(n) | mode();
  }

  friend bool operator==(const Str& a, const Str& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Str& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Str& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const Str& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend auto operator<=>(const Str& a, const Str& b) noexcept { return a.view() <=> b.view(); }

 private:
  static constexpr std::uint32_t kSizeMask = (1u << 30) - 1;
  static constexpr std::uint32_t kInlineMode = 0, kHeap = 1u << 30, kView = 2u << 30;

  std::uint32_t mode() const noexcept { return meta_ & ~kSizeMask; }

  // The far form keeps its pointer in near_'s bytes, copied in and out, so that the text
  // stays 12 bytes with 4-byte alignment on every processor.
  const char* farPtr() const noexcept {
    const char* p;
    std::memcpy(&p, near_, sizeof p);
    return p;
  }
  void setFar(const char* p) noexcept { std::memcpy(near_, &p, sizeof p); }
  void setInline(std::string_view s) noexcept {
    if (!s.empty()) std::memcpy(near_, s.data(), s.size());
    meta_ = static_cast<std::uint32_t>(s.size()) | kInlineMode;
  }

  void assign(std::string_view s) {
    if (s.size() <= kInline) {
      setInline(s);
      return;
    }
    if (s.size() > kSizeMask) throw std::bad_alloc();
    auto* p = static_cast<char*>(std::malloc(s.size()));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, s.data(), s.size());
    setFar(p);
    meta_ = static_cast<std::uint32_t>(s.size()) | kHeap;
  }

  void copyFrom(const Str& other) {
    if (other.mode() == kHeap) {
      assign(other.view());
    } else {
      std::memcpy(near_, other.near_, sizeof near_);
      meta_ = other.meta_;
    }
  }

  void take(Str& other) noexcept {
    std::memcpy(near_, other.near_, sizeof near_);
    meta_ = other.meta_;
    other.meta_ = 0;
  }

  void release() noexcept {
    if (mode() == kHeap) std::free(const_cast<char*>(farPtr()));
    meta_ = 0;
  }

  static_assert(sizeof(const char*) <= kInline, "the far form fits the inline room");

  char near_[kInline] = {};
  std::uint32_t meta_ = 0;  // size, and the form in the two high bits
};

}  // namespace tavo::yaml

// A sequence container for the value tree: the std::vector operations the tree needs, in one
// pointer. A configuration tree holds hundreds of thousands of nodes, most of them scalars
// whose child lists stay empty, so a list costs 8 bytes in a node instead of 24; its size and
// capacity live in front of the elements, in the one block a non-empty list allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tavo::yaml {

template <class T>
class List {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;

  List() noexcept = default;
  List(std::initializer_list<T> values) {
    reserve(values.size());
    for (const T& v : values) push_back(v);
  }
  List(const List& other) {
    reserve(other.size());
    for (const T& v : other) push_back(v);
  }
  List(List&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  List& operator=(const List& other) {
    if (this != &other) {
      List copy(other);
      swap(copy);
    }
    return *this;
  }
  List& operator=(List&& other) noexcept {
    if (this != &other) {
      release();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~List() { release(); }

  size_type size() const noexcept { return h_ != nullptr ? h_->size : 0; }
  size_type capacity() const noexcept { return h_ != nullptr ? h_->cap : 0; }
  bool empty() const noexcept { return size() == 0; }

  T* data() noexcept { return h_ != nullptr ? elements(h_) : nullptr; }
  const T* data() const noexcept { return h_ != nullptr ? elements(h_) : nullptr; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  T& operator[](size_type i) noexcept { return data()[i]; }
  const T& operator[](size_type i) const noexcept { return data()[i]; }
  T& at(size_type i) {
    if (i >= size()) throw std::out_of_range("yaml::List::at");
    return data()[i];
  }
  const T& at(size_type i) const {
    if (i >= size()) throw std::out_of_range("yaml::List::at");
    return data()[i];
  }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size() - 1]; }
  const T& back() const noexcept { return data()[size() - 1]; }

  void reserve(size_type n) {
    if (n > capacity()) regrow(n);
  }

  // The value is taken before the list grows, so an element of the list itself may be passed.
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size() < capacity()) {
      T* slot = ::new (static_cast<void*>(end())) T(std::forward<Args>(args)...);
      ++h_->size;
      return *slot;
    }
    T value(std::forward<Args>(args)...);
    regrow(grown(size() + 1));
    T* slot = ::new (static_cast<void*>(end())) T(std::move(value));
    ++h_->size;
    return *slot;
  }

  void pop_back() noexcept {
    std::destroy_at(end() - 1);
    --h_->size;
  }

  void clear() noexcept {
    if (h_ == nullptr) return;
    std::destroy(begin(), end());
    h_->size = 0;
  }

  void resize(size_type n) {
    while (size() > n) pop_back();
    if (n > size()) {
      reserve(n);
      while (size() < n) emplace_back();
    }
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    T* from = begin() + (first - begin());
    const auto gone = static_cast<size_type>(last - first);
    if (gone == 0) return from;
    T* tail = std::move(from + gone, end(), from);
    std::destroy(tail, end());
    h_->size -= static_cast<std::uint32_t>(gone);
    return from;
  }

  iterator insert(const_iterator pos, T value) {
    const auto at = static_cast<size_type>(pos - begin());
    emplace_back(std::move(value));
    std::rotate(begin() + at, end() - 1, end());
    return begin() + at;
  }
  // Inserts [first, last) before pos; the range must not come from this list.
  template <class It>
  iterator insert(const_iterator pos, It first, It last) {
    const auto at = static_cast<size_type>(pos - begin());
    const size_type old = size();
    const auto n = static_cast<size_type>(std::distance(first, last));
    if (n == 0) return begin() + at;
    reserve(old + n > capacity() ? grown(old + n) : old + n);
    for (; first != last; ++first) emplace_back(*first);
    std::rotate(begin() + at, begin() + old, end());
    return begin() + at;
  }

  void swap(List& other) noexcept { std::swap(h_, other.h_); }

  friend bool operator==(const List& a, const List& b) {
    if (a.size() != b.size()) return false;
    for (size_type i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  struct Header {
    std::uint32_t size;
    std::uint32_t cap;
  };
  // Functions, not constants: a node holds a list of nodes, so T is incomplete where the list
  // type is first named.
  static constexpr std::size_t offset() noexcept {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "elements sit in plain operator new memory");
    static_assert(std::is_nothrow_move_constructible_v<T>, "elements move when the list grows");
    return (sizeof(Header) + alignof(T) - 1) / alignof(T) * alignof(T);
  }

  static T* elements(Header* h) noexcept {
    // Through void*: the block is aligned for T (offset() rounds up to its alignment).
    return std::launder(static_cast<T*>(static_cast<void*>(reinterpret_cast<unsigned char*>(h) + offset())));
  }
  static const T* elements(const Header* h) noexcept {
    return std::launder(static_cast<const T*>(
        static_cast<const void*>(reinterpret_cast<const unsigned char*>(h) + offset())));
  }

  size_type grown(size_type needed) const noexcept {
    const size_type doubled = capacity() * 2;
    return doubled > needed ? doubled : (needed < 4 ? 4 : needed);
  }

  void regrow(size_type cap) {
    if (cap > UINT32_MAX || cap > (SIZE_MAX - offset()) / sizeof(T)) throw std::bad_alloc();
    auto* h = static_cast<Header*>(::operator new(offset() + cap * sizeof(T)));
    h->size = 0;
    h->cap = static_cast<std::uint32_t>(cap);
    if (h_ != nullptr) {
      std::uninitialized_move(begin(), end(), elements(h));
      h->size = h_->size;
      std::destroy(begin(), end());
      ::operator delete(h_);
    }
    h_ = h;
  }

  void release() noexcept {
    if (h_ == nullptr) return;
    std::destroy(begin(), end());
    ::operator delete(std::exchange(h_, nullptr));
  }

  Header* h_ = nullptr;
};

}  // namespace tavo::yaml

// Error values: a message, an optional wrapped cause and an optional typed payload.
//
// An Error is a cheap handle to an immutable node. Identity is node identity: a sentinel made
// once (ErrNotLoggedIn) is recognised anywhere in a chain of wrappers by is(). Wrapping keeps
// the cause reachable; the wrapper's text is chosen by the caller, usually "context: " + cause.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavo {

class Error {
 public:
  // A new leaf error with the given text. Every call makes a distinct identity.
  explicit Error(std::string text);

  // A leaf error carrying a typed payload (an HTTP status record, an exit code, ...),
  // reachable through any wrapper with as<T>().
  template <class T>
  static Error withPayload(std::string text, T payload, const Error* cause = nullptr) {
    return Error(std::make_shared<const Node>(
        Node{std::move(text), cause != nullptr ? cause->node_ : nullptr, std::any(std::move(payload))}));
  }

  // An error whose text is given whole and whose cause is `cause` (a %w in the middle of a message).
  static Error wrapping(std::string text, const Error& cause);

  const std::string& text() const { return node_->text; }

  // The wrapped cause, or nullptr at the end of the chain.
  std::shared_ptr<const Error> cause() const;

  // True when this error or any error it wraps is `target` (same identity).
  bool is(const Error& target) const;

  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* as() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// "prefix: " + cause text, with the cause kept for is() and as().
Error wrap(std::string_view prefix, const Error& cause);

inline bool is(const Error& err, const Error& target) {
  return err.is(target);
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace tavo

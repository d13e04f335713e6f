/*
 * Wrapping links a new node to the cause's node instead of copying it, so a chain can be walked
 * and matched by address.
 */
#include "platform/errors/errors.h"

namespace tavo {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, {}})) {}

Error Error::wrapping(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}}));
}

std::shared_ptr<const Error> Error::cause() const {
  if (!node_->cause) return nullptr;
  return std::make_shared<const Error>(Error(node_->cause));
}

bool Error::is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Two errors with the same text do not match unless they share one node.
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return Error::wrapping(std::move(text), cause);
}

}  // namespace tavo

#pragma once
// Errors as values. An Error is a message with an optional wrapped cause; copies share one
// immutable node, so passing errors around is cheap. Named errors (ErrCanceled, the session
// errors, ...) are constants compared by identity; Is and As walk the whole chain of causes.
// Thread-safe: an Error is immutable after construction.

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class Error {
 public:
  // A fresh error of its own identity: named errors are made once with this and compared by Is.
  explicit Error(std::string message);
  // A typed error: As<T> finds the payload anywhere along the chain.
  template <typename T>
  static Error Typed(std::string message, T payload, const Error* cause = nullptr);

  const std::string& Message() const { return node_->message; }
  // The wrapped cause, or nullptr at the end of the chain.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }
  // True when both are the same error value, the identity that Is compares.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  friend Error Wrap(std::string_view step, const Error& cause);
  friend Error WrapWith(std::string message, const Error& cause);
  template <typename T>
  friend const T* As(const Error& err);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error in its place: std::expected under a name of its own, because only a class
// can carry [[nodiscard]], and so every call that drops a result is named by the compiler. It adds
// no state and no behaviour; a result dropped on purpose is cast to void where the reason shows.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

// "step: <cause>", with the cause reachable by Is and As.
Error Wrap(std::string_view step, const Error& cause);
// An error with the given full message that keeps cause reachable (the %w of Errorf).
Error WrapWith(std::string message, const Error& cause);

// The payload of a failed system call's error: As<Errno> gives the errno it came from.
struct Errno {
  int code;
};

// The system's reason for errno err ("No such file or directory"), alone: the caller names the
// step or the file, once.
Error SystemError(int err);
// "step: <the system's reason>".
Error SystemError(std::string_view step, int err);

// Stops the program on a programming error that no input can reach: writes message and a line
// end to stderr and aborts, so a core dump or a debugger shows the place.
[[noreturn]] void Fatal(std::string_view message);

// True when err or any error it wraps is target.
bool Is(const Error& err, const Error& target);

// The payload of the first typed error of type T along the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
  }
  return nullptr;
}

template <typename T>
Error Error::Typed(std::string message, T payload, const Error* cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  if (cause != nullptr) node->cause = std::make_shared<const Error>(*cause);
  node->payload = std::move(payload);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

}  // namespace common

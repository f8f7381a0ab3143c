/*
 * Builds the shared nodes behind Error and searches them. Each constructor or wrapper fills a
 * fresh node and then hands it over as const, and that node's address is the error's identity.
 */
#include "common/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/join.hpp"

namespace common {

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node_ = std::move(node);
}

Error WrapWith(std::string message, const Error& cause) {
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  // Copying the cause shares its node, so SameAs still recognises it through the wrapper.
  node->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Error::Node>(std::move(node)));
}

Error Wrap(std::string_view step, const Error& cause) {
  std::string message;
  message.reserve(step.size() + 2 + cause.Message().size());
  message.append(step).append(": ").append(cause.Message());
  return WrapWith(std::move(message), cause);
}

Error SystemError(int err) { return Error::Typed(std::strerror(err), Errno{err}); }

Error SystemError(std::string_view step, int err) {
  std::string message(step);
  message.append(": ").append(std::strerror(err));
  return Error::Typed(std::move(message), Errno{err});
}

void Fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

Error Join(std::vector<Error> errs) {
  std::string message;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) message += '\n';
    message += errs[i].Message();
  }
  // The message is complete before errs is moved from.
  return Error::Typed(std::move(message), JoinedErrors{std::move(errs)});
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  // Joined errors are a payload, not causes, so the loop above misses them. For Wrap("outer",
  // Join({a, b})) and target b, As finds the join and the recursion matches b.
  if (const auto* joined = As<JoinedErrors>(err)) {
    for (const Error& e : joined->errs) {
      if (Is(e, target)) return true;
    }
  }
  return false;
}

}  // namespace common

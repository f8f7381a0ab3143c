#include "common/error.hpp"

namespace common {

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node_ = std::move(node);
}

Error WrapWith(std::string message, const Error& cause) {
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  node->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Error::Node>(std::move(node)));
}

Error Wrap(std::string_view step, const Error& cause) {
  std::string message;
  message.reserve(step.size() + 2 + cause.Message().size());
  message.append(step).append(": ").append(cause.Message());
  return WrapWith(std::move(message), cause);
}

const std::vector<Error>& Error::Joined() const {
  static const std::vector<Error> kNone;
  return node_->joined ? *node_->joined : kNone;
}

Error Join(std::vector<Error> errs) {
  auto node = std::make_shared<Error::Node>();
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) node->message += '\n';
    node->message += errs[i].Message();
  }
  node->joined = std::make_shared<const std::vector<Error>>(std::move(errs));
  return Error(std::shared_ptr<const Error::Node>(std::move(node)));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
    for (const Error& joined : e->Joined()) {
      if (Is(joined, target)) return true;
    }
  }
  return false;
}

}  // namespace common

/*
 * Builds the local API's answers and the piecewise bodies they carry. A body keeps two lists:
 * views of the text to write, and the owners that keep those views valid. Each append has to
 * extend both, or a view could outlive its text. The JSON helpers all end in JSONBody, which turns
 * a failed encoding into a 500.
 */
#include "kindrel/internal/service/response/response.hpp"

namespace kindrel::service::response {

Body::Body(std::string text) { Append(std::move(text)); }

void Body::Append(std::string text) {
  if (text.empty()) return;
  auto own = std::make_shared<const std::string>(std::move(text));
  // The view has to be taken before own is moved from. It stays valid afterwards, as moving the
  // pointer leaves the string where it is.
  std::string_view all = *own;
  Append(std::move(own), all);
}

void Body::Append(std::shared_ptr<const std::string> shared, std::string_view part) {
  if (part.empty()) return;
  pieces_.push_back(part);
  held_.push_back(std::move(shared));
}

void Body::Append(const Body& more) {
  pieces_.insert(pieces_.end(), more.pieces_.begin(), more.pieces_.end());
  held_.insert(held_.end(), more.held_.begin(), more.held_.end());
}

size_t Body::Size() const {
  size_t n = 0;
  for (std::string_view p : pieces_) n += p.size();
  return n;
}

std::string Body::Text() const {
  std::string text;
  text.reserve(Size());
  for (std::string_view p : pieces_) text += p;
  return text;
}

Response Empty(int status) { return Response{status, "", {}}; }

Response Text(int status, std::string_view message) {
  return Response{status, std::string(kTextType), std::string(message) + "\n"};
}

Response JSONBody(int status, common::Result<Body> body) {
  // The status asked for is dropped here, even if it was itself an error.
  if (!body) {
    logs::Errorf("Error marshalling response: %v", body.error());
    return Empty(500);
  }
  return Response{status, std::string(kJsonType), std::move(*body)};
}

Response ErrorBody(int status, std::string_view code, std::string_view message) {
  return JSONStatus(status, NewError(std::string(code), std::string(message)));
}

}  // namespace kindrel::service::response

#include "kindrel/internal/service/response/response.hpp"

namespace kindrel::service::response {

Response Empty(int status) { return Response{status, "", ""}; }

Response Text(int status, std::string_view message) {
  return Response{status, std::string(kTextType), std::string(message) + "\n"};
}

Response ErrorBody(int status, std::string_view code, std::string_view message) {
  return JSONStatus(status, NewError(std::string(code), std::string(message)));
}

}  // namespace kindrel::service::response

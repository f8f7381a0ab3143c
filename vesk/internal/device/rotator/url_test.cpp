#include "vesk/internal/device/rotator/url.hpp"

#include <gtest/gtest.h>

namespace vesk::device::rotator {
namespace {

TEST(RotatorURL, OnlyWebsocketURLsAndRedactedText) {
  struct Case {
    std::string url;
    bool websocket;
    std::string redacted;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:4533/rot", true, "ws://127.0.0.1:4533/rot"},
      {"WSS://[::1]:4533", true, "WSS://[::1]:4533"},
      {"wss://user:secret@127.0.0.1/x?token=abc#f", true, "wss://xxxxx@127.0.0.1/x?xxxxx"},
      {"http://127.0.0.1/", false, "http://127.0.0.1/"},
      {"file:///etc/passwd", false, "file:///etc/passwd"},
      {"ws://", false, "ws://"},
      {"ws://user@", false, "ws://xxxxx@"},
      {"127.0.0.1:4533", false, "xxxxx"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsWebsocketURL(c.url), c.websocket);
    EXPECT_EQ(Redacted(c.url), c.redacted);
  }
}

}  // namespace
}  // namespace vesk::device::rotator

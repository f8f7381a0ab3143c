/*
 * Pins down how the process-wide library is chosen: a load that fails still hands back a usable
 * Library that lists zero devices and refuses to open one, and a fake stays current just as long
 * as its guard lives. The log hook is global too, so the first test clears it before checking.
 */
#include "common/ftdi/d2xx.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ftdi/fake/fake_device.hpp"

namespace common::ftdi {
namespace {

TEST(D2xx, WithoutTheLibraryNothingIsFoundAndOneLineGoesToTheHook) {
  struct Case {
    const char* name;
    const char* object;
    const char* line;
  };
  const Case cases[] = {
      {"not installed", "libftd2xx-absent.so", "ftdi:load:libftd2xx-absent.so is not available"},
      {"another library", "libz.so.1",
       "ftdi:load:libz.so.1 lacks FT_ListDevices, FT_Open, FT_Close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    SetLogHook([&](std::string_view line) { lines.emplace_back(line); });
    std::shared_ptr<Library> lib = Load(c.object);
    SetLogHook(nullptr);
    // ASSERT rather than EXPECT, because the next line indexes lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];

    // Starts at 7 so that the zero below proves ListDevices wrote it.
    uint32_t count = 7;
    EXPECT_EQ(lib->ListDevices(&count, nullptr, kListCountBySerial), kFtOk);
    EXPECT_EQ(count, 0u);
    FtHandle handle = nullptr;
    EXPECT_NE(lib->Open(0, &handle), kFtOk);
    uint32_t version = 0;
    EXPECT_NE(lib->GetLibraryVersion(&version), kFtOk);
  }
}

TEST(D2xx, InstalledLibraryServesUntilReplaced) {
  std::shared_ptr<Library> before = Current();
  {
    fake::ScopedFake fake;
    EXPECT_EQ(Current().get(), &fake.Lib());
  }
  EXPECT_EQ(Current(), before);
}

}  // namespace
}  // namespace common::ftdi

#pragma once
// For the updater's tests with the fake cloud: the release record of 2.0.1 that the cloud
// offers for an artifact it serves.
// Thread-safe: a pure function.

#include <nlohmann/json.hpp>

#include "tools/fakecloud/fake_cloud.hpp"

namespace kindrel::updater::testing {

inline nlohmann::json Release201(const tools::fakecloud::ArtifactInfo& artifact) {
  return {{"hasUpdate", true},
          {"isMandatory", false},
          {"version", "2.0.1"},
          {"artifactId", "kindrel-2.0.1"},
          {"fileName", "kindrel-2.0.1-linux-x64.tar.gz"},
          {"size", artifact.size},
          {"sha256", artifact.sha256},
          {"notes", "fixes"}};
}

}  // namespace kindrel::updater::testing

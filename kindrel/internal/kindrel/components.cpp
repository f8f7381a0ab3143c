/*
 * Builds the service's parts from the core options and the front ends' functions, and reads the
 * environment settings that override some of those options. ReadEnvironment changes a CoreOptions,
 * which the constructor then takes over, so it has to run first to have an effect. The build
 * methods depend on each other: BuildLocal gives the settings, registry and location that the
 * later ones use, and BuildRunner stores the runner that BuildCloud passes on.
 */
#include "kindrel/internal/kindrel/components.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>

#include "common/format.hpp"
#include "kindrel/internal/kindrel/vesk/launcher.hpp"

namespace kindrel::kindrel {
namespace {

// The comma-separated items of a setting, each without surrounding blanks; an empty one fails.
common::Result<std::vector<std::string>> items(std::string_view text) {
  // "a, b" gives "a" and "b", while "a,,b", "a," and an empty text all fail, since what stands
  // between or after commas must not be blank.
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = text.find(',');
    // Without a comma the position is npos, and substr then takes the whole rest.
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) return common::Fail(std::string("an empty item"));
    out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

common::Result<std::vector<scanner::Ipv4>> ParseBroadcasts(std::string_view text) {
  auto listed = items(text);
  if (!listed) return common::Fail(listed.error());
  std::vector<scanner::Ipv4> out;
  for (const std::string& item : *listed) {
    in_addr a{};
    if (::inet_pton(AF_INET, item.c_str(), &a) != 1) {
      return common::Fail(common::Sprintf("not an IPv4 address: %q", item));
    }
    scanner::Ipv4 address{};
    std::memcpy(address.data(), &a, address.size());
    out.push_back(address);
  }
  return out;
}

common::Result<service::location::ProviderUrls> ParseLocationUrls(std::string_view text) {
  auto listed = items(text);
  if (!listed) return common::Fail(listed.error());
  if (listed->size() != 4) {
    return common::Fail(common::Sprintf("want the 4 providers' addresses, not %d", listed->size()));
  }
  for (const std::string& url : *listed) {
    // The lookup tells the cloud where the site is: never in the clear.
    if (!url.starts_with("https://") || url.size() == 8) {
      return common::Fail(common::Sprintf("not an https address: %q", url));
    }
  }
  return service::location::ProviderUrls{(*listed)[0], (*listed)[1], (*listed)[2], (*listed)[3]};
}

// An unset variable and an empty one are treated alike and leave the option as it was. A bad value
// fails with the variable's name in front; a broadcast setting already applied stays in options
// when the location setting then fails.
common::Status ReadEnvironment(CoreOptions& options, const Getenv& getenv) {
  auto setting = [&](std::string_view name) -> std::string_view {
    const char* value = getenv(std::string(name).c_str());
    return value ? value : "";
  };
  if (auto text = setting(kBroadcastEnv); !text.empty()) {
    auto addresses = ParseBroadcasts(text);
    if (!addresses)
      return common::Fail(common::Sprintf("%s: %v", kBroadcastEnv, addresses.error()));
    // Both lambdas hold copies of the list, because the scanners are made after this function has
    // returned.
    options.scanners = [addresses = *addresses] {
      return scanner::KaDevicesScanner([addresses] { return addresses; });
    };
  }
  if (auto text = setting(kLocationUrlsEnv); !text.empty()) {
    auto urls = ParseLocationUrls(text);
    if (!urls) return common::Fail(common::Sprintf("%s: %v", kLocationUrlsEnv, urls.error()));
    options.providers = *urls;
  }
  return {};
}

ServiceComponents::ServiceComponents(CoreOptions options, FrontEnds frontEnds)
    : options_(std::move(options)), frontEnds_(std::move(frontEnds)) {}

common::Result<std::string> ServiceComponents::InstallDir() { return frontEnds_.installDir(); }

common::Result<bool> ServiceComponents::Boot(const std::string& installDir,
                                             const std::string& version) {
  if (!frontEnds_.boot) return false;  // no updater, so nothing to roll back
  return frontEnds_.boot(installDir, version);
}

common::Result<config::Config> ServiceComponents::ReadConfig() {
  return options_.dir.empty() ? config::Read() : config::ReadDir(options_.dir);
}

Local ServiceComponents::BuildLocal() {
  Local local;
  // An empty dir means the default place for the settings file, as it does for the credentials in
  // ReadConfig.
  local.settings = options_.dir.empty()
                       ? settings::NewSettings()
                       : std::make_shared<settings::Settings>(
                             (std::filesystem::path(options_.dir) / settings::kFileName).string());
  // Registry and location get the same settings object, so both work on one state.
  local.registry = scanner::NewScanner(local.settings, options_.scanners);
  local.location =
      service::location::NewService(local.settings, options_.providers, options_.extraRoots);
  return local;
}

// Must run before BuildCloud, which hands runner_ on as it finds it.
std::shared_ptr<Sessions> ServiceComponents::BuildRunner(const Local& local) {
  std::shared_ptr<vesk::ProcessKindrel> launcher =
      options_.veskPath.empty() ? vesk::NewVesk() : std::make_shared<vesk::Vesk>(options_.veskPath);
  runner_ =
      std::make_shared<vesk::Runner>(local.registry, std::move(launcher), vesk::LoadStartKey());
  return runner_;
}

std::shared_ptr<Coordinator> ServiceComponents::BuildCloud(
    const config::Config& config, const Local& local, service::events::Broadcaster& broadcaster) {
  cloud_ = newCloudKindrel(config, local.registry, local.location, runner_, broadcaster,
                           options_.version, options_.build, options_.extraRoots);
  return cloud_;
}

// Null when the front ends bring no updater, so callers must allow for that.
std::shared_ptr<Updater> ServiceComponents::BuildUpdater(const UpdaterArgs& args) {
  return frontEnds_.updater ? frontEnds_.updater(args) : nullptr;
}

std::shared_ptr<WebServer> ServiceComponents::BuildWeb(const WebArgs& args) {
  // Called without a check, unlike the updater: the front ends must supply this function.
  return frontEnds_.web(args);
}

}  // namespace kindrel::kindrel

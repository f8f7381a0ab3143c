#pragma once
// The service core's own builders for Work: the credentials beside the executable, the settings
// file, the device registry over the discovery table, the location service, the vesk launcher
// and runner with the start-file key, and the cloud side (newCloudKindrel). The update check,
// the updater and the web server belong to the front ends, which hand their builders in.
// Options let tests point each part at their own peers: a folder for the credentials and the
// settings, a scanner table, the providers' addresses, the vesk binary. Two of them are also
// settings of the environment (ReadEnvironment), for a site that keeps discovery to some
// networks and for running the whole system on one machine.
// Threads: the builders run on Work's thread, one after the other.

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kindrel/internal/kindrel/kindrel.hpp"
#include "kindrel/internal/kindrel/work.hpp"

namespace kindrel::kindrel {

// boot and updater may be left empty: a build without the updater runs no boot check and no
// updater loop.
struct FrontEnds {
  std::function<common::Result<std::string>()> installDir;
  std::function<common::Result<bool>(const std::string& installDir, const std::string& version)>
      boot;
  std::function<std::shared_ptr<Updater>(const UpdaterArgs&)> updater;
  std::function<std::shared_ptr<WebServer>(const WebArgs&)> web;
};

struct CoreOptions {
  std::string version;
  std::string build;
  // The folder of the credentials and of settings.json; empty: the executable's.
  std::string dir;
  scanner::ScannersFunc scanners = [] { return scanner::KaDevicesScanner(); };
  service::location::ProviderUrls providers;
  std::string extraRoots;  // PEM trusted besides the system's store by every TLS client
  std::string veskPath;    // empty: vesk beside the executable
};

// The settings of the environment, read by `kindrel work` in every build; unset or empty, the
// option keeps its default.
inline constexpr std::string_view kBroadcastEnv = "KINDREL_BROADCAST";
inline constexpr std::string_view kLocationUrlsEnv = "KINDREL_LOCATION_URLS";

// KINDREL_BROADCAST: discovery broadcasts to these IPv4 addresses alone ("127.255.255.255",
// "192.168.1.255,10.0.0.255") instead of the broadcast address of every interface.
common::Result<std::vector<scanner::Ipv4>> ParseBroadcasts(std::string_view text);
// KINDREL_LOCATION_URLS: the four providers' full https addresses, comma-separated, in the
// order of their answer forms.
common::Result<service::location::ProviderUrls> ParseLocationUrls(std::string_view text);
using Getenv = std::function<const char*(const char*)>;
// Fails with "%s: %v" (the variable's name, what is wrong) on a value that does not parse:
// a site that limits discovery never gets the unlimited one by a typing error.
common::Status ReadEnvironment(CoreOptions& options, const Getenv& getenv = std::getenv);

class ServiceComponents final : public Components {
 public:
  ServiceComponents(CoreOptions options, FrontEnds frontEnds);

  common::Result<std::string> InstallDir() override;
  common::Result<bool> Boot(const std::string& installDir, const std::string& version) override;
  common::Result<config::Config> ReadConfig() override;
  Local BuildLocal() override;
  std::shared_ptr<Sessions> BuildRunner(const Local& local) override;
  std::shared_ptr<Coordinator> BuildCloud(const config::Config& config, const Local& local,
                                          service::events::Broadcaster& broadcaster) override;
  std::shared_ptr<Updater> BuildUpdater(const UpdaterArgs& args) override;
  std::shared_ptr<WebServer> BuildWeb(const WebArgs& args) override;

  // What was built, for the front ends and tests; empty before its step.
  const std::shared_ptr<vesk::Runner>& Runner() const { return runner_; }
  const std::shared_ptr<Kindrel>& Cloud() const { return cloud_; }

 private:
  CoreOptions options_;
  FrontEnds frontEnds_;
  std::shared_ptr<vesk::Runner> runner_;
  std::shared_ptr<Kindrel> cloud_;
};

}  // namespace kindrel::kindrel

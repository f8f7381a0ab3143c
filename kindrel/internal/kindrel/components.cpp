#include "kindrel/internal/kindrel/components.hpp"

#include <filesystem>

#include "kindrel/internal/kindrel/vesk/launcher.hpp"

namespace kindrel::kindrel {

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
  local.settings = options_.dir.empty()
                       ? settings::NewSettings()
                       : std::make_shared<settings::Settings>(
                             (std::filesystem::path(options_.dir) / settings::kFileName).string());
  local.registry = scanner::NewScanner(local.settings, options_.scanners);
  local.location =
      service::location::NewService(local.settings, options_.providers, options_.extraRoots);
  return local;
}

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

std::shared_ptr<Updater> ServiceComponents::BuildUpdater(const UpdaterArgs& args) {
  return frontEnds_.updater ? frontEnds_.updater(args) : nullptr;
}

std::shared_ptr<WebServer> ServiceComponents::BuildWeb(const WebArgs& args) {
  return frontEnds_.web(args);
}

}  // namespace kindrel::kindrel

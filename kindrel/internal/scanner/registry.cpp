#include "kindrel/internal/scanner/registry.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "kindrel/logs/logger.hpp"

namespace kindrel::scanner {

Scanner::Scanner(std::shared_ptr<models::DevicesStore> store, const ScannersFunc& scanners)
    : store_(std::move(store)),
      scanners_(scanners()),
      lastDevices_(std::make_shared<const std::vector<models::LockableDevice>>()),
      blocked_(store_->GetBlockedDevices()) {
  for (auto d : store_->GetBannedDevices()) {
    d.IsBanned = true;
    banned_[d.Serial] = std::move(d);
  }
}

std::shared_ptr<Scanner> NewScanner(std::shared_ptr<models::DevicesStore> store,
                                    const ScannersFunc& scanners) {
  return std::make_shared<Scanner>(std::move(store), scanners);
}

std::vector<models::LockableDevice> Scanner::Scan(const common::Context& ctx) {
  std::set<std::string> hidden;
  {
    std::lock_guard lock(mu_);
    for (const auto& d : blocked_) hidden.insert(d.Serial);
    for (const auto& [serial, d] : banned_) hidden.insert(serial);
  }
  std::mutex resultMu;  // guards: result
  std::vector<models::LockableDevice> result;
  {
    std::vector<std::jthread> tasks;
    for (const auto& s : scanners_) {
      auto scan = [&, s] {
        auto found = s->Scan(ctx);
        std::erase_if(found, [&](const auto& d) { return hidden.contains(d.Serial); });
        std::lock_guard lock(resultMu);
        result.insert(result.end(), found.begin(), found.end());
      };
      try {
        tasks.emplace_back(scan);
      } catch (const std::system_error& e) {
        // Out of tasks: this family is scanned here, later but not lost.
        logs::Errorf("Scanner: start a scan task: %v", e.what());
        scan();
      }
    }
  }
  std::lock_guard lock(mu_);
  for (auto& d : result) {
    auto it = started_.find(d.Serial);
    d.IsBusy = it != started_.end() && it->second;
  }
  for (const auto& last : *lastDevices_) {
    auto it = started_.find(last.Serial);
    if (it == started_.end() || !it->second || hidden.contains(last.Serial)) continue;
    bool answered =
        std::ranges::any_of(result, [&](const auto& d) { return d.Serial == last.Serial; });
    if (answered) continue;
    auto kept = last;
    kept.IsBusy = true;
    result.push_back(std::move(kept));
  }
  lastDevices_ = std::make_shared<const std::vector<models::LockableDevice>>(result);
  return result;
}

std::vector<models::LockableDevice> Scanner::GetLastDevices() { return *LastDevices(); }

DeviceList Scanner::LastDevices() {
  std::lock_guard lock(mu_);
  return lastDevices_;
}

void Scanner::SetStarted(const std::string& serial, bool started) {
  std::lock_guard lock(mu_);
  started_[serial] = started;
}

bool Scanner::IsStarted(const std::string& serial) {
  std::lock_guard lock(mu_);
  auto it = started_.find(serial);
  return it != started_.end() && it->second;
}

std::map<std::string, bool> Scanner::GetStarted() {
  std::lock_guard lock(mu_);
  return started_;
}

void Scanner::save(std::unique_lock<std::mutex>& lock, const std::function<void()>& write) {
  // Hand over hand: the next change can be made at once, but its save waits for this one, so
  // saves go in the order of the changes while a scan never waits for the disk.
  std::lock_guard saving(saveMu_);
  lock.unlock();
  write();
}

common::Status Scanner::Block(const std::string& serial) {
  std::unique_lock lock(mu_);
  if (std::ranges::any_of(blocked_, [&](const auto& d) { return d.Serial == serial; })) {
    return common::Fail(ErrAlreadyBlocked);
  }
  auto it = std::ranges::find_if(*lastDevices_, [&](const auto& d) { return d.Serial == serial; });
  if (it == lastDevices_->end()) return common::Fail(ErrNoDevice);
  auto d = *it;
  d.IsBlocked = true;
  d.IsBanned = false;
  blocked_.push_back(std::move(d));
  save(lock, [this, list = blocked_] { store_->SetBlockedDevices(list); });
  return common::Ok();
}

common::Status Scanner::Unblock(const std::string& serial) {
  std::unique_lock lock(mu_);
  auto it = std::ranges::find_if(blocked_, [&](const auto& d) { return d.Serial == serial; });
  if (it == blocked_.end()) return common::Fail(ErrNoDevice);
  blocked_.erase(it);
  save(lock, [this, list = blocked_] { store_->SetBlockedDevices(list); });
  return common::Ok();
}

std::vector<models::LockableDevice> Scanner::bannedSorted() const {
  std::vector<models::LockableDevice> out;
  for (const auto& [serial, d] : banned_) out.push_back(d);
  return out;
}

std::vector<std::string> Scanner::BanAll(const std::vector<std::string>& serials) {
  std::unique_lock lock(mu_);
  std::vector<std::string> fresh;
  for (const std::string& serial : serials) {
    if (banned_.contains(serial)) continue;
    models::LockableDevice d;
    d.Serial = serial;
    auto it =
        std::ranges::find_if(*lastDevices_, [&](const auto& s) { return s.Serial == serial; });
    if (it != lastDevices_->end()) {
      d.Ip = it->Ip;
      d.Port = it->Port;
    }
    d.IsBanned = true;
    banned_[serial] = std::move(d);
    fresh.push_back(serial);
  }
  // A burst of bans costs one rewrite of the file, not one each.
  if (!fresh.empty()) save(lock, [this, list = bannedSorted()] { store_->SetBannedDevices(list); });
  return fresh;
}

bool Scanner::IsBanned(const std::string& serial) {
  std::lock_guard lock(mu_);
  return banned_.contains(serial);
}

std::vector<models::LockableDevice> Scanner::All() {
  std::lock_guard lock(mu_);
  std::vector<models::LockableDevice> out;
  for (auto d : *lastDevices_) {
    if (banned_.contains(d.Serial)) continue;
    d.IsBlocked = d.IsBanned = false;
    out.push_back(std::move(d));
  }
  for (auto d : blocked_) {
    // The entry was copied when it was locked; whether a vesk serves it is today's mark.
    auto started = started_.find(d.Serial);
    d.IsBusy = started != started_.end() && started->second;
    d.IsBanned = false;
    out.push_back(std::move(d));
  }
  for (auto d : bannedSorted()) {
    d.IsBusy = d.IsBlocked = false;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kindrel::scanner

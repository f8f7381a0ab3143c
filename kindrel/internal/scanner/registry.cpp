/*
 * Keeps the last scan, the busy marks and the blocked and banned lists behind one mutex, and has
 * drain write the last two to the store. A call that changes one of these two edits it under mu_,
 * numbers the change with numberChange, lets go of mu_ and calls requestSave; Block and Unblock
 * then sleep in awaitSaved until drain has filled in their outcome. The store is never called with
 * mu_ held, and neither requestSave nor drain may be entered with it.
 */
#include "kindrel/internal/scanner/registry.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "common/chan.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::scanner {
namespace {

// Whether a list sorted by serial (byte order, as the banned one) holds serial.
bool listed(const std::vector<models::LockableDevice>& sorted, const std::string& serial) {
  // Right only for a list in the order of std::string's own comparison, which is the order that
  // banned_, a std::map, gives to bannedList.
  return std::ranges::binary_search(sorted, serial, {}, &models::LockableDevice::Serial);
}

}  // namespace

Scanner::Scanner(std::shared_ptr<models::DevicesStore> store, const ScannersFunc& scanners)
    : store_(std::move(store)),
      scanners_(scanners()),
      lastDevices_(std::make_shared<const std::vector<models::LockableDevice>>()) {
  // Change 0 is never handed out, since numberChange counts from 1, so Block cannot mistake a
  // loaded entry for the lock it takes back.
  for (auto& d : store_->GetBlockedDevices()) blocked_.push_back({std::move(d), 0});
  for (auto d : store_->GetBannedDevices()) {
    d.IsBanned = true;
    d.IsBusy = d.IsBlocked = false;
    // The key is read before the move empties d. A serial stored twice ends as one entry, the
    // later one.
    banned_[d.Serial] = std::move(d);
  }
  settingsProblem_ = store_->ReadProblem();
  if (banned_.size() > kMaxBanned) {
    // A file of an older version: the bans past the bound go, from the file as well.
    logs::Warnf("Scanner: %d bans stored, the %d first by serial are kept", banned_.size(),
                kMaxBanned);
    // The map is in serial order, so of 30002 stored bans the two with the highest serials go.
    banned_.erase(std::next(banned_.begin(), kMaxBanned), banned_.end());
    banBoundLogged_ = true;
    numberChange(bannedDirty_);
  }
  try {
    saver_ = std::jthread([this] { saveLoop(); });
  } catch (const std::system_error& e) {
    logs::Errorf("Scanner: start the save task: %v; each change is saved by its caller", e.what());
    drain();
  }
}

Scanner::~Scanner() {
  {
    // Set under mu_, so the save task cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  toSave_.notify_one();
  if (saver_.joinable()) saver_.join();
}

std::shared_ptr<Scanner> NewScanner(std::shared_ptr<models::DevicesStore> store,
                                    const ScannersFunc& scanners) {
  return std::make_shared<Scanner>(std::move(store), scanners);
}

std::vector<models::LockableDevice> Scanner::Scan(const common::Context& ctx) {
  std::set<std::string> blocked;
  DeviceList banned;
  {
    std::lock_guard lock(mu_);
    for (const auto& b : blocked_) blocked.insert(b.device.Serial);
    banned = bannedList();
  }
  auto hidden = [&](const std::string& serial) {
    return blocked.contains(serial) || listed(*banned, serial);
  };
  // One place for each family: a task never waits to hand its list over.
  common::Chan<std::vector<models::LockableDevice>> lists(scanners_.size());
  {
    // Leaving this block joins the tasks, so below it each list is already in the channel and an
    // empty channel means the end.
    std::vector<std::jthread> tasks;
    for (const auto& s : scanners_) {
      auto scan = [&, s] {
        auto found = s->Scan(ctx);
        std::erase_if(found, [&](const auto& d) { return hidden(d.Serial); });
        (void)lists.TrySend(std::move(found));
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
  std::vector<models::LockableDevice> result;
  while (auto found = lists.TryRecv()) std::ranges::move(*found, std::back_inserter(result));
  // The marks are read after the scanners are done, so a vesk that started or ended meanwhile
  // counts.
  std::lock_guard lock(mu_);
  for (auto& d : result) {
    auto it = started_.find(d.Serial);
    d.IsBusy = it != started_.end() && it->second;
  }
  for (const auto& last : *lastDevices_) {
    auto it = started_.find(last.Serial);
    if (it == started_.end() || !it->second || hidden(last.Serial)) continue;
    // The result grows in this loop, so a silent serial that stood twice in the last scan is kept
    // once.
    bool answered =
        std::ranges::any_of(result, [&](const auto& d) { return d.Serial == last.Serial; });
    if (answered) continue;
    auto kept = last;
    kept.IsBusy = true;
    // Its place in the new last list is what carries a silent device on to the following scan. If
    // A is busy and only B answers, the result is B, A, scan after scan.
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

uint64_t Scanner::numberChange(bool& dirty) {
  dirty = true;
  return ++changes_;
}

void Scanner::requestSave() {
  // saver_ is assigned only in the constructor, so it is read here without mu_.
  if (saver_.joinable()) {
    toSave_.notify_one();
  } else {
    drain();
  }
}

void Scanner::drain() {
  std::unique_lock lock(mu_);
  // That writer takes this change too: it writes until nothing waits.
  if (writing_) return;
  writing_ = true;
  while (savedUpTo_ < changes_) {
    // The snapshot of the latest change: whatever came while the last write went on is in this
    // one, so a burst costs one write, and no write can go out after a later one.
    const uint64_t upTo = changes_;
    std::optional<std::vector<models::LockableDevice>> blocked;
    DeviceList banned;
    // Each flag is cleared in the same locked step as its snapshot: a change that comes during the
    // write sets it again and is taken by the next pass.
    if (std::exchange(blockedDirty_, false)) blocked = blockedList();
    if (std::exchange(bannedDirty_, false)) banned = bannedList();
    lock.unlock();
    common::Status blockedSaved = blocked ? store_->SetBlockedDevices(*blocked) : common::Ok();
    // The store has logged a failure, and nobody waits for a ban.
    if (banned) (void)store_->SetBannedDevices(*banned);
    lock.lock();
    // A failed write counts as handed over too; the list is not tried again until it changes.
    savedUpTo_ = upTo;
    for (waiter* w : waiters_) {
      // An outcome already given stays, as its waiter may not have woken before the next pass
      // ends. Changes 2, 3 and 4 made during the write of 1 all get the outcome of the second
      // pass.
      if (w->change <= upTo && !w->saved) w->saved = blockedSaved;
    }
    saved_.notify_all();
  }
  writing_ = false;
}

void Scanner::saveLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      toSave_.wait(lock, [&] { return savedUpTo_ < changes_ || stopping_; });
      // Stopping alone does not end the loop: with changes left it goes on to drain first.
      if (savedUpTo_ == changes_) return;
    }
    drain();
  }
}

common::Status Scanner::awaitSaved(waiter& w) {
  requestSave();
  std::unique_lock lock(mu_);
  saved_.wait(lock, [&] { return w.saved.has_value(); });
  // w lives on the caller's stack, so its pointer must leave waiters_ before this returns, or
  // drain would write to a dead object.
  std::erase(waiters_, &w);
  return *w.saved;
}

void Scanner::AwaitSaved() {
  uint64_t upTo;
  {
    std::lock_guard lock(mu_);
    upTo = changes_;
  }
  requestSave();
  std::unique_lock lock(mu_);
  saved_.wait(lock, [&] { return savedUpTo_ >= upTo; });
}

std::vector<models::LockableDevice> Scanner::blockedList() const {
  std::vector<models::LockableDevice> out;
  out.reserve(blocked_.size());
  for (const auto& b : blocked_) out.push_back(b.device);
  return out;
}

DeviceList Scanner::bannedList() {
  if (!bannedList_) {
    auto list = std::make_shared<std::vector<models::LockableDevice>>();
    list->reserve(banned_.size());
    for (const auto& [serial, d] : banned_) list->push_back(d);
    // BanAll only drops this pointer, so a reader that still holds the old list goes on with it
    // unchanged.
    bannedList_ = std::move(list);
  }
  return bannedList_;
}

common::Status Scanner::Block(const std::string& serial) {
  waiter w{0, std::nullopt};
  {
    std::lock_guard lock(mu_);
    if (std::ranges::any_of(blocked_, [&](const auto& b) { return b.device.Serial == serial; })) {
      return common::Fail(ErrAlreadyBlocked);
    }
    auto it =
        std::ranges::find_if(*lastDevices_, [&](const auto& d) { return d.Serial == serial; });
    if (it == lastDevices_->end()) return common::Fail(ErrNoDevice);
    auto d = *it;
    d.IsBlocked = true;
    d.IsBanned = false;
    w.change = numberChange(blockedDirty_);
    blocked_.push_back({std::move(d), w.change});
    // Listed in the same locked step as the number; a write that ended in between would leave this
    // waiter without an outcome.
    waiters_.push_back(&w);
  }
  common::Status saved = awaitSaved(w);
  if (saved) return common::Ok();
  if (common::Is(saved.error(), models::ErrSettingsTooLarge)) {
    // A lock that the file cannot hold would be gone at the next start: refused, not kept. Only
    // this change's entry goes; a later lock of the same serial is its own change.
    bool takenBack = false;
    {
      std::lock_guard lock(mu_);
      takenBack = std::erase_if(blocked_, [&](const auto& b) { return b.change == w.change; }) > 0;
      if (takenBack) numberChange(blockedDirty_);
    }
    // The refused write carried the whole blocked list, perhaps with other callers' changes, so
    // the list goes out again without this entry. This call does not wait for it.
    if (takenBack) requestSave();
  }
  return common::Fail(common::Errorf("save lock of device(%v): %w", serial, saved.error()));
}

common::Status Scanner::Unblock(const std::string& serial) {
  waiter w{0, std::nullopt};
  {
    std::lock_guard lock(mu_);
    auto it =
        std::ranges::find_if(blocked_, [&](const auto& b) { return b.device.Serial == serial; });
    if (it == blocked_.end()) return common::Fail(ErrNoDevice);
    blocked_.erase(it);
    w.change = numberChange(blockedDirty_);
    waiters_.push_back(&w);
  }
  common::Status saved = awaitSaved(w);
  if (!saved) {
    return common::Fail(common::Errorf("save unlock of device(%v): %w", serial, saved.error()));
  }
  return common::Ok();
}

std::vector<std::string> Scanner::BanAll(const std::vector<std::string>& serials) {
  std::vector<std::string> fresh;
  std::unique_lock lock(mu_);
  for (const std::string& serial : serials) {
    // Also skips a serial repeated within the call, as its first occurrence is in banned_ by then.
    if (banned_.contains(serial)) continue;
    if (banned_.size() >= kMaxBanned) {
      if (!std::exchange(banBoundLogged_, true)) {
        logs::Warnf(
            "Scanner: %d devices banned, the most kept: device(%v) and later bans are "
            "not kept",
            banned_.size(), serial);
      }
      continue;
    }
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
  if (!fresh.empty()) {
    bannedList_ = nullptr;
    numberChange(bannedDirty_);
    // Without a save task requestSave drains on this thread, and drain takes mu_ itself.
    lock.unlock();
    requestSave();
  }
  return fresh;
}

bool Scanner::IsBanned(const std::string& serial) {
  std::lock_guard lock(mu_);
  return banned_.contains(serial);
}

models::DeviceListing Scanner::Listing() {
  DeviceList last;
  models::DeviceListing listing;
  std::vector<models::LockableDevice> blocked;
  {
    std::lock_guard lock(mu_);
    // All lists are taken in one locked step, so they fit together; the merge below runs without
    // the lock.
    last = lastDevices_;
    listing.banned = bannedList();
    blocked.reserve(blocked_.size());
    for (const auto& b : blocked_) {
      auto d = b.device;
      // The entry was copied when it was locked; whether a vesk serves it is today's mark.
      auto started = started_.find(d.Serial);
      d.IsBusy = started != started_.end() && started->second;
      d.IsBanned = false;
      blocked.push_back(std::move(d));
    }
  }
  std::vector<models::LockableDevice>& out = listing.devices;
  out.reserve(last->size() + blocked.size());
  for (auto d : *last) {
    if (listed(*listing.banned, d.Serial)) continue;
    d.IsBlocked = d.IsBanned = false;
    out.push_back(std::move(d));
  }
  std::ranges::move(blocked, std::back_inserter(out));
  return listing;
}

std::string Scanner::SettingsProblem() { return settingsProblem_; }

}  // namespace kindrel::scanner

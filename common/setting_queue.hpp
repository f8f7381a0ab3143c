#pragma once
// A Chan whose items may name the setting they set (a user's start or stop of the radio, a
// receiver's tuning): a flood may lose other items, never the newest of a setting. A full queue
// refuses a new item of no setting (TrySend), which the caller drops; an item of a setting (Post)
// takes the place of the newest item of that setting still waiting, after the others, or, when
// none waits, one of settingPlaces places beyond the capacity. So the last word on each setting
// is always taken, after what was sent before it, as long as the settings are fewer than those
// places. While there is room every item waits its turn, so a stop and a start that follow each
// other both arrive. Everything else is Chan's.
// Thread-safe: all operations.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "common/chan.hpp"

namespace common {

// The items of a SettingQueue, each with its setting (empty for none).
template <typename T>
class SettingStore {
 public:
  explicit SettingStore(size_t) {}
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  void push(T value) { items_.push_back({std::move(value), {}}); }
  T pop() {
    T v = std::move(items_.front().item);
    items_.pop_front();
    return v;
  }
  // The rule of SettingQueue::Post; false when the item finds no place.
  bool place(std::string_view setting, T value, size_t capacity, size_t settingPlaces) {
    if (items_.size() >= capacity) {
      auto newest = std::find_if(items_.rbegin(), items_.rend(),
                                 [&](const waiting& w) { return w.setting == setting; });
      if (newest != items_.rend()) {
        items_.erase(std::next(newest).base());
      } else if (items_.size() >= capacity + settingPlaces) {
        return false;
      }
    }
    items_.push_back({std::move(value), std::string(setting)});
    return true;
  }

 private:
  struct waiting {
    T item;
    std::string setting;
  };
  std::deque<waiting> items_;
};

template <typename T>
class SettingQueue : public Chan<T, SettingStore<T>> {
 public:
  static constexpr size_t kSettingPlaces = 64;

  explicit SettingQueue(size_t capacity, size_t settingPlaces = kSettingPlaces)
      : Chan<T, SettingStore<T>>(capacity), settingPlaces_(settingPlaces) {}

  // An item of setting (not empty), placed as above. False when closed, or full with every
  // setting place taken.
  bool Post(std::string_view setting, T item) {
    return this->tryPlace([&](SettingStore<T>& items, size_t capacity) {
      return items.place(setting, std::move(item), capacity, settingPlaces_);
    });
  }

 private:
  const size_t settingPlaces_;
};

}  // namespace common

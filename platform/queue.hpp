#pragma once
// An unbounded first-in-first-out queue shared between threads.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace korvex {

template <typename T>
class SyncQueue {
 public:
  /// Appends `item`; never blocks for long, never fails but for lack of memory.
  void put(T item) {
    std::lock_guard<std::mutex> lock(_mutex);
    _items.push_back(std::move(item));
  }

  /// Removes and returns the oldest item, or nothing when the queue is empty.
  /// Never waits for an item.
  [[nodiscard]] std::optional<T> get_nowait() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_items.empty()) return std::nullopt;
    std::optional<T> item(std::move(_items.front()));
    _items.pop_front();
    return item;
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _items.size();
  }

 private:
  mutable std::mutex _mutex;
  std::deque<T> _items;
};

}  // namespace korvex

#pragma once
// A thread-safe first-in-first-out queue without a size limit: any number of threads
// may put, and a put never waits for a taker nor fails for lack of room.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace korvex {

template <class T>
class SyncQueue {
 public:
  /// Appends `item` at the back.
  void put(T item) {
    std::lock_guard lock(_mutex);
    _items.push_back(std::move(item));
  }

  /// Takes the item at the front, or nothing when the queue is empty; never waits.
  [[nodiscard]] std::optional<T> get_nowait() {
    std::lock_guard lock(_mutex);
    if (_items.empty()) return std::nullopt;
    std::optional<T> item(std::move(_items.front()));
    _items.pop_front();
    return item;
  }

 private:
  std::mutex _mutex;
  std::deque<T> _items;
};

}  // namespace korvex

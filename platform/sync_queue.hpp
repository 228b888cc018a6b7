#pragma once
// An unbounded first-in-first-out queue shared between threads: any number of
// producers, any number of consumers. Puts never wait.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace korvex {

template <class T>
class SyncQueue {
 public:
  /// Appends `item`; never waits, never fails (short of memory).
  void put(T item) {
    std::lock_guard lock(_mutex);
    _items.push_back(std::move(item));
  }

  /// Takes the oldest item without waiting, or nothing when the queue is empty.
  [[nodiscard]] std::optional<T> try_take() {
    std::lock_guard lock(_mutex);
    if (_items.empty()) return std::nullopt;
    T item = std::move(_items.front());
    _items.pop_front();
    return item;
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(_mutex);
    return _items.size();
  }

  [[nodiscard]] bool empty() const { return size() == 0; }

 private:
  mutable std::mutex _mutex;
  std::deque<T> _items;
};

}  // namespace korvex

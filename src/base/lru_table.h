// A table of values by text key that keeps its entries in the order they were last used, so a
// table with a bound can drop the least recently used first. Not guarded: its owner locks it.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ludra {

template <class V>
class LruTable {
 public:
  struct Entry {
    std::string key;
    V value;
  };
  using iterator = typename std::list<Entry>::iterator;

  LruTable() = default;
  LruTable(const LruTable&) = delete;
  LruTable& operator=(const LruTable&) = delete;

  // The entry of key made the most recently used, or nullptr.
  V* Use(std::string_view key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, found->second);
    return &found->second->value;
  }
  // The entry of key without changing the order, or nullptr.
  V* Peek(std::string_view key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->value;
  }
  // A new entry for a key the table does not hold, the most recently used.
  V& Add(std::string key, V value) {
    auto it = order_.insert(order_.end(), Entry{std::move(key), std::move(value)});
    index_.emplace(it->key, it);
    return it->value;
  }
  iterator Erase(iterator it) {
    index_.erase(it->key);
    return order_.erase(it);
  }
  void Erase(std::string_view key) {
    if (auto found = index_.find(key); found != index_.end()) Erase(found->second);
  }

  // From the least to the most recently used.
  iterator begin() { return order_.begin(); }
  iterator end() { return order_.end(); }
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

 private:
  std::list<Entry> order_;
  // Its keys view the keys kept in the entries, which never move.
  std::unordered_map<std::string_view, iterator> index_;
};

}  // namespace ludra

// A per-chat memory keyed by an agent's item ids that keeps at most `cap`
// entries: when full, the entry inserted longest ago goes. The agent names
// the ids, so a long chat must not grow it without end. One owner, no lock.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace j8::acp {

template <class V>
class BoundedTable {
 public:
  explicit BoundedTable(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  // Replaces an entry in place (it keeps its age); a new one may push out
  // the oldest.
  V& put(const std::string& key, V value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second = std::move(value);
      return it->second;
    }
    while (map_.size() >= cap_ && !order_.empty()) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    return map_.emplace(key, std::move(value)).first->second;
  }
  V* find(const std::string& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const V* find(const std::string& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(const std::string& key) const { return map_.count(key) > 0; }
  void erase(const std::string& key) {
    if (map_.erase(key) == 0) return;
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (*it == key) {
        order_.erase(it);
        break;
      }
    }
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::size_t cap_;
  std::unordered_map<std::string, V> map_;
  std::deque<std::string> order_;
};

// A set of ids with the same bound.
class BoundedSet {
 public:
  explicit BoundedSet(std::size_t cap) : table_(cap) {}
  void insert(const std::string& key) {
    if (!table_.contains(key)) table_.put(key, true);
  }
  bool contains(const std::string& key) const { return table_.contains(key); }
  std::size_t size() const { return table_.size(); }

 private:
  BoundedTable<bool> table_;
};

}  // namespace j8::acp

// The account's device list and the relay dial headers as the stand-in relay
// takes them, for the tests and test peers of the connect ends.
#pragma once

#include <map>
#include <mutex>

#include "remote/shared/j8-connect/backoff.hpp"
#include "remote/shared/j8-connect/roster_lookup.hpp"
#include "remote/shared/j8-connect/tests/support/owners.hpp"

namespace j8::connect::support {

// Changeable while the ends run.
class TestRoster final : public RosterLookup {
 public:
  void add(const Identity& i) {
    std::lock_guard lock(m_);
    keys_[i.id] = i.keys.public_key;
  }
  void remove(const Identity& i) {
    std::lock_guard lock(m_);
    keys_.erase(i.id);
  }
  std::optional<Key32> static_key(std::string_view id) const override {
    std::lock_guard lock(m_);
    auto it = keys_.find(std::string(id));
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> device_of_key(const Key32& key) const override {
    std::lock_guard lock(m_);
    for (auto& [id, k] : keys_) {
      if (k == key) return id;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, Key32> keys_;
};

// The stand-in relay takes the dialling side's id from a header.
class HeaderAuthorizer final : public DialAuthorizer {
 public:
  explicit HeaderAuthorizer(HeaderList h) : h_(std::move(h)) {}
  boost::asio::awaitable<HeaderList> headers(std::string, std::string) override { co_return h_; }

 private:
  HeaderList h_;
};

}  // namespace j8::connect::support

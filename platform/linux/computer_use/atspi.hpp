// The helper's reading of windows' elements through AT-SPI, the desktop's
// accessibility bus. Only a bus that answers is used: it is found as the
// toolkits find it (AT_SPI_BUS_ADDRESS, the root window's AT_SPI_BUS, the
// session bus's org.a11y.Bus) and checked before libatspi is started, which
// would end the process when it finds none.
//
// Elements are named by tokens "window.snapshot.index" that hold for the
// latest reading of that window in that session; an older token is stale.
// Not thread-safe: the helper serves one request at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/screen.hpp"

namespace j8::computer_use {

// No accessibility bus answers on this desktop.
struct AccessibilityUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The token names no element of the window's latest reading.
struct StaleElement : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ElementPlace {
  std::string role;
  std::string name;
  double centre_x = 0, centre_y = 0;
};

class Accessibility {
 public:
  Accessibility();
  ~Accessibility();
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

  // The structured answer of get_window_state: the window's identity and
  // bounds, "coordinate_frame" "desktop", and its elements in tree order,
  // at most `max_elements`, read within `budget`.
  boost::json::object window_state(const platform::ScreenWindow& window, const std::string& session,
                                   std::size_t max_elements, std::chrono::milliseconds budget);
  // Where the element is on screen now.
  ElementPlace locate(const std::string& session, const std::string& token);
  // Performs the element's own action (its first of click, press, activate,
  // toggle; with `menu` its menu action) without the pointer. False when it
  // offers none.
  bool perform(const std::string& session, const std::string& token, bool menu);
  void end_session(const std::string& session);

 private:
  struct Reading;
  void connect();
  struct Reading& reading_of(const std::string& session, const std::string& token, std::size_t& index);

  bool started_ = false;
  std::uint64_t next_reading_ = 1;
  std::map<std::pair<std::string, std::uint32_t>, std::unique_ptr<Reading>> readings_;
};

}  // namespace j8::computer_use

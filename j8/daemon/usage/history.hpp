// The usage history: the token records of usage.sqlite for a time range,
// each request counted once (SQLite's window functions drop the copies),
// attributed to a provider, an account and a project, priced, and summed
// into local days or hours. Belongs to one operation on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "j8/daemon/usage/prices.hpp"
#include "j8/daemon/usage/zones.hpp"

namespace j8::daemon::usage {

enum class Provider { claude, codex };
std::string_view provider_name(Provider p);

struct HistoryRow {
  std::int64_t ts = 0;
  std::int64_t home_id = 0;
  Provider provider = Provider::claude;
  std::string model;
  std::string session;
  std::optional<std::string> cwd;
  std::uint64_t input = 0, cached = 0, cache_write = 0, output = 0, reasoning = 0;
  std::optional<double> cost;
  Speed speed = Speed::standard;
  std::optional<std::string> account_id;
  std::optional<std::string> project_id;
};

// Five counters that add with saturation.
struct HistoryTokens {
  std::uint64_t input = 0, cached_input = 0, cache_write = 0, output = 0, reasoning = 0;
  void add(const HistoryRow& r);
  boost::json::value to_json() const;
};

struct GroupBy {
  bool account = true, model = true, project = true;
};

enum class Resolution { day, hour };

struct FoundProject {
  std::string title;
  std::string path;
  std::optional<std::string> remote_key;
};

// One project of the conversation import's index.
struct KnownProject {
  std::string id;
  std::string title;
  std::string path;
  std::optional<std::string> remote_key;
};

// Projects of working folders: the deepest import project that holds the
// folder, else an id of the folder's own: "proj:<device>:<folder key>".
class ProjectMatcher {
 public:
  // `projects` in the index's order (most recently active first);
  // `lowercase`: letter case does not count in paths.
  explicit ProjectMatcher(std::string device, std::vector<KnownProject> projects = {}, bool lowercase = false);
  std::string project_for(const std::string& cwd);
  const std::map<std::string, FoundProject>& found_projects() const { return found_; }

 private:
  std::string device_;
  std::vector<KnownProject> projects_;  // longest path first
  bool lowercase_ = false;
  std::map<std::string, FoundProject> found_;
};

struct CostByType {
  double input = 0, cache_read = 0, cache_write = 0, output = 0;
};

class HistoryBuckets {
 public:
  HistoryBuckets(ChosenZone zone, Resolution resolution, GroupBy group, std::shared_ptr<const PriceTable> prices);
  void add_row(const HistoryRow& r);

  struct Finished {
    boost::json::array buckets;  // in key order
    boost::json::object totals;
    CostByType cost_by_type;  // not rounded
  };
  Finished finish() &&;

 private:
  struct Bucket {
    HistoryTokens tokens;
    double cost = 0, savings = 0;
    std::uint64_t records = 0, reported = 0, priced = 0, unpriced = 0;
    std::set<std::string> sessions;
  };
  using Key = std::tuple<std::int64_t, Provider, std::optional<std::string>, std::optional<std::string>,
                         std::optional<std::string>>;

  ChosenZone zone_;
  Resolution resolution_;
  GroupBy group_;
  std::shared_ptr<const PriceTable> prices_;
  std::map<Key, Bucket> buckets_;
  std::set<std::pair<Provider, std::string>> pairs_;
  HistoryTokens total_tokens_;
  double total_cost_ = 0, total_savings_ = 0;
  std::uint64_t total_records_ = 0, unpriced_tokens_ = 0;
  CostByType by_type_;
};

// round(x * 1e6) / 1e6, halves away from zero.
double round6(double x);

}  // namespace j8::daemon::usage

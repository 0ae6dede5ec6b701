// Rows the daemon and the MCP server put into replies: devices, approver
// keys, clipboard content and prices; and a price override.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace j8::records {

// A device as listed in a reply. The optionals follow two rules on output: online is written as
// null when unknown, the last five lose their key.
struct DeviceRow {
  std::string device;
  std::string name;
  std::string os;
  // Three states: testing only has_value() or only the value would mix up offline and unknown.
  std::optional<bool> online;  // null when not known
  std::string route;
  bool bulk_files = false;
  bool is_self = false;
  std::string source;
  std::optional<std::string> ip;  // the five below are left out when absent
  std::optional<std::string> connection;
  std::optional<std::string> tailnet_name;
  std::optional<std::string> device_id;
  std::optional<std::string> note;
};

// The strings here are always written, even when empty; device_id alone can drop out.
struct ApproverView {
  std::string fingerprint;
  std::string pubkey;
  std::string label;
  std::string added_at;
  std::optional<std::string> device_id;
};

// Nothing in the type ties kind to text or image_png_b64, so code that builds a value has to keep
// them in step.
struct ClipboardContent {
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> image_png_b64;
  bool truncated = false;  // written only when true
};

// The trailing underscore stays in C++; the JSON spelling is "override".
enum class PriceSource { table, override_ };

// Prices in US dollars per million tokens; a non-finite price is written as null.
struct PriceRow {
  std::string model;
  // Per million tokens: at input = 3, 200000 input tokens cost 0.2 * 3 = 0.6 dollars.
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  // Starts as table, so a row built from an override has to set this itself.
  PriceSource source = PriceSource::table;
};

// A price override, and the body that sets one.
struct PriceBody {
  // A 0 here is a real price of nothing, not a mark for "not given".
  double input = 0;
  double output = 0;
  // Optional, unlike in PriceRow: an absent cache price differs from 0, and code turning a body
  // into a row has to choose a number for it.
  std::optional<double> cache_read;
  std::optional<double> cache_write;
};

// The usage settings file's "price_overrides": model name -> price, in byte order.
using PriceOverrides = std::map<std::string, PriceBody>;

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::DeviceRow> {
  using T = j8::records::DeviceRow;
  static constexpr std::string_view name = "DeviceRow";
  // skip_none is set on the last five members and not on online; moving it would swap a null for a
  // missing key in the reply.
  static constexpr auto members = std::make_tuple(
      field("device", &T::device), field("name", &T::name), field("os", &T::os), field("online", &T::online),
      field("route", &T::route), field("bulk_files", &T::bulk_files), field("is_self", &T::is_self),
      field("source", &T::source), field("ip", &T::ip, skip_none), field("connection", &T::connection, skip_none),
      field("tailnet_name", &T::tailnet_name, skip_none), field("device_id", &T::device_id, skip_none),
      field("note", &T::note, skip_none));
};

template <>
struct j8::json::Record<j8::records::ApproverView> {
  using T = j8::records::ApproverView;
  static constexpr std::string_view name = "ApproverView";
  // skip_none keeps "device_id" out of the object for a key that has no device recorded.
  static constexpr auto members =
      std::make_tuple(field("fingerprint", &T::fingerprint), field("pubkey", &T::pubkey), field("label", &T::label),
                      field("added_at", &T::added_at), field("device_id", &T::device_id, skip_none));
};

template <>
struct j8::json::Record<j8::records::ClipboardContent> {
  using T = j8::records::ClipboardContent;
  static constexpr std::string_view name = "ClipboardContent";
  // defaulted and skip_false belong together: false is left out on output, so a missing
  // "truncated" has to read back as false.
  static constexpr auto members = std::make_tuple(
      field("kind", &T::kind), field("text", &T::text, skip_none), field("image_png_b64", &T::image_png_b64, skip_none),
      field("truncated", &T::truncated, defaulted, skip_false));
};

template <>
struct j8::json::Enum<j8::records::PriceSource> {
  using E = j8::records::PriceSource;
  static constexpr std::string_view name = "PriceSource";
  // These strings are the JSON form, so enumerators can be renamed without changing replies.
  static constexpr auto values = std::array{spelling(E::table, "table"), spelling(E::override_, "override")};
};

template <>
struct j8::json::Record<j8::records::PriceRow> {
  using T = j8::records::PriceRow;
  static constexpr std::string_view name = "PriceRow";
  // Both cache prices are plain numbers here and appear in each row, whatever source the row has.
  static constexpr auto members =
      std::make_tuple(field("model", &T::model), field("input", &T::input), field("output", &T::output),
                      field("cache_read", &T::cache_read), field("cache_write", &T::cache_write),
                      field("source", &T::source));
};

template <>
struct j8::json::Record<j8::records::PriceBody> {
  using T = j8::records::PriceBody;
  static constexpr std::string_view name = "PriceBody";
  // Only the cache prices are marked defaulted, so a body may leave them out. They have no
  // skip_none, so an absent one is written as null.
  static constexpr auto members =
      std::make_tuple(field("input", &T::input), field("output", &T::output),
                      field("cache_read", &T::cache_read, defaulted), field("cache_write", &T::cache_write, defaulted));
};

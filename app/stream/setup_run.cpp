// The elevated set-up's text and result: the script as PowerShell gets it
// (-EncodedCommand), the Windows command line, result.json and the
// messages of the exit codes. Pure code, also where the run cannot happen.
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/stream/stream_setup.hpp"
#include "base/crypto/encoding.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace j8::app::stream {

namespace json = boost::json;

namespace {
constexpr std::size_t kMostReasonChars = 300;
}  // namespace

std::string trim_verbatim_prefix(std::string_view path) {
  std::string keep(path);
  if (path.size() < 7 || path.substr(0, 4) != "\\\\?\\" || !std::isalpha(static_cast<unsigned char>(path[4])) ||
      path[5] != ':' || path[6] != '\\') {
    return keep;
  }
  if (!text::is_valid_utf8(path)) return keep;
  std::size_t units = 0;
  for (char32_t cp : text::decode_utf8(path)) units += cp > 0xFFFF ? 2 : 1;
  if (units > 260) return keep;
  std::string_view rest = path.substr(7);
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find('\\', start);
    std::string_view name = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (name.empty() || name == "." || name == ".." || text::count_chars(name) > 255) return keep;
    for (char c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
        return keep;
      }
    }
    if (name.back() == ' ' || name.back() == '.') return keep;
    std::string_view stem = name.substr(0, std::min(name.rfind('.'), name.size()));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
    std::string upper;
    for (char c : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool reserved = upper == "AUX" || upper == "NUL" || upper == "PRN" || upper == "CON" ||
                    (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
                     upper[3] <= '9');
    if (reserved) return keep;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(path.substr(4));
}

std::string port_busy_message(const std::vector<Holder>& holders) {
  std::string out = "Another program is using a port streaming needs: ";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{} (port {})", holders[i].process, holders[i].port);
  }
  return out + ". Close it, then try again. J8 Remote does not close other programs.";
}

std::string prepare_setup_script(std::string_view script) {
  std::string out;
  std::size_t start = 0;
  while (start <= script.size()) {
    std::size_t nl = script.find('\n', start);
    std::string_view line = script.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t' || line[lead] == '\r')) ++lead;
    line.remove_prefix(lead);
    if (!line.starts_with('#')) {
      out.append(line);
      out += "\r\n";
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string setup_args_json(const SetupArgs& a) {
  json::object o{{"nonce", a.nonce}, {"kitDir", a.kit_dir}, {"distName", a.dist_name},
                 {"dist", a.dist},   {"svc", a.svc},        {"installer", a.installer}};
  if (a.account) o["account"] = *a.account;
  if (a.flag_only) o["flagOnly"] = *a.flag_only;
  return j8::json::write_compact(o);
}

std::string setup_command_text(const SetupArgs& a, std::string_view script) {
  std::string args = setup_args_json(a);
  return "$J8Args='" + crypto::base64_encode(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(args.data()), args.size())) +
         "'\r\n" + prepare_setup_script(script);
}

std::string encode_command_utf16le(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (char32_t cp : text::decode_utf8(text)) {
    auto unit = [&](std::uint16_t u) {
      bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  return crypto::base64_encode(crypto::ByteView(bytes.data(), bytes.size()));
}

std::vector<std::string> build_setup_command(std::string encoded) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", std::move(encoded)};
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    bool quote = a.empty() || a.find_first_of(" \t\n\v\"") != std::string::npos;
    if (!quote) {
      out += a;
      continue;
    }
    out += '"';
    std::size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

std::optional<WinResult> read_win_result(std::string_view bytes, std::string_view nonce) {
  if (bytes.size() > kMostResultBytes || !text::is_valid_utf8(bytes)) return std::nullopt;
  while (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  try {
    WinResult r = j8::json::from_json<WinResult>(bytes);
    if (r.nonce != nonce) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string setup_exit_message(std::int64_t code) {
  switch (code) {
    case 2: return "Another program is using a port streaming needs.";
    case 3: return "This computer is not on a home network.";
    case 4: return "The streaming files in this copy of J8 Remote are not the ones it was built with. Reinstall J8 Remote.";
    case 5: return "J8 is not set up on this computer yet.";
    case 6: return "Windows would not add the firewall rules J8 needs.";
    case 7: return "Installing V8 Edavid Ariz did not finish.";
    case 8: return "J8 could not be restarted. Restart your computer, or sign out and in.";
    case 10: return "J8 Remote could not start the setup.";
    case 11: return "J8 Remote could not make a safe folder for the setup.";
    case 12: return "J8 Remote could not save the streaming approval setting.";
    case 13: return "J8 Remote could not make the streaming approval setting private.";
    default: return "Streaming could not be turned on.";
  }
}

std::string clean_setup_reason(std::string_view reason) {
  std::u32string cps = text::decode_utf8(text::to_valid_utf8(reason));
  for (char32_t& c : cps) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
  }
  std::string t = text::encode_utf8(cps);
  const std::string_view word = "sunshine", with = "V8 Edavid Ariz";
  for (;;) {
    std::string low = text::ascii_lowercase(t);
    std::size_t at = low.find(word);
    if (at == std::string::npos) break;
    t.replace(at, word.size(), with);
  }
  std::istringstream in(t);
  std::string piece, joined;
  while (in >> piece) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  if (text::count_chars(joined) > kMostReasonChars) {
    joined = std::string(text::first_chars(joined, kMostReasonChars)) + "\u2026";
  }
  return joined;
}

std::optional<SetupFailure> setup_outcome(const std::variant<std::uint32_t, std::string>& started,
                                          const std::optional<std::string>& result_file, std::string_view nonce) {
  if (const auto* error = std::get_if<std::string>(&started)) {
    if (error->starts_with("cancelled:")) return SetupFailure{{}, "Windows did not get your permission, so nothing was changed."};
    return SetupFailure{{}, *error};
  }
  std::uint32_t code = std::get<std::uint32_t>(started);
  if (code == 0) return std::nullopt;
  std::optional<WinResult> r = result_file ? read_win_result(*result_file, nonce) : std::nullopt;
  SetupFailure f;
  if (r) f.holders = r->holders;
  if (r && r->code == static_cast<std::int64_t>(code) && !r->reason.empty()) {
    f.message = clean_setup_reason(r->reason);
  } else {
    f.message = setup_exit_message(code);
  }
  if (!f.holders.empty()) f.message = port_busy_message(f.holders);
  return f;
}

}  // namespace j8::app::stream

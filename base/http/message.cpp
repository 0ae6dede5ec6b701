/*
 * Implements the header list, the reading of a request's body framing, the buffering of its body,
 * and the building of answers, including those for exceptions. Headers keeps fields in order with
 * duplicates, and the framing functions rely on seeing every one of them. Request::read_body uses
 * the declared length to refuse early, then drains the source once and keeps the bytes. What it
 * throws can be turned into an answer by response_for_exception.
 */
#include "base/http/message.hpp"

#include <array>

#include "base/error/error.hpp"
#include "base/http/content_length.hpp"
#include "base/http/error_response.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"

namespace j8::http {
namespace {

// Stands in for a missing body, so that body_stream can return a reference in every case. A read
// of 0 bytes means the end, as read_body takes it.
class EmptySource final : public BodySource {
 public:
  asio::awaitable<std::size_t> read_some(std::span<char>) override { co_return 0; }
  bool done() const override { return true; }
};

}  // namespace

// Keeps earlier fields of the same name; use set to replace them.
void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Has to come before the moves below, which empty `name`. All fields of that name go, and the
  // new one lands at the end of the list.
  erase(name);
  add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return text::ascii_iequals(f.first, name); });
}

// Gives the first match only, as a view into the stored value, so it must not be used after the
// fields change.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (text::ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

ContentLength declared_body_length(const Headers& headers) {
  std::string list;
  bool given = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!text::ascii_iequals(name, "content-length")) continue;
    // Tests `given` rather than an empty list, so an empty first value still counts: "" then "5"
    // is parsed as ",5". Likewise a lone empty field goes to the parser instead of passing for
    // absent.
    if (given) list += ',';
    list += value;
    given = true;
  }
  if (!given) return {};
  auto n = text::parse_content_length(list);
  if (!n) return {ContentLength::State::invalid, 0};
  return {ContentLength::State::valid, *n};
}

// Every rejection gives the same kind, so the order of the checks decides only which problem is
// reported.
RequestFraming declared_request_framing(const Headers& headers, unsigned version) {
  using Kind = RequestFraming::Kind;
  auto invalid = [](std::string problem) { return RequestFraming{Kind::invalid, 0, std::move(problem)}; };
  // Every Transfer-Encoding field, as one list of codings.
  std::vector<std::string_view> codings;
  bool given = false, empty_element = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!text::ascii_iequals(name, "transfer-encoding")) continue;
    given = true;
    std::string_view rest = value;
    // Pushes an element before it can stop, so even an empty value adds one and `codings` is not
    // empty once `given` is set; the call to back() below depends on that. "chunked," yields
    // "chunked" and an empty element.
    while (true) {
      auto comma = rest.find(',');
      auto element = text::trim_ascii(rest.substr(0, comma));
      if (element.empty()) empty_element = true;
      codings.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  auto length = declared_body_length(headers);
  if (given) {
    if (version < 11) return invalid("Transfer-Encoding in an HTTP/1.0 request");
    if (length.state != ContentLength::State::absent) return invalid("both Transfer-Encoding and Content-Length");
    if (empty_element) return invalid("an empty element in Transfer-Encoding");
    if (!text::ascii_iequals(codings.back(), "chunked")) {
      return invalid("a Transfer-Encoding that does not end in chunked");
    }
    // The last coding is known to be chunked here. "chunked, chunked" is reported as a repeat,
    // while "gzip, chunked" names gzip as unsupported.
    if (codings.size() > 1) {
      if (text::ascii_iequals(codings.front(), "chunked")) return invalid("chunked given more than once");
      return invalid("the transfer coding `" + std::string(codings.front()) + "` is not supported");
    }
    return {Kind::chunked, 0, {}};
  }
  switch (length.state) {
    case ContentLength::State::absent:
      return {};
    case ContentLength::State::valid:
      return {Kind::length, length.value, {}};
    case ContentLength::State::invalid:
      break;
  }
  return invalid("invalid content-length");
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a '?', find gives npos and substr returns the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // Splits at the first '?': "/a?x=1?y" gives "x=1?y". "/a?" and "/a" both give an empty view.
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string_view Request::method_text() const {
  return method_name.empty() ? http::method_text(method) : std::string_view(method_name);
}

BodySource& Request::body_stream() {
  // Kept in source_, so the returned reference stays valid after this call and later calls get the
  // same source.
  if (!source_) source_ = std::make_shared<EmptySource>();
  return *source_;
}

// The source can be drained only once, so the bytes are kept in buffered_ and later calls answer
// from there. The returned view points into that buffer and depends on the request staying alive.
asio::awaitable<std::string_view> Request::read_body(std::uint64_t limit) {
  if (!buffered_) {
    std::string bytes;
    auto declared = declared_body_length(headers);
    if (declared.state == ContentLength::State::invalid) throw BodyMalformed("invalid content-length");
    if (declared.state == ContentLength::State::valid) {
      // Refuse a declared oversize at once rather than after reading it.
      if (declared.value > limit) throw BodyTooLarge();
      // Comes after the limit check, so a declared length cannot make this reserve more than
      // `limit` bytes.
      bytes.reserve(declared.value);
    }
    if (source_) {
      std::array<char, 65536> chunk;
      while (true) {
        auto n = co_await source_->read_some(chunk);
        if (n == 0) break;
        // Needed when no length was declared, as with a chunked body. Checked before appending, so
        // `bytes` stays within the limit: with a limit of 10 and 6 held, 4 more pass and 5 throw.
        if (bytes.size() + n > limit) throw BodyTooLarge();
        bytes.append(chunk.data(), n);
      }
    }
    buffered_ = std::move(bytes);
  }
  // Each call applies its own limit: 80 bytes buffered under a limit of 100 are still refused to a
  // later call that allows 50.
  if (buffered_->size() > limit) throw BodyTooLarge();
  co_return std::string_view(*buffered_);
}

Response Response::text(unsigned status, std::string body) {
  return plain_text(status, std::move(body));
}

Response Response::json(unsigned status, const boost::json::value& body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = json::write_compact(body);
  return r;
}

Response plain_text(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response noted_json(unsigned status, std::string body, std::string note) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  r.extensions.insert(AuditNote{std::move(note)});
  return r;
}

Response error_response(const ApiError& e) {
  Response r = Response::json(e.status(), e.body());
  if (auto range = e.content_range()) r.headers.set("content-range", *range);
  r.extensions.insert(AuditNote{e.audit_text()});
  return r;
}

// Rethrows to recover the type. The first matching handler wins, so the narrow types must stay
// above std::exception. `ep` must hold an exception, as rethrowing a null one is undefined.
Response response_for_exception(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const ApiError& e) {
    return error_response(e);
  } catch (const BodyMalformed& e) {
    return error_response(ApiError::bad_request(std::string("malformed request body: ") + e.what()));
  } catch (const std::exception& e) {
    return error_response(ApiError::internal(error_chain(e)));
  } catch (...) {
    // Reached by thrown values not derived from std::exception, such as an int, which carry no
    // message to report.
    return error_response(ApiError::internal("unknown failure"));
  }
}

}  // namespace j8::http

// The request and response types of our HTTP servers. Handlers see only
// these; the HTTP server library stays inside the server's .cpp files.
#pragma once

#include <algorithm>
#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/fs/fd.hpp"
#include "base/http/method.hpp"

namespace j8::http {

namespace asio = boost::asio;

// Header fields in arrival order; names compare without letter case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Room for `n` fields in all, taken at once.
  void reserve(std::size_t n) { fields_.reserve(n); }
  // Replaces every field of this name by one.
  void set(std::string name, std::string value);
  void erase(std::string_view name);
  // The first field of this name.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Typed values carried beside a message (the caller record, markers, the
// audit note), one per type. A message carries a handful: a flat list is
// searched faster than a hash map is built.
class Extensions {
 public:
  Extensions() = default;
  // A copy takes the room of a few more values at once: a request's marks
  // are copied into it and added to, each step growing it otherwise.
  Extensions(const Extensions& o) { *this = o; }
  Extensions& operator=(const Extensions& o) {
    if (this != &o) {
      if (items_.capacity() < kRoom) items_.reserve(std::max(kRoom, o.items_.size()));
      items_ = o.items_;
    }
    return *this;
  }
  Extensions(Extensions&&) noexcept = default;
  Extensions& operator=(Extensions&&) noexcept = default;

  template <class T>
  void insert(T value) {
    for (auto& [type, v] : items_) {
      if (type == key_of<T>()) {
        v = Value(std::move(value));
        return;
      }
    }
    if (items_.capacity() < kRoom) items_.reserve(kRoom);
    items_.emplace_back(key_of<T>(), Value(std::move(value)));
  }
  template <class T>
  const T* get() const {
    for (const auto& [type, v] : items_) {
      if (type == key_of<T>()) return v.template as<T>();
    }
    return nullptr;
  }
  template <class T>
  bool contains() const {
    return get<T>() != nullptr;
  }

 private:
  // A type's key is the address of a variable of its own: comparing two
  // std::type_index of different types compares their names' text.
  template <class T>
  static constexpr char kKey = 0;
  template <class T>
  static const void* key_of() {
    return &kKey<T>;
  }

  // One value of a copyable type, held in place up to kInline bytes:
  // std::any holds no more than a pointer in place, so the caller record,
  // the peer's address and the notes each took an allocation per request.
  class Value {
   public:
    static constexpr std::size_t kInline = 96;
    template <class T>
    explicit Value(T value) : ops_(&ops_of<T>) {
      if constexpr (fits<T>) {
        new (store_.bytes) T(std::move(value));
      } else {
        store_.heap = new T(std::move(value));
      }
    }
    Value(const Value& o) : ops_(o.ops_) { ops_->copy(o.store_, store_); }
    Value(Value&& o) noexcept : ops_(o.ops_) { ops_->move(o.store_, store_); }
    Value& operator=(const Value& o) {
      if (this != &o) *this = Value(o);
      return *this;
    }
    Value& operator=(Value&& o) noexcept {
      if (this != &o) {
        ops_->destroy(store_);
        ops_ = o.ops_;
        ops_->move(o.store_, store_);
      }
      return *this;
    }
    ~Value() { ops_->destroy(store_); }
    template <class T>
    const T* as() const {
      if constexpr (fits<T>) {
        return std::launder(reinterpret_cast<const T*>(store_.bytes));
      } else {
        return static_cast<const T*>(store_.heap);
      }
    }

   private:
    union Store {
      alignas(std::max_align_t) unsigned char bytes[kInline];
      void* heap;
    };
    struct Ops {
      void (*copy)(const Store& from, Store& to);
      // Leaves `from` to be destroyed.
      void (*move)(Store& from, Store& to) noexcept;
      void (*destroy)(Store& s) noexcept;
    };
    template <class T>
    static constexpr bool fits = sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                                 std::is_nothrow_move_constructible_v<T>;
    template <class T>
    static constexpr Ops ops_of = fits<T>
        ? Ops{[](const Store& f, Store& t) { new (t.bytes) T(*std::launder(reinterpret_cast<const T*>(f.bytes))); },
              [](Store& f, Store& t) noexcept { new (t.bytes) T(std::move(*std::launder(reinterpret_cast<T*>(f.bytes)))); },
              [](Store& s) noexcept { std::launder(reinterpret_cast<T*>(s.bytes))->~T(); }}
        : Ops{[](const Store& f, Store& t) { t.heap = new T(*static_cast<const T*>(f.heap)); },
              [](Store& f, Store& t) noexcept { t.heap = std::exchange(f.heap, nullptr); },
              [](Store& s) noexcept { delete static_cast<T*>(s.heap); }};

    const Ops* ops_;
    Store store_;
  };

  static constexpr std::size_t kRoom = 8;
  std::vector<std::pair<const void*, Value>> items_;
};

// Where a request body comes from. read_some returns 0 at the end of the
// body; it throws BodyReadError when the connection fails.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual asio::awaitable<std::size_t> read_some(std::span<char> into) = 0;
  virtual bool done() const = 0;
};

struct BodyReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The body is malformed (a bad chunk, a trailer past its bounds): the
// client's fault, answered 400, not a connection that went away.
struct BodyMalformed : BodyReadError {
  using BodyReadError::BodyReadError;
};
// The body ran past the limit it was read under.
struct BodyTooLarge : BodyReadError {
  BodyTooLarge() : BodyReadError("length limit exceeded") {}
};

class Request {
 public:
  Method method = Method::get;
  std::string method_name;  // as sent, for extension methods
  std::string target;       // path and query
  Headers headers;
  Extensions extensions;
  // Parameters captured from the route's template, raw (not decoded).
  std::vector<std::pair<std::string, std::string>> path_params;

  // The method as sent: the extension method's name, else the known one's.
  std::string_view method_text() const;
  std::string_view path() const;
  // After the first '?', empty when there is none.
  std::string_view query() const;

  // The whole body, at most `limit` bytes (BodyTooLarge beyond). The first
  // call reads it from the connection; later calls return the same bytes.
  asio::awaitable<std::string_view> read_body(std::uint64_t limit);
  // The body not yet read, for handlers that stream it.
  BodySource& body_stream();
  bool body_buffered() const { return buffered_.has_value(); }

  void set_body(std::string bytes) { buffered_ = std::move(bytes); }
  void set_body_source(std::shared_ptr<BodySource> src) { source_ = std::move(src); }

 private:
  std::optional<std::string> buffered_;
  std::shared_ptr<BodySource> source_;
};

// The TCP connection a request arrived on, as the server saw it: the peer's
// and our own end. Requests that came another way carry none.
struct PeerAddress {
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  std::string local_ip;
  std::uint16_t local_port = 0;
};

// What holds for the whole TCP connection a request arrived on (such as the
// account that opened it), learned by its first request and kept for the
// rest. The server puts one std::shared_ptr<ConnectionSlot> on every request
// of a connection; a new connection gets a new slot even when it reuses an
// address and port. A connection's requests run one after another, so the
// slot is never used by two at once.
struct ConnectionSlot {
  Extensions values;
};

class WebSocket;

// The text kept on a response for the request's audit record.
struct AuditNote {
  std::string text;
};

// A decision text that replaces the gate's own in the request's audit record
// (a handler that refuses for a reason of its own sets it).
struct AuditDecision {
  std::string text;
};

// A body sent straight from an open file: `length` bytes from `offset`. It
// owns the descriptor. The server sends it with sendfile(2) on a plain TCP
// connection, so the bytes never pass through the process.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  // A range of a file that other owners hold open too (one that many
  // answers send, such as a sealed in-memory file of a shared body).
  FileBody(std::shared_ptr<const j8::fs::Fd> shared, std::uint64_t offset, std::uint64_t length)
      : shared_(std::move(shared)), offset_(offset), length_(length) {}
  int fd() const { return shared_ ? shared_->get() : fd_.get(); }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

 private:
  j8::fs::Fd fd_;
  std::shared_ptr<const j8::fs::Fd> shared_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

// A body read straight from another connected socket: `prefix` (bytes of it
// already read from that socket), then the rest of `length` from `fd`. The
// descriptor is borrowed: `wait_readable` waits until it has data and keeps
// its owner alive. The server moves the bytes with splice(2) on a plain TCP
// connection, so they never pass through the process.
struct SocketBody {
  int fd = -1;
  std::uint64_t length = 0;
  std::string prefix;
  std::function<asio::awaitable<void>()> wait_readable;
};

// A body its producer lends where its bytes lie, for a server that writes
// them out from there rather than from a copy: `peek` waits for some of the
// next bytes, at most `max`, in one or two pieces (both empty at the end),
// and `take` gives back the first `n` of those shown. The producer's
// `body_stream` reads from the same place; only one of them is used.
struct LentBody {
  std::function<asio::awaitable<std::array<std::string_view, 2>>(std::size_t max)> peek;
  std::function<void(std::size_t n)> take;
};

class Response {
 public:
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body's bytes instead of `body`, shared with the answers
  // that carry the same: the server sends them without a copy.
  std::shared_ptr<const std::string> shared_body;
  Extensions extensions;
  // When set, the body is produced by repeated calls until one returns 0;
  // `body` is ignored. A content-length header, when given, is kept.
  std::function<asio::awaitable<std::size_t>(std::span<char>)> body_stream;
  // When set beside `body_stream` or `shared_body`, the same bytes as a file
  // range, which the server prefers where it can send a file directly; other
  // ways of serving the answer use those.
  std::shared_ptr<const FileBody> body_file;
  // Likewise: the same bytes as a socket to relay from.
  std::shared_ptr<SocketBody> body_socket;
  // Likewise: the same bytes lent where they lie.
  std::shared_ptr<LentBody> body_lent;
  // Set by an accepted WebSocket upgrade: runs on the upgraded connection.
  std::function<asio::awaitable<void>(WebSocket&)> on_upgrade;

  // The body's bytes, wherever they are held.
  std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : body; }

  static Response text(unsigned status, std::string body);
  static Response json(unsigned status, const boost::json::value& body);
};

}  // namespace j8::http

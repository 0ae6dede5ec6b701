/*
 * Turns the lines of agent session files into usage records, one scan function for each agent.
 * Both scans open the file, let start_of weigh its identity against the cursor, pass every
 * complete line to their line reader, and return a cursor for the next call. A Claude line stands
 * on its own, so the offset is all that has to survive. A Codex line leans on the lines before it
 * (model, session, folder, running totals), so those lines must be read in file order and the
 * CodexState travels inside the cursor. An exception during a scan drops both the records and the
 * cursor gathered so far.
 */
#include "j8/daemon/usage/readers.hpp"

#include <string.h>

#include <limits>

#include <boost/json/parse.hpp>

#include "base/json/read_error.hpp"
#include "base/json/writer.hpp"
#include "base/records/file_identity.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/usage/prices.hpp"
#include "j8/daemon/usage/saturating.hpp"
#include "remote/shared/j8-agentkit/src/records/claude.hpp"
#include "remote/shared/j8-agentkit/src/safe_read.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::usage {

namespace bj = boost::json;
namespace kit = agentkit;

namespace {

// The standard 64-bit FNV offset basis and prime. Changing either changes the keys, and records
// already stored would no longer match new copies of themselves.
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a over parts, each followed by 0xFF; numbers as 8 bytes, least
// significant first.
struct Fnv {
  std::uint64_t h;
  // A start of its own keeps a family of keys apart: each step is reversible, so equal parts
  // hashed from two different starts give two different values.
  explicit Fnv(std::uint64_t start = kFnvBasis) : h(start) {}
  Fnv& bytes(std::string_view s) {
    // The bytes are taken as unsigned, since a negative char would be sign-extended and flip the
    // upper bits of the hash.
    for (unsigned char c : s) h = (h ^ c) * kFnvPrime;
    return *this;
  }
  // The closing 0xFF keeps "ab","c" apart from "a","bc"; that byte does not occur in valid UTF-8
  // text.
  Fnv& part(std::string_view s) {
    bytes(s);
    return end();
  }
  Fnv& number(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * kFnvPrime;
    return end();
  }
  Fnv& end() {
    h = (h ^ 0xFF) * kFnvPrime;
    return *this;
  }
  std::int64_t value() const { return static_cast<std::int64_t>(h); }
};

// Two identities of one record: where a request id exists, key uses it and rkey uses session and
// time instead, so a copy can be matched either way.
struct Keys {
  std::int64_t key, rkey;
};

// With a request id, key covers only message id and request, so a copy in another session keeps
// it. Without one, the session takes that place in key, and rkey drops the time.
Keys usage_record_keys(const std::optional<std::string>& id, const std::optional<std::string>& request,
                       const std::string& session, std::int64_t ts, std::uint64_t path_hash, std::uint64_t line_end) {
  // Without a message id nothing links a copy to its source, so the line's place in its file is
  // the identity, the same in both keys.
  if (!id) {
    std::int64_t k = Fnv(0x844f8acd2c681f80ULL).number(path_hash).number(line_end).value();
    return {k, k};
  }
  Fnv key, rkey(0xb3970e72e9fd2017ULL);
  rkey.part(*id).part(session);
  if (request) {
    key.part(*id).part(*request);
    rkey.number(static_cast<std::uint64_t>(ts));
  } else {
    // A single NUL byte fills the slot of the request id. The explicit length matters: a view made
    // from the bare literal would be empty.
    key.part(*id).part(std::string_view("\0", 1)).part(session);
    // An id starting with "msg_" identifies the message within its session without the time, so
    // repeats at two times share a key. With another id they get two keys.
    if (!(id->size() >= 4 && id->compare(0, 4, "msg_") == 0)) key.number(static_cast<std::uint64_t>(ts));
    rkey.part("requestless");
  }
  return {key.value(), rkey.value()};
}


struct ClaudeCounts {
  std::uint64_t input = 0, cached = 0, cwrite = 0, output = 0;
};

ClaudeCounts claude_counts(const kit::ClaudeCounters& c) {
  ClaudeCounts n;
  n.input = c.input_tokens.value_or(0);
  n.cached = c.cache_read_input_tokens.value_or(0);
  n.output = c.output_tokens.value_or(0);
  // A nonzero total wins and the split is ignored, so nothing is counted twice. With a total of 0
  // or none, and 300 and 200 in the split, cwrite is 500.
  if (c.cache_creation_input_tokens.value_or(0) != 0) {
    n.cwrite = *c.cache_creation_input_tokens;
  } else if (c.cache_creation) {
    n.cwrite = add_saturating(c.cache_creation->ephemeral_5m_input_tokens.value_or(0),
                       c.cache_creation->ephemeral_1h_input_tokens.value_or(0));
  }
  return n;
}

// "2.0.14": a digit before the first dot and one after it.
bool version_ok(std::string_view v) {
  auto dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || !(v[0] >= '0' && v[0] <= '9')) return false;
  // The length check comes first, so "2." is refused without reading past its end.
  return dot + 1 < v.size() && v[dot + 1] >= '0' && v[dot + 1] <= '9';
}

// Tells a field that is there but blank from one that is absent; only the former disqualifies a
// line.
bool present_empty(const std::optional<std::string>& v) { return v && v->empty(); }

// Where a read continues: 0 from the start (mode 2), or the cursor's offset.
struct Start {
  int mode;  // 0 unchanged, 1 continue, 2 from the start
  std::uint64_t offset;
};

// The offset is used again only for the same device and inode. With a cursor at size 1000 and
// offset 980, an equal size and time means unchanged, a size of 1500 continues at 980, and a size
// of 900 starts over.
Start start_of(const records::FileIdentity& now, const std::optional<UsageCursor>& prev) {
  if (prev && prev->identity.dev == now.dev && prev->identity.ino == now.ino) {
    if (prev->identity.size == now.size && prev->identity.mtime_ns == now.mtime_ns) return {0, prev->offset};
    if (now.size >= prev->identity.size && now.size >= prev->offset) return {1, prev->offset};
  }
  return {2, 0};
}

// Reads the complete lines from `offset`; fails when the file was replaced
// or shortened meanwhile.
template <class OnLine>
std::uint64_t read_lines(const kit::OpenedFile& f, std::uint64_t offset, OnLine on_line) {
  kit::LineReader reader(f, std::min(offset, f.identity.size));
  std::uint64_t end = reader.offset();
  while (auto line = reader.next_line_view()) {
    on_line(line->first, line->second);
    // Moves only past whole lines, so an unfinished last line is read again by the next call, once
    // it is complete.
    end = line->second;
  }
  // Growth during the read is fine, as the next call picks up the rest. A smaller size or another
  // inode means the lines read may not belong together.
  const records::FileIdentity after = records::file_identity(f.file.get());
  if (after.dev != f.identity.dev || after.ino != f.identity.ino || after.size < f.identity.size) {
    throw kit::SafeReadError::changed();
  }
  return end;
}

kit::SafeReadSettings read_settings(const kit::AgentEnv& env) {
  kit::SafeReadSettings s = env.read;
  return s;
}

// A missing or unknown tier counts as standard. The result is cast to CodexSpeed and later to the
// record's number, so the enumerators of Speed and CodexSpeed must keep equal values.
Speed codex_speed(const std::optional<std::string>& tier) {
  if (!tier) return Speed::standard;
  if (*tier == "fast" || *tier == "priority") return Speed::fast;
  if (*tier == "ultrafast") return Speed::ultrafast;
  if (*tier == "flex") return Speed::flex;
  return Speed::standard;
}

// True for a fork, or when source.subagent.thread_spawn.parent_thread_id is a string. A missing or
// non-object level turns v into null, which the following steps carry through to false.
bool codex_session_is_spawned(const kit::CodexPayload& p) {
  if (p.forked_from_id) return true;
  const bj::value* v = p.source ? &*p.source : nullptr;
  for (std::string_view name : {"subagent", "thread_spawn"}) {
    const auto* o = v ? v->if_object() : nullptr;
    v = o ? o->if_contains(name) : nullptr;
  }
  const auto* o = v ? v->if_object() : nullptr;
  const auto* parent = o ? o->if_contains("parent_thread_id") : nullptr;
  return parent && parent->is_string();
}

// A missing counter is written as "-", so it differs from 0, and the commas keep 1,23 apart from
// 12,3.
std::string signature(const kit::CodexCounters& c) {
  std::string s;
  for (const auto& v : {c.input_tokens, c.cached_input_tokens, c.cache_write_input_tokens, c.output_tokens,
                        c.reasoning_output_tokens}) {
    s += v ? std::to_string(*v) : std::string("-");
    s += ',';
  }
  return s;
}

std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Most lines carry no usage: a byte search rules them out before any JSON
// is read.
bool contains(std::string_view haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

std::uint64_t usage_path_hash(const std::filesystem::path& path) {
  return static_cast<std::uint64_t>(Fnv().part(path.string()).value());
}

// A subagent file belongs to the session named by the folder above "subagents":
// p/abc/subagents/x.jsonl gives "abc". Otherwise the file name without its last extension is used,
// and a name whose only dot comes first stays whole.
std::string claude_usage_session_id(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& c : path) parts.push_back(text::to_valid_utf8(c.string()));
  for (std::size_t i = parts.size(); i-- > 1;) {
    if (parts[i] == "subagents") return parts[i - 1];
  }
  const std::string name = path.filename().string();
  if (name.empty()) return {};
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool read_claude_usage_line(std::string_view line, const std::string& file_session, std::uint64_t path_hash,
                            std::uint64_t line_end, std::vector<UsageRecord>& out) {
  if (!contains(line, "\"usage\":{") && !contains(line, "\"usage\": {")) return false;
  kit::UsageLine l;
  try {
    l = kit::read_usage_line(line);
  } catch (const json::ReadError&) {
    return true;
  }
  if (!l.message || !l.message->value.usage || !l.timestamp) return false;
  auto ts = kit::parse_rfc3339_ms(*l.timestamp);
  if (!ts) return false;
  if (l.version && !version_ok(*l.version)) return false;
  const auto& msg = l.message->value;
  // Absent fields have fallbacks below: the file's session, an empty model, keys from the line's
  // place. A blank one drops the line, advisor entries included.
  if (present_empty(l.session_id) || present_empty(l.request_id) || present_empty(msg.id) || present_empty(msg.model) ||
      msg.model == "<synthetic>") {
    return false;
  }
  const kit::MessageUsage& usage = *msg.usage;
  const std::string session = l.session_id.value_or(file_session);
  std::optional<std::string> cwd;
  if (l.cwd && !text::trim_white_space(*l.cwd).empty()) cwd = std::string(text::trim_white_space(*l.cwd));
  const bool side = l.is_sidechain.value_or(false);

  const ClaudeCounts c = claude_counts(usage.counters);
  // A line whose counters are all zero still yields a record when it states a cost.
  if (c.input + c.cached + c.cwrite != 0 || c.output != 0 || l.cost_usd) {
    UsageRecord r;
    r.cost = l.cost_usd;
    r.model = msg.model.value_or("");
    r.session = session;
    r.cwd = cwd;
    r.ts = *ts;
    r.input = c.input;
    r.cached = c.cached;
    r.cwrite = c.cwrite;
    r.output = c.output;
    r.side = side;
    r.speed = usage.speed == "fast" ? 1 : 0;
    auto keys = usage_record_keys(msg.id, l.request_id, session, *ts, path_hash, line_end);
    r.key = keys.key;
    r.rkey = keys.rkey;
    out.push_back(std::move(r));
  }
  // Advisor iterations become records of their own, under their own model. Their cost stays unset,
  // because the line's cost already sits on the record above.
  if (usage.iterations) {
    for (std::size_t i = 0; i < usage.iterations->size(); ++i) {
      const auto& it = (*usage.iterations)[i];
      if (it.type != "advisor_message" || !it.model || it.model->empty()) continue;
      const ClaudeCounts a = claude_counts(it.counters);
      if (a.input == 0 && a.cached == 0 && a.cwrite == 0 && a.output == 0) continue;
      UsageRecord r;
      r.model = *it.model;
      r.session = session;
      r.cwd = cwd;
      r.ts = *ts;
      r.input = a.input;
      r.cached = a.cached;
      r.cwrite = a.cwrite;
      r.output = a.output;
      r.side = side;
      if (msg.id) {
        // The index keeps several advisors of one message apart, as in "msg_7:advisor:1". The id's
        // prefix survives, so the "msg_" rule for lines without a request still applies.
        auto keys = usage_record_keys(*msg.id + ":advisor:" + std::to_string(i), l.request_id, session, *ts,
                                      path_hash, line_end);
        r.key = keys.key;
        r.rkey = keys.rkey;
      } else {
        r.key = r.rkey = Fnv(0x95c84d4f43554470ULL).number(path_hash).number(line_end).number(i).value();
      }
      out.push_back(std::move(r));
    }
  }
  return false;
}

UsageReadResult scan_claude_usage_file(const kit::AgentEnv& env, const std::filesystem::path& path,
                                       const std::optional<UsageCursor>& previous) {
  kit::OpenedFile f = kit::safe_open_lines(read_settings(env), path);
  const Start start = start_of(f.identity, previous);
  UsageReadResult out;
  if (start.mode == 0) {
    out.cursor = *previous;
    return out;
  }
  const std::string session = claude_usage_session_id(path);
  const std::uint64_t hash = usage_path_hash(path);
  const std::uint64_t end = read_lines(f, start.offset, [&](std::string_view line, std::uint64_t line_end) {
    if (read_claude_usage_line(line, session, hash, line_end, out.records)) ++out.malformed;
  });
  // Modes and status share their numbers: 1 adds to the earlier records, 2 replaces them.
  out.status = start.mode;
  // The identity from the opening is kept, not the later one, so lines added during the read show
  // up as a change next time.
  out.cursor.identity = f.identity;
  out.cursor.offset = end;
  return out;
}

// A small state machine: three kinds of line only update st, and a token_count line becomes at
// most one record from what st holds by then. True is returned just for lines that do not parse or
// have the wrong shape.
bool read_codex_usage_line(std::string_view line, kit::CodexState& st, std::vector<UsageRecord>& out) {
  bool interesting = false;
  for (std::string_view name : {"\"token_count\"", "\"turn_context\"", "\"thread_settings_applied\"",
                                "\"session_meta\""}) {
    if (contains(line, name)) {
      interesting = true;
      break;
    }
  }
  if (!interesting) return false;
  std::string type;
  std::optional<std::int64_t> ts;
  kit::CodexPayload p;
  try {
    bj::parse_options opts;
    // Boost.JSON stops at a depth of 32 by default; nesting beyond 128 throws and counts the line
    // as malformed.
    opts.max_depth = 128;
    bj::value v = bj::parse(line, {}, opts);
    const auto* o = v.if_object();
    if (!o) return true;
    if (const auto* t = o->if_contains("type")) {
      if (!t->is_string()) return true;
      type = t->as_string();
    }
    if (const auto* t = o->if_contains("timestamp")) {
      if (!t->is_string()) return true;
      ts = kit::parse_rfc3339_ms(t->as_string());
    }
    if (const auto* payload = o->if_contains("payload")) p = kit::read_codex_payload(j8::json::write_compact(*payload));
  } catch (const std::exception&) {
    return true;
  }
  if (type == "session_meta") {
    // Only the first session_meta counts, so a later one cannot change the session id or the fork
    // anchor.
    if (st.saw_meta) return false;
    st.saw_meta = true;
    if (p.id) {
      st.session_id = *p.id;
    } else if (p.session_id) {
      st.session_id = *p.session_id;
    }
    if (!st.cwd && p.cwd && !text::trim_white_space(*p.cwd).empty()) st.cwd = *p.cwd;
    if (ts && codex_session_is_spawned(p)) {
      st.suppressing_fork_copies = true;
      st.fork_anchor_ms = *ts;
    }
    return false;
  }
  if (type == "turn_context") {
    if (p.model && !p.model->empty()) st.model = *p.model;
    if (!st.cwd && p.cwd && !text::trim_white_space(*p.cwd).empty()) st.cwd = *p.cwd;
    return false;
  }
  if (p.type == "thread_settings_applied") {
    if (p.thread_settings) st.speed = static_cast<kit::CodexSpeed>(codex_speed(p.thread_settings->service_tier));
    return false;
  }
  if (p.type != "token_count" || !p.info || !ts || st.model.empty()) return false;
  const auto& info = *p.info;
  kit::CodexCounters usage;
  // The last usage is already a difference and is taken as it is. From totals alone the difference
  // is computed: 1000 then 1500 input tokens gives 500, and a total that fell gives 0. The first
  // total counts whole.
  if (info.last_token_usage) {
    usage = *info.last_token_usage;
  } else if (info.total_token_usage) {
    usage = *info.total_token_usage;
    if (st.prev_total) {
      const auto& t = *info.total_token_usage;
      const auto& prev = *st.prev_total;
      usage.input_tokens = floor_sub(t.input_tokens.value_or(0), prev[0]);
      usage.cached_input_tokens = floor_sub(t.cached_input_tokens.value_or(0), prev[1]);
      usage.cache_write_input_tokens = floor_sub(t.cache_write_input_tokens.value_or(0), prev[2]);
      usage.output_tokens = floor_sub(t.output_tokens.value_or(0), prev[3]);
      usage.reasoning_output_tokens = floor_sub(t.reasoning_output_tokens.value_or(0), prev[4]);
    }
  } else {
    return false;
  }
  // Updated even when the last usage was used, and ahead of the skips below, so a later line with
  // totals alone is measured from the right base.
  if (const auto& t = info.total_token_usage) {
    st.prev_total = std::array<std::uint64_t, 5>{t->input_tokens.value_or(0), t->cached_input_tokens.value_or(0),
                                                 t->cache_write_input_tokens.value_or(0), t->output_tokens.value_or(0),
                                                 t->reasoning_output_tokens.value_or(0)};
  }
  const std::string sig = signature(usage);
  if (st.last_sig == sig) return false;
  st.last_sig = sig;
  // A spawned session may open with lines copied from its parent, written close together. Each
  // line less than 1000 ms after the anchor is dropped and becomes the anchor: from 5000, lines at
  // 5400 and 6300 go, and one at 7300 is kept and ends the suppression.
  if (st.suppressing_fork_copies) {
    if (*ts < st.fork_anchor_ms + 1000) {
      st.fork_anchor_ms = *ts;
      return false;
    }
    st.suppressing_fork_copies = false;
  }
  UsageRecord r;
  r.cached = usage.cached_input_tokens.value_or(0);
  r.cwrite = usage.cache_write_input_tokens.value_or(0);
  r.output = usage.output_tokens.value_or(0);
  // Here the input count includes the cache counts, so they are taken out: 1000 input with 600
  // cached and 100 written leaves 300. Reasoning is part of output and is capped by it.
  r.input = floor_sub(floor_sub(usage.input_tokens.value_or(0), r.cached), r.cwrite);
  r.reasoning = std::min(usage.reasoning_output_tokens.value_or(0), r.output);
  if (add_saturating(add_saturating(r.input, r.cached), r.cwrite) == 0 && r.output == 0) return false;
  r.model = st.model;
  r.session = st.session_id;
  r.cwd = st.cwd;
  r.ts = *ts;
  r.speed = static_cast<std::uint8_t>(st.speed);
  // The number of records already in out keeps two equal counts with the same time apart within
  // one call.
  r.key = r.rkey = Fnv()
                       .part("codex")
                       .part(st.session_id)
                       .number(static_cast<std::uint64_t>(*ts))
                       .number(r.input)
                       .number(r.output)
                       .number(r.cached)
                       .number(out.size())
                       .value();
  out.push_back(std::move(r));
  return false;
}

UsageReadResult scan_codex_usage_file(const kit::AgentEnv& env, const std::filesystem::path& path,
                                      const std::optional<UsageCursor>& previous) {
  kit::OpenedFile f = kit::safe_open_lines(read_settings(env), path);
  Start start = start_of(f.identity, previous);
  UsageReadResult out;
  if (start.mode == 0) {
    out.cursor = *previous;
    return out;
  }
  kit::CodexState state;
  // A cursor whose state does not read starts the file again.
  if (start.mode == 1 && !previous->state) start = {2, 0};
  // The state has to be decoded before the first line is read, since a failure turns the scan into
  // a full one. Status 2 then makes the caller replace the old records instead of adding to them.
  if (start.mode == 1) {
    try {
      state = kit::codex_state_from_value(*previous->state);
    } catch (const std::exception&) {
      start = {2, 0};
      state = {};
    }
  }
  const std::uint64_t end = read_lines(f, start.offset, [&](std::string_view line, std::uint64_t) {
    if (read_codex_usage_line(line, state, out.records)) ++out.malformed;
  });
  out.status = start.mode;
  out.cursor.identity = f.identity;
  out.cursor.offset = end;
  // State and offset describe the same point in the file and must be kept together.
  out.cursor.state = kit::codex_state_to_value(state);
  return out;
}

}  // namespace j8::daemon::usage

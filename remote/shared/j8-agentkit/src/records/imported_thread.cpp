/*
 * Converts an ImportedThread to JSON and back, and makes new threads with their id and title.
 * Writing has two routes, thread_to_value for a Boost value and thread_json for text, which must
 * give the same members in the same order. Reading goes from thread_from_json through
 * thread_from_value to one helper for each nested record. Enums and their JSON names are tied by
 * position alone: writers index the name tables with the enum's number and readers cast the index
 * from pick back. Input that breaks the expected form ends in a DataError naming the part at
 * fault.
 */
#include "remote/shared/j8-agentkit/src/records/imported_thread.hpp"

#include <array>
#include <limits>

#include <boost/json.hpp>

#include "base/json/read_error.hpp"
#include "base/json/writer.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace bj = boost::json;
using j8::json::DataError;

namespace {

// Entries stand in the order of SourceKind, since the enum's number is the index:
// SourceKind::codex is 2 and kSources[2] is "codex". A new kind has to take the same place in
// both, or stored threads change their source.
constexpr std::array<std::string_view, 5> kSources{"claude_cli", "claude_desktop", "codex", "muse", "acp"};
constexpr std::array<std::string_view, 6> kOrigins{"terminal", "desktop_app", "ide", "sdk", "j8", "unknown"};
constexpr std::array<std::string_view, 6> kResumes{"claude_resume", "codex_thread", "acp_load",
                                                   "acp_resume",    "muse_resume",  "none"};
// Runs parallel to kResumes and names the member that carries ResumeHandle::value: codex_thread is
// index 1 and uses "thread_id", none is index 5 and uses "reason".
constexpr std::array<std::string_view, 6> kResumeMembers{"session_id", "thread_id",  "session_id",
                                                         "session_id", "session_id", "reason"};
// Positions must equal TitleSource's numbers, which are cast to an index when writing and back
// from one when reading.
constexpr std::array<std::string_view, 4> kTitles{"custom", "agent", "first_prompt", "none"};

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  std::string s;
  for (auto n : names) s += (s.empty() ? "" : ", ") + std::string(n);
  return s;
}

// Compares byte for byte, so letter case counts, and returns the index that callers cast to the
// matching enum. A text not in the table throws with the list of accepted names.
template <std::size_t N>
std::size_t pick(const std::array<std::string_view, N>& names, std::string_view text, std::string_view what) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return i;
  }
  throw DataError("unknown " + std::string(what) + " \"" + std::string(text) + "\" (expected " + joined(names) + ")");
}

// A text, or an object of one member named by the value whose value is null.
template <std::size_t N>
std::size_t pick_unit(const std::array<std::string_view, N>& names, const bj::value& v, std::string_view what) {
  if (v.is_string()) return pick(names, v.get_string(), what);
  // {"terminal": null} reads the same as "terminal"; an object with a second member, or with a
  // value other than null, is refused.
  if (v.is_object() && v.get_object().size() == 1 && v.get_object().begin()->value().is_null()) {
    return pick(names, v.get_object().begin()->key(), what);
  }
  throw DataError(std::string(what) + ": expected a text");
}

// Null means the member is absent; a member present with a JSON null gives a pointer to that null
// value. The pointer leads into `o`, so it holds only while `o` stays alive and unchanged.
const bj::value* member(const bj::object& o, std::string_view name) {
  const bj::value* found = nullptr;
  for (const auto& kv : o) {
    if (kv.key() != name) continue;
    if (found) throw DataError("member " + std::string(name) + " given twice");
    found = &kv.value();
  }
  return found;
}
// Checks presence only. A member given as null passes here and is then refused by the caller's
// type check, such as the one in text().
const bj::value& required(const bj::object& o, std::string_view name) {
  const bj::value* v = member(o, name);
  if (!v) throw DataError("missing member " + std::string(name));
  return *v;
}
std::string text(const bj::value& v, std::string_view name) {
  if (!v.is_string()) throw DataError(std::string(name) + ": expected a text");
  return std::string(v.get_string());
}
std::optional<std::string> opt_text(const bj::object& o, std::string_view name) {
  const bj::value* v = member(o, name);
  // Absent and null both read as no value, while an empty text stays a value of its own.
  if (!v || v->is_null()) return std::nullopt;
  return text(*v, name);
}
std::uint64_t u64(const bj::value& v, std::string_view name) {
  // Boost's parser holds a whole number as int64 where it fits and as uint64 only above that, so
  // both kinds must be taken: 5 arrives as int64, 2^63 as uint64. A number held as a double, such
  // as 1.0, is refused.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  throw DataError(std::string(name) + ": expected a whole number from 0 to 2^64-1");
}
std::int64_t i64(const bj::value& v, std::string_view name) {
  if (v.is_int64()) return v.get_int64();
  // The bound is tested before the cast: 9223372036854775807 passes, and one more throws instead
  // of turning negative.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  throw DataError(std::string(name) + ": expected a signed 64-bit whole number");
}
std::optional<std::int64_t> opt_i64(const bj::object& o, std::string_view name) {
  const bj::value* v = member(o, name);
  if (!v || v->is_null()) return std::nullopt;
  return i64(*v, name);
}
bj::value opt(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }
bj::value opt(const std::optional<std::int64_t>& n) { return n ? bj::value(*n) : bj::value(nullptr); }

bj::value source_value(const ThreadSource& s) {
  bj::object o;
  o["kind"] = kSources[static_cast<std::size_t>(s.kind)];
  // The agent is written for acp alone, because source_from refuses a non-null agent on the other
  // kinds.
  if (s.kind == SourceKind::acp) o["agent"] = s.agent;
  return o;
}
// Takes {"kind": ..., "agent": ...} or the positional [kind, agent]. Both branches only set the
// two pointers into `v`, so the rules on kind and agent below are applied once for either form.
ThreadSource source_from(const bj::value& v) {
  ThreadSource s;
  const bj::value* kind = nullptr;
  const bj::value* agent = nullptr;
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty() || a.size() > 2) throw DataError("source: expected kind and agent");
    kind = &a[0];
    if (a.size() == 2) agent = &a[1];
  } else if (v.is_object()) {
    kind = member(v.get_object(), "kind");
    agent = member(v.get_object(), "agent");
  } else {
    throw DataError("source: expected an object");
  }
  if (!kind) throw DataError("source: missing member kind");
  s.kind = static_cast<SourceKind>(pick(kSources, text(*kind, "kind"), "source"));
  // An acp source must name its agent as a text. For the rest a null agent counts as none:
  // ["codex", null] is accepted, ["codex", "x"] throws.
  if (s.kind == SourceKind::acp) {
    if (!agent || !agent->is_string()) throw DataError("source: missing member agent");
    s.agent = std::string(agent->get_string());
  } else if (agent && !agent->is_null()) {
    throw DataError("source: agent given for " + std::string(kSources[static_cast<std::size_t>(s.kind)]));
  }
  return s;
}

// The kind decides the name of the second member: codex_thread with value "abc" becomes {"kind":
// "codex_thread", "thread_id": "abc"}.
bj::value resume_value(const ResumeHandle& r) {
  auto i = static_cast<std::size_t>(r.kind);
  return bj::object{{"kind", kResumes[i]}, {kResumeMembers[i], r.value}};
}
ResumeHandle resume_from(const bj::value& v) {
  ResumeHandle r;
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.size() != 2) throw DataError("resume: expected two elements");
    r.kind = static_cast<ResumeKind>(pick(kResumes, text(a[0], "kind"), "resume kind"));
    r.value = text(a[1], "resume");
    return r;
  }
  if (!v.is_object()) throw DataError("resume: expected an object");
  const auto& o = v.get_object();
  r.kind = static_cast<ResumeKind>(pick(kResumes, text(required(o, "kind"), "kind"), "resume kind"));
  // The kind has to be read first, since it selects the member that holds the value. The array
  // form above needs no such name, as its second element is the value whatever the kind.
  auto name = kResumeMembers[static_cast<std::size_t>(r.kind)];
  r.value = text(required(o, name), name);
  return r;
}

bj::value ref_value(const SourceRef& r) {
  // For an rpc reference `path` holds the method, and size, times and file numbers are left out,
  // so they read back as their zero defaults.
  if (r.rpc) return bj::object{{"kind", "rpc"}, {"method", r.path}};
  return bj::object{{"kind", "file"}, {"path", r.path}, {"size", r.size},
                    {"mtime_ms", r.mtime_ms}, {"dev", r.dev}, {"ino", r.ino}};
}
SourceRef ref_from(const bj::value& v) {
  SourceRef r;
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) throw DataError("sourceRef: empty");
    std::string kind = text(a[0], "kind");
    // The array form is exact in length, two elements for rpc and six for file, and its elements
    // follow the order in which ref_value writes the members.
    if (kind == "rpc" && a.size() == 2) {
      r.rpc = true;
      r.path = text(a[1], "method");
    } else if (kind == "file" && a.size() == 6) {
      r.path = text(a[1], "path");
      r.size = u64(a[2], "size");
      r.mtime_ms = i64(a[3], "mtime_ms");
      r.dev = u64(a[4], "dev");
      r.ino = u64(a[5], "ino");
    } else {
      throw DataError("sourceRef: unknown kind \"" + kind + "\" (expected file, rpc)");
    }
    return r;
  }
  if (!v.is_object()) throw DataError("sourceRef: expected an object");
  const auto& o = v.get_object();
  std::string kind = text(required(o, "kind"), "kind");
  if (kind == "rpc") {
    r.rpc = true;
    r.path = text(required(o, "method"), "method");
  } else if (kind == "file") {
    r.path = text(required(o, "path"), "path");
    r.size = u64(required(o, "size"), "size");
    r.mtime_ms = i64(required(o, "mtime_ms"), "mtime_ms");
    r.dev = u64(required(o, "dev"), "dev");
    r.ino = u64(required(o, "ino"), "ino");
  } else {
    throw DataError("sourceRef: unknown kind \"" + kind + "\" (expected file, rpc)");
  }
  return r;
}

// Gives offer_title its order of preference apart from the enum's own numbering, so a title given
// by the user's choice of custom outranks agent, then first_prompt, then none.
int rank(TitleSource s) {
  switch (s) {
    case TitleSource::custom: return 3;
    case TitleSource::agent: return 2;
    case TitleSource::first_prompt: return 1;
    case TitleSource::none: return 0;
  }
  return 0;
}

}  // namespace

std::string_view origin_name(ThreadOrigin o) { return kOrigins[static_cast<std::size_t>(o)]; }

// Tells acp agents apart by adding the agent, as in "acp:x"; the other kinds are their plain name.
// The result becomes part of the thread's id, so a change here changes the ids of new threads.
std::string thread_source_key(const ThreadSource& s) {
  if (s.kind == SourceKind::acp) return "acp:" + s.agent;
  return std::string(kSources[static_cast<std::size_t>(s.kind)]);
}

std::string imported_thread_id(std::string_view device, const ThreadSource& s, std::string_view instance_key,
                               std::string_view session) {
  // Device "d1", source codex, instance "i" and session "s" give "imp:d1:codex:i:s". An acp source
  // brings a colon of its own, so the number of parts is not fixed.
  std::string id = "imp:";
  id.append(device).append(":").append(thread_source_key(s)).append(":");
  id.append(instance_key).append(":").append(session);
  return id;
}

ImportedThread new_imported_thread(std::string device, ThreadSource s, std::string instance_key,
                                   std::string session, SourceRef ref) {
  ImportedThread t;
  // The id must be built before the moves below, which take the contents of the strings it is made
  // from.
  t.id = imported_thread_id(device, s, instance_key, session);
  t.device_id = std::move(device);
  t.source = std::move(s);
  t.instance_key = std::move(instance_key);
  t.native_session_id = std::move(session);
  t.source_ref = std::move(ref);
  // The handle starts as none with a reason, so the thread has a valid resume form to write before
  // a real handle is set.
  t.resume = {ResumeKind::none, "not resolved"};
  return t;
}

void offer_title(ImportedThread& t, std::string_view offered, TitleSource from) {
  std::string cut = truncate_chars(trim(offered), 200);
  // A blank offer changes neither the title nor its source, so an empty custom title can't
  // displace or block a lower-ranked one.
  if (cut.empty()) return;
  // Equal rank replaces, so the later of two first_prompt offers wins, while an agent title (2)
  // leaves a custom one (3) in place. Title and source change together, as the next offer is
  // ranked against the stored source.
  if (rank(from) >= rank(t.title_source)) {
    t.title = std::move(cut);
    t.title_source = from;
  }
}

// Whole-number division drops the part below a millisecond: 1999999 ns gives 1 ms.
std::int64_t file_mtime_ms(const records::FileIdentity& id) { return static_cast<std::int64_t>(id.mtime_ns / 1000000); }

SourceRef file_source_ref(const std::string& path, const records::FileIdentity& id) {
  // `rpc` keeps its default of false, which is what marks the reference as a file when it is
  // written.
  SourceRef r;
  r.path = path;
  r.size = id.size;
  r.mtime_ms = file_mtime_ms(id);
  r.dev = id.dev;
  r.ino = id.ino;
  return r;
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  // Either letter case passes, and no digit is checked for a UUID version or variant. The cast to
  // unsigned char is needed because isxdigit is undefined for negative char values.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}


std::int64_t sort_time(const ImportedThread& t) {
  if (t.updated_at) return *t.updated_at;
  if (t.created_at) return *t.created_at;
  return 0;
}

bj::value thread_to_value(const ImportedThread& t) {
  bj::object o;
  // Room for the 24 members set below, so the object need not grow. Boost keeps members in
  // insertion order, so the order of these assignments is the order in the JSON and has to match
  // thread_json.
  o.reserve(24);
  o["id"] = t.id;
  o["deviceId"] = t.device_id;
  o["source"] = source_value(t.source);
  o["origin"] = origin_name(t.origin);
  o["instanceKey"] = t.instance_key;
  o["nativeSessionId"] = t.native_session_id;
  o["cwd"] = opt(t.cwd);
  o["projectId"] = opt(t.project_id);
  o["title"] = opt(t.title);
  o["titleSource"] = kTitles[static_cast<std::size_t>(t.title_source)];
  o["model"] = opt(t.model);
  o["createdAt"] = opt(t.created_at);
  o["updatedAt"] = opt(t.updated_at);
  o["messageCount"] = t.message_count;
  o["gitBranch"] = opt(t.git_branch);
  o["archived"] = t.archived;
  o["parentId"] = opt(t.parent_id);
  o["agentLabel"] = opt(t.agent_label);
  o["livePid"] = t.live_pid ? bj::value(*t.live_pid) : bj::value(nullptr);
  o["resume"] = resume_value(t.resume);
  o["sourceRef"] = ref_value(t.source_ref);
  o["preview"] = opt(t.preview);
  o["duplicateOf"] = opt(t.duplicate_of);
  o["cliVersion"] = opt(t.cli_version);
  return o;
}

// The same text as serialising thread_to_value, written straight out: a pass
// writes every thread's row, and building the value first took most of that.
std::string thread_json(const ImportedThread& t) {
  std::string out;
  // A size estimate only; the string still grows if escapes need more. The id counts twice because
  // the device, instance key and session within it are written again as members of their own.
  out.reserve(448 + t.id.size() * 2 + t.source_ref.path.size() + (t.preview ? t.preview->size() : 0) +
              (t.title ? t.title->size() : 0) + (t.cwd ? t.cwd->size() : 0));
  j8::json::Writer w(out, false);
  // These three lambdas write members and hide the namespace's reading helpers of the same names
  // within this function.
  auto text = [&](std::string_view name, std::string_view v) {
    w.key(name);
    w.string(v);
  };
  auto opt_text = [&](std::string_view name, const std::optional<std::string>& v) {
    w.key(name);
    if (v) {
      w.string(*v);
    } else {
      w.null();
    }
  };
  auto opt_i64 = [&](std::string_view name, const std::optional<std::int64_t>& v) {
    w.key(name);
    if (v) {
      w.i64(*v);
    } else {
      w.null();
    }
  };
  w.begin_object();
  text("id", t.id);
  text("deviceId", t.device_id);
  w.key("source");
  w.begin_object();
  text("kind", kSources[static_cast<std::size_t>(t.source.kind)]);
  // The same condition as in source_value; the two must change together or the two routes give
  // different JSON.
  if (t.source.kind == SourceKind::acp) text("agent", t.source.agent);
  w.end_object();
  text("origin", origin_name(t.origin));
  text("instanceKey", t.instance_key);
  text("nativeSessionId", t.native_session_id);
  opt_text("cwd", t.cwd);
  opt_text("projectId", t.project_id);
  opt_text("title", t.title);
  text("titleSource", kTitles[static_cast<std::size_t>(t.title_source)]);
  opt_text("model", t.model);
  opt_i64("createdAt", t.created_at);
  opt_i64("updatedAt", t.updated_at);
  w.key("messageCount");
  w.u64(t.message_count);
  opt_text("gitBranch", t.git_branch);
  w.key("archived");
  w.boolean(t.archived);
  opt_text("parentId", t.parent_id);
  opt_text("agentLabel", t.agent_label);
  w.key("livePid");
  if (t.live_pid) {
    w.u64(*t.live_pid);
  } else {
    w.null();
  }
  w.key("resume");
  w.begin_object();
  auto resume = static_cast<std::size_t>(t.resume.kind);
  text("kind", kResumes[resume]);
  text(kResumeMembers[resume], t.resume.value);
  w.end_object();
  w.key("sourceRef");
  w.begin_object();
  const auto& ref = t.source_ref;
  // Mirrors ref_value member by member, with the method kept in `path` for rpc.
  if (ref.rpc) {
    text("kind", "rpc");
    text("method", ref.path);
  } else {
    text("kind", "file");
    text("path", ref.path);
    w.key("size");
    w.u64(ref.size);
    w.key("mtime_ms");
    w.i64(ref.mtime_ms);
    w.key("dev");
    w.u64(ref.dev);
    w.key("ino");
    w.u64(ref.ino);
  }
  w.end_object();
  opt_text("preview", t.preview);
  opt_text("duplicateOf", t.duplicate_of);
  opt_text("cliVersion", t.cli_version);
  w.end_object();
  return out;
}

// Looks members up by name, so their order in the input is free and unknown ones are passed over.
// The first bad member throws and no partial thread is returned. The id is taken as stored, not
// rebuilt from the device, source and session.
ImportedThread thread_from_value(const bj::value& v) {
  if (!v.is_object()) throw DataError("ImportedThread: expected an object");
  const auto& o = v.get_object();
  ImportedThread t;
  t.id = text(required(o, "id"), "id");
  t.device_id = text(required(o, "deviceId"), "deviceId");
  t.source = source_from(required(o, "source"));
  t.origin = static_cast<ThreadOrigin>(pick_unit(kOrigins, required(o, "origin"), "origin"));
  t.instance_key = text(required(o, "instanceKey"), "instanceKey");
  t.native_session_id = text(required(o, "nativeSessionId"), "nativeSessionId");
  t.cwd = opt_text(o, "cwd");
  t.project_id = opt_text(o, "projectId");
  t.title = opt_text(o, "title");
  t.title_source = static_cast<TitleSource>(pick_unit(kTitles, required(o, "titleSource"), "titleSource"));
  t.model = opt_text(o, "model");
  t.created_at = opt_i64(o, "createdAt");
  t.updated_at = opt_i64(o, "updatedAt");
  t.message_count = u64(required(o, "messageCount"), "messageCount");
  t.git_branch = opt_text(o, "gitBranch");
  const bj::value& archived = required(o, "archived");
  // There is no default and no conversion: a missing member, 0 or "true" throws.
  if (!archived.is_bool()) throw DataError("archived: expected true or false");
  t.archived = archived.get_bool();
  t.parent_id = opt_text(o, "parentId");
  t.agent_label = opt_text(o, "agentLabel");
  if (const bj::value* pid = member(o, "livePid"); pid && !pid->is_null()) {
    std::uint64_t n = u64(*pid, "livePid");
    // u64 allows more than the 32-bit field can hold: 4294967295 passes, while 4294967296 throws
    // instead of being cut to 0.
    if (n > std::numeric_limits<std::uint32_t>::max()) throw DataError("livePid: out of range");
    t.live_pid = static_cast<std::uint32_t>(n);
  }
  t.resume = resume_from(required(o, "resume"));
  t.source_ref = ref_from(required(o, "sourceRef"));
  t.preview = opt_text(o, "preview");
  t.duplicate_of = opt_text(o, "duplicateOf");
  t.cli_version = opt_text(o, "cliVersion");
  return t;
}

ImportedThread thread_from_json(std::string_view text) {
  boost::system::error_code ec;
  bj::parse_options po;
  // Bounds the nesting the parser will follow; deeper input comes back through `ec`, which is
  // turned into a DataError like the failures in thread_from_value.
  po.max_depth = 128;
  bj::value v = bj::parse(text, ec, {}, po);
  if (ec) throw DataError("ImportedThread: " + ec.message());
  return thread_from_value(v);
}

}  // namespace j8::agentkit

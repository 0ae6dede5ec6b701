/*
 * Checks the records for file stats, listings, uploads and directory trees, mostly by comparing
 * their JSON with exact text. A tree answer has faster paths beside the general record code: a
 * writer that builds the text in parts and a reader that works in slices. Both are held to the
 * general code as the reference, down to the failure messages. Most tree cases are made by editing
 * one spot of a valid answer, so a difference points at that edit.
 */
#include "base/records/files.hpp"

#include <gtest/gtest.h>

#include "base/records/query.hpp"
#include "base/records/route_queries.hpp"

namespace j8::records {
namespace {

TEST(FilesRecords, EtagAndTimes) {
  // 2025-01-31T09:15:02.1234567Z
  EXPECT_EQ(file_etag(1048576, 1738314902123456700ull), "\"1048576-181fbc3188d628bc\"");
  // The tag is the size in decimal, a dash and the modification time in nanoseconds as unpadded
  // hex, with the quotes being part of the tag.
  EXPECT_EQ(file_etag(7, 0), "\"7-0\"");
  EXPECT_EQ(modified_text(1738314902), "2025-01-31T09:15:02Z");
  EXPECT_EQ(modified_text(0), "1970-01-01T00:00:00Z");
  // A time before 1970 gives no text at all, while zero is still a valid time.
  EXPECT_EQ(modified_text(-1), std::nullopt);
}

TEST(FilesRecords, ChunkRunsAndBytes) {
  std::vector<std::uint8_t> map = {1, 1, 1, 0, 0, 1, 0, 0};
  // Runs are half-open pairs of chunk indexes: {0, 3} covers chunks 0, 1 and 2, and {5, 6} covers
  // chunk 5 alone.
  EXPECT_EQ(chunk_runs(map), (ChunkRuns{{0, 3}, {5, 6}}));
  EXPECT_TRUE(chunk_runs(std::vector<std::uint8_t>(4, 0)).empty());
  // 10,000,000 bytes in 4 MiB chunks: the last is 1,611,392 bytes.
  EXPECT_EQ(chunk_bytes(std::vector<std::uint8_t>{0, 0, 1}, 10000000, 4194304), 1611392u);
  // With all chunks present the short last one must not count as full: 2 * 4194304 + 1611392 =
  // 10000000.
  EXPECT_EQ(chunk_bytes(std::vector<std::uint8_t>{1, 1, 1}, 10000000, 4194304), 10000000u);
}

TEST(FilesRecords, MemberOrderAndOptionalMembers) {
  // The unset last member is left out of the text altogether. Mode 420 is octal 0644 written in
  // decimal.
  FileStat dir{"/x", "dir", 0, 5, file_etag(4096, 5), 420, std::nullopt};
  EXPECT_EQ(json::to_json(dir), R"({"path":"/x","kind":"dir","size":0,"modified_ns":5,"etag":"\"4096-5\"","mode":420})");
  TreeEntry file{"a/b", "file", 3, 0, 420, std::nullopt};
  EXPECT_EQ(json::to_json(file).find("target"), std::string::npos);
  // Here an unset time is kept as null, unlike the optional members above, which vanish.
  ListEntry old{"n", "/n", "file", 1, std::nullopt};
  EXPECT_EQ(json::to_json(old), R"({"name":"n","path":"/n","kind":"file","size":1,"modified":null})");

  // The extra member "x" must be ignored, so a newer sender can add members without breaking this
  // reader.
  auto started = json::from_json<UploadStarted>(R"({"id":"ab","path":"/p","chunk_size":262144,"done":[[0,4]],"x":1})");
  EXPECT_EQ(started.done, (ChunkRuns{{0, 4}}));
  auto start = json::from_json<StartReq>(R"({"path":"/p","size":3})");
  EXPECT_FALSE(start.chunk_size);
  EXPECT_FALSE(start.fresh);
  // size has no default, so its absence is a failure, while chunk_size and fresh may be left out.
  EXPECT_THROW(json::from_json<StartReq>(R"({"path":"/p"})"), json::ReadError);
  auto fin = json::from_json<FinishReq>("{}");
  EXPECT_FALSE(fin.blake3);
  auto stat = json::from_json<RemoteStat>(R"({"path":"/x","kind":"file","size":1,"etag":"\"1-0\"","blake3":null})");
  EXPECT_FALSE(stat.blake3);
}

// The tree answer written in parts is the record's own text: the same bytes
// for any number of entries, and for names that look like the answer's own
// members.
TEST(FilesRecords, TreeAnswerTextIsTheRecordsText) {
  auto entries = [](std::size_t n) {
    std::vector<TreeEntry> out;
    for (std::size_t i = 0; i < n; ++i) {
      TreeEntry e;
      e.path = "d" + std::to_string(i / 100) + "/f" + std::to_string(i);
      e.kind = "file";
      e.size = i * 4099;
      e.modified_ns = 1'700'000'000'000'000'000ull + i;
      e.mode = kFileMode;
      out.push_back(std::move(e));
    }
    return out;
  };
  TreeEntry link;
  // Quotes, brackets, a backslash and a newline in the names imitate the answer's own syntax, so
  // writing them without escapes would end the list early or add a false "skipped".
  link.path = "say \"entries\":[] \\ \n";
  link.kind = "symlink";
  link.mode = kLinkMode;
  link.target = "],\"skipped\":9}";
  struct Case {
    std::string root;
    std::vector<TreeEntry> entries;
  };
  std::vector<Case> cases{{"/home/me/empty", {}},
                          {"/home/me/one link", {link}},
                          {"/tmp/\"entries\":[]/\u00e9", entries(3)},
                          {"/c", entries(10'100)}};
  for (auto& c : cases) {
    TreeAnswer a{c.root, std::move(c.entries), 7};
    SCOPED_TRACE(a.root + " with " + std::to_string(a.entries.size()) + " entries");
    // The parts must come in this order: head, entries, tail. The commas between entries are the
    // caller's work, since append_tree_entry does not add them, and an empty list gets none.
    std::string text = tree_answer_head(a.root);
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      if (i > 0) text += ',';
      append_tree_entry(text, a.entries[i]);
    }
    append_tree_answer_tail(text, a.skipped);
    EXPECT_EQ(text, json::to_json(a));
    EXPECT_EQ(json::from_json<TreeAnswer>(text).entries, a.entries);
  }
}

// Reads each text with both readers and compares the failure message and the result. A reader that
// throws leaves its answer default-constructed, so after two failures the messages are what is
// really compared.
void expect_read_as_the_record_reader(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::string plain_failure, sliced_failure;
    TreeAnswer plain, sliced;
    try {
      plain = json::from_json<TreeAnswer>(text);
    } catch (const std::exception& e) {
      plain_failure = e.what();
    }
    try {
      sliced = read_tree_answer(text);
    } catch (const std::exception& e) {
      sliced_failure = e.what();
    }
    EXPECT_EQ(sliced_failure, plain_failure);
    EXPECT_EQ(sliced.root, plain.root);
    EXPECT_EQ(sliced.skipped, plain.skipped);
    EXPECT_EQ(sliced.entries, plain.entries);
  }
}

// The answer read in slices reads as the plain reader reads it: the same
// entries from any layout of the text, and the same failure from any text
// the plain reader refuses, wherever the fault stands among the slices
// (about 64 KiB each: this answer has three).
TEST(FilesRecords, TreeAnswerReadInSlicesReadsAsTheRecordReader) {
  std::vector<TreeEntry> many;
  for (std::size_t i = 0; i < 1300; ++i) {
    TreeEntry e;
    // Backslashes and quotes before a name's end, braces inside it.
    e.path = i % 7 == 0 ? "a\\\\" + std::to_string(i) + "\\" : "d/{f" + std::to_string(i) + "}\"]";
    e.kind = i % 5 == 0 ? "symlink" : "file";
    e.size = i;
    e.modified_ns = 1'700'000'000'000'000'000ull + i;
    e.mode = e.kind == "file" ? kFileMode : kLinkMode;
    if (e.kind == "symlink") e.target = "\"entries\":[{},]";
    many.push_back(std::move(e));
  }
  const TreeAnswer answer{"/home/me/\"entries\":[", many, 3};
  const std::string compact = json::to_json(answer);
  // Replaces one occurrence of a text, with nth counted from zero. Each search starts one past the
  // last match, and a text that does not occur at all makes replace throw instead of giving an
  // unchanged case.
  auto replaced = [&](std::string text, std::string_view from, std::string_view to, std::size_t nth) {
    std::size_t at = 0;
    for (std::size_t i = 0; i <= nth; ++i) at = text.find(from, i == 0 ? 0 : at + 1);
    return text.replace(at, from.size(), to);
  };
  // Both braces are included: the copy starts after the "[" and its length reaches the "}" of the
  // first "},{".
  const std::string first_entry = compact.substr(compact.find("[{") + 1, compact.find("},{") - compact.find("[{"));
  // Searching for "entries" with its plain quotes finds the real member and not the copy inside
  // root, where the closing quote has a backslash before it. The high occurrence numbers, 511 to
  // 700, put a fault well inside the list. The last case joins the first entry's members onto
  // another entry, giving one object with repeated members.
  std::vector<std::pair<std::string, std::string>> cases{
      {"compact", compact},
      {"pretty", json::to_json_pretty(answer)},
      {"members reordered", "{\"skipped\":3,\"root\":\"/r\"," +
                                compact.substr(compact.find("\"entries\""),
                                               compact.rfind("],") + 1 - compact.find("\"entries\"")) + "}"},
      {"a short list", json::to_json(TreeAnswer{"/r", {many.begin(), many.begin() + 3}, 0})},
      {"a comma before the end", replaced(compact, "}]", "},]", 0)},
      {"a number among the entries", replaced(compact, "},{", "},5,{", 511)},
      {"a bare quote in a name", replaced(compact, "\"path\":\"d/", "\"path\":\"},{\"path\":\"d/", 600)},
      {"a member missing in the middle", replaced(compact, ",\"kind\":\"file\"", "", 700)},
      {"a second list", compact.substr(0, compact.size() - 1) + ",\"entries\":[]}"},
      {"something before the first entry", replaced(compact, "[{", "[7,{", 0)},
      {"cut short", compact.substr(0, compact.size() / 2)},
      {"an entry twice as long", replaced(compact, "},{", "," + first_entry.substr(1) + ",{", 600)},
  };
  expect_read_as_the_record_reader(cases);
}

// Entries that need no escape are read without the record reader, on one
// thread or, for a long list, in slices; every text that leaves that form
// reads, or fails, as the record reader has it.
TEST(FilesRecords, TreeAnswerInThePlainFormReadsAsTheRecordReader) {
  // A path with an accented letter is two UTF-8 bytes for that letter but needs no escape, so it
  // still belongs to the plain form. Symlinks have a target after the mode, files end with the
  // mode.
  auto answer = [](std::size_t n) {
    TreeAnswer a{"/home/me/src", {}, 0};
    for (std::size_t i = 0; i < n; ++i) {
      TreeEntry e;
      e.path = i % 3 == 0 ? "caf\u00e9/" + std::to_string(i) : "d/f" + std::to_string(i);
      e.kind = i % 11 == 0 ? "symlink" : "file";
      e.size = i * 4096;
      e.modified_ns = 1'797'825'326'000'000'000ull + i;
      e.mode = e.kind == "file" ? kFileMode : kLinkMode;
      if (e.kind == "symlink") e.target = "../t" + std::to_string(i);
      a.entries.push_back(std::move(e));
    }
    return json::to_json(a);
  };
  // Replaces the first match only. For the edits of size 4096, mode 420 and "d/f1" that is entry
  // 1, because entry 0 has size 0, an accented path and a target after its mode.
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string short_list = answer(200), long_list = answer(12'000);
  // Proves that the long list is read in full. Without this, two readers failing alike would also
  // pass the comparison below.
  ASSERT_EQ(read_tree_answer(long_list).entries.size(), 12'000u);
  // The number cases sit at the edges of the types: 18446744073709551615 is the largest 64-bit
  // value and the next one must fail, and 4294967296 is the first value past 32 bits. The last
  // case puts a raw control character at entry 11000 of 12000, far from the start.
  std::vector<std::pair<std::string, std::string>> cases{
      {"short", short_list},
      {"long", long_list},
      {"an empty list", answer(0)},
      {"a leading zero", replaced(short_list, "\"size\":4096,", "\"size\":04096,")},
      {"zero", replaced(short_list, "\"size\":4096,", "\"size\":0,")},
      {"an exponent", replaced(short_list, "\"size\":4096,", "\"size\":4e3,")},
      {"a fraction", replaced(short_list, "\"size\":4096,", "\"size\":4096.0,")},
      {"a sign", replaced(short_list, "\"size\":4096,", "\"size\":-4096,")},
      {"the largest size", replaced(short_list, "\"size\":4096,", "\"size\":18446744073709551615,")},
      {"a size past 64 bits", replaced(short_list, "\"size\":4096,", "\"size\":18446744073709551616,")},
      {"a mode past 32 bits", replaced(short_list, "\"mode\":420}", "\"mode\":4294967296}")},
      {"a null target", replaced(short_list, "\"mode\":420}", "\"mode\":420,\"target\":null}")},
      {"an escape", replaced(short_list, "d/f1\"", "d/\\u0066\"")},
      {"a bad UTF-8 byte", replaced(short_list, "d/f1\"", "d/\xff\"")},
      {"a control character", replaced(short_list, "d/f1\"", "d/\x01\"")},
      {"a space between entries", replaced(short_list, "},{", "}, {")},
      {"an unknown member", replaced(short_list, "\"mode\":420}", "\"mode\":420,\"x\":1}")},
      {"members reordered", replaced(short_list, "\"size\":4096,\"modified_ns\"", "\"modified_ns\"")},
      {"a missing number", replaced(short_list, "\"size\":4096,", "\"size\":,")},
      {"late in a long list", replaced(long_list, "\"path\":\"d/f11000\"", "\"path\":\"d/\x01\"")},
  };
  expect_read_as_the_record_reader(cases);
}

TEST(FilesRecords, Queries) {
  // %3A is a colon and %5C a backslash, so the path must come back decoded.
  auto q = read_query<FileStatQuery>("path=C%3A%5Cdata&blake3=true&for=upload");
  EXPECT_EQ(q.path, "C:\\data");
  EXPECT_EQ(q.blake3, true);
  // A repeated path is refused, so neither value is silently preferred. A query without a path
  // fails too.
  EXPECT_THROW(read_query<FilePathQuery>("path=a&path=b"), QueryError);
  EXPECT_THROW(read_query<FilePathQuery>("x=1"), QueryError);
}

}  // namespace
}  // namespace j8::records

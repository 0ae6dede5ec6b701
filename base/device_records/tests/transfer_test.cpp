#include "base/device_records/transfer.hpp"

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;
using drt::Case;
using drt::text_outcome;

TEST(RemoteStat, Reads) {
  const Case cases[] = {
      {R"({"kind":"file","size":5,"etag":"e","blake3":null})", R"({"kind":"file","size":5,"etag":"e","blake3":null})"},
      {R"({"kind":"file","size":5,"etag":"e","blake3":"ABCDEF"})",
       R"({"kind":"file","size":5,"etag":"e","blake3":"ABCDEF"})"},
      {R"({"kind":"dir"})", R"({"kind":"dir","size":0,"etag":"","blake3":null})"},
      {R"({"kind":"file","mode":420,"x":{"y":[1]}})", R"({"kind":"file","size":0,"etag":"","blake3":null})"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"file","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"kind":"file","size":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {R"({"kind":"file","size":null})", "invalid type: null, expected u64 at line 1 column 26"},
      {R"({"kind":"file","blake3":5})", "invalid type: integer `5`, expected a string at line 1 column 25"},
      {R"({"kind":"file","kind":"dir"})", "duplicate field `kind` at line 1 column 21"},
      {R"(["file",5,"e",null])", R"({"kind":"file","size":5,"etag":"e","blake3":null})"},
      {R"(["file",5,"e"])", "invalid length 3, expected struct RemoteStat with 4 elements at line 1 column 14"},
      {R"(["file"])", "invalid length 3, expected struct RemoteStat with 4 elements at line 1 column 8"},
      {R"(["file",5,"e",null,1])", "trailing characters at line 1 column 20"},
      {R"({"kind":"dir"} {"kind":"dir"})", "trailing characters at line 1 column 16"},
      {R"({"kind":"dir"}x)", "trailing characters at line 1 column 15"},
      {"{\"kind\":\"dir\"}\r\n\t ", R"({"kind":"dir","size":0,"etag":"","blake3":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<RemoteStat>(c.text), c.expected) << c.text;
}

TEST(PartState, Reads) {
  const Case cases[] = {
      {R"({"v":1,"remote":"r","size":10,"etag":"","chunk":4,"done":[[0,2]]})",
       R"({"v":1,"remote":"r","size":10,"etag":"","chunk":4,"done":[[0,2]]})"},
      {R"({"v":2,"remote":"r","size":10,"etag":"","chunk":4,"done":[]})",
       R"({"v":2,"remote":"r","size":10,"etag":"","chunk":4,"done":[]})"},
      {R"([1,"r",10,"e",4,[[0,1],[3,4]]])", R"({"v":1,"remote":"r","size":10,"etag":"e","chunk":4,"done":[[0,1],[3,4]]})"},
      {R"({"v":1,"remote":"r","size":10,"etag":"","chunk":4})", "missing field `done` at line 1 column 50"},
      {R"({"chunk":4})", "missing field `v` at line 1 column 11"},
      {R"({"v":1,"remote":"r","size":10,"etag":"","chunk":4,"done":null})",
       "invalid type: null, expected a sequence at line 1 column 61"},
      {R"({"v":1,"remote":"r","size":10,"etag":null,"chunk":4,"done":[]})",
       "invalid type: null, expected a string at line 1 column 41"},
      {R"({"v":1,"remote":"r","size":10,"etag":"","chunk":4,"done":[[0]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 61"},
      {R"({"v":1,"remote":"r","size":10,"etag":"","chunk":4,"done":[[0,1,2]]})",
       "trailing characters at line 1 column 64"},
      {R"({"v":1,"remote":"r","size":10,"etag":"","chunk":4,"done":[[0,-1]]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 63"},
      {R"({"v":4294967296,"remote":"r","size":10,"etag":"","chunk":4,"done":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"([1,"r",10,"e",4])", "invalid length 5, expected struct PartState with 6 elements at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<PartState>(c.text), c.expected) << c.text;
}

TEST(PartState, ResumeStateIsUsedOnlyWhenItReadsAsVersionOne) {
  PartState s{1, "dev:/a/b.bin", 1 << 20, "W/\"e\"", 65536, {{0, 2}, {5, 9}}};
  EXPECT_EQ(usable_resume_state(part_state_json(s)), s);
  EXPECT_EQ(usable_resume_state(std::nullopt), std::nullopt);
  EXPECT_EQ(usable_resume_state(std::string("{")), std::nullopt);
  s.v = 2;
  EXPECT_EQ(usable_resume_state(part_state_json(s)), std::nullopt);
}

TEST(PartState, WrittenFileReadByPython) {
  drt::TempDir dir;
  PartState s{1, "ñame \"quoted\"", 18446744073709551615ull, "", 4194304, {{0, 3}, {4, 18446744073709551615ull}}};
  drt::write_file(dir.path() / "f.j8part.json", part_state_json(s));
  EXPECT_EQ(drt::python_compact(dir.path() / "f.j8part.json"), part_state_json(s));
  drt::write_file(dir.path() / "py.json", drt::python_indented(dir.path() / "f.j8part.json"));
  EXPECT_EQ(read_part_state(drt::read_file(dir.path() / "py.json")), s);
}

TEST(UploadStarted, Reads) {
  const Case cases[] = {
      {R"({"id":"u","chunk_size":8})", R"({"id":"u","chunk_size":8,"done":[]})"},
      {R"(["u",8])", R"({"id":"u","chunk_size":8,"done":[]})"},
      {R"(["u",8,[[1,3]]])", R"({"id":"u","chunk_size":8,"done":[[1,3]]})"},
      {R"({"id":"u"})", "missing field `chunk_size` at line 1 column 10"},
      {R"(["u"])", "invalid length 1, expected struct UploadStarted with 3 elements at line 1 column 5"},
      {R"({"id":"u","chunk_size":8,"done":[{"a":1}]})", "invalid type: map, expected a tuple of size 2 at line 1 column 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<UploadStarted>(c.text), c.expected) << c.text;
}

}  // namespace

// The listing reader: envelope, entries, duplicate members and number kinds, and Entry::info.
#include "ombrix-core/remote/quillmere/listing.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

// This test program counts the bytes it holds through operator new, to see what a listing costs in memory.
namespace {
// Bytes currently held through the replaced operator new, and the highest total seen since the
// last reset by the memory test.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
// Each block carries a header holding its requested size, and its width is the strictest
// fundamental alignment, so the pointer handed out is aligned as malloc's was. If that alignment
// is 16, a 24-byte request takes 40 bytes from malloc and the caller gets base + 16.
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

// Global replacement: every allocation in the program, the library's included, passes through here
// and adds its size to the live count.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  // fetch_add returns the total before the add, so n is added again to get the total that includes
  // this block.
  std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // Raises the peak only while this total is higher; on failure compare_exchange_weak reloads
  // peak, so the loop ends once this total is stored or another thread has stored a higher one.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}
// Subtracts the size recorded in the header rather than trusting any caller-supplied size; a null
// pointer is ignored as the standard requires.
void operator delete(void* p) noexcept {
  if (!p) return;
  void* base = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*static_cast<std::size_t*>(base));
  std::free(base);
}
// The sized form defers to the header so that both forms of delete subtract the same amount.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace ombrix_core::remote::quillmere {
namespace {

// Reduces a result to one comparable string: "<ok>" on success, the Api message when the error has
// one, otherwise its display text.
std::string api_text(const std::expected<std::vector<Entry>, Error>& r) {
  if (r) return "<ok>";
  return r.error().api_text() ? *r.error().api_text() : r.error().display();
}

constexpr const char* kUndecodable = "invalid json response: error decoding response body";

// The order of checks shows in the cases: a status of "error" wins over a null "results", but a
// missing "results" is undecodable. Repeated envelope members, trailing text, a string holding
// invalid UTF-8 and 100000 nested brackets, past the depth limit, are also undecodable. When
// several entries are bad, only the first is reported.
TEST(ListingTest, EnvelopeFailures) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {R"({"status":"ok","results":null})", "invalid results: invalid type: null, expected a sequence"},
      {R"({"status":"error","results":null})", "status: error"},
      {R"({"status":"error"})", kUndecodable},
      {R"({"results":[]})", kUndecodable},
      {R"({"status":7,"results":[]})", kUndecodable},
      {R"([1,2])", kUndecodable},
      {R"({"status":"ok","results":[]} x)", kUndecodable},
      {"", kUndecodable},
      {"{\"status\":\"ok\",\"results\":[{\"name\":\"\xff\",\"type\":\"file\"}]}", kUndecodable},
      {R"({"status":"ok","status":"ok","results":[]})", kUndecodable},
      {R"({"status":"ok","results":[],"results":[]})", kUndecodable},
      {R"({"results":{"a":[1]},"status":"ok"})", "invalid results: invalid type: a map, expected a sequence"},
      {R"({"status":"ok","results":[{"name":"a","type":"f"},[1],{"name":2,"type":"f"}]})",
       "invalid results: invalid type: a sequence, expected struct Entry"},
      {std::string(100000, '[') + std::string(100000, ']'), kUndecodable},
  };
  // Only the first 60 characters of a body are shown on failure, since one case is 200000
  // characters long.
  for (const auto& c : cases) EXPECT_EQ(api_text(parse_listing(c.body)), c.text) << c.body.substr(0, 60);
  // Whitespace around the document and an unknown envelope member holding nested containers are
  // accepted and ignored.
  EXPECT_EQ(parse_listing(R"( {"status":"ok","results":[],"extra":{"a":[1,2.5]}} )").value().size(), 0u);
}

// Every case follows a valid first entry, so each failure also shows that the good entry before it
// does not hide the error.
TEST(ListingTest, EntryFailuresNameTheProblem) {
  auto with = [](std::string entry) { return R"({"status":"ok","results":[{"name":"ok","type":"file"},)" + entry + "]}"; };
  struct Case {
    std::string entry;
    std::string text;
  } cases[] = {
      {R"({"name":"a","type":"file","size":12.0})", "invalid results: invalid type: floating point `12.0`, expected i64"},
      {R"({"name":"a","type":"file","time":1e3})", "invalid results: invalid type: floating point `1e3`, expected i64"},
      {R"({"name":"a","type":"file","size":9223372036854775808})",
       "invalid results: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"a","type":"file","size":null})", "invalid results: invalid type: null, expected i64"},
      {R"({"name":"a","name":"b","type":"file"})", "invalid results: duplicate field `name`"},
      {R"({"type":"file"})", "invalid results: missing field `name`"},
      {R"({"name":"a"})", "invalid results: missing field `type`"},
      {R"({"name":1,"type":"file"})", "invalid results: invalid type: integer `1`, expected a string"},
      {R"({"name":"a","type":"file","metadata":null})", "invalid results: invalid type: null, expected struct Meta"},
      {R"({"name":"a","type":"file","metadata":{"can_read":"yes"}})",
       "invalid results: invalid type: string \"yes\", expected a boolean"},
      {R"("x")", "invalid results: invalid type: string \"x\", expected struct Entry"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_text(parse_listing(with(c.entry))), c.text) << c.entry;
}

// Unknown members, even repeated ones such as "x", are skipped rather than reported as duplicates,
// and "junk" in the envelope is ignored.
TEST(ListingTest, EntriesBecomeFileInfos) {
  auto r = parse_listing(R"({"status":"ok","junk":1,"results":[
    {"name":"min","type":"file"},
    {"name":"neg","type":"file","size":-1,"time":0,"x":{"y":[]},"x":2},
    {"name":"t","type":"file","time":1500,"size":7,"path":"/p/t"},
    {"name":"late","type":"file","time":9223372036854775807},
    {"name":"D","type":"Directory","time":-5},
    {"name":"d","type":"directory","metadata":{"can_upload":false}},
    {"name":"f","type":"file","metadata":{"can_upload":false,"can_read":null,"can_delete":false,"other":3}},
    {"name":"d2","type":"directory","metadata":{"can_create_file":null,"can_create_directory":false}},
    {"name":"d3","type":"directory","metadata":{"can_create_file":true,"can_create_directory":false}},
    {"name":"d4","type":"directory","metadata":{"can_create_file":false,"can_create_directory":true}}
  ]})");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 10u);
  std::vector<FileInfo> f;
  std::vector<std::string> paths;
  for (auto& e : *r) {
    paths.push_back(e.path);
    f.push_back(std::move(e).info());
  }
  EXPECT_EQ(paths[0], "");
  EXPECT_EQ(paths[2], "/p/t");
  // An absent size stays 0, which is a known size of zero; only a negative size means unknown
  // (entry 1).
  EXPECT_EQ(f[0].size, 0u);
  EXPECT_FALSE(f[0].mtime);
  EXPECT_TRUE(f[0].can_read && f[0].can_write && f[0].can_rename && f[0].can_move && f[0].can_delete);
  EXPECT_FALSE(f[1].size);
  EXPECT_FALSE(f[1].mtime);
  // A time of 1500 ms maps to 1.5 s after the epoch; entry 4's time of -5 counts as unknown.
  EXPECT_EQ(f[2].mtime, SystemTime(std::chrono::milliseconds(1500)));
  EXPECT_FALSE(f[3].mtime);  // beyond the clock's range: unknown, not a failure
  // The type test is case-sensitive: "Directory" is a file.
  EXPECT_FALSE(f[4].is_dir);
  EXPECT_FALSE(f[4].mtime);
  EXPECT_TRUE(f[5].is_dir);
  EXPECT_TRUE(f[5].can_write);  // can_upload is about files
  EXPECT_FALSE(f[6].can_write);
  EXPECT_TRUE(f[6].can_read);
  EXPECT_FALSE(f[6].can_delete);
  // A null can_create_file counts as absent, so can_create_directory (false) decides; in d3 and d4
  // can_create_file is present and wins.
  EXPECT_FALSE(f[7].can_write);
  EXPECT_TRUE(f[8].can_write);
  EXPECT_FALSE(f[9].can_write);
}

// A hostile body must not cost many times its own size: values nobody reads (unknown members, the items after
// a failed entry, a document that is no envelope) are parsed and forgotten, not kept as a tree.
TEST(ListingTest, MemoryStaysNearTheBodySize) {
  // About 2 MB of "0," items, used as an unknown member, an unknown member inside an entry, the
  // items of "results" (the first fails, and the rest are only parsed), and a top-level array that
  // is refused at its first bracket.
  std::string zeros;
  for (int i = 0; i < 1'000'000; ++i) zeros += "0,";
  zeros += "0";
  const std::string bodies[] = {
      R"({"status":"ok","results":[],"junk":[)" + zeros + "]}",
      R"({"status":"ok","results":[{"name":"a","type":"f","x":[)" + zeros + "]}]}",
      R"({"status":"ok","results":[)" + zeros + "]}",
      "[" + zeros + "]",
  };
  for (const auto& body : bodies) {
    // The peak is reset to the current total so it measures only this parse; extra memory at the
    // peak must stay below the body's size.
    g_peak = g_live.load();
    std::size_t before = g_live.load();
    (void)parse_listing(body);
    EXPECT_LT(g_peak.load() - before, body.size()) << body.substr(0, 50);
  }
}

}  // namespace
}  // namespace ombrix_core::remote::quillmere

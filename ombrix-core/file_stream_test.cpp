#include "ombrix-core/file_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ombrix-core/runtime/runtime.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_core {
namespace {

using runtime::Task;

struct Read {
  std::vector<std::size_t> chunks;
  std::string content;
  std::optional<IoError> error;
};

Task<IoResult<Read>> read_all(std::filesystem::path p) {
  auto opened = co_await file_stream(std::move(p));
  if (!opened) co_return std::unexpected(opened.error());
  Read r;
  while (auto item = co_await opened->next()) {
    if (!*item) {
      r.error = item->error();
      continue;
    }
    r.chunks.push_back((*item)->size());
    r.content.append((*item)->begin(), (*item)->end());
  }
  co_return r;
}

TEST(FileStream, YieldsChunksOfAtMost4096Bytes) {
  runtime::Runtime rt(2);
  ombrix_testing::ScratchDir dir;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  } cases[] = {{0, {}}, {1, {1}}, {4096, {4096}}, {10000, {4096, 4096, 1808}}};
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7);
    auto p = dir / ("f" + std::to_string(c.size));
    ombrix_testing::write_file(p, content);
    auto r = block_on(rt, read_all(p));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->chunks, c.chunks) << c.size;
    EXPECT_EQ(r->content, content);
    EXPECT_FALSE(r->error.has_value());
  }
}

TEST(FileStream, OpenErrorsComeBeforeAnyStream) {
  runtime::Runtime rt(2);
  ombrix_testing::ScratchDir dir;
  auto missing = block_on(rt, read_all(dir / "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(FileStream, AReadErrorIsOneItemAndEndsTheStream) {
  runtime::Runtime rt(2);
  ombrix_testing::ScratchDir dir;
  // A directory opens read-only but every read fails with EISDIR.
  auto r = block_on(rt, read_all(dir.path()));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->chunks.empty());
  ASSERT_TRUE(r->error.has_value());
  EXPECT_NE(r->error->os_code, 0);
}

TEST(FileStream, AFileRemovedWhileStreamedStillReadsWhatWasOpened) {
  runtime::Runtime rt(2);
  ombrix_testing::ScratchDir dir;
  auto p = dir / "vanishing";
  ombrix_testing::write_file(p, std::string(9000, 'x'));
  auto r = block_on(rt, [](std::filesystem::path p) -> Task<IoResult<std::size_t>> {
    auto s = co_await file_stream(p);
    if (!s) co_return std::unexpected(s.error());
    std::filesystem::remove(p);
    std::size_t total = 0;
    while (auto item = co_await s->next()) {
      if (!*item) co_return std::unexpected(item->error());
      total += (*item)->size();
    }
    co_return total;
  }(p));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 9000u);
}

TEST(ByteStream, CollectsAndStopsAtTheFirstError) {
  runtime::Runtime rt(2);
  auto whole = block_on(rt, [](ByteStream s) -> Task<IoResult<Bytes>> { co_return co_await s.collect(); }(
                                ByteStream::from_bytes(Bytes{1, 2, 3, 4, 5}, 2)));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, (Bytes{1, 2, 3, 4, 5}));
  auto failed = block_on(rt, [](ByteStream s) -> Task<IoResult<Bytes>> { co_return co_await s.collect(); }(
                                 ByteStream::failing(IoError::of_kind(IoKind::TimedOut))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, IoKind::TimedOut);
}

}  // namespace
}  // namespace ombrix_core

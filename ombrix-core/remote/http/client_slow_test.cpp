// The real 30 s limit on waiting for the next data of a response: a silent event stream ends with an Http
// time-out after about 30 s, not sooner and not never.
#include <gtest/gtest.h>

#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/quillmere_server.hpp"

namespace ombrix_core::remote {
namespace {

TEST(HttpIdleLimitTest, SilentEventStreamEndsAfterThirtySeconds) {
  ombrix_testing::QuillmereServer server;
  server.set_features({{"keepalive", 120.0}});
  runtime::Runtime rt(2);
  auto r = RemoteBuilder(server.url(), server.token(), false).build();
  ASSERT_TRUE(r);
  auto body = [](Remote r) -> runtime::Task<std::pair<Result<int>, std::chrono::steady_clock::duration>> {
    auto stream = co_await r->watch(std::nullopt);
    if (!stream) co_return std::pair(Result<int>(std::unexpected(stream.error())), std::chrono::steady_clock::duration{});
    auto start = std::chrono::steady_clock::now();
    auto frame = co_await stream->next();
    auto took = std::chrono::steady_clock::now() - start;
    if (frame && !*frame) co_return std::pair(Result<int>(std::unexpected(frame->error())), took);
    co_return std::pair(Result<int>(0), took);
  };
  auto [result, took] = runtime::block_on(rt, body(*r));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Http);
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LE(took, std::chrono::seconds(40));
}

}  // namespace
}  // namespace ombrix_core::remote

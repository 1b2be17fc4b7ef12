// Remote: the choice of back-end, the builder's token rule, the server text normalisation, and the answers
// that a back-end without the Quillmere-only operations gives at once.
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/remote/quillmere/quillmere.hpp"
#include "ombrix-core/remote/sftp/sftp.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "ombrix-core/config/config.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/fake_backend.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_core::remote {
namespace {

// The back-end `remote` holds when it is of kind `B`, else null.
template <class B>
const B* held(const Remote& remote) {
  return dynamic_cast<const B*>(remote.backend().get());
}

TEST(NormalizeServerTest, Cases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  https://files.example.com/ \t", "https://files.example.com"},
      {"files.example.com/", "https://files.example.com"},
      {"files.example.com:8443", "https://files.example.com:8443"},
      {"\xE2\x80\x83 http://h// \xC2\xA0", "http://h"},
      {"sftp://user@h/dir/", "sftp://user@h/dir"},
      {"h/go?u=https://x", "h/go?u=https://x"},
      {"", "https:"},
      {" \n ", "https:"},
      // An overlong form of U+00A0 is not white space: invalid bytes stay.
      {"\xC0\xA0h\xC0\xA0", "https://\xC0\xA0h\xC0\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server(c.in), c.out) << c.in;
}

TEST(RemoteBuilderTest, ChoosesTheBackEndFromTheSchemeText) {
  auto sftp = RemoteBuilder("", "", false).url("sftp://host/dir").token("t").build();
  ASSERT_TRUE(sftp);
  ASSERT_NE(held<sftp::Sftp>(*sftp), nullptr);
  EXPECT_EQ(held<sftp::Sftp>(*sftp)->root(), "dir");

  for (const char* url : {"https://h", "SFTP://h"}) {
    auto r = RemoteBuilder("", "", false).url(url).build();
    ASSERT_TRUE(r) << url;
    EXPECT_NE(held<quillmere::Quillmere>(*r), nullptr) << url;
  }
  auto bare = RemoteBuilder("", "", false).url("files.example.com").build();
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), ErrorKind::Url);
  auto hostless = RemoteBuilder("", "", false).url("sftp:///x").build();
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error(), Error::api("missing host"));
}

TEST(RemoteBuilderTest, SavedTokenStaysOnlyWithItsServer) {
  ombrix_testing::ScratchDir dir;
  config::update(dir.path(), config::Session{"https://a.example", "secret", true});
  RemoteBuilder saved = Remote::builder(dir.path());
  EXPECT_EQ(saved.url_text(), "https://a.example");
  EXPECT_EQ(saved.token_text(), "secret");
  EXPECT_TRUE(saved.insecure());
  EXPECT_EQ(Remote::builder(dir.path()).url("https://a.example").token_text(), "secret");
  EXPECT_EQ(Remote::builder(dir.path()).url("https://b.example").token_text(), "");
  EXPECT_EQ(Remote::builder(dir.path()).url("https://a.example/").token_text(), "");
  EXPECT_EQ(Remote::builder(dir.path()).url("https://b.example").token("t2").token_text(), "t2");
  auto empty = Remote::builder(dir.path() / "missing");
  EXPECT_EQ(empty.url_text(), "");
  EXPECT_FALSE(empty.insecure());

  // Built with another server, the token is gone: every operation but probe and delta_supported refuses.
  runtime::Runtime rt(2);
  auto r = Remote::builder(dir.path()).url("http://127.0.0.1:1").build();
  ASSERT_TRUE(r);
  auto body = [](Remote r) -> runtime::Task<std::pair<Result<std::vector<FileInfo>>, bool>> {
    auto ls = co_await r->ls("/");
    bool delta = co_await r->delta_supported();
    co_return std::pair(std::move(ls), delta);
  };
  auto [ls, delta] = runtime::block_on(rt, body(*r));
  EXPECT_EQ(ls.error(), Error::not_authenticated());
  EXPECT_FALSE(delta);
}

// A saved `insecure` goes with its own server only: the builder's URL for any other server (another scheme,
// SFTP included) builds a back-end that checks certificates and host keys.
TEST(RemoteBuilderTest, InsecureStaysOnlyWithItsServer) {
  const struct {
    const char* url;
    bool insecure;
  } cases[] = {
      {"https://a.example/dav", true}, {"HTTPS://A.example:443", true}, {"https://b.example", false},
      {"http://a.example", false},     {"sftp://a.example", false},     {"a.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RemoteBuilder("https://a.example", "t", true).url(c.url).insecure(), c.insecure);
  }
  auto sftp = RemoteBuilder("https://a.example", "", true).url("sftp://a.example/x").build();
  ASSERT_TRUE(sftp && held<sftp::Sftp>(*sftp));
  EXPECT_FALSE(held<sftp::Sftp>(*sftp)->insecure());
}

TEST(RemoteTest, BackEndsWithoutTheQuillmereOperationsAnswerAtOnce) {
  runtime::Runtime rt(2);
  auto sftp = RemoteBuilder("", "", false).url("sftp://192.0.2.1/x").build();
  ASSERT_TRUE(sftp);
  auto fake = std::make_shared<ombrix_testing::FakeBackend>();
  auto body = [](Remote r) -> runtime::Task<std::vector<Error>> {
    std::vector<Error> errors;
    errors.push_back((co_await r->search("/", "q")).error());
    errors.push_back((co_await r->cat_delta("/f", 1 << 20)).error());
    errors.push_back((co_await r->save_delta("/f", ByteStream(), SystemTime{}, std::nullopt)).error());
    errors.push_back((co_await r->watch(std::nullopt)).error());
    if (co_await r->delta_supported()) errors.push_back(Error::api("delta_supported answered true"));
    co_return errors;
  };
  for (const Remote& r : {*sftp, Remote(fake)}) {
    auto errors = runtime::block_on(rt, body(r));
    ASSERT_EQ(errors.size(), 4u);
    for (const auto& e : errors) EXPECT_EQ(e, Error::unsupported());
  }
  // Answered by the interface itself: the back-end never saw them.
  EXPECT_TRUE(fake->calls().empty());
}

}  // namespace
}  // namespace ombrix_core::remote

// The SFTP back-end record: construction from the URL, server paths, attributes and error conversions.
#include "ombrix-core/remote/sftp/sftp.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "ombrix-core/runtime/runtime.hpp"

namespace ombrix_core::remote::sftp {
namespace {

std::shared_ptr<Sftp> make(const std::string& url) {
  auto s = Sftp::create(url, false);
  EXPECT_TRUE(s) << url << ": " << s.error().display();
  return s ? *s : nullptr;
}

TEST(SftpTest, RootFromTheUrlPath) {
  struct Case {
    std::string url;
    std::string root;
  } cases[] = {
      {"sftp://host", ""},           {"sftp://host/", ""},          {"sftp://host/~/", ""},
      {"sftp://host/~/sync/", "sync"}, {"sftp://host/srv/data", "srv/data"}, {"sftp://host/~/~/docs", "docs"},
      {"sftp://host/~", "~"},        {"sftp://host/~~/", "~~"},     {"sftp://host/~//data", "/data"},
      {"sftp://host/My%20Files/", "My%20Files"}, {"sftp://host/My Files/", "My%20Files"},
  };
  for (const auto& c : cases) {
    auto s = make(c.url);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->root(), c.root) << c.url;
  }
}

TEST(SftpTest, HostPortUserAndFailures) {
  auto s = make("sftp://us%40er:secret@example.com:2222/x?q=1#f");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host(), "example.com");
  EXPECT_EQ(s->port(), 2222);
  EXPECT_EQ(s->user(), "us%40er");
  EXPECT_EQ(s->root(), "x");
  auto plain = make("sftp://example.com");
  EXPECT_EQ(plain->port(), 22);
  EXPECT_EQ(plain->user(), "");
  EXPECT_EQ(make("sftp://example.com:22")->port(), 22);
  EXPECT_EQ(make("sftp://[::1]/")->host(), "[::1]");

  auto no_host = Sftp::create("sftp:///path", false);
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().display(), "api error: missing host");
  auto bad = Sftp::create("sftp://exa\x01mple.com/", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Url);
}

TEST(SftpTest, SshFolderFromTheProfile) {
  const char* old = std::getenv("USERPROFILE");
  std::string saved = old ? old : "";
  setenv("USERPROFILE", "/home/someone", 1);
  EXPECT_EQ(make("sftp://h")->ssh_dir(), std::filesystem::path("/home/someone/.ssh"));
  setenv("USERPROFILE", "", 1);
  auto s = make("sftp://h");
  EXPECT_TRUE(s->ssh_dir().has_value());  // the account's profile folder instead
  if (old) setenv("USERPROFILE", saved.c_str(), 1);
  else unsetenv("USERPROFILE");
}

TEST(SftpTest, ServerPaths) {
  struct Case {
    std::string url;
    std::string path;
    std::string server;
  } cases[] = {
      {"sftp://h/sync", "docs/a.txt", "sync/docs/a.txt"}, {"sftp://h/sync", "", "sync"},
      {"sftp://h/sync", "/docs/", "sync/docs"},          {"sftp://h", "docs/a.txt", "docs/a.txt"},
      {"sftp://h", "", "."},                              {"sftp://h", "//", "."},
      {"sftp://h/a/b", "c//d/", "a/b/c//d"},             {"sftp://h/~//data", "/x", "/data/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(make(c.url)->remote(c.path), c.server) << c.url << " " << c.path;
}

TEST(SftpTest, InfoFromAttributes) {
  FileInfo f = info("docs/2024/report.pdf", Attributes{.size = 5, .permissions = 0100644, .mtime = 0});
  EXPECT_EQ(f.name, "report.pdf");
  EXPECT_FALSE(f.is_dir);
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(f.mtime, SystemTime{});
  EXPECT_TRUE(f.can_read && f.can_write && f.can_rename && f.can_move && f.can_delete);

  FileInfo d = info("a/b/", Attributes{.size = 4096, .permissions = 0040755});
  EXPECT_EQ(d.name, "b");
  EXPECT_TRUE(d.is_dir);
  EXPECT_FALSE(d.size);
  EXPECT_FALSE(d.mtime);

  FileInfo bare = info("/", Attributes{});
  EXPECT_EQ(bare.name, "");
  EXPECT_FALSE(bare.is_dir);
  EXPECT_EQ(bare.size, 0u);
  EXPECT_FALSE(info("l", Attributes{.permissions = 0120777}).is_dir);
}

TEST(SftpTest, ErrorConversions) {
  EXPECT_EQ(from_sftp({.status = 2, .message = "whatever"}), Error::not_found());
  EXPECT_EQ(from_sftp({.status = 3, .message = "no"}), Error::permission_denied());
  Error failure = from_sftp({.status = 4, .message = "Failure"});
  EXPECT_EQ(failure.display(), "api error: sftp: Failure");
  EXPECT_EQ(from_sftp({.status = std::nullopt, .message = "channel closed"}).display(), "api error: sftp: channel closed");
  EXPECT_EQ(from_ssh({"could not resolve to any address"}).display(), "api error: ssh: could not resolve to any address");
  EXPECT_EQ(from_io(IoError::from_errno(ENOENT)), Error::not_found());
  EXPECT_EQ(from_io(IoError::from_errno(EACCES)), Error::permission_denied());
  IoError other = IoError::other("disk on fire");
  EXPECT_EQ(from_io(other), Error::api("disk on fire"));
  // Round trip through an I/O error keeps only the kind.
  IoError back = to_io_error(from_io(IoError{IoKind::NotFound, "custom text", 2, {}}));
  EXPECT_EQ(back.kind, IoKind::NotFound);
  EXPECT_NE(back.text, "custom text");
}

TEST(SftpTest, LogoutWithoutConnectionSucceedsAndOthersSayNotConnected) {
  runtime::Runtime rt(2);
  auto s = make("sftp://h/x");
  auto body = [](std::shared_ptr<Sftp> s) -> runtime::Task<std::pair<bool, std::string>> {
    auto out = co_await s->logout();
    auto ls = co_await s->ls("/");
    co_return std::pair<bool, std::string>(out.has_value(), ls ? "" : ls.error().display());
  };
  auto [logged_out, ls_error] = runtime::block_on(rt, body(s));
  EXPECT_TRUE(logged_out);
  EXPECT_EQ(ls_error, "api error: ssh: not connected");
}

}  // namespace
}  // namespace ombrix_core::remote::sftp

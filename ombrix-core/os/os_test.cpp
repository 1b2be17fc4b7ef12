#include "ombrix-core/os/os.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/scratch_dir.hpp"

namespace ombrix_core::os {
namespace {

using ombrix_testing::ScratchDir;
using ombrix_testing::write_file;

TEST(OsTest, ReadFileReadsRegularFilesAndRefusesOthersWithoutBlocking) {
  ScratchDir dir;
  write_file(dir / "a", "hello");
  EXPECT_EQ(read_file(dir / "a"), "hello");
  EXPECT_EQ(read_file(dir / "missing").error().kind, IoKind::NotFound);
  EXPECT_EQ(read_file(dir / "a", 4).error().kind, IoKind::InvalidData);
  EXPECT_EQ(read_file(dir.path()).error().kind, IoKind::InvalidInput);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_file(dir / "fifo").error().kind, IoKind::InvalidInput);  // no writer: must not wait for one
}

TEST(OsTest, FileSizeOnlyOfRegularFiles) {
  ScratchDir dir;
  write_file(dir / "a", std::string(1234, 'x'));
  EXPECT_EQ(os::file_size(dir / "a"), 1234u);
  EXPECT_EQ(os::file_size(dir / "missing"), std::nullopt);
  EXPECT_EQ(os::file_size(dir.path()), std::nullopt);
}

TEST(OsTest, MetadataOfEachKindAndLinksFollowedOrNot) {
  ScratchDir dir;
  write_file(dir / "a", std::string(1234, 'x'));
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink("a", dir / "to-a");
  std::filesystem::create_symlink("nowhere", dir / "dangling");
  const struct {
    const char* name;
    Kind followed, link;
  } cases[] = {{"a", Kind::Regular, Kind::Regular},   {"d", Kind::Folder, Kind::Folder},
               {"to-a", Kind::Regular, Kind::Other}, {"dangling", Kind::Missing, Kind::Other},
               {"missing", Kind::Missing, Kind::Missing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = metadata(dir / c.name);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->kind, c.followed);
    EXPECT_EQ(meta->size, c.followed == Kind::Regular ? 1234u : 0u);
    EXPECT_EQ(link_metadata(dir / c.name)->kind, c.link);
  }
  EXPECT_EQ(metadata(dir / "a" / "below").value().kind, Kind::Missing);  // a file is no folder
  EXPECT_EQ(list_names(dir / "d").value(), std::vector<std::string>{});
  EXPECT_EQ(list_names(dir / "missing").error().kind, IoKind::NotFound);
  EXPECT_TRUE(remove_quietly(dir / "dangling"));
  EXPECT_FALSE(remove_quietly(dir / "dangling"));
}

// Times are read and set at the system's full precision, the same the standard library reads; two times
// compare as the same write when they fall in one 100-ns tick.
TEST(OsTest, LastWriteTimesAtFullPrecision) {
  ScratchDir dir;
  write_file(dir / "a", "x");
  const FileTime when = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(1'600'000'000'123'456'789)));
  ASSERT_TRUE(set_last_write(dir / "a", when));
  EXPECT_EQ(last_write(dir / "a"), when);
  EXPECT_EQ(metadata(dir / "a")->last_write, std::filesystem::last_write_time(dir / "a"));
  EXPECT_EQ(last_write(dir / "missing"), std::nullopt);
  EXPECT_FALSE(set_last_write(dir / "missing", when));

  using std::chrono::nanoseconds;
  const FileTime tick_start = when - nanoseconds(89);  // ...123456700
  EXPECT_TRUE(same_write_time(when, tick_start));
  EXPECT_TRUE(same_write_time(when, tick_start + nanoseconds(99)));
  EXPECT_FALSE(same_write_time(when, tick_start + nanoseconds(100)));
  EXPECT_FALSE(same_write_time(when, tick_start - nanoseconds(1)));
}

TEST(OsTest, PrivateFoldersAreMadeWith0700AndExistingOnesLeftAlone) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
  mode_t old_mask = ::umask(0277);  // would leave 0500
  auto made = make_private_dir(dir / "open" / "a" / "b");
  ::umask(old_mask);
  ASSERT_TRUE(made);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir / "open"), 0755u);
  EXPECT_EQ(mode(dir / "open" / "a"), 0700u);
  EXPECT_EQ(mode(dir / "open" / "a" / "b"), 0700u);
  EXPECT_TRUE(make_private_dir(dir / "open" / "a"));  // already there
  write_file(dir / "file", "x");
  EXPECT_FALSE(make_private_dir(dir / "file" / "sub"));
  EXPECT_TRUE(sync_dir(dir.path()));
  EXPECT_FALSE(sync_dir(dir / "missing"));
}

TEST(OsTest, PositionedWritesFillAtTheirOffsetsAndReportAShortWriteThatCannotGoOn) {
  ScratchDir dir;
  write_file(dir / "f", "0123456789");
  auto fd = open_write_existing(dir / "f", false);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(pwrite_all(fd->get(), "ab", 3));
  ASSERT_TRUE(pwrite_all(fd->get(), "XY", 12));  // past the end: a hole of zeros
  EXPECT_EQ(ombrix_testing::read_file(dir / "f"), std::string("012ab56789\0\0XY", 14));
  auto reader = open_read(dir / "f");
  ASSERT_TRUE(reader);
  unsigned char buffer[8] = {};
  EXPECT_EQ(pread_full(reader->get(), buffer, 2), 8u);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buffer), 8), "2ab56789");
  EXPECT_EQ(pread_full(reader->get(), buffer, 10), 4u);  // stops at the end
  EXPECT_EQ(pread_full(reader->get(), buffer, 100), 0u);
  ASSERT_TRUE(set_length(fd->get(), 4));
  EXPECT_EQ(ombrix_testing::read_file(dir / "f"), "012a");
  EXPECT_EQ(open_write_existing(dir / "missing", false).error().kind, IoKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  ASSERT_TRUE(open_write_existing(dir / "f", true));
  EXPECT_EQ(os::file_size(dir / "f"), 0u);

  // A file size limit makes the first write short (it stops at the limit); the rest, written at the advanced
  // offset, is refused: the bytes up to the limit are in place and the call fails rather than reporting success.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 8;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto result = pwrite_all(fd->get(), "abcdefghij", 4);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code, EFBIG);
  EXPECT_EQ(ombrix_testing::read_file(dir / "f"), std::string("\0\0\0\0abcd", 8));
}

TEST(OsTest, FdClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by the last owner

  // A copy made for a library that closes what it is given: closing it leaves the owner's open.
  Fd original(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto copy = duplicate(original.get());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->get(), original.get());
  EXPECT_NE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, 0);
  copy->reset();
  EXPECT_NE(::fcntl(original.get(), F_GETFD), -1);
}

// An owner whose descriptor someone else closed stops the process at its own close: the number may belong
// to another file by then.
TEST(OsDeathTest, FdClosedBySomeoneElseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ::close(fd.get());
      },
      "closed by someone other than its owner");
}

TEST(OsTest, HostNameAndRandomBytes) {
  EXPECT_FALSE(host_name().empty());
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(std::string_view(reinterpret_cast<char*>(a), 32), std::string_view(reinterpret_cast<char*>(b), 32));
}

// A TCP connection to a listener on the loopback, by address literal (bracketed too) and by name; a port
// nobody listens on gives the connect's error, a name that cannot resolve the resolver's.
TEST(OsTest, ConnectTcp) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::uint16_t port = ntohs(addr.sin_port);
  for (std::string host : {"127.0.0.1", "[127.0.0.1]", "localhost"}) {
    auto c = connect_tcp(host, port);
    ASSERT_TRUE(c) << host << ": " << c.error().text;
    EXPECT_NE(::fcntl(c->get(), F_GETFD) & FD_CLOEXEC, 0);
    auto ports = socket_ports(c->get());
    ASSERT_TRUE(ports);
    EXPECT_EQ(ports->second, port);
    EXPECT_NE(ports->first, 0);
  }
  EXPECT_EQ(socket_ports(listener.get()), std::nullopt);  // no peer
  listener.reset();
  auto refused = connect_tcp("127.0.0.1", port);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;
  EXPECT_FALSE(connect_tcp("no-such-host.invalid", port));
}

// The wake-up pipe and the wait on it: nothing to read until a byte is written, and a zero wait only looks.
TEST(OsTest, PipeAndPoll) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  auto& [r, w] = *pipe;
  PollFd fds[1] = {{.fd = r.get(), .want_read = true}};
  EXPECT_EQ(poll_fds(fds, std::chrono::milliseconds(0)), 0);
  EXPECT_FALSE(fds[0].readable);
  unsigned char byte[1];
  EXPECT_FALSE(read_some(r.get(), byte));  // never blocks
  ASSERT_TRUE(write_all(w.get(), "x"));
  EXPECT_EQ(poll_fds(fds, std::chrono::milliseconds(1000)), 1);
  EXPECT_TRUE(fds[0].readable);
  w.reset();
  EXPECT_EQ(read_some(r.get(), byte), 1u);
  EXPECT_EQ(poll_fds(fds, std::chrono::milliseconds(1000)), 1);
  EXPECT_TRUE(fds[0].readable || fds[0].failed);  // the writer's end closed
}

}  // namespace
}  // namespace ombrix_core::os

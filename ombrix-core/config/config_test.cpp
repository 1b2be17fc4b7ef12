#include "ombrix-core/config/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ombrix-core/config/sync.hpp"
#include "ombrix-core/config/toml.hpp"
#include "ombrix-core/log/log.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/toml_check.hpp"

namespace ombrix_core::config {
namespace {

namespace fs = std::filesystem;
using ombrix_testing::read_file;
using ombrix_testing::write_file;

constexpr std::string_view kSessionOnly =
    "[session]\n"
    "url = \"https://files.example\"\n"
    "token = \"tok-1\"\n"
    "insecure = false\n";

// Records every log line written while it lives, whatever the filter.
class CaptureLog : public log::Sink {
 public:
  void write(const log::Record& record) override { records.push_back(record.message); }
  std::vector<std::string> records;
};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureLog>();
    log::set_filter(log::Filter::parse("trace"));
    previous_ = log::set_sink(sink_);
  }
  void TearDown() override {
    log::set_sink(previous_);
    log::set_filter(log::Filter::parse("info"));
    EXPECT_TRUE(sink_->records.empty()) << "logged by the configuration: " << sink_->records.front();
  }

  fs::path file() const { return dir_ / "ombrix.toml"; }
  void put(std::string_view text) { write_file(file(), text); }
  std::string text() const { return read_file(file()); }

  // tomllib reads the file, and it holds the same values as our own reading of it.
  void expect_tomllib_agrees() const {
    auto tagged = ombrix_testing::tomllib_read(file());
    ASSERT_TRUE(tagged) << "tomllib refused:\n" << text();
    auto doc = parse_document(text());
    ASSERT_TRUE(doc);
    EXPECT_EQ(ombrix_testing::tomllib_difference(*tagged, *doc), "");
  }

  ombrix_testing::ScratchDir scratch_{"config"};
  fs::path dir_ = scratch_.path();
  std::shared_ptr<CaptureLog> sink_;
  std::shared_ptr<log::Sink> previous_;
};

TEST_F(Config, NoFile) {
  EXPECT_EQ(load(dir_), Session{});
  EXPECT_EQ(features(dir_), std::nullopt);
  forget(dir_);
  update(dir_, std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Config, FirstSignInCreatesPrivateFolderAndFile) {
  fs::path data = dir_ / "local" / "Quillmere";
  ::chmod(dir_.c_str(), 0755);
  remember(data, "https://files.example", "tok-1");

  EXPECT_EQ(read_file(data / "ombrix.toml"), kSessionOnly);
  EXPECT_EQ(load(data), (Session{"https://files.example", "tok-1", false}));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(data / "ombrix.toml"), 0600u);
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(dir_ / "local"), 0700u);
  EXPECT_EQ(mode(dir_), 0755u) << "a folder that existed keeps its mode";
  EXPECT_FALSE(fs::exists(data / "ombrix.toml.tmp"));
}

TEST_F(Config, RememberWritesOnlyWhatChanges) {
  const std::string original = std::string("# keep me\n") + std::string(kSessionOnly);
  put(original);
  remember(dir_, "", "tok-2");
  remember(dir_, "https://files.example", "");
  remember(dir_, "https://files.example", "tok-1");  // the saved values again
  EXPECT_EQ(text(), original);

  remember(dir_, "https://files.example", "tok-2");
  EXPECT_EQ(load(dir_), (Session{"https://files.example", "tok-2", false}));
  EXPECT_EQ(text().find("# keep me"), std::string::npos);
}

TEST_F(Config, InsecureIsKeptAndForgetKeepsServer) {
  put("[session]\nurl = \"https://a\"\ntoken = \"t\"\ninsecure = true\n");
  remember(dir_, "https://a", "t2");
  EXPECT_EQ(load(dir_), (Session{"https://a", "t2", true}));

  forget(dir_);
  EXPECT_EQ(text(), "[session]\nurl = \"https://a\"\ntoken = \"\"\ninsecure = true\n");
  EXPECT_EQ(load(dir_), (Session{"https://a", "", true}));

  // A second forget writes nothing: the mark added by hand survives.
  put(text() + "# mark\n");
  forget(dir_);
  EXPECT_NE(text().find("# mark"), std::string::npos);
}

// `insecure` belongs to the server it was set for: a sign-in to another scheme, host or port starts with
// certificates checked, and the flag does not come back when the first server is chosen again.
TEST_F(Config, InsecureBelongsToItsServer) {
  const struct {
    const char* url;
    bool same_server;
  } cases[] = {
      {"https://files.example/other/path?x=1", true},
      {"HTTPS://Files.Example", true},
      {"https://files.example:443/", true},
      {"https://files.example:/", true},
      {"http://files.example/", false},
      {"https://files.example:8443/", false},
      {"https://other.example/", false},
      {"https://files.example.other.example/", false},
      {"https://files.example@other.example/", false},
      {"https://user@files.example/", false},
      {"files.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    put("[session]\nurl = \"https://files.example/dav\"\ntoken = \"t\"\ninsecure = true\n");
    remember(dir_, c.url, "t2");
    EXPECT_EQ(load(dir_), (Session{c.url, "t2", c.same_server}));
  }

  put("[session]\nurl = \"http://h:8080\"\ntoken = \"t\"\ninsecure = true\n");
  remember(dir_, "http://H:8080/x", "t2");
  EXPECT_TRUE(load(dir_).insecure);
  remember(dir_, "http://h:8081", "t3");
  remember(dir_, "http://h:8080", "t4");
  EXPECT_EQ(load(dir_), (Session{"http://h:8080", "t4", false}));
}

// A configuration path that is not a regular file is an unreadable file for every reader, found out
// without waiting for a writer, and a sign-in replaces it.
TEST_F(Config, FifoIsAnUnreadableFile) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto reads = std::async(std::launch::async, [&] {
    return std::tuple(read(file()).has_value(), load(dir_), features(dir_), ledger_wal(dir_), ignore(dir_));
  });
  if (reads.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "reading a FIFO waits for a writer";
    while (reads.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);  // a writer that comes and goes ends each read
      if (fd >= 0) ::close(fd);
    }
    return;
  }
  EXPECT_EQ(reads.get(), std::tuple(false, Session{}, std::optional<Features>(), true, Ignore::defaults()));
  forget(dir_);
  EXPECT_TRUE(fs::is_fifo(file()));

  remember(dir_, "https://files.example", "tok-1");
  EXPECT_EQ(text(), kSessionOnly);
}

TEST_F(Config, RewriteKeepsOtherKeysInTheFixedLayout) {
  put(R"(# my settings
title = "home"
answer = 42
only.sub.table = 1

[windows]
provider_name = "Quillmere"
autostart = true

[features]
server_locked = true

[sync]
ledger_wal = false
ignore = ["b", "a"]
extra.deep = { k = 1 }
tags = ['one']

[[hosts]]
name = "one"
[[hosts]]
name = "two"
[hosts.meta]
x = 1
)");
  remember(dir_, "https://files.example", "tok-1");
  EXPECT_EQ(text(),
            "answer = 42\n"
            "title = \"home\"\n"
            "\n"
            "[session]\n"
            "url = \"https://files.example\"\n"
            "token = \"tok-1\"\n"
            "insecure = false\n"
            "\n"
            "[features]\n"
            "server_locked = true\n"
            "\n"
            "[[hosts]]\n"
            "name = \"one\"\n"
            "\n"
            "[[hosts]]\n"
            "name = \"two\"\n"
            "\n"
            "[hosts.meta]\n"
            "x = 1\n"
            "\n"
            "[only.sub]\n"
            "table = 1\n"
            "\n"
            "[sync]\n"
            "ignore = [\n"
            "    \"b\",\n"
            "    \"a\",\n"
            "]\n"
            "ledger_wal = false\n"
            "tags = [\"one\"]\n"
            "\n"
            "[sync.extra.deep]\n"
            "k = 1\n"
            "\n"
            "[windows]\n"
            "autostart = true\n"
            "provider_name = \"Quillmere\"\n");
  expect_tomllib_agrees();
  EXPECT_FALSE(ledger_wal(dir_));
  EXPECT_EQ(ignore(dir_), (Ignore{"a", "b"}));
  EXPECT_EQ(features(dir_), (Features{true, false}));
}

TEST_F(Config, SecretsThatNeedEscapingRoundTrip) {
  // Whatever bytes of valid UTF-8 a server hands out survive a save and a load.
  const std::string url = "https://h/ä?q=\"x\"&p=\\";
  const std::string token = "t\"\\\n\t\x01\x7f\xe2\x98\x83 '''\"\"\"#[x]";
  put("[windows]\nicon = 'C:\\icons\\q.ico'\n");
  remember(dir_, url, token);
  EXPECT_EQ(load(dir_), (Session{url, token, false}));
  expect_tomllib_agrees();
}

// A rewrite whose text would not read back (a token that is not UTF-8; a table inside an array nested past
// what the parser reads inline, in a file that reads) keeps the file as it was, and says so once: the saved
// sign-in stays, and nothing else of the file is lost at the next start.
TEST_F(Config, ARewriteThatWouldNotReadBackKeepsTheFile) {
  const struct {
    const char* name;
    std::string file;
    std::string token;
  } cases[] = {
      {"a token that is not UTF-8", std::string(kSessionOnly), "bad\xff"},
      {"a table inside an array, 255 levels deep",
       "a = [0, {b" + repeat(".b", 254) + " = 1}]\n\n" + std::string(kSessionOnly), "tok-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.file);
    ASSERT_TRUE(read(file()));
    remember(dir_, "https://files.example", c.token);
    EXPECT_EQ(text(), c.file);
    EXPECT_EQ(load(dir_).token, "tok-1");
    ASSERT_EQ(sink_->records.size(), 1u);
    EXPECT_EQ(sink_->records[0], file().string() + " is kept as it was: its new content cannot be written so that it reads back");
    sink_->records.clear();
  }
}

TEST_F(Config, UnreadableOrInvalidFileMeansDefaults) {
  const std::string cases[] = {
      "this is not toml",
      "session = \"plain\"\nwindows = { a = 1 }\n",
      "[session]\nurl = 5\n",
      "[session]\ntoken = true\n",
      "[session]\ninsecure = \"yes\"\n",
      "[session]\nurl = \"https://a\"\ntoken = \"t\"\n[windows]\nbroken = \n",
      "[session]\nurl = \"https://a\xff\"\ntoken = \"t\"\n",  // not UTF-8
      "[session]\nurl = \"https://a\"\ntoken = \"t\"\nurl = \"https://b\"\n",  // duplicate key
      "[[session]]\nurl = \"https://a\"\n",
      "a" + [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += ".b";
        return s;
      }() + " = 1\n",
      // A string ending in four quotes, then a key far too deep on the same line.
      R"(t = { s = """x"""", a)" + repeat(".b", 100000) + " = 1 }\n",
      R"(t = { s = '''x'''', a)" + repeat(".b", 100000) + " = 1 }\n",
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE(content.substr(0, 60));
    put(content);
    EXPECT_EQ(read(file()), std::nullopt);
    EXPECT_EQ(load(dir_), Session{});
    forget(dir_);
    update(dir_, std::nullopt);
    EXPECT_EQ(text(), content);

    remember(dir_, "https://files.example", "tok-1");
    EXPECT_EQ(text(), kSessionOnly);
  }
  // A folder where the file should be is unreadable too, and cannot be replaced.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(load(dir_), Session{});
  remember(dir_, "https://files.example", "tok-1");
  EXPECT_TRUE(fs::is_directory(file()));
}

// A file that reads is rewritten into one that reads: a sign-out never turns the saved server into a file
// the next start refuses. A file too deep to read is left as it is.
TEST_F(Config, SignOutKeepsTheFileReadable) {
  const std::string session = "\n[session]\nurl = \"https://a\"\ntoken = \"t\"\n";
  const struct {
    std::string content;
    bool readable;
  } cases[] = {
      {"a" + repeat(".b", kMaxNesting - 1) + " = 1\n" + session, true},
      {"t = [" + repeat("{ c = [", 100) + repeat("] }", 100) + "]\n" + session, true},
      {R"(t = { s = """x"""", a)" + repeat(".b", 1000) + " = 1 }" + session, false},
      {R"(t = { s = '''x'''', a)" + repeat(".b", 1000) + " = 1 }" + session, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    put(c.content);
    auto before = read(file());
    EXPECT_EQ(before.has_value(), c.readable);
    forget(dir_);
    if (before) {
      auto after = read(file());
      ASSERT_TRUE(after) << "the rewrite cannot be read";
      EXPECT_EQ(after->session, (Session{"https://a", "", false}));
      EXPECT_EQ(after->rest, before->rest);
    } else {
      EXPECT_EQ(text(), c.content);
    }
  }
}

TEST_F(Config, Toml11FileIsReadAndItsValuesKept) {
  // Forms that TOML 1.1 added: a file using them is valid, so a sign-in keeps its other keys.
  put("[session]\n"
      "url = \"https://a\"\n"
      "token = \"t\\x41\"\n"
      "[windows]\n"
      "title = \"\\e[1m\"\n"
      "start = 07:32\n"
      "icon = {\n"
      "  path = \"q.ico\",\n"
      "  size = 16,\n"
      "}\n"
      "[sync]\n"
      "ledger_wal = false\n");
  EXPECT_EQ(load(dir_), (Session{"https://a", "tA", false}));
  EXPECT_FALSE(ledger_wal(dir_));

  remember(dir_, "https://a", "t2");
  EXPECT_EQ(text(),
            "[session]\n"
            "url = \"https://a\"\n"
            "token = \"t2\"\n"
            "insecure = false\n"
            "\n"
            "[sync]\n"
            "ledger_wal = false\n"
            "\n"
            "[windows]\n"
            "start = 07:32:00\n"
            "title = \"\\u001B[1m\"\n"
            "\n"
            "[windows.icon]\n"
            "path = \"q.ico\"\n"
            "size = 16\n");
}

TEST_F(Config, SessionTableDetails) {
  put("[session]\n");
  EXPECT_EQ(load(dir_), Session{});

  put("[session]\nurl = \"https://a\"\ntoken = \"t\"\nextra = [1, 2]\n");
  EXPECT_EQ(load(dir_), (Session{"https://a", "t", false}));
  remember(dir_, "https://a", "t2");
  EXPECT_EQ(text(), "[session]\nurl = \"https://a\"\ntoken = \"t2\"\ninsecure = false\n");

  // An inline session table reads the same.
  put("session = { url = \"https://a\", token = \"t\", insecure = true }\n");
  EXPECT_EQ(load(dir_), (Session{"https://a", "t", true}));
}

TEST_F(Config, UpdateWithoutSession) {
  put(kSessionOnly);
  update(dir_, std::nullopt);
  EXPECT_FALSE(fs::exists(file()));

  put(std::string(kSessionOnly) + "\n[windows]\nautostart = true\n");
  update(dir_, std::nullopt);
  EXPECT_EQ(text(), "[windows]\nautostart = true\n");

  // No stored session and no session to store: nothing is written or deleted, whatever the file holds.
  put("# comment\n[windows]\nautostart = true\n");
  update(dir_, std::nullopt);
  EXPECT_EQ(text(), "# comment\n[windows]\nautostart = true\n");

  // A new session goes into a file that had none.
  update(dir_, Session{"https://b", "t", true});
  EXPECT_EQ(text(), "[session]\nurl = \"https://b\"\ntoken = \"t\"\ninsecure = true\n\n[windows]\nautostart = true\n");
}

TEST_F(Config, FeaturesAreValidatedOnlyByTheirOwnReader) {
  put("[features]\nremote_search = true\nbeta = true\n");
  EXPECT_EQ(features(dir_), std::nullopt);
  EXPECT_EQ(load(dir_), Session{});
  remember(dir_, "https://files.example", "tok-1");
  EXPECT_EQ(text(), std::string(kSessionOnly) + "\n[features]\nbeta = true\nremote_search = true\n");

  struct Case {
    const char* content;
    std::optional<Features> expected;
  } cases[] = {
      {"", Features{}},
      {"[windows]\nx = 1\n", Features{}},
      {"[features]\n", Features{}},
      {"[features]\nserver_locked = true\n", Features{true, false}},
      {"[features]\nremote_search = true\nserver_locked = false\n", Features{false, true}},
      {"[session]\nurl = 7\n[features]\nremote_search = true\n", Features{false, true}},
      {"features = true\n", std::nullopt},
      {"[features]\nserver_locked = \"true\"\n", std::nullopt},
      {"[features]\nserver_locked = 1\n", std::nullopt},
      {"[[features]]\n", std::nullopt},
      {"[features]\nserver_locked = true\n[broken\n", std::nullopt},
  };
  for (const auto& c : cases) {
    put(c.content);
    EXPECT_EQ(features(dir_), c.expected) << c.content;
  }
}

TEST(ReadFeatures, ErrorTextsNameTheProblemAndItsPlace) {
  auto doc = parse_document("[features]\nremote_search = true\nbeta = false\n");
  ASSERT_TRUE(doc);
  auto r = read_features(doc->get("features"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown field `beta`, expected `server_locked` or `remote_search` at line 3, column 8");

  doc = parse_document("features = \"on\"\n");
  r = read_features(doc->get("features"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: string, expected struct Features at line 1, column 12");

  doc = parse_document("[features]\nserver_locked = \"secret-ish\"\n");
  r = read_features(doc->get("features"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("secret-ish"), std::string::npos);
  EXPECT_NE(r.error().find("server_locked"), std::string::npos);

  EXPECT_EQ(read_features(nullptr), Features{});
}

}  // namespace
}  // namespace ombrix_core::config

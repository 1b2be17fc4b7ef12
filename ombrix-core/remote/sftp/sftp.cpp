#include "ombrix-core/remote/sftp/sftp.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "ombrix-core/os/os.hpp"
#include "ombrix-core/remote/url.hpp"

namespace ombrix_core::remote::sftp {

Error from_io(IoError error) {
  switch (error.kind) {
    case IoKind::NotFound: return Error::not_found();
    case IoKind::PermissionDenied: return Error::permission_denied();
    default: return Error::api(std::move(error.text));
  }
}

Error from_ssh(SshError error) { return Error::api("ssh: " + error.text); }

Error from_sftp(SftpError error) {
  if (error.status == protocol::kNoSuchFile) return Error::not_found();
  if (error.status == protocol::kPermissionDenied) return Error::permission_denied();
  return Error::api("sftp: " + error.message);
}

FileInfo info(std::string_view name, const Attributes& attributes) {
  while (name.ends_with('/')) name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  FileInfo f;
  f.name = std::string(name);
  f.is_dir = attributes.is_dir();
  if (!f.is_dir) f.size = attributes.size.value_or(0);
  if (attributes.mtime) f.mtime = SystemTime(std::chrono::seconds(*attributes.mtime));
  return f;
}

Result<std::shared_ptr<Sftp>> Sftp::create(std::string_view url, bool insecure) {
  std::string text(url);
  // "sftp:///x" names no host (curl would read "x" as one).
  if (auto sep = text.find("://"); sep != std::string::npos && text.compare(sep + 3, 1, "/") == 0) {
    return std::unexpected(Error::api("missing host"));
  }
  auto u = url::Url::parse(text);
  if (!u && u.error().no_host) return std::unexpected(Error::api("missing host"));
  if (!u) return std::unexpected(Error::url(UrlError{u.error().text}));
  auto host = u->host();
  if (!host || host->empty()) return std::unexpected(Error::api("missing host"));
  std::shared_ptr<Sftp> s(new Sftp());
  s->host_ = std::move(*host);
  if (auto port = u->port()) s->port_ = static_cast<std::uint16_t>(std::strtoul(port->c_str(), nullptr, 10));
  s->user_ = u->user().value_or("");
  std::string_view path;
  std::string path_text = u->path().value_or("");
  path = path_text;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.starts_with("~/")) path.remove_prefix(2);
  while (path.ends_with('/')) path.remove_suffix(1);
  s->root_ = std::string(path);
  if (auto home = os::home_folder()) s->ssh_dir_ = *home / ".ssh";
  s->insecure_ = insecure;
  return s;
}

std::string Sftp::remote(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string out = root_;
  if (!path.empty()) {
    if (!out.empty()) out += '/';
    out += path;
  }
  return out.empty() ? std::string(".") : out;
}

namespace {
constexpr std::string_view kTemporarySuffix = ".ombrix.tmp";
}  // namespace

Task<Result<void>> replace_target(Client& client, std::string temporary, std::string target) {
  if (client.extensions().posix_rename) {
    auto renamed = co_await client.posix_rename(temporary, target);
    if (!renamed) co_return std::unexpected(from_sftp(renamed.error()));
    co_return Result<void>();
  }
  // OpenSSH refuses a plain RENAME over an existing file.
  auto renamed = co_await client.rename(temporary, target);
  if (renamed) co_return Result<void>();
  if (!renamed.error().status || renamed.error().status == protocol::kNoSuchFile) {
    co_return std::unexpected(from_sftp(renamed.error()));
  }
  // The target is there: it goes aside under a hidden name while the temporary takes its place, and comes
  // back when that fails. A plain RENAME never replaces anything, so putting it back is safe whatever
  // happened to the temporary; what was aside already is a leftover of a replace that did not finish, and
  // older than the target.
  std::string aside = target + ".old" + std::string(kTemporarySuffix);
  (void)co_await client.remove(aside);
  auto moved = co_await client.rename(target, aside);
  if (!moved) {
    if (!moved.error().status) (void)co_await client.rename(aside, target);  // it may have moved after all
    co_return std::unexpected(from_sftp(moved.error()));
  }
  auto again = co_await client.rename(temporary, target);
  if (!again) {
    (void)co_await client.rename(aside, target);
    co_return std::unexpected(from_sftp(again.error()));
  }
  (void)co_await client.remove(aside);
  co_return Result<void>();
}

Task<IoResult<void>> copy_content(client::File& file, ByteStream& content) {
  std::array<std::uint8_t, kUploadBuffer> buffer;
  std::size_t filled = 0;
  bool unflushed = false;  // written since the last flush
  while (true) {
    if (!content.ready()) {
      // About to wait: what was read goes out, and what was written is committed meanwhile.
      if (filled > 0) {
        auto written = co_await file.write(std::span<const std::uint8_t>(buffer.data(), filled));
        if (!written) co_return written;
        filled = 0;
        unflushed = true;
      }
      if (unflushed) {
        auto flushed = co_await file.flush();
        if (!flushed) co_return flushed;
        unflushed = false;
      }
    }
    auto item = co_await content.next();
    if (!item) break;
    if (!*item) co_return std::unexpected(item->error());
    std::span<const std::uint8_t> rest(**item);
    while (!rest.empty()) {
      std::span<const std::uint8_t> out;
      if (filled == 0 && rest.size() >= buffer.size()) {
        out = rest.first(buffer.size());  // a whole buffer's worth: written from the chunk itself
        rest = rest.subspan(buffer.size());
      } else {
        std::size_t n = std::min(buffer.size() - filled, rest.size());
        std::memcpy(buffer.data() + filled, rest.data(), n);
        filled += n;
        rest = rest.subspan(n);
        if (filled < buffer.size()) break;
        out = std::span<const std::uint8_t>(buffer.data(), filled);
        filled = 0;
      }
      auto written = co_await file.write(out);
      if (!written) co_return written;
      unflushed = true;
    }
  }
  if (filled > 0) {
    auto written = co_await file.write(std::span<const std::uint8_t>(buffer.data(), filled));
    if (!written) co_return written;
  }
  co_return co_await file.flush();
}

namespace {
// A new SFTP session over a signed-in connection.
Task<Result<std::shared_ptr<Client>>> start_sftp(ssh::Session& ssh) {
  auto channel = co_await ssh.open_sftp();
  if (!channel) co_return std::unexpected(from_ssh(channel.error()));
  auto started = co_await Client::start(std::move(*channel), runtime::system_clock());
  if (!started) co_return std::unexpected(from_sftp(started.error()));
  co_return *started;
}
}  // namespace

Task<Result<std::shared_ptr<Client>>> Sftp::session() const {
  auto guard = co_await connection_lock_.lock();
  if (connection_ && !connection_->ssh->closed()) {
    if (!connection_->sftp->closed()) co_return connection_->sftp;
    // The session ended (the server's sftp process went, or a damaged reply made the client give the
    // stream up) while the connection stays up: a new session on a channel of its own.
    auto restarted = co_await start_sftp(*connection_->ssh);
    if (restarted) {
      connection_->sftp = *restarted;
      co_return *restarted;
    }
  }
  // Everything built below is released on every failure (and when the caller gives up), leaving the cache
  // as it was: empty, or holding a closed connection.
  known_hosts::Verifier verifier{host_, port_, ssh_dir_ ? std::optional(*ssh_dir_ / "known_hosts") : std::nullopt,
                                 insecure_};
  auto ssh = co_await ssh::Session::connect(host_, port_, std::move(verifier));
  if (!ssh) co_return std::unexpected(from_ssh(ssh.error()));
  auto signed_in = co_await (*ssh)->authenticate(user_, ssh_dir_);
  if (!signed_in) co_return std::unexpected(from_ssh(signed_in.error()));
  if (!*signed_in) co_return std::unexpected(Error::not_authenticated());
  auto started = co_await start_sftp(**ssh);
  if (!started) co_return std::unexpected(started.error());
  connection_ = Connection{*started, *ssh};
  co_return *started;
}

Task<Result<std::string>> Sftp::probe() const {
  auto client = co_await session();
  if (!client) co_return std::unexpected(client.error());
  co_return std::string("sftp");
}

Task<Result<void>> Sftp::logout() const {
  std::optional<Connection> taken;
  {
    auto guard = co_await connection_lock_.lock();
    taken = std::exchange(connection_, std::nullopt);
  }
  if (!taken) co_return Result<void>();
  taken->sftp->close();
  auto sent = co_await taken->ssh->disconnect();
  taken.reset();
  if (!sent) co_return std::unexpected(from_ssh(sent.error()));
  co_return Result<void>();
}

namespace {
bool listed(std::string_view name) {
  if (name == "." || name == "..") return false;
  return !(name.size() >= kTemporarySuffix.size() && name.ends_with(kTemporarySuffix));
}

std::string_view trim_slashes_end(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The content of an open server file as chunks of at most 4096 bytes.
class FileSource final : public ByteStream::Source {
 public:
  explicit FileSource(client::File file) : file_(std::move(file)) {}
  Task<std::optional<ByteStream::Item>> next() override {
    if (done_) co_return std::nullopt;
    Bytes buf(4096);
    auto n = co_await file_.read(buf);
    if (!n) {
      done_ = true;
      co_return ByteStream::Item(std::unexpected(n.error()));
    }
    if (*n == 0) {
      done_ = true;
      co_return std::nullopt;
    }
    buf.resize(*n);
    co_return ByteStream::Item(std::move(buf));
  }

 private:
  client::File file_;
  bool done_ = false;
};
}  // namespace

Task<Result<std::vector<FileInfo>>> Sftp::ls(std::string path) const {
  auto client = co_await session();
  if (!client) co_return std::unexpected(client.error());
  auto entries = co_await (*client)->read_dir(remote(path));
  if (!entries) co_return std::unexpected(from_sftp(entries.error()));
  std::vector<FileInfo> out;
  std::string base(trim_slashes_end(path));
  for (auto& e : *entries) {
    if (!listed(e.filename)) continue;
    Attributes attrs = e.attrs;
    if (attrs.is_link()) {
      // A link shows what it points to; one that cannot be followed is left out.
      auto target = co_await (*client)->stat(remote(base + "/" + e.filename));
      if (!target) continue;
      attrs = *target;
    }
    out.push_back(info(e.filename, attrs));
  }
  co_return out;
}

Task<Result<FileInfo>> Sftp::stat(std::string path) const {
  auto client = co_await session();
  if (!client) co_return std::unexpected(client.error());
  auto attrs = co_await (*client)->stat(remote(path));
  if (!attrs) co_return std::unexpected(from_sftp(attrs.error()));
  co_return info(path, *attrs);
}

Task<Result<std::pair<FileInfo, ByteStream>>> Sftp::cat(std::string path) const {
  auto client = co_await session();
  if (!client) co_return std::unexpected(client.error());
  std::string target = remote(path);
  auto attrs = co_await (*client)->stat(target);
  if (!attrs) co_return std::unexpected(from_sftp(attrs.error()));
  auto file = co_await (*client)->open(target, protocol::kOpenRead);
  if (!file) co_return std::unexpected(from_sftp(file.error()));
  co_return std::pair{info(path, *attrs), ByteStream(std::make_unique<FileSource>(std::move(*file)))};
}

Task<Result<Bytes>> Sftp::cat_range(std::string path, std::uint64_t first, std::uint64_t last) const {
  auto client = co_await session();
  if (!client) co_return std::unexpected(client.error());
  auto file = co_await (*client)->open(remote(path), protocol::kOpenRead);
  if (!file) co_return std::unexpected(from_sftp(file.error()));
  file->seek(first);
  std::uint64_t count = last >= first ? last - first + 1 : 1;
  Bytes out;
  while (out.size() < count) {
    Bytes buf(static_cast<std::size_t>(std::min<std::uint64_t>(count - out.size(), 256 * 1024)));
    auto n = co_await file->read(buf);
    if (!n) co_return std::unexpected(from_io(n.error()));
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

Task<Result<std::optional<SystemTime>>> Sftp::save(std::string path, ByteStream body,
                                                   std::optional<SystemTime> expected) const {
  auto session_client = co_await session();
  if (!session_client) co_return std::unexpected(session_client.error());
  auto client = *session_client;
  std::string target = remote(path);
  if (expected) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(expected->time_since_epoch()).count();
    std::uint64_t limit = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    auto current = co_await client->stat(target);
    if (current) {
      if (current->mtime && *current->mtime > limit) co_return std::unexpected(Error::precondition_failed());
    } else if (auto e = from_sftp(current.error()); e.kind() != ErrorKind::NotFound) {
      co_return std::unexpected(std::move(e));
    }
  }
  std::string temporary = target + std::string(kTemporarySuffix);
  auto file = co_await client->open(temporary, protocol::kOpenWrite | protocol::kOpenCreate | protocol::kOpenTruncate);
  if (!file) co_return std::unexpected(from_sftp(file.error()));

  std::optional<IoError> failure;
  if (auto copied = co_await copy_content(*file, body); !copied) failure = copied.error();
  auto shut = co_await file->shutdown();
  if (!failure && !shut) failure = shut.error();
  if (failure) {
    (void)co_await client->remove(temporary);
    co_return std::unexpected(from_io(std::move(*failure)));
  }

  auto replaced = co_await replace_target(*client, temporary, target);
  if (!replaced) co_return std::unexpected(replaced.error());
  auto written = co_await client->stat(target);
  if (!written) co_return std::unexpected(from_sftp(written.error()));
  if (!written->mtime) co_return std::optional<SystemTime>();
  co_return std::optional(SystemTime(std::chrono::seconds(*written->mtime)));
}

Task<Result<void>> Sftp::mkdir(std::string path) const {
  auto client = co_await session();
  if (!client) co_return std::unexpected(client.error());
  auto made = co_await (*client)->mkdir(remote(path));
  if (!made) co_return std::unexpected(from_sftp(made.error()));
  co_return Result<void>();
}

Task<Result<void>> Sftp::rm(std::string path) const {
  auto session_client = co_await session();
  if (!session_client) co_return std::unexpected(session_client.error());
  auto client = *session_client;
  if (path.empty() || !path.ends_with('/')) {
    auto removed = co_await client->remove(remote(path));
    if (!removed) co_return std::unexpected(from_sftp(removed.error()));
    co_return Result<void>();
  }
  // Depth first: a folder's files while its listing is walked, then its subfolders one at a time, then the
  // folder itself. The listing's attributes are the entries' own, never followed, so a link (to a folder
  // outside the tree too) is removed as a link.
  std::vector<std::pair<std::string, bool>> stack{{path, false}};
  while (!stack.empty()) {
    auto [dir, listed_already] = std::move(stack.back());
    stack.pop_back();
    if (listed_already) {
      auto removed = co_await client->rmdir(remote(dir));
      if (!removed) co_return std::unexpected(from_sftp(removed.error()));
      continue;
    }
    auto entries = co_await client->read_dir(remote(dir));
    if (!entries) co_return std::unexpected(from_sftp(entries.error()));
    stack.emplace_back(dir, true);
    for (const auto& e : *entries) {
      if (e.filename == "." || e.filename == "..") continue;
      if (e.attrs.is_dir()) {
        stack.emplace_back(dir + e.filename + "/", false);
        continue;
      }
      auto removed = co_await client->remove(remote(dir + e.filename));
      if (!removed) co_return std::unexpected(from_sftp(removed.error()));
    }
  }
  co_return Result<void>();
}

Task<Result<void>> Sftp::mv(std::string from, std::string to) const {
  auto client = co_await session();
  if (!client) co_return std::unexpected(client.error());
  auto moved = co_await (*client)->rename(remote(from), remote(to));
  if (!moved) co_return std::unexpected(from_sftp(moved.error()));
  co_return Result<void>();
}

}  // namespace ombrix_core::remote::sftp

#include "ombrix-core/remote/sftp/ssh.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which serves clients as well

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ombrix-core/os/os.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-core/runtime/oneshot.hpp"

namespace ombrix_core::remote::sftp::ssh {

namespace {

constexpr auto kKeepAliveInterval = std::chrono::seconds(30);
constexpr int kKeepAlivesUnanswered = 3;
constexpr auto kInactivity = std::chrono::seconds(300);
constexpr auto kStopGrace = std::chrono::seconds(1);
// The channel window. libssh by itself only tops a window up to 1.28 MB once it has fallen below half of
// that, so that the server would never have more than 1.28 MB on the way; the thread tops it up to
// `kWindow` whenever `kTopUpAfter` of it has been used. `kWindow` is more than what the pipelined READs of
// a file ask at once (16 of 256 KiB), so that a server answering them is not held up by the window: a
// server held up sends nothing, so it acknowledges the client's last request only when its delayed-ACK
// timer runs out, and the window adjustment, sent with Nagle's algorithm on, waits behind that request
// (about 40 ms each time, several times a second while a file is read).
constexpr std::uint32_t kWindow = 8 * 1024 * 1024;
constexpr std::size_t kTopUpAfter = 1024 * 1024;
// The most a channel read pass takes in before it hands the bytes on and lets the other work of the thread
// run.
constexpr std::size_t kReadBatch = 512 * 1024;

// Algorithm preferences, most preferred first. libssh drops the names it does not implement and adds the
// "ext-info-c" and strict key exchange markers of a client itself.
//
// Diffie-Hellman group exchange is not offered: the connection's groups must be of 3072 to 8192 bits, and
// libssh 0.10 asks the server for groups of 2048 bits at least (2048 preferred) and takes a 2048-bit group,
// with no option to ask for more. Better no group exchange than a weaker one: a server that offers nothing
// else is refused by the negotiation.
constexpr const char* kKeyExchange =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
    "diffie-hellman-group18-sha512,diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr std::uint64_t kRekeyData = 1ull << 30;
constexpr std::uint32_t kRekeySeconds = 3600;

SshError error(std::string_view text) { return SshError{std::string(text)}; }

// Never asked: an encrypted key is skipped instead of prompting for its passphrase.
int refuse_passphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

bool is_certificate(ssh_key key) {
  switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The state of one connection. The I/O thread alone touches the libssh objects; other threads only queue
// jobs and read `ended`.
struct Session::Io {
  // One channel of the connection, as the I/O thread keeps it.
  struct ChannelState {
    ssh_channel channel = nullptr;
    std::string queued;  // under `Io::mutex`: bytes the caller sent that the I/O thread has not taken yet
    // Under `Io::mutex`: a sink is on its way to this thread in a job; until it is in place, `queued` stays
    // where it is, so that no reply can come before it.
    bool awaiting_sink = false;
    std::string out;     // bytes on their way to the server, from `out_pos` on
    std::size_t out_pos = 0;
    runtime::Sender<std::string> in;  // dropped at the end of the stream
    // When set, the bytes go to `sink` on this thread instead of through `in`, and `sink_end` is called at the
    // end of the stream.
    std::function<void(std::string)> sink;
    std::function<void()> sink_end;
    void deliver(std::string bytes) {
      if (sink) {
        sink(std::move(bytes));
      } else {
        in.send(std::move(bytes));
      }
    }
    void end_stream() {
      in = {};
      sink = nullptr;
      if (auto end = std::exchange(sink_end, nullptr)) end();
    }
    std::atomic<bool> closed = false;
    std::size_t read_since_top_up = 0;  // channel data taken since the window was last topped up
  };

  std::mutex mutex;
  std::condition_variable ended_cv;  // `ended` became true
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  // The thread waits, or is about to, with no job and no queued bytes left: the next job or bytes must wake
  // it. While it works it finds them itself, so a busy thread is not woken for every request.
  bool sleeping = false;
  std::atomic<bool> ended = false;
  // Under `mutex`. The connection's socket as this side owns it, for `stop` to shut down and for the thread's
  // waits. libssh closes the descriptor it is given (when it disconnects and when it is freed), so it gets a
  // copy of its own: each side closes only its own number, and a number libssh has closed is never closed or
  // shut down again here after another thread may have been handed it.
  os::Fd sock;
  os::Fd wake_read, wake_write;
  std::thread thread;

  // I/O thread only.
  ssh_session session = nullptr;
  bool authenticated = false;
  bool disconnect_requested = false;
  std::vector<std::shared_ptr<ChannelState>> channels;
  runtime::Instant last_received{}, last_keepalive{}, last_activity{};
  std::atomic<int> keepalives = 0;  // sent since the server last sent anything
  // What libssh has read from the socket: it reads inside many calls (a channel read, a keep-alive), so
  // the socket's readiness alone does not tell whether the server spoke.
  ssh_counter_struct packet_count{}, socket_count{};
  std::uint64_t seen_in_bytes = 0;
  std::atomic<int> keepalives_sent = 0;
  // True once a keep-alive has gone out: libssh may hold it, answered or not (see `send_keepalive`).
  bool keepalive_pending = false;
  std::shared_ptr<runtime::Clock> clock;
  std::chrono::milliseconds recheck;

  explicit Io(Timing timing) : clock(std::move(timing.clock)), recheck(timing.recheck) {
    if (auto pipe = os::make_pipe()) std::tie(wake_read, wake_write) = std::move(*pipe);
  }
  ~Io() { stop(); }

  // Ends the I/O thread and waits for it, so that nothing of the connection outlives its owner (the
  // channels' readers live on the caller's runtime, which may go next). The jobs queued before run first;
  // one still blocked on a silent server after a grace period is cut short by shutting the socket down.
  // Called on the I/O thread itself (its last reference dropped by a job), it lets the thread run out.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      return;
    }
    {
      std::unique_lock lock(mutex);
      if (!ended_cv.wait_for(lock, kStopGrace, [this] { return ended.load(); }) && sock) {
        os::shutdown_socket(sock.get());
      }
    }
    thread.join();
  }

  // A full pipe has a wake pending already.
  void wake() { (void)os::write_all(wake_write.get(), std::string_view("", 1)); }

  // Queues `job` for the I/O thread; false once the thread has ended (the job is dropped).
  bool post(std::function<void()> job) {
    bool asleep;
    {
      std::lock_guard lock(mutex);
      if (stopping || ended) return false;
      jobs.push_back(std::move(job));
      asleep = std::exchange(sleeping, false);
    }
    if (asleep) wake();
    return true;
  }

  // Opens TCP, runs the handshake and the host-key check. The error's text, or success.
  Result<void> establish(const std::string& host, std::uint16_t port, const known_hosts::Verifier& verifier);
  void serve();
  void run_jobs();
  // Queues `bytes` for `st`'s channel and wakes the I/O thread when it may be asleep. False once the
  // thread has ended.
  bool queue(ChannelState& st, std::string bytes);
  // Moves channel bytes both ways; `now` stamps what it reads. None when the session broke, otherwise
  // whether anything moved (bytes sent, received or read from the socket): then libssh may have taken in
  // more (a window adjustment, channel data) than this pass handled.
  std::optional<bool> pump_channels(runtime::Instant now);
  // The parts of a pass over one channel: moves the bytes queued by `queue` to the outgoing buffer; writes the
  // outgoing buffer (none when the session broke, else whether anything was sent); reads what the server
  // sent into `batch` (true when the channel has ended); closes and frees an ended channel.
  void take_queued(ChannelState& st);
  std::optional<bool> send_out(ChannelState& st, runtime::Instant now);
  bool read_in(ChannelState& st, std::string& batch);
  void drop_channel(ChannelState& st);
  // Grows `st`'s window back to `kWindow` less what libssh holds unread, and appends what libssh holds to
  // `batch`: the bytes appended, or SSH_ERROR.
  int top_up_window(ChannelState& st, std::string& batch);
  std::unique_ptr<char[]> top_up_buffer;  // of `kWindow` bytes, touched only as far as libssh fills it
  void send_keepalive(ssh_event event);
  void note_received(runtime::Instant now);
  void finish();
};

Result<void> Session::Io::establish(const std::string& host, std::uint16_t port,
                                      const known_hosts::Verifier& verifier) {
  auto connected = os::connect_tcp(host, port);
  if (!connected) return std::unexpected(error(connected.error().text));
  auto libssh_sock = os::duplicate(connected->get());
  if (!libssh_sock) return std::unexpected(error(libssh_sock.error().text));
  int fd = libssh_sock->get();
  {
    std::lock_guard lock(mutex);
    sock = std::move(*connected);
  }
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::string service = std::to_string(port);
  session = ssh_new();
  if (!session) return std::unexpected(error("out of memory"));
  int off = 0;
  int verbosity = SSH_LOG_NOLOG;
  long timeout = std::chrono::duration_cast<std::chrono::seconds>(kInactivity).count();
  bool ok = ssh_options_set(session, SSH_OPTIONS_FD, &fd) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_HOST, name.c_str()) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_PORT_STR, service.c_str()) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &off) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, kHostKeys) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kHostKeys) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_HMAC_C_S, kMacs) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_HMAC_S_C, kMacs) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_COMPRESSION_C_S, "none") == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_COMPRESSION_S_C, "none") == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &kRekeyData) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &kRekeySeconds) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_NODELAY, &off) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_PASSWORD_AUTH, &off) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_KBDINT_AUTH, &off) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_GSSAPI_AUTH, &off) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK;
  if (!ok) return std::unexpected(error(ssh_get_error(session)));
  ssh_set_counters(session, &packet_count, &socket_count);
  // libssh takes the descriptor into its socket as the connect begins; from then on it closes it, whatever
  // the outcome.
  (void)libssh_sock->release();
  if (ssh_connect(session) != SSH_OK) {
    std::string text = ssh_get_error(session);
    return std::unexpected(error(text.empty() ? std::string(kDisconnected) : text));
  }

  // The host-key question comes before anything else is sent on the connection.
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return std::unexpected(error(ssh_get_error(session)));
  char* b64 = nullptr;
  known_hosts::ServerKey server_key;
  server_key.certificate = is_certificate(key);
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
    server_key.blob = known_hosts::decode_base64(b64).value_or("");
    ssh_string_free_char(b64);
  }
  ssh_key_free(key);
  if (!verifier.check_host_key(server_key)) {
    ssh_disconnect(session);
    return std::unexpected(error(kUnknownServerKey));
  }
  last_received = last_activity = clock->now();
  return {};
}

void Session::Io::run_jobs() {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex);
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    last_activity = clock->now();
    job();
  }
}

bool Session::Io::queue(ChannelState& st, std::string bytes) {
  bool asleep;
  {
    std::lock_guard lock(mutex);
    if (stopping || ended) return false;
    if (st.queued.empty()) {
      st.queued = std::move(bytes);
    } else {
      st.queued.append(bytes);
    }
    asleep = std::exchange(sleeping, false);
  }
  if (asleep) wake();
  return true;
}

int Session::Io::top_up_window(ChannelState& st, std::string& batch) {
  // A read that asks for more than the window and the unread data hold makes libssh grow the window to
  // the size asked for less what it holds (at least to its own 1.28 MB); it then hands out what it holds,
  // as any read.
  if (!top_up_buffer) top_up_buffer = std::make_unique_for_overwrite<char[]>(kWindow);
  int n = ssh_channel_read_timeout(st.channel, top_up_buffer.get(), kWindow, 0, 0);
  if (n > 0) batch.append(top_up_buffer.get(), static_cast<std::size_t>(n));
  return n;
}

void Session::Io::take_queued(ChannelState& st) {
  std::lock_guard lock(mutex);
  if (st.queued.empty() || st.awaiting_sink) return;
  if (st.out_pos == st.out.size()) {
    st.out.clear();
    st.out_pos = 0;
  }
  if (st.out.empty()) {
    st.out.swap(st.queued);
  } else {
    st.out.append(st.queued);
    st.queued.clear();
  }
}

std::optional<bool> Session::Io::send_out(ChannelState& st, runtime::Instant now) {
  // As far as the server's window allows: a write never waits for a window adjustment, which would stop this
  // thread from reading the server's data meanwhile. One call per window's worth: libssh cuts it into
  // packets and writes them to the socket together.
  bool sent = false;
  while (st.out_pos < st.out.size()) {
    std::uint32_t window = ssh_channel_window_size(st.channel);
    if (window == 0) break;
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(st.out.size() - st.out_pos, window));
    int w = ssh_channel_write(st.channel, st.out.data() + st.out_pos, n);
    if (w == SSH_ERROR) return std::nullopt;
    if (w <= 0) break;
    st.out_pos += static_cast<std::size_t>(w);
    sent = true;
    last_activity = std::max(last_activity, now);
  }
  if (st.out_pos == st.out.size()) {
    st.out.clear();
    st.out_pos = 0;
  } else if (st.out_pos > (1u << 20)) {
    st.out.erase(0, st.out_pos);
    st.out_pos = 0;
  }
  return sent;
}

bool Session::Io::read_in(ChannelState& st, std::string& batch) {
  // libssh takes the socket in small reads and yields a channel's data only once a whole packet is in, so a
  // read that yields nothing but took bytes from the socket is followed by another: the pass goes on while
  // the server's data keeps coming, up to a bound that lets outgoing requests and jobs have their turn.
  while (batch.size() < kReadBatch) {
    auto socket_before = socket_count.in_bytes;
    int available = ssh_channel_poll(st.channel, 0);  // reads the socket when nothing is buffered
    if (available > 0) {
      int n = 0;
      if (st.read_since_top_up + static_cast<std::size_t>(available) >= kTopUpAfter) {
        // Enough of the window is used (taken before, or held by libssh now): grow it back while reading.
        n = top_up_window(st, batch);
        if (n >= 0) st.read_since_top_up = static_cast<std::size_t>(n);
      } else {
        std::size_t at = batch.size();
        batch.resize_and_overwrite(at + static_cast<std::size_t>(available), [&](char* p, std::size_t) {
          n = ssh_channel_read_nonblocking(st.channel, p + at, static_cast<std::uint32_t>(available), 0);
          return at + static_cast<std::size_t>(std::max(n, 0));
        });
        if (n > 0) st.read_since_top_up += static_cast<std::size_t>(n);
      }
      if (n > 0) continue;
      if (n == SSH_ERROR) available = SSH_ERROR;
    }
    if (available == SSH_ERROR || available == SSH_EOF || ssh_channel_is_eof(st.channel) ||
        ssh_channel_is_closed(st.channel)) {
      return true;
    }
    if (socket_count.in_bytes == socket_before) break;
    // Part of a packet came in: more may be there.
  }
  return false;
}

void Session::Io::drop_channel(ChannelState& st) {
  st.closed = true;
  st.end_stream();  // ends the client's stream
  if (ssh_channel_is_open(st.channel)) {
    ssh_channel_send_eof(st.channel);
    ssh_channel_close(st.channel);
  }
  ssh_channel_free(st.channel);
}

std::optional<bool> Session::Io::pump_channels(runtime::Instant now) {
  auto read_before = socket_count.in_bytes;
  bool moved = false;
  for (auto it = channels.begin(); it != channels.end();) {
    auto& st = **it;
    bool drop = st.closed.load();
    take_queued(st);
    if (!drop) {
      auto sent = send_out(st, now);
      if (!sent) return std::nullopt;
      moved = moved || *sent;
    }
    // What one pass reads goes to the client in one piece.
    std::string batch;
    if (!drop) drop = read_in(st, batch);
    if (!batch.empty()) {
      moved = true;
      last_activity = std::max(last_activity, now);  // before the reader hears of it and moves on
      st.deliver(std::move(batch));
    }
    if (drop) {
      drop_channel(st);
      it = channels.erase(it);
    } else {
      ++it;
    }
  }
  return moved || socket_count.in_bytes != read_before;
}

void Session::Io::finish() {
  // ssh_free releases the session's channels (ssh_disconnect may have done so already).
  for (auto& st : channels) {
    st->closed = true;
    st->end_stream();
    st->channel = nullptr;
  }
  channels.clear();
  os::Fd fd;
  {
    std::lock_guard lock(mutex);
    fd = std::move(sock);
  }
  if (session) {
    ssh_free(session);
    session = nullptr;
  }
  fd.reset();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex);
    ended = true;
    dropped.swap(jobs);  // their answers are dropped: the callers see "Channel send error"
  }
  ended_cv.notify_all();
}

void Session::Io::note_received(runtime::Instant now) {
  if (socket_count.in_bytes == seen_in_bytes) return;
  seen_in_bytes = socket_count.in_bytes;
  last_received = std::max(last_received, now);
  keepalives = 0;
}

void Session::Io::send_keepalive(ssh_event event) {
  // In blocking mode libssh waits for the reply (up to the session's time-out), which would hold this thread
  // while the server is silent. Without blocking it sends and returns; the reply, like anything else from
  // the server, is noticed by `note_received`.
  // libssh holds one global request at a time and says nothing of its state (the call always returns OK): a
  // call sends only when none is held; a call that finds one answered clears it without any I/O; a call
  // that finds one unanswered only reads what has arrived. So after a keep-alive of ours, a first call
  // clears an answered one and a second sends; while it is unanswered, neither sends. Whether one went out
  // is told by the bytes libssh wrote meanwhile: what has arrived is handled first, so that no reply of
  // libssh's own to a server's message is counted instead.
  ssh_event_dopoll(event, 0);
  ssh_set_blocking(session, 0);
  auto sent = socket_count.out_bytes;
  // libssh may hold the packet until the socket is found writable, so each call is flushed before the
  // byte count is read. A first call that sent (no keep-alive was held, or the last one was answered on
  // the spot and cleared) needs no second.
  ssh_send_keepalive(session);
  ssh_blocking_flush(session, 100);
  if (keepalive_pending && socket_count.out_bytes == sent) {
    ssh_send_keepalive(session);
    ssh_blocking_flush(session, 100);
  }
  if (socket_count.out_bytes != sent) {
    ++keepalives_sent;
    keepalive_pending = true;
  }
  ssh_set_blocking(session, 1);
}

void Session::Io::serve() {
  int sock_fd = sock.get();  // moved out only by `finish`, on this thread
  // libssh reads the socket only inside its calls. With no channel to read from (between sign-in and the
  // channel's opening), nothing else would take in what the server sends: the socket would stay readable
  // and the wait below would return at once, again and again. Polling the session through an event makes
  // libssh read and handle whatever arrived.
  ssh_event event = ssh_event_new();
  if (!event || ssh_event_add_session(event, session) != SSH_OK) {
    if (event) ssh_event_free(event);
    finish();
    return;
  }
  while (true) {
    // What this turn reads (in a job or from a channel) is stamped with the time it began: the thread that
    // hears of it may move the clock on before this one reads the clock again.
    auto turn = clock->now();
    run_jobs();
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
    }
    if (disconnect_requested || !ssh_is_connected(session)) break;
    auto moved = pump_channels(turn);
    if (!moved || !ssh_is_connected(session)) break;
    note_received(turn);
    auto now = clock->now();
    auto deadline = last_activity + kInactivity;
    auto quiet_since = std::max(last_received, last_keepalive);
    if (authenticated) deadline = std::min(deadline, quiet_since + kKeepAliveInterval);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // After a pass that moved something, libssh may hold news the pass did not see (a window adjustment
    // read while writing, data read while flushing): look again at once instead of sleeping.
    if (*moved) wait = 0;
    // Output libssh holds back (the packets it queued through a key re-exchange, a write the socket did not
    // take whole) goes out when the socket takes it, not only when the server speaks: a server that waits
    // for those packets would otherwise wait for ever.
    os::PollFd fds[2] = {{.fd = sock_fd, .want_read = true,
                          .want_write = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0},
                         {.fd = wake_read.get(), .want_read = true}};
    bool asleep = false;
    if (wait > 0) {
      // Sleep only with nothing left to do; from here on a new job or new bytes wake the thread.
      std::lock_guard lock(mutex);
      bool queued = std::any_of(channels.begin(), channels.end(), [](const auto& st) { return !st->queued.empty(); });
      if (stopping || !jobs.empty() || queued) {
        wait = 0;
      } else {
        sleeping = asleep = true;
      }
    }
    bool polled = os::poll_fds(fds, std::chrono::milliseconds(std::clamp<long long>(wait, 0, recheck.count()))).has_value();
    if (asleep) {
      std::lock_guard lock(mutex);
      sleeping = false;
    }
    if (!polled) break;
    if (fds[1].readable || fds[1].failed) {
      unsigned char drain[64];
      while (os::read_some(wake_read.get(), drain).value_or(0) > 0) {
      }
    }
    now = clock->now();
    note_received(now);
    if (fds[0].readable || fds[0].writable || fds[0].failed) {
      if (fds[0].readable || fds[0].failed) {
        // Heard from the server; only channel data (counted in pump_channels) is activity, so the replies
        // to keep-alives do not hold off the inactivity limit.
        last_received = now;
        keepalives = 0;
      }
      // libssh reads and handles what arrived (channel data, window adjustments, replies) and writes what
      // it holds.
      ssh_event_dopoll(event, 0);
      continue;
    }
    if (now >= last_activity + kInactivity) break;  // "Inactivity timeout"
    if (authenticated && now >= std::max(last_received, last_keepalive) + kKeepAliveInterval) {
      if (keepalives >= kKeepAlivesUnanswered) break;  // "Keepalive timeout"
      ++keepalives;  // first, so that it is never seen answered before it is counted
      send_keepalive(event);
      last_keepalive = now;
    }
  }
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
  finish();
}

Task<Result<std::shared_ptr<Session>>> Session::connect(std::string host, std::uint16_t port,
                                                            known_hosts::Verifier verifier) {
  Timing timing;
  co_return co_await connect(std::move(host), port, std::move(verifier), std::move(timing));
}

Task<Result<std::shared_ptr<Session>>> Session::connect(std::string host, std::uint16_t port,
                                                            known_hosts::Verifier verifier, Timing timing) {
  auto io = std::make_shared<Io>(std::move(timing));
  auto [ready_tx, ready_rx] = runtime::oneshot<Result<void>>();
  Io* raw = io.get();
  io->thread = std::thread([raw, host, port, verifier = std::move(verifier), ready = std::move(ready_tx)]() mutable {
    auto established = raw->establish(host, port, verifier);
    bool ok = established.has_value();
    ready.send(std::move(established));
    if (ok) {
      raw->serve();
    } else {
      raw->finish();
    }
  });
  auto ready = co_await ready_rx.wait();
  if (!ready) co_return std::unexpected(error(kDisconnected));
  if (!*ready) co_return std::unexpected(ready->error());
  co_return std::shared_ptr<Session>(new Session(std::move(io)));
}

Session::~Session() { io_->stop(); }

bool Session::closed() const { return io_->ended.load(); }

int Session::keepalives_sent() const { return io_->keepalives_sent.load(); }

int Session::keepalives_unanswered() const { return io_->keepalives.load(); }

Task<Result<bool>> Session::authenticate(std::string user, std::optional<std::filesystem::path> ssh_dir) {
  auto [tx, rx] = runtime::oneshot<Result<bool>>();
  Io* io = io_.get();
  auto job = [io, user = std::move(user), ssh_dir = std::move(ssh_dir), tx = std::make_shared<decltype(tx)>(std::move(tx))] {
    if (!ssh_dir) return tx->send(false);
    bool session_ended = false;
    for (const char* name : kKeyFileNames) {
      std::string path = (*ssh_dir / name).string();
      ssh_key key = nullptr;
      if (ssh_pki_import_privkey_file(path.c_str(), nullptr, refuse_passphrase, nullptr, &key) != SSH_OK || !key) {
        continue;  // missing, unreadable, encrypted or not a key: quietly the next one
      }
      if (session_ended) {
        ssh_key_free(key);
        return tx->send(std::unexpected(error(kChannelSendError)));
      }
      int rc = ssh_userauth_publickey(io->session, user.c_str(), key);
      ssh_key_free(key);
      if (rc == SSH_AUTH_SUCCESS) {
        io->authenticated = true;
        io->last_received = io->last_activity = io->clock->now();
        return tx->send(true);
      }
      if (rc == SSH_AUTH_ERROR) {
        if (ssh_is_connected(io->session)) return tx->send(std::unexpected(error(ssh_get_error(io->session))));
        session_ended = true;  // counts as refused; nothing more can be sent
      }
    }
    tx->send(false);
  };
  if (!io_->post(std::move(job))) co_return std::unexpected(error(kChannelSendError));
  auto answer = co_await rx.wait();
  if (!answer) co_return std::unexpected(error(kChannelSendError));
  co_return std::move(*answer);
}

namespace {

// The SFTP client's byte stream over one channel of the connection.
class SshChannel final : public Channel {
 public:
  SshChannel(std::shared_ptr<Session::Io> io, std::shared_ptr<Session::Io::ChannelState> state,
             runtime::Receiver<std::string> in)
      : io_(std::move(io)), state_(std::move(state)), in_(std::move(in)) {}
  ~SshChannel() override { close(); }

  bool send(std::string bytes) override {
    if (state_->closed) return false;
    return io_->queue(*state_, std::move(bytes));
  }
  Task<std::optional<std::string>> recv() override { co_return co_await in_.recv(); }
  bool deliver_to(std::function<void(std::string)> sink, std::function<void()> end) override {
    // Nothing arrives before the first request is sent, and the thread sends nothing of this channel's until
    // it has run this job: a pass already under way when the job comes would otherwise send the request and
    // hand its reply to the stream nobody reads. A job that the ending thread drops unrun ends the stream all
    // the same.
    struct Handover {
      std::function<void(std::string)> sink;
      std::function<void()> end;
      ~Handover() {
        if (end) end();
      }
    };
    auto handover = std::make_shared<Handover>(std::move(sink), std::move(end));
    {
      std::lock_guard lock(io_->mutex);
      state_->awaiting_sink = true;
    }
    return io_->post([io = io_.get(), state = state_, handover] {
      if (!state->closed) {  // otherwise the end is called as the handover goes
        state->sink = std::move(handover->sink);
        state->sink_end = std::move(handover->end);
      }
      std::lock_guard lock(io->mutex);
      state->awaiting_sink = false;
    });
  }
  void close() override {
    // The I/O thread sends EOF, closes the channel and ends the stream at its next turn; when it has ended
    // already, it has done so.
    state_->closed = true;
    io_->post([] {});
  }

 private:
  std::shared_ptr<Session::Io> io_;
  std::shared_ptr<Session::Io::ChannelState> state_;
  runtime::Receiver<std::string> in_;
};

}  // namespace

Task<Result<std::unique_ptr<Channel>>> Session::open_sftp() {
  using Opened = Result<std::pair<std::shared_ptr<Io::ChannelState>, runtime::Receiver<std::string>>>;
  auto [tx, rx] = runtime::oneshot<Opened>();
  Io* io = io_.get();
  auto job = [io, tx = std::make_shared<decltype(tx)>(std::move(tx))] {
    ssh_channel channel = ssh_channel_new(io->session);
    if (!channel) return tx->send(std::unexpected(error(ssh_get_error(io->session))));
    if (ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
      std::string text = ssh_get_error(io->session);
      ssh_channel_free(channel);
      return tx->send(std::unexpected(error(text)));
    }
    auto st = std::make_shared<Io::ChannelState>();
    st->channel = channel;
    auto [in_tx, in_rx] = runtime::channel<std::string>();
    st->in = std::move(in_tx);
    io->channels.push_back(st);
    // libssh opens a channel with a window of 64,000 bytes: the server may send `kWindow` from the start.
    std::string held;
    if (io->top_up_window(*st, held) > 0) st->deliver(std::move(held));
    tx->send(std::pair{st, std::move(in_rx)});
  };
  if (!io_->post(std::move(job))) co_return std::unexpected(error(kChannelSendError));
  auto answer = co_await rx.wait();
  if (!answer) co_return std::unexpected(error(kChannelSendError));
  if (!*answer) co_return std::unexpected(answer->error());
  co_return std::make_unique<SshChannel>(io_, std::move((*answer)->first), std::move((*answer)->second));
}

Task<Result<void>> Session::disconnect() {
  Io* io = io_.get();
  auto job = [io] {
    ssh_disconnect(io->session);
    io->disconnect_requested = true;
  };
  if (!io_->post(std::move(job))) co_return std::unexpected(error(kChannelSendError));
  co_return Result<void>();
}

}  // namespace ombrix_core::remote::sftp::ssh

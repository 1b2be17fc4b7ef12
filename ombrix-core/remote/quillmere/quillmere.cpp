/*
 * A client for the Quillmere file API, built by create from a base URL, token, TLS setting, idle
 * timeout and random source. Each operation describes a Call (method, path segments, query,
 * headers, body). The request method turns a Call into a URL under the base, adds a random request
 * ID, the bearer token and the caller's headers, sends it, and maps failing statuses to errors.
 * Listings are read through parse_listing; file metadata comes from response headers through
 * file_info_of; saves return the Last-Modified time. Only probe sends no token. The answer to
 * whether delta transfer is supported is cached in shared state after the first check.
 */
#include "ombrix-core/remote/quillmere/quillmere.hpp"

#include <fmt/format.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/remote/quillmere/file_info.hpp"
#include "ombrix-core/remote/url.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_core::remote::quillmere {

namespace {
// Target name passed to log::debug.
constexpr std::string_view kTarget = "ombrix_core::remote::quillmere";

// Gives an empty view when the header map yields no readable value, so callers need not handle
// absence separately.
std::string_view header_or_empty(const http::HeaderMap& h, std::string_view name) {
  auto v = h.readable(name);
  return v ? *v : std::string_view();
}
}  // namespace

// The prefix match is case-sensitive, so "quillmere/2" gives nullopt. After the prefix, leading
// whitespace is trimmed and the first word is returned; "Quillmere/" with nothing after it returns
// an empty string, which still counts as a version.
std::optional<std::string> powered_by_version(std::string_view value) {
  constexpr std::string_view kPrefix = "Quillmere/";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = value.substr(kPrefix.size());
  std::string_view trimmed = text::trim_start(rest);
  if (trimmed.empty()) return std::string(rest);
  return std::string(text::first_word(trimmed));
}

Result<std::shared_ptr<Quillmere>> Quillmere::create(std::string_view url, std::string token, bool insecure,
                                                     std::chrono::milliseconds idle_timeout, RandomSource random) {
  while (url.ends_with('/')) url.remove_suffix(1);
  auto parsed = url::Url::parse(url);
  if (!parsed) return std::unexpected(Error::url(UrlError{parsed.error().text}));
  // Rebuilt from its parts: credentials in the URL are never sent (nor logged), a fragment is dropped, and
  // the path and query are written in the canonical encoding.
  Base base{parsed->origin(), url::canonical(parsed->path().value_or("/")), std::nullopt};
  if (auto query = parsed->query()) base.query = url::canonical(*query);
  http::Options options;
  options.insecure = insecure;
  options.user_agent = std::string(kUserAgent);
  options.idle_timeout = idle_timeout;
  auto client = http::Client::create(std::move(options));
  if (!client) return std::unexpected(Error::http(client.error()));
  // When no random source is given, request IDs come from the OS random bytes.
  if (!random) random = os::random_bytes;
  return std::shared_ptr<Quillmere>(
      new Quillmere(std::move(base), std::move(token), std::move(*client), insecure, std::move(random)));
}

// Each segment is percent-encoded and appended under the base path; "." and ".." are dropped
// rather than encoded. Base "/" with {"api","files"} gives "/api/files"; base "/q" gives
// "/q/api/files". The base query, if any, goes at the end.
std::string Quillmere::api(const std::vector<std::string_view>& segments) const {
  std::string path = base_.path;
  for (std::string_view seg : segments) {
    if (seg == "." || seg == "..") continue;
    if (path != "/") path += '/';
    path += url::encode_segment(seg);
  }
  std::string out = base_.origin + path;
  if (base_.query) out += "?" + *base_.query;
  return out;
}

// Draws 16 random bytes per request and sends them as 32 hex digits; if the source fails, the
// request fails before anything is sent.
Result<http::Request> Quillmere::http_request(std::string_view method, std::string url) const {
  std::array<unsigned char, 16> id{};
  if (auto drawn = random_(id); !drawn)
    return std::unexpected(Error::api(fmt::format("cannot generate request ID: {}", drawn.error().text)));
  http::Request r;
  r.method = std::string(method);
  r.url = std::move(url);
  r.headers.emplace_back("x-requested-with", "SDKHttpRequest");
  r.headers.emplace_back("x-request-id", text::to_hex(id));
  return r;
}

// An empty token gives not_authenticated, so every call made through request fails before it
// reaches the network.
Result<std::string> Quillmere::bearer() const {
  if (token_.empty()) return std::unexpected(Error::not_authenticated());
  return "Bearer " + token_;
}

Task<Result<http::Response>> Quillmere::request(Call call) const {
  std::string url = api(call.segments);
  // Pairs are form-encoded and joined with '&' in the Call's order; "?" is added only when the
  // base has no query of its own.
  if (!call.query.empty()) {
    std::string q;
    for (const auto& [k, v] : call.query) {
      if (!q.empty()) q += '&';
      q += http::form_encode(k);
      q += '=';
      q += http::form_encode(v);
    }
    // Appended as text: the URL parser would rewrite the percent-encoding's hex digits in lower case. The
    // base has no fragment, so the query goes at the end.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += q;
  }
  auto req = http_request(call.method, std::move(url));
  if (!req) co_return std::unexpected(req.error());
  auto auth = bearer();
  if (!auth) co_return std::unexpected(auth.error());
  req->headers.emplace_back("authorization", std::move(*auth));
  // Caller headers are appended after authorization, so any header a Call supplies follows the
  // generated ones.
  for (auto& h : call.headers) req->headers.push_back(std::move(h));
  req->body = std::move(call.body);
  auto response = co_await send(std::move(*req));
  // With check_status off (as in delta_supported), a response of any status is returned for the
  // caller to inspect.
  if (!response || !call.check_status) co_return response;
  co_return check_status(std::move(*response));
}

Task<Result<http::Response>> Quillmere::send(http::Request request) const {
  // The method is copied before the request is moved into the client, so it can still be logged on
  // failure.
  std::string method = request.method;
  auto sent = co_await client_.send(std::move(request));
  if (!sent) {
    log::debug(kTarget, "{} request failed: {}", method, sent.error().text);
    co_return std::unexpected(Error::http(std::move(sent.error())));
  }
  co_return std::move(*sent);
}

// Any 2xx passes; 401 and 403 both become permission_denied, 412 becomes precondition_failed (the
// answer to a failed If-Unmodified-Since), and any other status becomes an Api error naming it.
Result<http::Response> Quillmere::check_status(http::Response response) {
  int s = response.status();
  if (s >= 200 && s <= 299) return response;
  switch (s) {
    case 401:
    case 403: return std::unexpected(Error::permission_denied());
    case 404: return std::unexpected(Error::not_found());
    case 412: return std::unexpected(Error::precondition_failed());
    default: return std::unexpected(Error::api("unexpected status " + http::status_text(s)));
  }
}

Task<Result<std::string>> Quillmere::probe() const {
  // The one request without the token: the check works before sign-in, and any status counts.
  auto req = http_request("GET", api({"about"}));
  if (!req) co_return std::unexpected(req.error());
  auto response = co_await send(std::move(*req));
  if (!response) co_return std::unexpected(response.error());
  // A missing header yields an empty view, which fails the prefix check and reports not_quillmere.
  auto version = powered_by_version(header_or_empty(response->headers(), "x-powered-by"));
  if (!version) co_return std::unexpected(Error::not_quillmere());
  co_return std::move(*version);
}

namespace {
// Reads a small answer body to its end before the response is dropped, so that the connection can serve the
// next request instead of being closed half-read. A large or failing body is simply dropped.
Task<void> drain(http::Response response) {
  (void)co_await response.read_all(64 * 1024);
}
}  // namespace

// For calls whose only answer is the status: the body is drained (up to 64 KiB) and then dropped.
Task<Result<void>> Quillmere::status_only(Call call) const {
  auto r = co_await request(std::move(call));
  if (!r) co_return std::unexpected(r.error());
  co_await drain(std::move(*r));
  co_return Result<void>();
}

Task<Result<void>> Quillmere::logout() const {
  Call call{.method = "DELETE", .segments = {"api", "session"}};
  co_return co_await status_only(std::move(call));
}

namespace {
// The body is read up to kMaxListingBody (256 MiB); a failed read gives the same text
// parse_listing uses for a body it cannot decode.
Task<Result<std::vector<Entry>>> unwrap_results(http::Response response) {
  auto body = co_await response.read_all(kMaxListingBody);
  if (!body) co_return std::unexpected(Error::api("invalid json response: error decoding response body"));
  co_return parse_listing(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}
}  // namespace

Task<Result<std::vector<FileInfo>>> Quillmere::ls(std::string path) const {
  Call call{.method = "GET", .segments = {"api", "files", "ls"}, .query = {{"path", path}}};
  auto r = co_await request(std::move(call));
  if (!r) co_return std::unexpected(r.error());
  auto entries = co_await unwrap_results(std::move(*r));
  if (!entries) co_return std::unexpected(entries.error());
  std::vector<FileInfo> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(std::move(e).info());
  co_return out;
}

// The path is copied before info() consumes the entry, because the entry is moved from afterwards;
// entries without "path" give an empty string.
Task<Result<std::vector<std::pair<std::string, FileInfo>>>> Quillmere::search(std::string path, std::string query) const {
  Call call{.method = "GET", .segments = {"api", "files", "search"}, .query = {{"path", path}, {"q", query}}};
  auto r = co_await request(std::move(call));
  if (!r) co_return std::unexpected(r.error());
  auto entries = co_await unwrap_results(std::move(*r));
  if (!entries) co_return std::unexpected(entries.error());
  std::vector<std::pair<std::string, FileInfo>> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    std::string p = e.path;
    out.emplace_back(std::move(p), std::move(e).info());
  }
  co_return out;
}

// HEAD on the file itself: metadata comes from the response headers alone and no body is read.
Task<Result<FileInfo>> Quillmere::stat(std::string path) const {
  Call call{.method = "HEAD", .segments = {"api", "files", "cat"}, .query = {{"path", path}}};
  auto r = co_await request(std::move(call));
  if (!r) co_return std::unexpected(r.error());
  co_return file_info_of(path, r->headers().entries());
}

// The body is left unread and handed to the caller as a stream; the info comes from the headers
// that arrived first.
Task<Result<std::pair<FileInfo, ByteStream>>> Quillmere::cat(std::string path) const {
  Call call{.method = "GET", .segments = {"api", "files", "cat"}, .query = {{"path", path}}};
  auto r = co_await request(std::move(call));
  if (!r) co_return std::unexpected(r.error());
  FileInfo info = file_info_of(path, r->headers().entries());
  co_return std::pair<FileInfo, ByteStream>(std::move(info), std::move(*r).into_stream());
}

// The range is inclusive and requires first <= last: first 0 and last 99 send "bytes=0-99" and
// read at most 100 bytes. Any status other than 206 is refused, so a server that ignores the range
// and sends the whole file gives an error. The cap at SIZE_MAX matters where size_t is narrower
// than 64 bits.
Task<Result<Bytes>> Quillmere::cat_range(std::string path, std::uint64_t first, std::uint64_t last) const {
  Call call{.method = "GET",
                             .segments = {"api", "files", "cat"},
                             .query = {{"path", path}},
                             .headers = {{"range", fmt::format("bytes={}-{}", first, last)}}};
  auto r = co_await request(std::move(call));
  if (!r) co_return std::unexpected(r.error());
  if (r->status() != 206) co_return std::unexpected(Error::api("range ignored: " + http::status_text(r->status())));
  auto body = co_await r->read_all(static_cast<std::size_t>(std::min<std::uint64_t>(last - first + 1, SIZE_MAX)));
  if (!body) co_return std::unexpected(Error::http(body.error()));
  co_return std::move(*body);
}

// Yields the server's Last-Modified after a save; with no readable header the time is empty, not
// an error.
Task<Result<std::optional<SystemTime>>> Quillmere::saved_time(Call call) const {
  auto r = co_await request(std::move(call));
  if (!r) co_return std::unexpected(r.error());
  std::optional<SystemTime> time;
  if (auto lm = r->headers().readable("last-modified")) time = http::parse_date(*lm);
  co_return time;
}

namespace {
Result<std::string> http_date(SystemTime t) {
  auto text = http::format_date(t);
  if (!text) return std::unexpected(Error::api("expected modification time cannot be written as an HTTP date"));
  return *text;
}
}  // namespace

// With an expected time, the server is asked to refuse the write when the file changed since then;
// a 412 answer becomes precondition_failed through check_status.
Task<Result<std::optional<SystemTime>>> Quillmere::save(std::string path, ByteStream body,
                                                        std::optional<SystemTime> expected) const {
  Call call{.method = "POST", .segments = {"api", "files", "cat"}, .query = {{"path", path}}};
  if (expected) {
    auto date = http_date(*expected);
    if (!date) co_return std::unexpected(date.error());
    call.headers.emplace_back("if-unmodified-since", std::move(*date));
  }
  call.body = std::move(body);
  co_return co_await saved_time(std::move(call));
}

Task<Result<void>> Quillmere::mkdir(std::string path) const {
  Call call{.method = "POST", .segments = {"api", "files", "mkdir"}, .query = {{"path", path}}};
  co_return co_await status_only(std::move(call));
}

Task<Result<void>> Quillmere::rm(std::string path) const {
  Call call{.method = "POST", .segments = {"api", "files", "rm"}, .query = {{"path", path}}};
  co_return co_await status_only(std::move(call));
}

Task<Result<void>> Quillmere::mv(std::string from, std::string to) const {
  Call call{.method = "POST", .segments = {"api", "files", "mv"}, .query = {{"from", from}, {"to", to}}};
  co_return co_await status_only(std::move(call));
}

// The first answer is cached in delta_, and set_if_empty keeps whichever answer was stored first
// when checks overlap. A failed request counts as false and is cached too. The header only has to
// contain kDeltaType somewhere.
Task<bool> Quillmere::delta_supported() const {
  if (auto known = delta_->get()) co_return *known;
  bool answer = false;
  Call call{.method = "OPTIONS", .segments = {"api", "files", "save"}, .check_status = false};
  auto r = co_await request(std::move(call));
  if (r) {
    auto accept = r->headers().readable("accept-post");
    answer = accept && accept->find(kDeltaType) != std::string_view::npos;
  }
  delta_->set_if_empty(answer);
  co_return answer;
}

// If the response's content type starts with kDeltaType, the body is a signature whose last 32
// bytes are the digest and the rest the signature; bodies under 44 bytes are refused, and the size
// from the headers is cleared. Otherwise the server sent the whole file, which is returned unread
// as a stream.
Task<Result<DeltaAnswer>> Quillmere::cat_delta(std::string path, std::uint64_t size) const {
  Call call{.method = "GET",
                             .segments = {"api", "files", "cat"},
                             .query = {{"path", path}},
                             .headers = {{"accept", std::string(kDeltaType)}}};
  auto r = co_await request(std::move(call));
  if (!r) co_return std::unexpected(r.error());
  FileInfo info = file_info_of(path, r->headers().entries());
  auto type = r->headers().readable("content-type");
  if (type && type->starts_with(kDeltaType)) {
    // The read limit comes from max_signature_answer for the file size, capped at SIZE_MAX.
    auto body = co_await r->read_all(static_cast<std::size_t>(std::min<std::uint64_t>(max_signature_answer(size), SIZE_MAX)));
    if (!body) co_return std::unexpected(Error::http(body.error()));
    if (body->size() < 44) co_return std::unexpected(Error::api("truncated signature"));
    DeltaAnswer::Signature sig;
    sig.info = std::move(info);
    sig.info.size.reset();
    std::copy(body->end() - 32, body->end(), sig.digest.begin());
    body->erase(body->end() - 32, body->end());
    sig.signature = std::move(*body);
    co_return DeltaAnswer{std::move(sig)};
  }
  co_return DeltaAnswer{DeltaAnswer::Whole{std::move(info), std::move(*r).into_stream()}};
}

// Unlike save, this write is always conditional on the expected time; copy_source, when given, is
// sent as x-copy-source.
Task<Result<std::optional<SystemTime>>> Quillmere::save_delta(std::string path, ByteStream body, SystemTime expected,
                                                              std::optional<std::string> copy_source) const {
  Call call{.method = "POST", .segments = {"api", "files", "cat"}, .query = {{"path", path}}};
  call.headers.emplace_back("content-type", std::string(kDeltaType));
  auto date = http_date(expected);
  if (!date) co_return std::unexpected(date.error());
  call.headers.emplace_back("if-unmodified-since", std::move(*date));
  if (copy_source) call.headers.emplace_back("x-copy-source", std::move(*copy_source));
  call.body = std::move(body);
  co_return co_await saved_time(std::move(call));
}

// last_event_id is forwarded so the server can resume after it. The content type is compared
// without its parameters and case-insensitively, so "Text/Event-Stream; charset=utf-8" is
// accepted.
Task<Result<WatchStream>> Quillmere::watch(std::optional<std::string> last_event_id) const {
  Call call{.method = "GET", .segments = {"api", "files", "watch"}, .headers = {{"accept", "text/event-stream"}}};
  if (last_event_id) call.headers.emplace_back("last-event-id", std::move(*last_event_id));
  auto r = co_await request(std::move(call));
  if (!r) co_return std::unexpected(r.error());
  auto type = r->headers().readable("content-type");
  bool stream = false;
  if (type) {
    std::string_view t = *type;
    t = t.substr(0, t.find(';'));
    stream = text::iequals(text::trim(t), "text/event-stream");
  }
  if (!stream) co_return std::unexpected(Error::api("watch response is not an event stream"));
  co_return WatchStream(std::move(*r).into_stream());
}

}  // namespace ombrix_core::remote::quillmere

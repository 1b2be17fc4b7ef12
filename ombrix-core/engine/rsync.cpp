#include "ombrix-core/engine/rsync.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <librsync.h>

#include "ombrix-core/file_stream.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/runtime/panic.hpp"

namespace ombrix_core::engine::rsync {
namespace {

// Input and output buffers of one job. The input side holds many blocks so that the delta's rolling search
// seldom has to wait for a refill, and is topped up once half of it is used: each read of a file is at least
// as large as a stream's (a file in the sync root is read through its mount, one request per read). Both stay
// far below the memory of any file worth a delta.
constexpr std::size_t kInBuffer = 2 * kFileStreamRead;
constexpr std::size_t kOutBuffer = 256 * 1024;

// librsync reports its own errors on standard error; ours go back to the caller as values instead.
void quiet(rs_loglevel, const char*) {}
const bool kQuieted = [] {
  rs_trace_to(quiet);
  return true;
}();

// Fills `out` with as many bytes as there are, up to its size; 0 only at the end of the input.
using Source = std::function<IoResult<std::size_t>(std::span<unsigned char> out)>;

Source from_bytes(std::string_view data) {
  return [data](std::span<unsigned char> out) mutable -> IoResult<std::size_t> {
    const std::size_t n = std::min(out.size(), data.size());
    std::memcpy(out.data(), data.data(), n);
    data.remove_prefix(n);
    return n;
  };
}

Source from_fd(int fd, Sha256* digest) {
  return [fd, digest](std::span<unsigned char> out) -> IoResult<std::size_t> {
    auto n = os::read_some(fd, out);
    if (n && digest != nullptr) digest->update({reinterpret_cast<const char*>(out.data()), *n});
    return n;
  };
}

IoError library_error(rs_result r) { return IoError::other(std::string("rsync: ") + rs_strerror(r)); }

struct JobFree {
  void operator()(rs_job_t* job) const { rs_job_free(job); }
};
using Job = std::unique_ptr<rs_job_t, JobFree>;

// Runs `job` to its end over the input that `read` gives, handing every piece of output to `sink` (which may
// be empty for jobs without output). Returns the output length, or the library's, the source's or the sink's
// error.
IoResult<std::uint64_t> drive(rs_job_t* job, const Source& read, const Sink* sink) {
  std::vector<unsigned char> in(kInBuffer);
  std::vector<unsigned char> out(kOutBuffer);
  rs_buffers_t buffers{};
  buffers.next_in = reinterpret_cast<char*>(in.data());
  std::uint64_t total = 0;
  for (;;) {
    // Top the input up once half of it has been consumed: move what is left to the front, then read.
    if (buffers.eof_in == 0 && buffers.avail_in < in.size() / 2) {
      std::memmove(in.data(), buffers.next_in, buffers.avail_in);
      std::size_t filled = buffers.avail_in;
      while (filled < in.size()) {
        auto n = read(std::span(in).subspan(filled));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
          buffers.eof_in = 1;
          break;
        }
        filled += *n;
      }
      buffers.next_in = reinterpret_cast<char*>(in.data());
      buffers.avail_in = filled;
    }
    const std::size_t in_before = buffers.avail_in;
    buffers.next_out = reinterpret_cast<char*>(out.data());
    buffers.avail_out = out.size();
    const rs_result r = rs_job_iter(job, &buffers);
    const std::size_t produced = out.size() - buffers.avail_out;
    if (produced > 0) {
      total += produced;
      if (sink == nullptr || !*sink) return std::unexpected(IoError::other("rsync: unexpected output"));
      auto sent = (*sink)({reinterpret_cast<const char*>(out.data()), produced});
      if (!sent) return std::unexpected(sent.error());
    }
    if (r == RS_DONE) return total;
    if (r != RS_BLOCKED) return std::unexpected(library_error(r));
    // A job that has all its input and neither takes nor gives anything cannot go on: never spin on it.
    if (produced == 0 && buffers.avail_in == in_before && buffers.eof_in != 0) {
      return std::unexpected(IoError::other("rsync: job stalled"));
    }
  }
}

IoResult<std::string> signature_from(const Source& read) {
  Job job(rs_sig_begin(kBlockLen, kStrongLen, RS_MD4_SIG_MAGIC));
  if (!job) return std::unexpected(IoError::other("rsync: cannot start a signature"));
  std::string sig;
  const Sink sink = append_to(sig);
  auto done = drive(job.get(), read, &sink);
  if (!done) return std::unexpected(done.error());
  return sig;
}

IoResult<std::uint64_t> delta_from(rs_signature* sums, const Source& read, const Sink& sink) {
  Job job(rs_delta_begin(sums));
  if (!job) return std::unexpected(IoError::other("rsync: cannot start a delta"));
  return drive(job.get(), read, &sink);
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_->md, d.data(), &length);
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
  return d;
}

Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

IoResult<Digest> sha256_of_file(const os::Path& file) {
  auto fd = os::open_read(file);
  if (!fd) return std::unexpected(fd.error());
  return sha256_of_descriptor(fd->get());
}

IoResult<Digest> sha256_of_descriptor(int fd) {
  Sha256 h;
  std::vector<unsigned char> buffer(kInBuffer);
  for (std::uint64_t offset = 0;;) {
    auto n = os::pread_full(fd, buffer, offset);
    if (!n) return std::unexpected(n.error());
    h.update({reinterpret_cast<const char*>(buffer.data()), *n});
    if (*n < buffer.size()) return h.finish();
    offset += *n;
  }
}

Sink append_to(std::string& out) {
  return [&out](std::string_view bytes) -> IoResult<void> {
    out.append(bytes);
    return {};
  };
}

std::string signature_of(std::string_view data) {
  auto sig = signature_from(from_bytes(data));
  // Memory in, memory out: nothing here reads a file or parses input, so a failure is a broken library.
  if (!sig) throw Panic("signature of bytes in memory: " + sig.error().text);
  return std::move(*sig);
}

IoResult<std::string> signature_of_file(const os::Path& file, Sha256* digest) {
  auto fd = os::open_read(file);
  if (!fd) return std::unexpected(fd.error());
  return signature_from(from_fd(fd->get(), digest));
}

std::optional<std::vector<std::uint8_t>> signature(const os::Path& file) {
  auto size = os::file_size(file);
  if (!size || *size < kSignatureMinimum) return std::nullopt;
  auto sig = signature_of_file(file);
  if (!sig) return std::nullopt;
  return std::vector<std::uint8_t>(sig->begin(), sig->end());
}

IoResult<Record> record_of_file(const os::Path& file) {
  auto fd = os::open_read(file);
  if (!fd) return std::unexpected(fd.error());
  Sha256 digest;
  std::uint64_t length = 0;
  Source counted = [read = from_fd(fd->get(), &digest), &length](std::span<unsigned char> out) {
    auto n = read(out);
    if (n) length += *n;
    return n;
  };
  auto sig = signature_from(counted);
  if (!sig) return std::unexpected(sig.error());
  Record out;
  if (length >= kSignatureMinimum) out.signature.emplace(sig->begin(), sig->end());
  out.digest = digest.finish();
  return out;
}

IoResult<Signature> Signature::parse(std::string_view bytes) {
  Signature s;
  Job job(rs_loadsig_begin(&s.sums_));
  if (!job) return std::unexpected(IoError::other("rsync: cannot start reading a signature"));
  auto done = drive(job.get(), from_bytes(bytes), nullptr);
  job.reset();
  if (!done) {
    std::string why = done.error().text;
    if (why.starts_with("rsync: ")) why.erase(0, 7);
    return std::unexpected(IoError{IoKind::InvalidData, "bad signature: " + why});
  }
  if (s.sums_ == nullptr) return std::unexpected(IoError{IoKind::InvalidData, "bad signature: empty"});
  if (const rs_result r = rs_build_hash_table(s.sums_); r != RS_DONE) return std::unexpected(library_error(r));
  return s;
}

Signature::Signature(Signature&& o) noexcept : sums_(std::exchange(o.sums_, nullptr)) {}

Signature& Signature::operator=(Signature&& o) noexcept {
  if (this != &o) {
    if (sums_ != nullptr) rs_free_sumset(sums_);
    sums_ = std::exchange(o.sums_, nullptr);
  }
  return *this;
}

Signature::~Signature() {
  if (sums_ != nullptr) rs_free_sumset(sums_);
}

IoResult<std::uint64_t> delta_of_file(Signature& signature, const os::Path& file, const Sink& sink,
                                      Sha256* digest) {
  auto fd = os::open_read(file);
  if (!fd) return std::unexpected(fd.error());
  return delta_of_descriptor(signature, fd->get(), sink, digest);
}

IoResult<std::uint64_t> delta_of_descriptor(Signature& signature, int fd, const Sink& sink, Sha256* digest) {
  return delta_from(signature.sums_, from_fd(fd, digest), sink);
}

IoResult<std::uint64_t> delta_of(Signature& signature, std::string_view data, const Sink& sink) {
  return delta_from(signature.sums_, from_bytes(data), sink);
}

}  // namespace ombrix_core::engine::rsync

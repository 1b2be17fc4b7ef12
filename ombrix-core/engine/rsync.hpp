#pragma once
// librsync signatures and deltas, and SHA-256 digests, of local files and of bytes in memory.
//
// Every job streams: the input is read through one fixed-size buffer and the output leaves through another,
// so no file is ever held whole in memory (a signature is ~1% of its file and is returned as bytes; a delta
// goes to a sink piece by piece). The formats are librsync's own: signatures with the MD4 magic
// (0x72730136), block length 2048 and strong-sum length 16 (12 header bytes + 20 per block), deltas with the
// magic 0x72730236. `rdiff -H md4 -b 2048 -S 16` reads and writes the same bytes.
//
// All calls block on the disk and on the CPU: run them on the blocking pool, never on a runtime thread.
// Functions are safe from any thread; a `Signature` and a `Sha256` serve one job at a time.
//
// Errors are `IoError`s: the file's own read error as the system gave it, InvalidData for a signature that
// cannot be parsed ("bad signature: ..."), Other for a failure inside the library ("rsync: ...").

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "ombrix-core/io_error.hpp"

struct rs_signature;

namespace ombrix_core::engine::rsync {

inline constexpr std::size_t kBlockLen = 2048;
inline constexpr std::size_t kStrongLen = 16;
inline constexpr std::size_t kSignatureHeader = 12;
inline constexpr std::size_t kDigestLen = 32;

using Digest = std::array<unsigned char, kDigestLen>;

// A SHA-256 digest fed piece by piece. Not copyable; one owner.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher then starts afresh.
  Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The SHA-256 digest of bytes in memory.
Digest sha256(std::string_view bytes);
// The SHA-256 digest of a local file, read through a fixed buffer.
IoResult<Digest> sha256_of_file(const std::filesystem::path& file);
// The same of the whole file open as `fd`, from its first byte (the file position is left alone).
IoResult<Digest> sha256_of_descriptor(int fd);
// The digest's bytes as a string (32 bytes), to compare with or append to wire bodies.
inline std::string_view digest_bytes(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Receives a job's output in order; an error stops the job and is returned by it.
using Sink = std::function<IoResult<void>(std::string_view)>;

// The signature of bytes in memory (any length; 0 bytes give the 12-byte header alone). Never fails (a
// failure of the library here is an internal error, `Panic`).
std::string signature_of(std::string_view data);
// The signature of a local file. When `digest` is given, it is fed exactly the bytes that were signed, so
// the signature and the digest describe the same content even if the file changes meanwhile.
IoResult<std::string> signature_of_file(const std::filesystem::path& file, Sha256* digest = nullptr);

// Files shorter than this get no stored signature (and so are never sent as a delta).
inline constexpr std::uint64_t kSignatureMinimum = 2048;
// The signature of the local file `file` that the ledger stores for later deltas, as bytes; none when the
// file is shorter than `kSignatureMinimum` bytes or cannot be read.
std::optional<std::vector<std::uint8_t>> signature(const std::filesystem::path& file);

// What the ledger keeps of the content a file was synced with: its delta signature (none below
// `kSignatureMinimum` bytes) and its SHA-256 digest, both of the same bytes, read once.
struct Record {
  std::optional<std::vector<std::uint8_t>> signature;
  Digest digest{};
};
IoResult<Record> record_of_file(const std::filesystem::path& file);

// A signature parsed and indexed for delta jobs. Move-only; one delta job at a time (the library keeps
// lookup statistics inside it).
class Signature {
 public:
  // InvalidData "bad signature: ..." when `bytes` is not a whole librsync signature (wrong magic, truncated,
  // inconsistent lengths).
  static IoResult<Signature> parse(std::string_view bytes);

  Signature(Signature&& o) noexcept;
  Signature& operator=(Signature&& o) noexcept;
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;
  ~Signature();

 private:
  Signature() = default;
  friend IoResult<std::uint64_t> delta_of_file(Signature&, const std::filesystem::path&, const Sink&, Sha256*);
  friend IoResult<std::uint64_t> delta_of(Signature&, std::string_view, const Sink&);
  friend IoResult<std::uint64_t> delta_of_descriptor(Signature&, int, const Sink&, Sha256*);
  rs_signature* sums_ = nullptr;
};

// The delta that rebuilds the content of `file` from the content that `signature` describes, handed to
// `sink` piece by piece; returns the delta's length. When `digest` is given, it is fed exactly the bytes of
// `file` that the delta was computed from.
IoResult<std::uint64_t> delta_of_file(Signature& signature, const std::filesystem::path& file, const Sink& sink,
                                      Sha256* digest = nullptr);
// The same for an open descriptor, read from its current position to its end.
IoResult<std::uint64_t> delta_of_descriptor(Signature& signature, int fd, const Sink& sink, Sha256* digest = nullptr);
// The same for bytes in memory.
IoResult<std::uint64_t> delta_of(Signature& signature, std::string_view data, const Sink& sink);

// A sink that appends to `out` (for deltas that are meant to be held whole).
Sink append_to(std::string& out);

}  // namespace ombrix_core::engine::rsync

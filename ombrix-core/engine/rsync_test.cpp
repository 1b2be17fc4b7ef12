// Signatures, deltas and digests checked against independent tools: `rdiff` must produce the same signature
// bytes and rebuild our deltas, `openssl dgst` must give the same digests.
#include "ombrix-core/engine/rsync.hpp"

#include <gtest/gtest.h>

#include "ombrix-core/text/text.hpp"
#include "testing/process.hpp"
#include "testing/random.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_core::engine::rsync {
namespace {

using ombrix_testing::random_bytes;
using ombrix_testing::read_file;
using ombrix_testing::run_shell;
using ombrix_testing::ScratchDir;
using ombrix_testing::write_file;

// Single quotes keep spaces in the scratch paths from splitting the shell command into extra
// arguments.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

std::string rdiff_signature(const std::filesystem::path& basis, const std::filesystem::path& out) {
  // These flags ask rdiff for the same format the header describes: MD4 strong sums, rollsum weak
  // sums, 2048-byte blocks, 16-byte strong sums; `-f` lets it overwrite `out` from an earlier
  // case. A failed run is only a non-fatal expectation, so the file is still read and the caller's
  // comparison fails too.
  const auto [status, output] = run_shell("rdiff -f -H md4 -R rollsum -b 2048 -S 16 signature " + quoted(basis) +
                                          " " + quoted(out));
  EXPECT_EQ(status, 0) << output;
  return read_file(out);
}

std::string openssl_sha256(const std::filesystem::path& file) {
  // With `-r` openssl prints the hex digest first, so the first 64 characters are the 32 digest
  // bytes in hex.
  const auto [status, output] = run_shell("openssl dgst -sha256 -r " + quoted(file));
  EXPECT_EQ(status, 0);
  return output.substr(0, 64);
}

std::string hex_of(const Digest& d) { return text::to_hex(digest_bytes(d)); }

// Content large enough to cross the job buffers several times, with runs that repeat so that the rolling
// search meets the same weak sum more than once.
std::string content(std::size_t n, std::uint64_t seed) {
  std::string s = random_bytes(n, seed);
  // Each replace copies 4096 bytes from the first half into the second without changing the
  // length. For n = 700001, n/2 = 350000 and `at` runs 0, 40000, …, 320000, which gives nine
  // repeated runs. Below n = 16384 the loop never runs and the content is purely random.
  for (std::size_t at = 0; at + 8192 <= n / 2; at += 40000) s.replace(n / 2 + at, 4096, s.substr(at, 4096));
  return s;
}

// The record of a synced file holds the same signature, and the digest of every length.
TEST(StoredSignature, CoversEveryBlockOfFilesFromTheMinimumAndMatchesRdiff) {
  ScratchDir dir("ombrix-sig");
  struct Case {
    std::size_t size;
    std::optional<std::size_t> sig_length;
  };
  // 0 and 2047 bytes fall below `kSignatureMinimum`, so they get no signature. 2048 bytes make one
  // block: 12 + 20 = 32. 4097 bytes make three blocks: 12 + 60 = 72.
  for (Case c : {Case{0, std::nullopt}, Case{2047, std::nullopt}, Case{2048, 32}, Case{4097, 72}}) {
    write_file(dir / "f", random_bytes(c.size, c.size));
    auto sig = signature(dir / "f");
    auto record = record_of_file(dir / "f");
    ASSERT_TRUE(record) << c.size;
    EXPECT_EQ(record->signature, sig) << c.size;
    // The digest is checked for every size, including those too short to get a signature.
    EXPECT_EQ(hex_of(record->digest), openssl_sha256(dir / "f")) << c.size;
    ASSERT_EQ(sig.has_value(), c.sig_length.has_value()) << c.size;
    if (!sig) continue;
    EXPECT_EQ(sig->size(), *c.sig_length) << c.size;
    const std::string expected = rdiff_signature(dir / "f", dir / "f.sig");
    EXPECT_EQ(*sig, std::vector<std::uint8_t>(expected.begin(), expected.end())) << c.size;
  }
  // An unreadable file gives no signature rather than an error.
  EXPECT_FALSE(signature(dir / "missing"));
}

TEST(RsyncTest, SignaturesAreRdiffsBytesForEveryLength) {
  ScratchDir dir;
  // 0 gives the header alone; 1 gives one short block; 700001 crosses the job buffers and meets
  // the repeated runs.
  for (std::size_t n : {0u, 1u, 2047u, 2048u, 4097u, 700'001u}) {
    SCOPED_TRACE(n);
    const std::string data = content(n, n);
    write_file(dir / "f", data);
    const std::string theirs = rdiff_signature(dir / "f", dir / "f.sig");
    auto ours = signature_of_file(dir / "f");
    ASSERT_TRUE(ours) << ours.error().text;
    // The block count rounds up, so a partial last block still costs 20 bytes: 4097 bytes make 3
    // blocks, giving 72.
    EXPECT_EQ(ours->size(), kSignatureHeader + 20 * ((n + kBlockLen - 1) / kBlockLen));
    EXPECT_TRUE(*ours == theirs);
    // The in-memory path must give the very bytes of the file path.
    EXPECT_TRUE(signature_of(data) == theirs);
  }
  EXPECT_EQ(signature_of_file(dir / "missing").error().kind, IoKind::NotFound);
}

// Each delta, made against rdiff's signature of the basis, must be rebuilt by `rdiff patch` into the new
// content; the digest fed along the way is that of the bytes the delta describes.
TEST(RsyncTest, DeltasArePatchedByRdiffIntoTheNewContent) {
  const std::string basis = content(1'500'000, 7);
  std::string middle_edit = basis;
  middle_edit.replace(700'000, 5000, random_bytes(5000, 99));
  struct Case {
    const char* name;
    std::string basis;
    std::string target;
    bool small;  // the delta must be a small fraction of the target
  };
  const Case cases[] = {
      {"unchanged", basis, basis, true},
      {"middle edited", basis, middle_edit, true},
      {"prefix inserted", basis, "new head" + basis, true},
      {"tail cut", basis, basis.substr(0, 1'000'123), true},
      {"rewritten", basis, random_bytes(300'000, 3), false},
      {"emptied", basis, "", false},
      {"empty basis", "", basis.substr(0, 50'000), false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "basis", c.basis);
    write_file(dir / "new", c.target);
    // The basis signature comes from rdiff, not from this code, so parsing is checked against the
    // independent tool.
    auto sig = Signature::parse(rdiff_signature(dir / "basis", dir / "sig"));
    ASSERT_TRUE(sig) << sig.error().text;
    std::string delta;
    Sha256 digest;
    auto length = delta_of_file(*sig, dir / "new", append_to(delta), &digest);
    ASSERT_TRUE(length) << length.error().text;
    EXPECT_EQ(*length, delta.size());
    // The digest fed during the delta must cover every byte of the new file.
    EXPECT_EQ(hex_of(digest.finish()), openssl_sha256(dir / "new"));
    if (c.small) {
      // For 1,500,000 bytes the limit is 30064, about 2% plus slack for the delta header and
      // commands.
      EXPECT_LT(delta.size(), c.target.size() / 50 + 64);
    }

    write_file(dir / "delta", delta);
    const auto [status, output] = run_shell("rdiff -f patch " + quoted(dir / "basis") + " " + quoted(dir / "delta") +
                                            " " + quoted(dir / "out"));
    ASSERT_EQ(status, 0) << output;
    EXPECT_TRUE(read_file(dir / "out") == c.target);

    // Memory in gives the same delta as the file.
    std::string from_memory;
    // The same `Signature` serves a second job; this is allowed because the jobs run one after the
    // other.
    ASSERT_TRUE(delta_of(*sig, c.target, append_to(from_memory)));
    EXPECT_TRUE(from_memory == delta);
  }
}

TEST(RsyncTest, SignaturesThatCannotBeParsedAreInvalidData) {
  const std::string good = signature_of(random_bytes(5000, 1));
  std::string wrong_magic = good;
  // Altering the third byte breaks the signature magic.
  wrong_magic[2] = 0x09;
  // Builds a 12-byte header: the signature magic, then the block length and the strong length,
  // each four bytes big-endian.
  auto header = [](std::uint32_t block, std::uint32_t strong) {
    std::string h = "rs\x01\x36";
    for (std::uint32_t v : {block, strong}) {
      for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>(v >> shift);
    }
    return h;
  };
  // The cases are: empty; shorter than the magic; wrong magic; the last 20-byte block cut short;
  // block length 0; and a strong length of 33, longer than the 16 bytes an MD4 sum holds.
  const std::string cases[] = {"",
                               good.substr(0, 3),
                               wrong_magic,
                               good.substr(0, good.size() - 5),
                               header(0, 16) + good.substr(kSignatureHeader),
                               header(2048, 33) + good.substr(kSignatureHeader)};
  for (const std::string& bytes : cases) {
    auto sig = Signature::parse(bytes);
    ASSERT_FALSE(sig) << bytes.size();
    EXPECT_EQ(sig.error().kind, IoKind::InvalidData);
    EXPECT_TRUE(sig.error().text.starts_with("bad signature: ")) << sig.error().text;
  }
  // A header with no blocks is whole: it is the signature of empty content.
  EXPECT_TRUE(Signature::parse(good.substr(0, kSignatureHeader)));  // no blocks: a signature of nothing
}

TEST(RsyncTest, ASinkErrorStopsTheDeltaAndIsReturned) {
  ScratchDir dir;
  write_file(dir / "new", random_bytes(2'000'000, 5));
  // Against a signature of unrelated content, the 2 MB file turns into literal data, so the sink
  // is reached.
  auto sig = Signature::parse(signature_of("unrelated content"));
  ASSERT_TRUE(sig);
  int calls = 0;
  std::string sink_output;
  auto result = delta_of_file(*sig, dir / "new", [&](std::string_view) -> IoResult<void> {
    ++calls;
    return std::unexpected(IoError::of_kind(IoKind::StorageFull));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoKind::StorageFull);
  // A single call shows the job stops at the first sink error instead of carrying on.
  EXPECT_EQ(calls, 1);
  // The read error of a missing file passes through as NotFound.
  EXPECT_EQ(delta_of_file(*sig, dir / "missing", append_to(sink_output)).error().kind, IoKind::NotFound);
}

TEST(RsyncTest, Sha256MatchesOpenssl) {
  ScratchDir dir;
  // 1,000,003 bytes ends off any buffer boundary; the seed is offset from n.
  for (std::size_t n : {0u, 3u, 1'000'003u}) {
    const std::string data = random_bytes(n, n + 11);
    write_file(dir / "f", data);
    auto file_digest = sha256_of_file(dir / "f");
    ASSERT_TRUE(file_digest);
    EXPECT_EQ(hex_of(*file_digest), openssl_sha256(dir / "f")) << n;
    EXPECT_EQ(hex_of(sha256(data)), hex_of(*file_digest));
    // A signature's digest sees the same bytes.
    Sha256 fed;
    // Feeding the digest through a signature job must see exactly the bytes a plain file digest
    // sees.
    ASSERT_TRUE(signature_of_file(dir / "f", &fed));
    EXPECT_EQ(hex_of(fed.finish()), hex_of(*file_digest));
  }
  EXPECT_EQ(sha256_of_file("/nonexistent/x").error().kind, IoKind::NotFound);
}

}  // namespace
}  // namespace ombrix_core::engine::rsync

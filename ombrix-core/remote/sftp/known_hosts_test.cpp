// The known_hosts reader and the host-key verifier.
#include "ombrix-core/remote/sftp/known_hosts.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "testing/scratch_dir.hpp"

namespace ombrix_core::remote::sftp::known_hosts {
namespace {

// Tests for a known_hosts reader and host-key verifier, built from hand-made key blobs and file
// lines rather than real keys. The helpers encode blobs in the SSH wire layout, where each field
// is a 4-byte big-endian length followed by its bytes. They also render blobs as base64 and build
// hashed host patterns, and `line` joins these into one file line. `Table` feeds `lookup` the
// whole file text from memory, and `FileHashedBySshKeygen` checks `lookup_file` against a file
// rewritten by the system's ssh-keygen. `Verifier` covers a missing file, an unusable path,
// certificates and the flag that skips checking.
std::string ssh_string(std::string_view s) {
  std::string out;
  std::uint32_t n = static_cast<std::uint32_t>(s.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out += s;
  return out;
}

// A public-key blob of the given type whose key data is `fill` repeated.
std::string blob(std::string_view type, char fill) { return ssh_string(type) + ssh_string(std::string(32, fill)); }

std::string b64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for each started 3-byte group and then a NUL, hence the
  // +1; for example the 5 bytes "short" give 4 * ((5 + 2) / 3) = 8 characters in a 9-byte buffer.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so resizing to it drops the terminator.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Builds a hashed host pattern: HMAC-SHA1 of the host text keyed by the salt, written as "|1|",
// the base64 salt, "|" and the base64 mac, the form ssh-keygen -H writes.
std::string hashed(std::string_view salt, std::string_view text) {
  // SHA-1 output is 20 bytes, so this buffer always fits; HMAC stores the number of bytes written
  // in `len`.
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return "|1|" + b64(salt) + "|" + b64(std::string_view(reinterpret_cast<char*>(mac), len));
}

// The two ed25519 blobs differ only in their key bytes and model a changed key; the ECDSA blob
// models a second key type for the same host.
const std::string kEd = blob("ssh-ed25519", 'a');
const std::string kEdOld = blob("ssh-ed25519", 'b');
const std::string kEcdsa = blob("ecdsa-sha2-nistp256", 'c');

std::string line(std::string_view patterns, const std::string& key) {
  // The type field always reads ssh-ed25519, even around kEcdsa, so the "only another type" case
  // depends on the type inside the blob, not on this field.
  return std::string(patterns) + " ssh-ed25519 " + b64(key) + " comment\n";
}

TEST(KnownHostsTest, LookupText) {
  EXPECT_EQ(lookup_text("example.com", 22), "example.com");
  // A port other than 22 turns the text into the bracketed form; an address already in brackets on
  // port 22 is left as given.
  EXPECT_EQ(lookup_text("example.com", 2222), "[example.com]:2222");
  EXPECT_EQ(lookup_text("[::1]", 22), "[::1]");
}

// Each case runs `lookup` on the file text, the text to find and the offered blob. The
// expectations pin down several rules. Matching is exact and case-sensitive, and patterns have no
// wildcards or negation. A different key of the same type on any line gives Failed, in either
// order. Bad base64 fails only on the host's own line, and non-UTF-8 bytes fail anywhere in the
// file.
TEST(KnownHostsTest, Table) {
  // 20 bytes, the length of an HMAC-SHA1 output.
  const std::string salt = "0123456789abcdefghij";
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    std::string key;
    Answer want;
  } cases[] = {
      {"plain name", line("host", kEd), "host", kEd, Answer::Listed},
      {"no line for the host", line("other", kEd), "host", kEd, Answer::NotListed},
      {"empty file", "", "host", kEd, Answer::NotListed},
      {"second of three names", line("a,host,b", kEd), "host", kEd, Answer::Listed},
      {"letter case counts", line("HOST", kEd), "host", kEd, Answer::NotListed},
      {"wildcards are plain text", line("*,h?st,!x", kEd), "host", kEd, Answer::NotListed},
      {"plain name is port 22 only", line("host", kEd), "[host]:2222", kEd, Answer::NotListed},
      {"bracketed port", line("[host]:2222", kEd), "[host]:2222", kEd, Answer::Listed},
      {"bracketed 22 applies to nothing", line("[host]:22", kEd), "host", kEd, Answer::NotListed},
      {"hashed", line(hashed(salt, "[host]:2222"), kEd), "[host]:2222", kEd, Answer::Listed},
      {"hashed other text", line(hashed(salt, "other"), kEd), "host", kEd, Answer::NotListed},
      {"hashed short hash", line("|1|" + b64(salt) + "|" + b64("short"), kEd), "host", kEd, Answer::NotListed},
      {"hashed bad salt", line("|1|!!!!|" + b64(std::string(20, 'x')), kEd), "host", kEd, Answer::NotListed},
      {"hashed missing hash", line("|1|" + b64(salt), kEd), "host", kEd, Answer::NotListed},
      {"changed key, old line first", line("host", kEdOld) + line("host", kEd), "host", kEd, Answer::Failed},
      {"changed key, old line last", line("host", kEd) + line("host", kEdOld), "host", kEd, Answer::Failed},
      {"only another type", line("host", kEcdsa), "host", kEd, Answer::NotListed},
      {"another type beside the key", line("host", kEcdsa) + line("host", kEd), "host", kEd, Answer::Listed},
      {"bad base64 for the host", "host ssh-ed25519 @@@@\n" + line("host", kEd), "host", kEd, Answer::Failed},
      {"bad base64 for another host", "other ssh-ed25519 @@@@\n" + line("host", kEd), "host", kEd, Answer::Listed},
      {"base64 without padding", "host ssh-ed25519 " + b64(kEd).substr(0, b64(kEd).size() - 1) + "\n", "host", kEd,
       Answer::Failed},
      {"tabs are no separator", "host\tssh-ed25519\t" + b64(kEd) + "\n", "host", kEd, Answer::NotListed},
      {"leading space", " " + line("host", kEd), "host", kEd, Answer::NotListed},
      {"empty type field, not examined", "host  " + b64(kEd) + "\n", "host", kEd, Answer::Listed},
      {"empty key field", "host ssh-ed25519  " + b64(kEd) + "\n", "host", kEd, Answer::NotListed},
      {"comment", "#" + line("host", kEd), "host", kEd, Answer::NotListed},
      {"revoked marker applies to nothing", "@revoked host ssh-ed25519 " + b64(kEdOld) + "\n" + line("host", kEd),
       "host", kEd, Answer::Listed},
      {"crlf line end", "host ssh-ed25519 " + b64(kEd) + "\r\n", "host", kEd, Answer::Listed},
      {"not utf-8 anywhere", "# \xff\n" + line("host", kEd), "host", kEd, Answer::Failed},
      {"no line feed at the end", "host ssh-ed25519 " + b64(kEd), "host", kEd, Answer::Listed},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.file, c.text, c.key), c.want) << c.name;
}

// ssh-keygen hashes a file the way OpenSSH writes it; our reader must find the hosts in it.
TEST(KnownHostsTest, FileHashedBySshKeygen) {
  ombrix_testing::ScratchDir dir;
  auto file = dir / "known_hosts";
  ombrix_testing::write_file(file, line("example.org", kEcdsa) + line("[127.0.0.1]:2222", kEd));
  // ssh-keygen -H rewrites the named file in place with hashed host patterns; -q and the
  // redirections keep its output out of the test log.
  std::string cmd = "ssh-keygen -q -H -f '" + file.string() + "' >/dev/null 2>&1";
  // A nonzero result, for example when ssh-keygen is not installed, stops the test here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string contents = ombrix_testing::read_file(file);
  // Proves the file really was hashed, so the lookups below test hashed matching; the contents are
  // printed on failure.
  ASSERT_EQ(contents.find("127.0.0.1"), std::string::npos) << contents;
  EXPECT_EQ(lookup_file(file, "[127.0.0.1]:2222", kEd), Answer::Listed);
  EXPECT_EQ(lookup_file(file, "127.0.0.1", kEd), Answer::NotListed);
}

TEST(KnownHostsTest, Verifier) {
  ombrix_testing::ScratchDir dir;
  ombrix_testing::write_file(dir / "known_hosts", line("[127.0.0.1]:2222", kEd));
  // Host, port, path of the known_hosts file and a final flag left false; `check_host_key` takes
  // the offered blob and, optionally, whether it is a certificate.
  Verifier v{"127.0.0.1", 2222, dir / "known_hosts", false};
  EXPECT_TRUE(v.check_host_key({kEd}));
  EXPECT_FALSE(v.check_host_key({kEdOld}));
  // The listed key is refused when it is offered as a certificate.
  EXPECT_FALSE(v.check_host_key({kEd, /*certificate=*/true}));

  // A file that does not exist refuses every key, and the check must not create it.
  Verifier missing{"127.0.0.1", 2222, dir / "absent", false};
  EXPECT_FALSE(missing.check_host_key({kEd}));
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  Verifier no_home{"127.0.0.1", 2222, std::nullopt, false};
  EXPECT_FALSE(no_home.check_host_key({kEd}));
  // A directory at the path refuses the key as well.
  Verifier folder{"127.0.0.1", 2222, dir.path(), false};
  EXPECT_FALSE(folder.check_host_key({kEd}));

  // With the final flag set, any key passes, even a changed key offered as a certificate with no
  // file path.
  Verifier insecure{"127.0.0.1", 2222, std::nullopt, true};
  EXPECT_TRUE(insecure.check_host_key({kEdOld, /*certificate=*/true}));
}

}  // namespace
}  // namespace ombrix_core::remote::sftp::known_hosts

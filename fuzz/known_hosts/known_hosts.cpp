// known_hosts files on arbitrary bytes. The input is the file; its first line, when it holds a NUL byte, is
// instead "look-up text NUL key blob". The answer must not depend on a comment line added at the end, and a
// file that is not UTF-8 never lists a key.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "ombrix-core/remote/sftp/known_hosts.hpp"
#include "ombrix-core/text/text.hpp"

namespace kh = ombrix_core::remote::sftp::known_hosts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = "[127.0.0.1]:2222";
  std::string_view key;
  std::string_view file = input;
  if (auto lf = input.find('\n'); lf != std::string_view::npos) {
    std::string_view head = input.substr(0, lf);
    if (auto nul = head.find('\0'); nul != std::string_view::npos) {
      text = head.substr(0, nul);
      key = head.substr(nul + 1);
      file = input.substr(lf + 1);
    }
  }
  auto answer = kh::lookup(file, text, key);
  FUZZ_CHECK(kh::lookup(std::string(file) + "\n# comment", text, key) == answer, "a comment changes nothing");
  if (!ombrix_core::text::is_utf8(file)) FUZZ_CHECK(answer == kh::Answer::Failed, "bytes that are not UTF-8 fail");
  if (auto decoded = kh::decode_base64(file)) FUZZ_CHECK(decoded->size() <= file.size(), "base64 shrinks");
  return 0;
}

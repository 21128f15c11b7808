// Test driver for the UTF-8 helpers: answers a stream of byte strings with
// their validation result and lossy decoding, so a test can compare both
// against another decoder.
//
//   stdin:  records "LEN\n" + LEN bytes
//   stdout: per record "VALID_UP_TO ERROR_LEN OUT_LEN\n" + OUT_LEN bytes of the
//           lossy decoding, where VALID_UP_TO is -1 for valid input and
//           ERROR_LEN is 0 when the input ends inside a sequence.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "zanthorix/text.h"

int main() {
  std::ios::sync_with_stdio(false);
  const std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t eol = in.find('\n', pos);
    if (eol == std::string::npos) return 2;
    const std::size_t len = std::stoul(in.substr(pos, eol - pos));
    if (eol + 1 + len > in.size()) return 2;
    const std::string_view bytes(in.data() + eol + 1, len);
    pos = eol + 1 + len;

    const auto check = zx::validate_utf8(bytes);
    const std::string lossy = zx::decode_utf8_lossy(bytes);
    if (check) {
      out += "-1 0 ";
    } else {
      out +=
          std::to_string(check.error().valid_up_to) + " " + std::to_string(check.error().error_len.value_or(0)) + " ";
    }
    out += std::to_string(lossy.size()) + "\n" + lossy;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

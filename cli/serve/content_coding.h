// Request bodies with a Content-Encoding: gzip, deflate (zlib-wrapped, as
// HTTP means it) and zstd are decoded for compaction and encoded again
// afterwards with the same coding. A coding this build cannot handle, a
// list of codings, or bytes that are not what their label says are left
// to the caller to forward untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zx::serve {

enum class ContentCoding { Identity, Gzip, Deflate, Zstd, Other };

// The coding a Content-Encoding header names; Identity when it is empty or
// "identity", Other for anything this file cannot decode.
ContentCoding coding_of(std::string_view content_encoding);

// The decoded body; nothing when the bytes are not a complete body of that
// coding, or decode to more than `limit` bytes (a small body may expand to
// gigabytes: decoding stops as soon as it passes the limit).
std::optional<std::string> decode_body(ContentCoding coding, std::string_view body, std::uint64_t limit);

// The body encoded with `coding`; nothing when this build cannot.
std::optional<std::string> encode_body(ContentCoding coding, std::string_view body);

}  // namespace zx::serve

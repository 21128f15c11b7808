#include "content_coding.h"

#include <algorithm>
#include <array>

#ifdef ZX_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef ZX_HAVE_ZSTD
#include <zstd.h>
#endif

namespace zx::serve {
namespace {

// Output is produced in pieces of this size, so that the limit is checked
// before memory for more is taken.
constexpr std::size_t kPiece = 64 * 1024;
// zlib counts its input in 32-bit units: larger bodies go in slices.
constexpr std::size_t kMaxSlice = 1u << 30;

bool lower_equals(std::string_view a, std::string_view lower) {
  return std::equal(a.begin(), a.end(), lower.begin(), lower.end(),
                    [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y; });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

#ifdef ZX_HAVE_ZLIB
// zlib's window bits: 15 for the zlib wrapper, plus 16 for gzip's.
constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 15 + 16;

// Feeds the next slice of `rest` to the stream once it has used its input.
void refill(z_stream& z, std::string_view& rest) {
  if (z.avail_in != 0 || rest.empty()) return;
  const std::size_t slice = std::min(rest.size(), kMaxSlice);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
  z.avail_in = static_cast<uInt>(slice);
  rest.remove_prefix(slice);
}

// A gzip body may hold several members one after the other; a zlib body
// holds one stream and nothing after it.
std::optional<std::string> inflate_body(std::string_view body, int window_bits, std::uint64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return std::nullopt;
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  const bool members = window_bits == kGzipWindow;
  std::string_view rest = body;
  std::string out;
  std::array<unsigned char, kPiece> piece;
  while (true) {
    refill(z, rest);
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(piece.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = piece.size() - z.avail_out;
    if (out.size() + got > limit) return std::nullopt;
    out.append(reinterpret_cast<const char*>(piece.data()), got);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && rest.empty()) return out;
      if (!members || inflateReset(&z) != Z_OK) return std::nullopt;  // bytes after the end
      continue;
    }
    if (rc != Z_OK) return std::nullopt;  // not of this coding, or cut short
  }
}

std::optional<std::string> deflate_body(std::string_view body, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  struct End {
    z_stream& z;
    ~End() { deflateEnd(&z); }
  } end{z};
  std::string_view rest = body;
  std::string out;
  std::array<unsigned char, kPiece> piece;
  while (true) {
    refill(z, rest);
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(piece.size());
    const int rc = deflate(&z, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - z.avail_out);
    if (rc == Z_STREAM_END) return out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
  }
}
#endif

#ifdef ZX_HAVE_ZSTD
// A body may hold several frames; it must end where a frame ends.
std::optional<std::string> zstd_decode(std::string_view body, std::uint64_t limit) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return std::nullopt;
  struct End {
    ZSTD_DCtx* context;
    ~End() { ZSTD_freeDCtx(context); }
  } end{context};
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  std::string out;
  std::array<char, kPiece> piece;
  std::size_t pending = 1;  // nonzero: inside a frame
  while (in.pos < in.size || pending != 0) {
    ZSTD_outBuffer piece_out{piece.data(), piece.size(), 0};
    const std::size_t before = in.pos;
    pending = ZSTD_decompressStream(context, &piece_out, &in);
    if (ZSTD_isError(pending)) return std::nullopt;
    if (out.size() + piece_out.pos > limit) return std::nullopt;
    out.append(piece.data(), piece_out.pos);
    // No input taken and no output made: the body ends inside a frame.
    if (in.pos == before && piece_out.pos == 0) return std::nullopt;
  }
  return out;
}

std::optional<std::string> zstd_encode(std::string_view body) {
  std::string out(ZSTD_compressBound(body.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(size)) return std::nullopt;
  out.resize(size);
  return out;
}
#endif

}  // namespace

ContentCoding coding_of(std::string_view content_encoding) {
  const std::string_view name = trimmed(content_encoding);
  if (name.empty() || lower_equals(name, "identity")) return ContentCoding::Identity;
  if (lower_equals(name, "gzip") || lower_equals(name, "x-gzip")) return ContentCoding::Gzip;
  if (lower_equals(name, "deflate")) return ContentCoding::Deflate;
  if (lower_equals(name, "zstd")) return ContentCoding::Zstd;
  return ContentCoding::Other;
}

std::optional<std::string> decode_body(ContentCoding coding, std::string_view body, std::uint64_t limit) {
  switch (coding) {
    case ContentCoding::Identity:
      if (body.size() > limit) return std::nullopt;
      return std::string(body);
#ifdef ZX_HAVE_ZLIB
    case ContentCoding::Gzip: return inflate_body(body, kGzipWindow, limit);
    case ContentCoding::Deflate: return inflate_body(body, kZlibWindow, limit);
#endif
#ifdef ZX_HAVE_ZSTD
    case ContentCoding::Zstd: return zstd_decode(body, limit);
#endif
    default: return std::nullopt;
  }
}

std::optional<std::string> encode_body(ContentCoding coding, std::string_view body) {
  switch (coding) {
    case ContentCoding::Identity: return std::string(body);
#ifdef ZX_HAVE_ZLIB
    case ContentCoding::Gzip: return deflate_body(body, kGzipWindow);
    case ContentCoding::Deflate: return deflate_body(body, kZlibWindow);
#endif
#ifdef ZX_HAVE_ZSTD
    case ContentCoding::Zstd: return zstd_encode(body);
#endif
    default: return std::nullopt;
  }
}

}  // namespace zx::serve

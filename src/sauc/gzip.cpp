#include "sauc/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace vask::sauc {

namespace {
constexpr int kGzipWindow = 15 + 16;  // maximum window, gzip wrapper only
}  // namespace

std::string GzipCompress(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // deflateInit2 fails only on bad parameters or when memory runs out.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::bad_alloc();  // deflateBound guarantees room
  return out;
}

std::optional<std::string> GzipDecompress(std::string_view data, std::size_t maxSize) {
  if (data.empty() || data.size() > UINT32_MAX) return std::nullopt;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return std::nullopt;
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof buf - zs.avail_out;
    if (produced > maxSize - std::min(maxSize, out.size())) return std::nullopt;
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      // Another member follows (or garbage, which fails its header check).
      if (inflateReset(&zs) != Z_OK) return std::nullopt;
      continue;
    }
    if (rc == Z_OK || (rc == Z_BUF_ERROR && produced > 0)) continue;
    // Z_BUF_ERROR without progress: the input ended inside the member; anything else is bad data.
    return std::nullopt;
  }
}

}  // namespace vask::sauc

#include "sauc/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace vask::sauc {

namespace {
constexpr int kGzipWindow = 15 + 16;  // maximum window, gzip wrapper only

// One compressor and one decompressor per thread, reset before each use: a deflate state is about
// 270 KB that zlib allocates and clears on every init, which at one audio chunk per device every
// 200 ms made allocation, page faults and returning the memory to the system the relay's largest
// cost. A reset stream produces the same bytes as a fresh one.
struct Deflater {
  z_stream zs{};
  bool ready = false;
  explicit Deflater(int level) {
    // deflateInit2 fails only on bad parameters or when memory runs out.
    ready = deflateInit2(&zs, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

struct Inflater {
  z_stream zs{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&zs, kGzipWindow) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

}  // namespace

std::string GzipCompress(std::string_view data, GzipLevel level) {
  thread_local Deflater normal(Z_DEFAULT_COMPRESSION);
  thread_local Deflater stored(Z_NO_COMPRESSION);
  auto& deflater = level == GzipLevel::Store ? stored : normal;
  if (!deflater.ready || deflateReset(&deflater.zs) != Z_OK) throw std::bad_alloc();
  auto& zs = deflater.zs;
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  if (rc != Z_STREAM_END) throw std::bad_alloc();  // deflateBound guarantees room
  return out;
}

namespace {
constexpr std::size_t kMaxStoredBlock = 65535;  // the LEN field of a stored block is 16 bits
constexpr std::size_t kGzipHeaderSize = 10;
constexpr std::size_t kStoredBlockHeaderSize = 5;  // BFINAL/BTYPE byte, LEN, NLEN
constexpr std::size_t kGzipTrailerSize = 8;        // CRC-32, ISIZE

std::size_t storedBlocks(std::size_t size) {
  return size == 0 ? 1 : (size + kMaxStoredBlock - 1) / kMaxStoredBlock;
}

void appendLE16(std::string& out, std::uint32_t v) {
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
  out.append(b, sizeof b);
}

void appendLE32(std::string& out, std::uint32_t v) {
  appendLE16(out, v & 0xFFFF);
  appendLE16(out, v >> 16);
}
}  // namespace

std::size_t storedGzipSize(std::size_t size) {
  return kGzipHeaderSize + storedBlocks(size) * kStoredBlockHeaderSize + size + kGzipTrailerSize;
}

void appendStoredGzip(std::string& out, std::string_view data) {
  // What zlib writes at level 0: no flags, time stamp 0, XFL 4 (fastest), OS 3 (Unix).
  static constexpr char kHeader[kGzipHeaderSize] = {0x1f, static_cast<char>(0x8b), 8, 0, 0, 0, 0, 0, 4, 3};
  out.append(kHeader, sizeof kHeader);
  std::string_view rest = data;
  do {
    std::size_t len = std::min(rest.size(), kMaxStoredBlock);
    bool last = len == rest.size();
    out.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored); blocks start on a byte boundary
    appendLE16(out, static_cast<std::uint32_t>(len));
    appendLE16(out, static_cast<std::uint32_t>(~len & 0xFFFF));
    out.append(rest.substr(0, len));
    rest.remove_prefix(len);
  } while (!rest.empty());
  auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
  appendLE32(out, static_cast<std::uint32_t>(crc));
  appendLE32(out, static_cast<std::uint32_t>(data.size()));  // ISIZE: the size modulo 2^32
}

std::optional<std::string> GzipDecompress(std::string_view data, std::size_t maxSize) {
  if (data.empty() || data.size() > UINT32_MAX) return std::nullopt;
  thread_local Inflater inflater;
  if (!inflater.ready || inflateReset(&inflater.zs) != Z_OK) return std::nullopt;
  auto& zs = inflater.zs;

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

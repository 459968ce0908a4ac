// gzip compression of SAUC payloads (one member, no file name or time stamp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vask::sauc {

// Decompressed payloads above this size are refused: a few hundred bytes of gzip can expand to
// gigabytes, and no recognition result comes near it.
inline constexpr std::size_t kMaxDecompressedSize = 16u << 20;

enum class GzipLevel {
  Default,  // zlib's default level
  // Stored (uncompressed) deflate blocks: a valid gzip member for a few microseconds of CRC and
  // copying. For raw PCM audio, which deflate shrinks by about 5 % at some 80 us per 6,400-byte
  // chunk at any level, that was a quarter of the relay's CPU time (bench/speech).
  Store,
};

// One gzip member of `data`. Thread-safe (each thread keeps its own compressor).
std::string GzipCompress(std::string_view data, GzipLevel level = GzipLevel::Default);

// The size of the gzip member that `appendStoredGzip` writes for `size` bytes of data.
std::size_t storedGzipSize(std::size_t size);

// Appends to `out` the same bytes as GzipCompress(data, GzipLevel::Store), written directly:
// the 10-byte gzip header, the data in stored deflate blocks of at most 65,535 bytes (one empty
// final block for empty data), then the CRC-32 and the size. No compressor and no buffer of its
// own: a caller that reserved storedGzipSize(data.size()) more bytes in `out` gets no allocation.
void appendStoredGzip(std::string& out, std::string_view data);

// The whole decompressed content of `data` (concatenated members are joined); none when the
// gzip header is invalid, the data or a checksum is bad, the input is truncated or followed by
// bytes that are not another member, or the content would exceed `maxSize`. An empty but valid
// member gives an empty, present result.
std::optional<std::string> GzipDecompress(std::string_view data, std::size_t maxSize = kMaxDecompressedSize);

}  // namespace vask::sauc

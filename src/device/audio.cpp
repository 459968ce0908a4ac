/*
 * Loads an audio file into memory and reduces it to the bare sample bytes to be streamed.
 * readAudioFile reads the file and picks the parser; both parsers work on bytes already in memory
 * and return a copy of the samples. Nothing is converted or resampled: audio in another format
 * ends in an error that starts with the file's name.
 */
#include "device/audio.hpp"

#include <cstdint>
#include <fstream>
#include <string>

#include "core/text.hpp"

namespace vask::device {
namespace {

// The casts matter: plain char may be signed, and a byte such as 0x80 would then fill the upper
// bits with ones. The bytes 80 3E 00 00 give 16000. The caller makes sure that four bytes exist at
// the offset.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

std::string prefix(std::string_view name) {
  return std::string(name) + ": ";
}

// What a file that is not a WAV looks like, from its first bytes.
std::string lookalike(std::string_view b) {
  if (b.empty()) return "empty file";
  // MPEG audio without an ID3 tag starts with eleven set bits: 0xFF, then a byte whose top three
  // bits are set, such as 0xFB.
  if (b.starts_with("ID3") || (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF &&
                               (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0)) {
    return "looks like MP3";
  }
  if (b.starts_with("OggS")) return "looks like Ogg";
  if (b.starts_with("fLaC")) return "looks like FLAC";
  if (b.starts_with("RIFF") || b.starts_with("RIFX") || b.starts_with("RF64")) return "RIFF but not WAVE";
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "looks like MP4/M4A";
  return "unknown format";
}

std::string channelsText(unsigned n) {
  if (n == 1) return "mono";
  if (n == 2) return "stereo";
  return std::to_string(n) + "-channel";
}

}  // namespace

Result<std::string> parseWAV(std::string_view b, std::string_view name) {
  if (b.size() < 12 || !b.starts_with("RIFF") || b.substr(8, 4) != "WAVE") {
    if (b.size() >= 4 && b.size() < 12 && b.starts_with("RIFF")) return fail(prefix(name) + "truncated WAV header");
    return fail(prefix(name) + "not a WAV file (" + lookalike(b) +
                "); use --raw for headerless 16 kHz mono 16-bit PCM");
  }
  bool haveFormat = false;
  std::uint16_t tag = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::size_t at = 12;
  while (true) {
    // Also the way out for a file without a data chunk: once the walk reaches the end, no room is
    // left for an id and a size.
    if (at + 8 > b.size()) return fail(prefix(name) + "truncated WAV header");
    auto id = b.substr(at, 4);
    std::size_t size = le32(b, at + 4);
    std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + size > b.size()) return fail(prefix(name) + "truncated WAV header");
      tag = le16(b, body);
      channels = le16(b, body + 2);
      rate = le32(b, body + 4);
      bits = le16(b, body + 14);
      // WAVE_FORMAT_EXTENSIBLE names the real format in the first two bytes of its sub-format GUID.
      if (tag == 0xFFFE && size >= 40) tag = le16(b, body + 24);
      haveFormat = true;
    } else if (id == "data") {
      if (!haveFormat) return fail(prefix(name) + "truncated WAV header");
      if (tag != 1) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string t = {kHex[tag >> 12 & 15], kHex[tag >> 8 & 15], kHex[tag >> 4 & 15], kHex[tag & 15]};
        return fail(prefix(name) + "compressed WAV (format 0x" + t + "); need 16 kHz mono 16-bit PCM");
      }
      if (rate != kSampleRate || channels != 1 || bits != 16) {
        return fail(prefix(name) + std::to_string(rate) + " Hz " + channelsText(channels) + " " + std::to_string(bits) +
                    "-bit WAV; need 16 kHz mono 16-bit");
      }
      // The subtraction cannot wrap, because the test at the top of the loop keeps body within the
      // file. With a claimed size of 0xFFFFFFFF and 1001 bytes left, 1001 are taken and the next
      // line cuts them to 1000.
      std::size_t have = std::min(size, b.size() - body);
      have -= have % 2;
      if (have == 0) return fail(prefix(name) + "no audio");
      return std::string(b.substr(body, have));
    }
    // Chunks are padded to an even length.
    std::size_t next = body + size + (size & 1);
    if (next > b.size()) return fail(prefix(name) + "truncated WAV header");
    at = next;
  }
}

Result<std::string> parseRawPCM(std::string_view b, std::string_view name) {
  if (b.empty()) return fail(prefix(name) + "no audio");
  if (b.size() % 2 != 0) return fail(prefix(name) + "odd byte count " + std::to_string(b.size()) + ": not 16-bit PCM");
  return std::string(b);
}

bool isRawName(std::string_view path) {
  // A slash after the last dot puts the dot in a directory name: takes.raw/one is not raw,
  // takes/one.RAW is.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  auto ext = path.substr(dot);
  return equalFoldASCII(ext, ".pcm") || equalFoldASCII(ext, ".raw");
}

Result<std::string> readAudioFile(const std::string& path, bool raw) {
  static constexpr std::size_t kMaxFile = 64u << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(path + ": cannot open");
  std::string bytes;
  char buf[65536];
  // The last, short block makes read fail but its bytes are still counted by gcount, so the loop
  // looks at both.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxFile) return fail(path + ": file too large (max 64 MiB)");
  }
  // Reaching the end sets eof and fail too, so only bad tells of a real read error.
  if (in.bad()) return fail(path + ": read failed");
  if (raw || isRawName(path)) return parseRawPCM(bytes, path);
  return parseWAV(bytes, path);
}

}  // namespace vask::device

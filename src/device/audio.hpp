// Reading the audio a device streams: 16 kHz mono 16-bit little-endian PCM, from a WAV file or a
// headerless raw file. Anything else is refused with a text that says what the file holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vask::device {

inline constexpr unsigned kSampleRate = 16000;
inline constexpr std::size_t kBytesPerSecond = kSampleRate * 2;
// 200 ms of audio per message.
inline constexpr std::size_t kChunkBytes = kBytesPerSecond / 5;

// Reads the samples of a WAV file held in `bytes`; `name` starts every error text. Errors:
//   "<name>: not a WAV file (<what it looks like>); ..."   no RIFF/WAVE header
//   "<name>: truncated WAV header"                          the header ends early or has no data
//   "<name>: <rate> Hz <channels> <bits>-bit WAV; need 16 kHz mono 16-bit"
//   "<name>: compressed WAV (format 0x<tag>); need 16 kHz mono 16-bit PCM"
//   "<name>: no audio"
// A data chunk that claims more bytes than the file holds (a recorder that never fixed up its
// header) gives what is there, cut to whole samples.
Result<std::string> parseWAV(std::string_view bytes, std::string_view name);

// Raw PCM is taken as it is; an odd byte count is refused ("<name>: odd byte count N: not
// 16-bit PCM"), as is an empty file.
Result<std::string> parseRawPCM(std::string_view bytes, std::string_view name);

// Whether a file name asks for raw PCM (".pcm" or ".raw", any letter case).
bool isRawName(std::string_view path);

// Reads `path` (at most 64 MiB) as raw PCM when `raw` is set or the name says so, else as WAV.
Result<std::string> readAudioFile(const std::string& path, bool raw);

}  // namespace vask::device

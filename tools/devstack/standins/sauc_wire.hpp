// The service side of the SAUC frames: decoding what a client sends (full client request, audio
// frames) and encoding what the service answers (result frames, error frames). The client side
// (src/sauc/frames.hpp) is the inverse; both share the gzip functions of src/sauc/gzip.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vask::standin {

// Codes of the service's error frames that the stand-in answers.
inline constexpr std::uint32_t kCodeInvalidRequest = 45000001;  // missing or bad fields, bad frame
inline constexpr std::uint32_t kCodeEmptyAudio = 45000002;
inline constexpr std::uint32_t kCodePacketTimeout = 45000081;
inline constexpr std::uint32_t kCodeAudioFormat = 45000151;
inline constexpr std::uint32_t kCodeServerBusy = 55000031;

struct ClientFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint8_t serialization = 0;
  bool hasSequence = false;
  std::int32_t sequence = 0;
  bool last = false;    // flag 0b0010, or a negative sequence
  std::string payload;  // decompressed
};

// One client frame: header (version 1), the sequence when flag 0b0001 is set, a 4-byte payload
// size that must match the bytes that follow, and the payload, gunzipped when the compression
// nibble says gzip. The error text says what is wrong with the frame.
Result<ClientFrame> decodeClientFrame(std::string_view frame);

// The settings of a full client request the stand-in relies on.
struct StreamRequest {
  std::string uid;
  std::string format;
  std::string codec;
  std::int64_t rate = 0;
  std::int64_t bits = 0;
  std::int64_t channel = 0;
  std::string modelName;
};

// Decodes the JSON of a full client request (unknown members are ignored).
Result<StreamRequest> decodeStreamRequest(std::string_view json);

// The JSON of a result: {"audio_info":{"duration":ms},"result":{"text":...,"utterances":[...]}},
// one utterance holding the whole text when there is any, `definite` on the final result.
std::string resultJSON(std::string_view text, std::int64_t durationMs, bool definite);

// A full server response (type 9, JSON, gzip): flags 0b0001 with the sequence, 0b0011 on the
// last result; the payload size; the gzip of `json`.
std::string resultFrame(std::int32_t sequence, bool last, std::string_view json);

// An error frame (type 15, JSON, no compression): code, payload size, {"error":message}.
std::string errorFrame(std::uint32_t code, std::string_view message);

}  // namespace vask::standin

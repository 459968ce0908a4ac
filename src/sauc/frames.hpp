// The SAUC binary frame protocol: the client frames (full client request, audio-only request),
// the WebSocket handshake headers, the decoder of server frames and the device texts of the
// service's codes. Pure functions without I/O; safe to call from any thread.
//
// Every frame starts with a 4-byte header:
//   byte 0: protocol version (high nibble, 1) | header size in 4-byte units (low nibble, 1)
//   byte 1: message type (high nibble)        | type-specific flags (low nibble)
//   byte 2: serialization (high nibble)       | compression (low nibble)
//   byte 3: reserved (0x00)
// followed by the optional sequence / event / code fields and a payload. Integers are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vask::sauc {

// Message types.
inline constexpr std::uint8_t kFullClientRequest = 0b0001;
inline constexpr std::uint8_t kAudioOnlyRequest = 0b0010;
inline constexpr std::uint8_t kFullServerResponse = 0b1001;
inline constexpr std::uint8_t kServerErrorResponse = 0b1111;
// Flags.
inline constexpr std::uint8_t kFlagSequence = 0b0001;     // a 4-byte sequence number follows
inline constexpr std::uint8_t kFlagLastPackage = 0b0010;  // the last package of the stream
inline constexpr std::uint8_t kFlagNegSequence = 0b0011;  // sequence follows, and it is the last
inline constexpr std::uint8_t kFlagEvent = 0b0100;        // a 4-byte event number follows
// Serialization and compression methods.
inline constexpr std::uint8_t kSerializationNone = 0b0000;
inline constexpr std::uint8_t kSerializationJSON = 0b0001;
inline constexpr std::uint8_t kCompressionNone = 0b0000;
inline constexpr std::uint8_t kCompressionGzip = 0b0001;

struct AsrRequestHeader {
  std::uint8_t messageType = kFullClientRequest;
  std::uint8_t flags = kFlagSequence;
  std::uint8_t serialization = kSerializationJSON;
  std::uint8_t compression = kCompressionGzip;
  std::vector<std::uint8_t> reserved{0x00};

  // 0x11, type<<4|flags, serialization<<4|compression, then the reserved bytes.
  std::string toBytes() const;
};

struct UserMeta {
  std::string uid;
  std::string did;
  std::string platform;
  std::string sdkVersion;
  std::string appVersion;
};

struct AudioMeta {
  std::string format;
  std::string codec;
  std::int64_t rate = 0;
  std::int64_t bits = 0;
  std::int64_t channel = 0;
};

struct CorpusMeta {
  std::string boostingTableName;
  std::string correctTableName;
  std::string context;
};

struct RequestMeta {
  std::string modelName;
  bool enableItn = false;
  bool enablePunc = false;
  bool enableDdc = false;
  bool showUtterances = false;
  bool enableNonstream = false;
  CorpusMeta corpus;
};

struct AsrRequestPayload {
  UserMeta user;
  AudioMeta audio;
  RequestMeta request;
};

// Compact JSON with the keys in record order: texts and numbers are left out when empty or zero,
// the flags enable_itn/enable_punc/enable_ddc when false, corpus when all its texts are empty;
// show_utterances and enable_nonstream are always written.
std::string encodeRequestPayload(const AsrRequestPayload& payload);

// The full client request: header 0x11 0x11 0x11 0x00, sequence 1, the size of the compressed
// payload, then the gzip of the JSON payload with `user.uid` = `uid`.
std::string NewFullClientRequest(std::string_view uid, const AudioMeta& audio, const RequestMeta& request);

// An audio-only request: flags 0b0001, or 0b0011 when `sequence` is negative (the last frame);
// the low 32 bits of `sequence`, the size of the gzip data, then the audio as one gzip member in
// stored blocks (raw PCM hardly compresses; see GzipLevel::Store).
std::string NewAudioOnlyRequest(std::int64_t sequence, std::string_view audio);

// Renumbers an audio frame made by NewAudioOnlyRequest in place: its flags and sequence become
// those of NewAudioOnlyRequest(sequence, same audio). Lets a caller build the frame before it
// knows the number, and number it under its lock. `frame` must be such a frame.
void setAudioSequence(std::string& frame, std::int64_t sequence);

using AuthHeader = std::vector<std::pair<std::string, std::string>>;

// The four handshake headers X-Api-Resource-Id, X-Api-Access-Key, X-Api-App-Key and
// X-Api-Connect-Id, one value each.
AuthHeader NewAuthHeader(std::string_view resourceID, std::string_view accessKey, std::string_view appKey,
                         std::string_view connectID);

// --- server frames ---

struct Word {
  std::int64_t endTime = 0;
  std::int64_t startTime = 0;
  std::string text;
};

struct Utterance {
  bool definite = false;
  std::int64_t endTime = 0;
  std::int64_t startTime = 0;
  std::string text;
  std::vector<Word> words;
};

struct AudioInfo {
  std::int64_t duration = 0;
};

struct RecognitionResult {
  std::string text;
  std::vector<Utterance> utterances;
};

struct AsrResponsePayload {
  AudioInfo audioInfo;       // "audio_info"
  RecognitionResult result;  // "result"
  std::string error;         // "error"; also carries the decoder's malformed-frame messages
};

struct AsrResponse {
  // 0 when the frame carried no code; the service's code for error frames; -1 when the frame was
  // malformed or its JSON did not decode.
  std::int64_t Code = 0;
  std::int64_t Event = 0;
  bool IsLastPackage = false;
  std::int32_t PayloadSequence = 0;
  std::int64_t PayloadSize = 0;  // informational: the payload is always the rest of the frame
  std::optional<AsrResponsePayload> PayloadMsg;
};

// Decodes one server frame. Never fails: a malformed frame gives Code -1 and a payload whose only
// content is the error text ("malformed response: ..."); fields read before the failure keep
// their values. Decompressed payloads are bounded by kMaxDecompressedSize.
AsrResponse ParseResponse(std::string_view frame);

// True for the two codes that mean success: 0 and 20000000.
inline bool isSuccessCode(std::int64_t code) {
  return code == 0 || code == 20000000;
}

// The text shown to devices for a service code; "SAUC 错误（code=%d）" for unknown codes.
std::string ErrorMessage(std::int64_t code);

}  // namespace vask::sauc

/*
 * Translates between raw frame bytes and plain values, keeping no state between calls. An incoming
 * frame goes through decodeClientFrame, which checks the length before each read and returns the
 * payload unpacked; decodeStreamRequest then turns the JSON of a full request into settings. On
 * the way out, resultFrame compresses and wraps JSON such as resultJSON builds, while errorFrame
 * writes its own. The numbers in a frame are big-endian, through readU32 and putU32.
 */
#include "sauc_wire.hpp"

#include "core/json.hpp"
#include "sauc/frames.hpp"
#include "sauc/gzip.hpp"

namespace vask::standin {

namespace {

// Reads the first four bytes without a length check, so callers test the size first. The unsigned
// char cast keeps a byte such as 0xFF from being sign-extended over the higher bytes; 00 00 01 02
// gives 258.
std::uint32_t readU32(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  return v;
}

void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

}  // namespace

Result<ClientFrame> decodeClientFrame(std::string_view f) {
  if (f.size() < 4) return fail("frame shorter than its header");
  auto b0 = static_cast<unsigned char>(f[0]);
  if (b0 >> 4 != 1) return fail("unsupported protocol version " + std::to_string(b0 >> 4));
  // The low nibble counts 4-byte words: 0x11 is version 1 with a 4-byte header. A longer header is
  // accepted and its extra bytes are skipped.
  std::size_t headerSize = static_cast<std::size_t>(b0 & 0x0F) * 4;
  if (headerSize == 0 || f.size() < headerSize) return fail("invalid header size");
  ClientFrame c;
  c.type = static_cast<std::uint8_t>(static_cast<unsigned char>(f[1]) >> 4);
  c.flags = static_cast<std::uint8_t>(f[1] & 0x0F);
  c.serialization = static_cast<std::uint8_t>(static_cast<unsigned char>(f[2]) >> 4);
  std::uint8_t compression = static_cast<std::uint8_t>(f[2] & 0x0F);
  std::string_view rest = f.substr(headerSize);
  if (c.flags & sauc::kFlagEvent) return fail("event numbers are not accepted on client frames");
  if (c.flags & sauc::kFlagSequence) {
    if (rest.size() < 4) return fail("missing sequence");
    c.hasSequence = true;
    // The cast brings back the sign: FF FF FF FE becomes -2, which marks the last frame below.
    c.sequence = static_cast<std::int32_t>(readU32(rest));
    rest.remove_prefix(4);
  }
  c.last = (c.flags & sauc::kFlagLastPackage) != 0 || (c.hasSequence && c.sequence < 0);
  if (rest.size() < 4) return fail("missing payload size");
  std::uint32_t size = readU32(rest);
  rest.remove_prefix(4);
  // Trailing bytes are refused as well as missing ones. The size counts the bytes as sent, so
  // before decompression.
  if (size != rest.size()) {
    return fail("payload size " + std::to_string(size) + " does not match the " + std::to_string(rest.size()) +
                " bytes that follow");
  }
  if (c.serialization != sauc::kSerializationNone && c.serialization != sauc::kSerializationJSON) {
    return fail("unsupported serialization method " + std::to_string(c.serialization));
  }
  if (compression == sauc::kCompressionGzip) {
    auto p = sauc::GzipDecompress(rest);
    if (!p) return fail("payload is not valid gzip");
    c.payload = std::move(*p);
  } else if (compression == sauc::kCompressionNone) {
    c.payload = std::string(rest);
  } else {
    return fail("unsupported compression method " + std::to_string(compression));
  }
  return c;
}

Result<StreamRequest> decodeStreamRequest(std::string_view body) {
  // The schemas hold pointers into r, so decoding fills it in place; a member that is not written
  // keeps its default.
  StreamRequest r;
  json::Schema user;
  user.text("uid", &r.uid).allowUnknown();
  json::Schema audio;
  audio.text("format", &r.format)
      .text("codec", &r.codec)
      .integer("rate", &r.rate)
      .integer("bits", &r.bits)
      .integer("channel", &r.channel)
      .allowUnknown();
  json::Schema request;
  request.text("model_name", &r.modelName).allowUnknown();
  json::Schema root;
  root.object("user", std::move(user)).object("audio", std::move(audio)).object("request", std::move(request));
  root.allowUnknown();
  if (auto e = json::decode(body, root)) return fail("full client request: " + e->message);
  return r;
}

std::string resultJSON(std::string_view text, std::int64_t durationMs, bool definite) {
  std::string out;
  json::Writer w(out, false);
  w.beginObject();
  w.key("audio_info").beginObject().integer("duration", durationMs).endObject();
  w.key("result").beginObject().str("text", text);
  w.key("utterances").beginArray();
  // Empty text leaves the utterances array empty, and `definite` then appears nowhere.
  if (!text.empty()) {
    w.beginObject()
        .boolean("definite", definite)
        .integer("end_time", durationMs)
        .integer("start_time", 0)
        .str("text", text)
        .key("words")
        .beginArray()
        .endArray()
        .endObject();
  }
  w.endArray().endObject();
  w.endObject();
  return out;
}

std::string resultFrame(std::int32_t sequence, bool last, std::string_view json) {
  std::string payload = sauc::GzipCompress(json);
  // `last` changes only the flags, 0b0011 instead of 0b0001; the sequence is written as passed, so
  // its sign is up to the caller.
  std::uint8_t flags = last ? sauc::kFlagNegSequence : sauc::kFlagSequence;
  std::string f{0x11, static_cast<char>(sauc::kFullServerResponse << 4 | flags),
                static_cast<char>(sauc::kSerializationJSON << 4 | sauc::kCompressionGzip), 0x00};
  putU32(f, static_cast<std::uint32_t>(sequence));
  putU32(f, static_cast<std::uint32_t>(payload.size()));
  return f + payload;
}

std::string errorFrame(std::uint32_t code, std::string_view message) {
  std::string payload;
  json::Writer w(payload, false);
  w.beginObject().str("error", message).endObject();
  // The flags nibble stays 0: no sequence follows, and the code stands where resultFrame puts it.
  std::string f{0x11, static_cast<char>(sauc::kServerErrorResponse << 4),
                static_cast<char>(sauc::kSerializationJSON << 4 | sauc::kCompressionNone), 0x00};
  putU32(f, code);
  putU32(f, static_cast<std::uint32_t>(payload.size()));
  return f + payload;
}

}  // namespace vask::standin

#include "sauc/frames.hpp"

#include <array>

#include "core/json.hpp"
#include "sauc/gzip.hpp"

namespace vask::sauc {

namespace {

void putU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t getU32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// header + sequence + size + payload
std::string frame(const AsrRequestHeader& header, std::int64_t sequence, std::string_view compressed) {
  std::string out = header.toBytes();
  out.reserve(out.size() + 8 + compressed.size());
  putU32(out, static_cast<std::uint32_t>(sequence));
  putU32(out, static_cast<std::uint32_t>(compressed.size()));
  out.append(compressed);
  return out;
}

json::Schema wordSchema(Word& w) {
  json::Schema s;
  s.integer("end_time", &w.endTime).integer("start_time", &w.startTime).text("text", &w.text).allowUnknown();
  return s;
}

json::Schema utteranceSchema(Utterance& u) {
  json::Schema s;
  s.boolean("definite", &u.definite)
      .integer("end_time", &u.endTime)
      .integer("start_time", &u.startTime)
      .text("text", &u.text)
      .array("words", [&u] { return wordSchema(u.words.emplace_back()); })
      .allowUnknown();
  return s;
}

json::Schema payloadSchema(AsrResponsePayload& p) {
  json::Schema audio;
  audio.integer("duration", &p.audioInfo.duration).allowUnknown();
  json::Schema result;
  result.text("text", &p.result.text)
      .array("utterances", [&p] { return utteranceSchema(p.result.utterances.emplace_back()); })
      .allowUnknown();
  json::Schema root;
  root.object("audio_info", std::move(audio))
      .object("result", std::move(result))
      .text("error", &p.error)
      .allowUnknown();
  return root;
}

AsrResponse malformed(AsrResponse r, std::string text) {
  r.Code = -1;
  r.PayloadMsg = AsrResponsePayload{};
  r.PayloadMsg->error = std::move(text);
  return r;
}

}  // namespace

std::string AsrRequestHeader::toBytes() const {
  std::string out;
  out.push_back(static_cast<char>(0x11));
  out.push_back(static_cast<char>((messageType & 0x0F) << 4 | (flags & 0x0F)));
  out.push_back(static_cast<char>((serialization & 0x0F) << 4 | (compression & 0x0F)));
  for (auto b : reserved) out.push_back(static_cast<char>(b));
  return out;
}

std::string encodeRequestPayload(const AsrRequestPayload& p) {
  std::string out;
  json::Writer w(out, false);
  auto text = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.str(key, v);
  };
  auto number = [&w](std::string_view key, std::int64_t v) {
    if (v != 0) w.integer(key, v);
  };
  auto flag = [&w](std::string_view key, bool v) {
    if (v) w.boolean(key, v);
  };
  w.beginObject();
  w.key("user").beginObject();
  text("uid", p.user.uid);
  text("did", p.user.did);
  text("platform", p.user.platform);
  text("sdk_version", p.user.sdkVersion);
  text("app_version", p.user.appVersion);
  w.endObject();
  w.key("audio").beginObject();
  text("format", p.audio.format);
  text("codec", p.audio.codec);
  number("rate", p.audio.rate);
  number("bits", p.audio.bits);
  number("channel", p.audio.channel);
  w.endObject();
  w.key("request").beginObject();
  text("model_name", p.request.modelName);
  flag("enable_itn", p.request.enableItn);
  flag("enable_punc", p.request.enablePunc);
  flag("enable_ddc", p.request.enableDdc);
  w.boolean("show_utterances", p.request.showUtterances);
  w.boolean("enable_nonstream", p.request.enableNonstream);
  const auto& c = p.request.corpus;
  if (!c.boostingTableName.empty() || !c.correctTableName.empty() || !c.context.empty()) {
    w.key("corpus").beginObject();
    text("boosting_table_name", c.boostingTableName);
    text("correct_table_name", c.correctTableName);
    text("context", c.context);
    w.endObject();
  }
  w.endObject();
  w.endObject();
  return out;
}

std::string NewFullClientRequest(std::string_view uid, const AudioMeta& audio, const RequestMeta& request) {
  AsrRequestPayload payload;
  payload.user.uid = std::string(uid);
  payload.audio = audio;
  payload.request = request;
  AsrRequestHeader header;  // full client request, sequence follows, JSON, gzip
  return frame(header, 1, GzipCompress(encodeRequestPayload(payload)));
}

std::string NewAudioOnlyRequest(std::int64_t sequence, std::string_view audio) {
  // Built in one buffer of its final size: the header, sequence and size fields, then the stored
  // gzip member written straight behind them.
  const std::size_t gzipSize = storedGzipSize(audio.size());
  const auto seq = static_cast<std::uint32_t>(sequence);
  const auto size = static_cast<std::uint32_t>(gzipSize);
  const std::array<char, 12> head = {
      0x11,
      static_cast<char>(kAudioOnlyRequest << 4 | (sequence < 0 ? kFlagNegSequence : kFlagSequence)),
      static_cast<char>(kSerializationJSON << 4 | kCompressionGzip),
      0x00,
      static_cast<char>(seq >> 24),
      static_cast<char>(seq >> 16),
      static_cast<char>(seq >> 8),
      static_cast<char>(seq),
      static_cast<char>(size >> 24),
      static_cast<char>(size >> 16),
      static_cast<char>(size >> 8),
      static_cast<char>(size),
  };
  std::string out;
  out.reserve(head.size() + gzipSize);
  out.append(head.data(), head.size());
  appendStoredGzip(out, audio);
  return out;
}

void setAudioSequence(std::string& frame, std::int64_t sequence) {
  const auto seq = static_cast<std::uint32_t>(sequence);
  frame[1] = static_cast<char>(kAudioOnlyRequest << 4 | (sequence < 0 ? kFlagNegSequence : kFlagSequence));
  frame[4] = static_cast<char>(seq >> 24);
  frame[5] = static_cast<char>(seq >> 16);
  frame[6] = static_cast<char>(seq >> 8);
  frame[7] = static_cast<char>(seq);
}

AuthHeader NewAuthHeader(std::string_view resourceID, std::string_view accessKey, std::string_view appKey,
                         std::string_view connectID) {
  return {
      {"X-Api-Resource-Id", std::string(resourceID)},
      {"X-Api-Access-Key", std::string(accessKey)},
      {"X-Api-App-Key", std::string(appKey)},
      {"X-Api-Connect-Id", std::string(connectID)},
  };
}

AsrResponse ParseResponse(std::string_view frame) {
  AsrResponse r;
  if (frame.size() < 3) return malformed(std::move(r), "malformed response: too short");
  auto b0 = static_cast<unsigned char>(frame[0]);
  auto b1 = static_cast<unsigned char>(frame[1]);
  auto b2 = static_cast<unsigned char>(frame[2]);
  std::size_t headerSize = static_cast<std::size_t>(b0 & 0x0F) * 4;
  if (frame.size() < headerSize) return malformed(std::move(r), "malformed response: invalid header size");
  unsigned messageType = b1 >> 4;
  unsigned flags = b1 & 0x0F;
  unsigned serialization = b2 >> 4;
  unsigned compression = b2 & 0x0F;

  std::string_view rest = frame.substr(headerSize);
  if (flags & kFlagSequence) {
    if (rest.size() < 4) return malformed(std::move(r), "malformed response: missing sequence");
    r.PayloadSequence = static_cast<std::int32_t>(getU32(rest, 0));
    rest.remove_prefix(4);
  }
  if (flags & kFlagLastPackage) r.IsLastPackage = true;
  if (flags & kFlagEvent) {
    if (rest.size() < 4) return malformed(std::move(r), "malformed response: missing event");
    r.Event = getU32(rest, 0);
    rest.remove_prefix(4);
  }
  if (messageType == kFullServerResponse) {
    if (rest.size() < 4) return malformed(std::move(r), "malformed response: missing payload size");
    r.PayloadSize = getU32(rest, 0);
    rest.remove_prefix(4);
  } else if (messageType == kServerErrorResponse) {
    if (rest.size() < 8) return malformed(std::move(r), "malformed response: missing error header");
    r.Code = getU32(rest, 0);
    r.PayloadSize = getU32(rest, 4);
    rest.remove_prefix(8);
  }
  if (rest.empty()) return r;

  std::string decompressed;
  if (compression == kCompressionGzip) {
    auto d = GzipDecompress(rest);
    if (!d) return malformed(std::move(r), "malformed response: gzip decompress failed");
    decompressed = std::move(*d);
    rest = decompressed;
  }

  AsrResponsePayload payload;
  if (serialization == kSerializationJSON) {
    if (auto e = json::decode(rest, payloadSchema(payload))) {
      payload = AsrResponsePayload{};
      payload.error = "malformed response: json unmarshal failed: " + e->message;
      r.Code = -1;
    }
  } else if (serialization != kSerializationNone) {
    payload.error = "unsupported serialization method";
  }
  r.PayloadMsg = std::move(payload);
  return r;
}

std::string ErrorMessage(std::int64_t code) {
  switch (code) {
    case 0:
    case 20000000: return "成功";
    case 45000001: return "请求参数无效（缺少必填字段或字段值非法）";
    case 45000002: return "空音频";
    case 45000081: return "等包超时（音频分包间隔过大或网络抖动）";
    case 45000151: return "音频格式不正确（需 PCM 16kHz/16bit/Mono）";
    case 55000031: return "服务器繁忙（建议稍后重试）";
    default: return "SAUC 错误（code=" + std::to_string(code) + "）";
  }
}

}  // namespace vask::sauc

// The SAUC frame codec, byte for byte.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "sauc/frames.hpp"
#include "sauc/gzip.hpp"
#include "sauc/stream_session.hpp"

namespace vask::sauc {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string be32(std::uint32_t v) {
  return bytes({static_cast<int>(v >> 24 & 0xFF), static_cast<int>(v >> 16 & 0xFF), static_cast<int>(v >> 8 & 0xFF),
                static_cast<int>(v & 0xFF)});
}

// Reference gzip through zlib's own gzip wrapper (not the code under test).
std::string refGzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string refGunzip(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 31);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

const RequestMeta kServerRequestMeta{.modelName = "bigmodel",
                                     .enableItn = true,
                                     .enablePunc = true,
                                     .enableDdc = true,
                                     .showUtterances = true,
                                     .enableNonstream = false,
                                     .corpus = {}};
const AudioMeta kServerAudioMeta{.format = "pcm", .codec = "", .rate = 16000, .bits = 16, .channel = 1};

TEST(SaucGzip, RoundTripsAndWritesOneBareMember) {
  std::string text(10000, 'a');
  text += "tail";
  auto gz = GzipCompress(text);
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 4), bytes({0x1f, 0x8b, 0x08, 0x00}));  // magic, deflate, no flags (no name)
  EXPECT_EQ(gz.substr(4, 4), bytes({0, 0, 0, 0}));              // no time stamp
  EXPECT_EQ(refGunzip(gz), text);
  EXPECT_EQ(GzipDecompress(refGzip(text)), text);

  // Stored blocks: the same member format, the data uncompressed; the reused per-thread
  // compressors give the same bytes every time.
  auto stored = GzipCompress(text, GzipLevel::Store);
  EXPECT_EQ(stored.substr(0, 8), gz.substr(0, 8));
  EXPECT_GE(stored.size(), text.size() + 18);
  EXPECT_LT(stored.size(), text.size() + 64);
  EXPECT_EQ(refGunzip(stored), text);
  EXPECT_EQ(GzipCompress(text, GzipLevel::Store), stored);
  EXPECT_EQ(GzipCompress(text), gz);
}

TEST(SaucGzip, DecompressRefusesBrokenInput) {
  auto good = refGzip("hello, world");
  std::string badCRC = good;
  badCRC[badCRC.size() - 5] ^= 0x01;  // CRC32 of the trailer
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty input", ""},
      {"not gzip", "hello"},
      {"zlib wrapper instead of gzip", bytes({0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01})},
      {"truncated", good.substr(0, good.size() - 3)},
      {"header only", good.substr(0, 10)},
      {"bad checksum", badCRC},
      {"trailing garbage", good + "xyz"},
  };
  for (const auto& c : cases) EXPECT_FALSE(GzipDecompress(c.input).has_value()) << c.name;
}

TEST(SaucGzip, DecompressEdgeCases) {
  auto empty = GzipDecompress(refGzip(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(GzipDecompress(refGzip("ab") + refGzip("cd")), "abcd");  // members are joined
  // The size bound: exactly at the limit passes, one byte beyond fails.
  std::string block(4096, 'z');
  EXPECT_EQ(GzipDecompress(refGzip(block), 4096), block);
  EXPECT_FALSE(GzipDecompress(refGzip(block + "z"), 4096).has_value());
}

TEST(SaucGzip, DecompressionBombIsRefused) {
  // 64 MiB of zeros compress to about 64 KiB.
  auto bomb = refGzip(std::string(64u << 20, '\0'));
  ASSERT_LT(bomb.size(), 128u << 10);
  EXPECT_FALSE(GzipDecompress(bomb).has_value());
}

TEST(SaucFrames, HeaderBytes) {
  AsrRequestHeader h;
  EXPECT_EQ(h.toBytes(), bytes({0x11, 0x11, 0x11, 0x00}));
  h.messageType = kAudioOnlyRequest;
  h.flags = kFlagNegSequence;
  EXPECT_EQ(h.toBytes(), bytes({0x11, 0x23, 0x11, 0x00}));
}

TEST(SaucFrames, FullClientRequest) {
  auto f = NewFullClientRequest("01HZXUID0000000000000000AB", kServerAudioMeta, kServerRequestMeta);
  ASSERT_GT(f.size(), 12u);
  EXPECT_EQ(f.substr(0, 8), bytes({0x11, 0x11, 0x11, 0x00,     // full client request, sequence, JSON, gzip
                                   0x00, 0x00, 0x00, 0x01}));  // sequence 1
  EXPECT_EQ(f.substr(8, 4), be32(static_cast<std::uint32_t>(f.size() - 12)));
  EXPECT_EQ(refGunzip(f.substr(12)),
            R"({"user":{"uid":"01HZXUID0000000000000000AB"},)"
            R"("audio":{"format":"pcm","rate":16000,"bits":16,"channel":1},)"
            R"("request":{"model_name":"bigmodel","enable_itn":true,"enable_punc":true,"enable_ddc":true,)"
            R"("show_utterances":true,"enable_nonstream":false}})");
}

TEST(SaucFrames, RequestPayloadOmissionRules) {
  EXPECT_EQ(encodeRequestPayload({}),
            R"({"user":{},"audio":{},"request":{"show_utterances":false,"enable_nonstream":false}})");

  AsrRequestPayload full;
  full.user = {"u<&>", "d", "ios", "1.0", "2.0"};
  full.audio = {"pcm", "raw", 8000, 16, 2};
  full.request = {"m", true, false, true, false, true, {"", "", "ctx"}};
  EXPECT_EQ(encodeRequestPayload(full),
            R"({"user":{"uid":"u<&>","did":"d","platform":"ios","sdk_version":"1.0","app_version":"2.0"},)"
            R"("audio":{"format":"pcm","codec":"raw","rate":8000,"bits":16,"channel":2},)"
            R"("request":{"model_name":"m","enable_itn":true,"enable_ddc":true,"show_utterances":false,)"
            R"("enable_nonstream":true,"corpus":{"context":"ctx"}}})");
}

TEST(SaucFrames, AudioOnlyRequest) {
  struct Case {
    std::int64_t sequence;
    std::string start;
  } cases[] = {
      {2, bytes({0x11, 0x21, 0x11, 0x00, 0x00, 0x00, 0x00, 0x02})},
      {-5, bytes({0x11, 0x23, 0x11, 0x00, 0xFF, 0xFF, 0xFF, 0xFB})},
      {0x7FFFFFFF, bytes({0x11, 0x21, 0x11, 0x00, 0x7F, 0xFF, 0xFF, 0xFF})},
      {0x100000003LL, bytes({0x11, 0x21, 0x11, 0x00, 0x00, 0x00, 0x00, 0x03})},  // low 32 bits
  };
  std::string audio(6400, '\x01');
  for (const auto& c : cases) {
    auto f = NewAudioOnlyRequest(c.sequence, audio);
    EXPECT_EQ(f.substr(0, 8), c.start) << c.sequence;
    EXPECT_EQ(f.substr(8, 4), be32(static_cast<std::uint32_t>(f.size() - 12))) << c.sequence;
    EXPECT_EQ(refGunzip(f.substr(12)), audio) << c.sequence;
  }
  // Empty audio still carries a complete gzip member.
  auto f = NewAudioOnlyRequest(3, "");
  ASSERT_GT(f.size(), 12u);
  EXPECT_NE(f.substr(8, 4), be32(0));
  EXPECT_EQ(GzipDecompress(f.substr(12)), "");
}

// The audio frame is written in place; its bytes are those of the header, sequence and size
// fields followed by zlib's own stored-block gzip of the audio, for sizes around the 65,535-byte
// limit of a stored block as well as a 200 ms chunk and empty audio.
TEST(SaucFrames, AudioOnlyRequestMatchesZlibStoredGzip) {
  const std::size_t sizes[] = {0, 1, 6400, 65534, 65535, 65536, 131070, 131071, 200000};
  const std::int64_t sequences[] = {2, -7};
  for (std::size_t n : sizes) {
    std::string audio(n, '\0');
    for (std::size_t i = 0; i < n; ++i) audio[i] = static_cast<char>(i * 131 + i / 251);
    auto stored = GzipCompress(audio, GzipLevel::Store);
    EXPECT_EQ(storedGzipSize(n), stored.size()) << n;
    for (auto seq : sequences) {
      auto want = bytes({0x11, seq < 0 ? 0x23 : 0x21, 0x11, 0x00}) + be32(static_cast<std::uint32_t>(seq)) +
                  be32(static_cast<std::uint32_t>(stored.size())) + stored;
      auto got = NewAudioOnlyRequest(seq, audio);
      EXPECT_EQ(got.size(), want.size()) << n << " " << seq;
      EXPECT_TRUE(got == want) << "frame of " << n << " bytes, sequence " << seq << " differs";
    }
    // Numbered after it was built: the same frame as one built with its number.
    auto renumbered = NewAudioOnlyRequest(2, audio);
    setAudioSequence(renumbered, -7);
    EXPECT_TRUE(renumbered == NewAudioOnlyRequest(-7, audio)) << n;
    setAudioSequence(renumbered, 0x100000003LL);
    EXPECT_TRUE(renumbered == NewAudioOnlyRequest(3, audio)) << n;
    std::string appended = "prefix";
    appendStoredGzip(appended, audio);
    EXPECT_TRUE(appended == "prefix" + stored) << n;
  }
}

TEST(SaucFrames, AuthHeader) {
  AuthHeader want{{"X-Api-Resource-Id", "volc.bigasr.sauc.duration"},
                  {"X-Api-Access-Key", "token"},
                  {"X-Api-App-Key", "app"},
                  {"X-Api-Connect-Id", "stream"}};
  EXPECT_EQ(NewAuthHeader("volc.bigasr.sauc.duration", "token", "app", "stream"), want);
}

// --- server frames ---

std::string gz(const std::string& s) {
  return refGzip(s);
}

struct ParseCase {
  const char* name;
  std::string frame;
  std::int64_t code = 0;
  bool last = false;
  std::int32_t sequence = 0;
  std::int64_t event = 0;
  std::int64_t size = 0;
  bool payload = false;
  std::string text;
  std::string error;  // exact, or a prefix when it ends with "..."
};

TEST(SaucFrames, ParseResponseTable) {
  const std::string json = R"({"result":{"text":"你好 <world> & co"}})";
  const std::string z = gz(json);
  const auto zSize = static_cast<std::int64_t>(z.size());
  ParseCase cases[] = {
      {"empty", "", -1, false, 0, 0, 0, true, "", "malformed response: too short"},
      {"two bytes", bytes({0x11, 0x90}), -1, false, 0, 0, 0, true, "", "malformed response: too short"},
      {"header size 8 in a 6-byte frame", bytes({0x12, 0x90, 0x11, 0x00, 0x00, 0x00}), -1, false, 0, 0, 0, true, "",
       "malformed response: invalid header size"},
      {"type 9 without size", bytes({0x11, 0x90, 0x11, 0x00}), -1, false, 0, 0, 0, true, "",
       "malformed response: missing payload size"},
      {"type 9 ending after its size", bytes({0x11, 0x90, 0x11, 0x00}) + be32(0), 0, false, 0, 0, 0, false, "", ""},
      {"result", bytes({0x11, 0x90, 0x11, 0x00}) + be32(static_cast<std::uint32_t>(zSize)) + z, 0, false, 0, 0, zSize,
       true, "你好 <world> & co", ""},
      {"last package with negative sequence",
       bytes({0x11, 0x93, 0x11, 0x00}) + be32(0xFFFFFFFD) + be32(static_cast<std::uint32_t>(zSize)) + z, 0, true, -3, 0,
       zSize, true, "你好 <world> & co", ""},
      {"sequence cut short", bytes({0x11, 0x91, 0x11, 0x00, 0x00, 0x00}), -1, false, 0, 0, 0, true, "",
       "malformed response: missing sequence"},
      {"event cut short", bytes({0x11, 0x94, 0x11, 0x00, 0x01}), -1, false, 0, 0, 0, true, "",
       "malformed response: missing event"},
      {"event, unsigned", bytes({0x11, 0x94, 0x11, 0x00}) + be32(0xFFFFFFFF) + be32(0), 0, false, 0, 4294967295LL, 0,
       false, "", ""},
      {"fields read before a failure are kept", bytes({0x11, 0x93, 0x11, 0x00}) + be32(7), -1, true, 7, 0, 0, true, "",
       "malformed response: missing payload size"},
      {"error frame", bytes({0x11, 0xF0, 0x10, 0x00}) + be32(45000081) + be32(25) + R"({"error":"wait timeout"})",
       45000081, false, 0, 0, 25, true, "", "wait timeout"},
      {"error frame with plain text", bytes({0x11, 0xF0, 0x10, 0x00}) + be32(45000081) + be32(7) + "timeout", -1, false,
       0, 0, 7, true, "", "malformed response: json unmarshal failed: ..."},
      {"error frame cut short", bytes({0x11, 0xF0, 0x10, 0x00}) + be32(45000081), -1, false, 0, 0, 0, true, "",
       "malformed response: missing error header"},
      {"error frame with gzip payload",
       bytes({0x11, 0xF0, 0x11, 0x00}) + be32(55000031) + be32(0) + gz(R"({"error":"busy"})"), 55000031, false, 0, 0, 0,
       true, "", "busy"},
      {"gzip flag on plain bytes", bytes({0x11, 0x90, 0x11, 0x00}) + be32(3) + "abc", -1, false, 0, 0, 3, true, "",
       "malformed response: gzip decompress failed"},
      {"size field larger than the payload", bytes({0x11, 0x90, 0x11, 0x00}) + be32(100000) + z, 0, false, 0, 0, 100000,
       true, "你好 <world> & co", ""},
      {"no serialization", bytes({0x11, 0x90, 0x01, 0x00}) + be32(3) + gz("{x"), 0, false, 0, 0, 3, true, "", ""},
      {"unknown serialization", bytes({0x11, 0x90, 0x20, 0x00}) + be32(2) + "{}", 0, false, 0, 0, 2, true, "",
       "unsupported serialization method"},
      {"other message types have no size field", bytes({0x11, 0xB0, 0x10, 0x00}) + R"({"result":{"text":"t"}})", 0,
       false, 0, 0, 0, true, "t", ""},
      {"header extension is skipped", bytes({0x12, 0x90, 0x10, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}) + be32(2) + "{}", 0,
       false, 0, 0, 2, true, "", ""},
      {"JSON of the wrong type", bytes({0x11, 0x90, 0x10, 0x00}) + be32(0) + R"({"result":{"text":5}})", -1, false, 0,
       0, 0, true, "", "malformed response: json unmarshal failed: ..."},
      {"JSON followed by more", bytes({0x11, 0x90, 0x10, 0x00}) + be32(0) + R"({"result":{}} {})", -1, false, 0, 0, 0,
       true, "", "malformed response: json unmarshal failed: ..."},
      {"decompression bomb", bytes({0x11, 0x90, 0x11, 0x00}) + be32(0) + gz(std::string(20u << 20, ' ')), -1, false, 0,
       0, 0, true, "", "malformed response: gzip decompress failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(c.frame);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.IsLastPackage, c.last);
    EXPECT_EQ(r.PayloadSequence, c.sequence);
    EXPECT_EQ(r.Event, c.event);
    EXPECT_EQ(r.PayloadSize, c.size);
    ASSERT_EQ(r.PayloadMsg.has_value(), c.payload);
    if (!r.PayloadMsg) continue;
    EXPECT_EQ(r.PayloadMsg->result.text, c.text);
    std::string_view want = c.error;
    if (want.ends_with("...")) {
      want.remove_suffix(3);
      EXPECT_TRUE(r.PayloadMsg->error.starts_with(want)) << r.PayloadMsg->error;
      EXPECT_GT(r.PayloadMsg->error.size(), want.size());
    } else {
      EXPECT_EQ(r.PayloadMsg->error, want);
    }
  }
}

TEST(SaucFrames, ParseResponseDecodesUtterancesLeniently) {
  std::string json = R"({"audio_info":{"duration":3200,"extra":1},"Result":{"text":"a b","utterances":[)"
                     R"({"definite":true,"end_time":900,"start_time":10,"text":"a","words":[)"
                     R"({"end_time":400,"start_time":10,"text":"a","confidence":0}]},)"
                     R"({"definite":false,"text":"b"}],"additions":{"log_id":"x"}},"unknown":[1,2]})";
  auto r = ParseResponse(bytes({0x11, 0x91, 0x11, 0x00}) + be32(4) + be32(0) + gz(json));
  ASSERT_TRUE(r.PayloadMsg);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.PayloadSequence, 4);
  const auto& p = *r.PayloadMsg;
  EXPECT_EQ(p.audioInfo.duration, 3200);
  EXPECT_EQ(p.result.text, "a b");
  ASSERT_EQ(p.result.utterances.size(), 2u);
  EXPECT_TRUE(p.result.utterances[0].definite);
  EXPECT_EQ(p.result.utterances[0].endTime, 900);
  ASSERT_EQ(p.result.utterances[0].words.size(), 1u);
  EXPECT_EQ(p.result.utterances[0].words[0].endTime, 400);
  EXPECT_EQ(p.result.utterances[1].text, "b");
  EXPECT_TRUE(p.result.utterances[1].words.empty());
  EXPECT_EQ(p.error, "");
}

TEST(SaucFrames, ErrorMessageTexts) {
  struct Case {
    std::int64_t code;
    const char* text;
  } cases[] = {
      {0, "成功"},
      {20000000, "成功"},
      {45000001, "请求参数无效（缺少必填字段或字段值非法）"},
      {45000002, "空音频"},
      {45000081, "等包超时（音频分包间隔过大或网络抖动）"},
      {45000151, "音频格式不正确（需 PCM 16kHz/16bit/Mono）"},
      {55000031, "服务器繁忙（建议稍后重试）"},
      {123, "SAUC 错误（code=123）"},
      {-1, "SAUC 错误（code=-1）"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorMessage(c.code), c.text) << c.code;
  // The brackets are the full-width U+FF08 and U+FF09.
  EXPECT_EQ(ErrorMessage(123),
            "SAUC \xE9\x94\x99\xE8\xAF\xAF\xEF\xBC\x88"
            "code=123\xEF\xBC\x89");
}

// --- the records handed to devices ---

TEST(SaucStreamResponse, ToJSONKeysAndEscaping) {
  StreamResponse ok{true, "a<b>&\"c\"", "01HZX", true, false, ""};
  EXPECT_EQ(ok.ToJSON(),
            R"({"success":true,"text":"a<b>&\"c\"","stream_id":"01HZX","is_intermediate":true,"is_final":false})");
  StreamResponse bad{false, "", "s", false, false, "空音频"};
  EXPECT_EQ(bad.ToJSON(),
            R"({"success":false,"text":"","stream_id":"s","is_intermediate":false,"is_final":false,"error":"空音频"})");
}

TEST(SaucStreamResponse, FromServerFrames) {
  auto payload = [](std::string text, std::string error) {
    AsrResponsePayload p;
    p.result.text = std::move(text);
    p.error = std::move(error);
    return p;
  };
  struct Case {
    const char* name;
    AsrResponse in;
    StreamResponse want;
  } cases[] = {
      {"intermediate", {0, 0, false, 2, 0, payload("hel", "")}, {true, "hel", "S", true, false, ""}},
      {"final", {0, 0, true, -5, 0, payload("hello", "")}, {true, "hello", "S", false, true, ""}},
      {"success code 20000000", {20000000, 0, false, 2, 0, std::nullopt}, {true, "", "S", true, false, ""}},
      {"service error with its text",
       {45000002, 0, false, 0, 0, payload("", "empty audio")},
       {false, "", "S", false, false, "空音频: empty audio"}},
      {"service error without payload",
       {45000002, 0, false, 0, 0, std::nullopt},
       {false, "", "S", false, false, "空音频"}},
      {"malformed frame",
       ParseResponse(bytes({0x11, 0x91})),
       {false, "", "S", false, false, "SAUC 错误（code=-1）: malformed response: too short"}},
      {"error text beside a success code",
       {0, 0, false, 3, 0, payload("x", "odd")},
       {false, "x", "S", true, false, "odd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = toStreamResponse(c.in, "S");
    EXPECT_EQ(got.ToJSON(), c.want.ToJSON());
  }
}

}  // namespace
}  // namespace vask::sauc

#include "device/audio.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vask::device {
namespace {

void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v & 0xffff));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}

// A WAV file: RIFF header, an optional chunk before "fmt " (as some recorders write), "fmt ",
// then "data" holding `data`.
std::string wav(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, const std::string& data,
                std::uint16_t tag = 1, bool listChunk = false) {
  std::string body = "WAVE";
  if (listChunk) {
    body += "LIST";
    put32(body, 3);
    body += "abc";
    body += '\0';  // padding to an even length
  }
  body += "fmt ";
  put32(body, 16);
  put16(body, tag);
  put16(body, channels);
  put32(body, rate);
  put32(body, rate * channels * bits / 8);
  put16(body, static_cast<std::uint16_t>(channels * bits / 8));
  put16(body, bits);
  body += "data";
  put32(body, static_cast<std::uint32_t>(data.size()));
  body += data;
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

TEST(Audio, WAVFilesTable) {
  const std::string pcm(6400 * 3 + 2, '\x01');
  const std::string good = wav(16000, 1, 16, pcm);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // the samples, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"good.wav", good, pcm, true},
      {"list.wav", wav(16000, 1, 16, pcm, 1, true), pcm, true},
      // A recorder that never fixed its sizes: the data chunk claims more than the file holds.
      {"short.wav", good.substr(0, good.size() - 3), pcm.substr(0, pcm.size() - 4), true},
      {"hello.wav", wav(44100, 2, 16, pcm), "hello.wav: 44100 Hz stereo 16-bit WAV; need 16 kHz mono 16-bit", false},
      {"rate.wav", wav(8000, 1, 16, pcm), "rate.wav: 8000 Hz mono 16-bit WAV; need 16 kHz mono 16-bit", false},
      {"stereo.wav", wav(16000, 2, 16, pcm), "stereo.wav: 16000 Hz stereo 16-bit WAV; need 16 kHz mono 16-bit", false},
      {"8bit.wav", wav(16000, 1, 8, pcm), "8bit.wav: 16000 Hz mono 8-bit WAV; need 16 kHz mono 16-bit", false},
      {"alaw.wav", wav(16000, 1, 8, pcm, 6), "alaw.wav: compressed WAV (format 0x0006); need 16 kHz mono 16-bit PCM",
       false},
      {"cut.wav", good.substr(0, 30), "cut.wav: truncated WAV header", false},
      {"tiny.wav", good.substr(0, 8), "tiny.wav: truncated WAV header", false},
      {"nodata.wav", good.substr(0, 36), "nodata.wav: truncated WAV header", false},
      {"empty.wav", wav(16000, 1, 16, ""), "empty.wav: no audio", false},
      {"song.mp3", "ID3\x04" + pcm,
       "song.mp3: not a WAV file (looks like MP3); use --raw for headerless 16 kHz mono 16-bit PCM", false},
      {"x.wav", pcm, "x.wav: not a WAV file (unknown format); use --raw for headerless 16 kHz mono 16-bit PCM", false},
      {"avi.wav", "RIFF\x10\0\0\0AVI LIST" + pcm,
       "avi.wav: not a WAV file (RIFF but not WAVE); use --raw for headerless 16 kHz mono 16-bit PCM", false},
  };
  for (const auto& c : cases) {
    auto got = parseWAV(c.bytes, c.name);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST(Audio, RawPCM) {
  EXPECT_EQ(*parseRawPCM("abcd", "a.pcm"), "abcd");
  EXPECT_EQ(parseRawPCM("abc", "a.pcm").error().text(), "a.pcm: odd byte count 3: not 16-bit PCM");
  EXPECT_EQ(parseRawPCM("", "a.pcm").error().text(), "a.pcm: no audio");
  EXPECT_TRUE(isRawName("dir/speech.PCM"));
  EXPECT_TRUE(isRawName("speech.raw"));
  EXPECT_FALSE(isRawName("speech.wav"));
  EXPECT_FALSE(isRawName("raw.d/speech"));
}

}  // namespace
}  // namespace vask::device

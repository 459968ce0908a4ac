// Speech recognition with PocketSphinx for the SAUC stand-in: one Recognizer per stream, fed
// 16 kHz mono 16-bit little-endian PCM as it arrives, and a pool of fresh recognizers made ahead
// of the streams (loading the models takes a fraction of a second).
//
// A recognizer serves one stream only: PocketSphinx carries state from one utterance into the
// next (cepstral mean, front end), so a used one would hear the same audio differently. Fresh
// ones make the same audio give the same text on every stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct ps_decoder_s;
struct cmd_ln_s;

namespace vask::standin {

struct RecognizerConfig {
  // Holds en-us/ (the acoustic model), en-us.lm.bin and cmudict-en-us.dict.
  std::string modelDir = "/usr/share/pocketsphinx/model/en-us";
  // A JSGF grammar restricting what is recognised; empty: the general language model.
  std::string grammar;
  // Words or phrases the grammar uses, checked against the pronunciation dictionary first (a
  // clearer message than the grammar compiler's).
  std::vector<std::string> vocabulary;
};

// A JSGF grammar accepting any sequence of the given words or phrases. Each item is letters and
// apostrophes, phrases with single spaces between words; it is lower-cased. Refuses anything
// else, so that no item can change the grammar's syntax.
Result<std::string> keywordGrammar(const std::vector<std::string>& keywords);

// Not thread-safe: one stream uses it at a time (on a worker thread).
class Recognizer {
 public:
  static Result<std::unique_ptr<Recognizer>> create(const RecognizerConfig& config);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Feeds audio (an odd trailing byte is kept for the next call) and returns the partial
  // hypothesis. Starts an utterance when none is running.
  std::string feed(std::string_view pcm);
  // Ends the utterance and returns the final hypothesis.
  std::string finish();
  std::int64_t samples() const { return samples_; }

 private:
  Recognizer() = default;
  void begin();
  // Words of `items` (split at spaces) missing from the pronunciation dictionary.
  std::vector<std::string> unknownWords(const std::vector<std::string>& items) const;

  ps_decoder_s* ps_ = nullptr;
  cmd_ln_s* config_ = nullptr;
  bool running_ = false;
  std::string carry_;  // an odd byte left from the previous chunk
  std::vector<std::int16_t> buf_;
  std::int64_t samples_ = 0;
};

// Thread-safe.
class RecognizerPool {
 public:
  RecognizerPool(RecognizerConfig config, std::size_t spares) : config_(std::move(config)), spares_(spares) {}

  // A fresh recognizer: one made ahead, or a new one.
  Result<std::unique_ptr<Recognizer>> acquire();
  // Makes recognizers until `spares` wait (blocking: run it on a worker thread). One refill runs
  // at a time; a second call meanwhile returns at once. The error: why one could not be made.
  Status refill();

 private:
  RecognizerConfig config_;
  std::size_t spares_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Recognizer>> fresh_;
  bool refilling_ = false;
};

}  // namespace vask::standin

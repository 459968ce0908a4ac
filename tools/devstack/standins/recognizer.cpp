/*
 * Wraps a PocketSphinx decoder for incremental use and keeps a stock of unused ones.
 * Recognizer::create loads the models, checks the vocabulary and selects the grammar, in that
 * order; feed then opens an utterance on demand and finish closes it. RecognizerPool hands
 * decoders out for good: nothing returns to it, and refill replaces what acquire took. Its mutex
 * guards the stock and the refill flag but is never held while models load.
 */
#include "recognizer.hpp"

#include <pocketsphinx.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/text.hpp"

namespace vask::standin {

Result<std::string> keywordGrammar(const std::vector<std::string>& keywords) {
  if (keywords.empty()) return fail("no keywords");
  std::string alternatives;
  for (const auto& item : keywords) {
    std::string phrase;
    for (auto word : split(item, ' ')) {
      if (word.empty()) return fail("keyword \"" + item + "\": words must be separated by single spaces");
      for (char c : word) {
        // The cast matters: a negative char passed to isalpha is undefined behaviour.
        if (!std::isalpha(static_cast<unsigned char>(c)) && c != '\'') {
          return fail("keyword \"" + item + "\": only letters and apostrophes are allowed");
        }
      }
      if (!phrase.empty()) phrase += ' ';
      for (char c : word) phrase += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!alternatives.empty()) alternatives += " | ";
    alternatives += phrase;
  }
  // The items go and "stop now" become "( go | stop now )*"; the star also accepts silence, as
  // zero repetitions.
  return "#JSGF V1.0;\ngrammar keywords;\npublic <keywords> = ( " + alternatives + " )* ;\n";
}

Result<std::unique_ptr<Recognizer>> Recognizer::create(const RecognizerConfig& config) {
  std::string hmm = config.modelDir + "/en-us";
  std::string dict = config.modelDir + "/cmudict-en-us.dict";
  std::string lm = config.modelDir + "/en-us.lm.bin";
  // Owned from the start, so each failing return below frees whatever was already made through the
  // destructor.
  std::unique_ptr<Recognizer> r(new Recognizer());
  // PocketSphinx's own log would flood standard error with model details.
  if (config.grammar.empty()) {
    r->config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-lm", lm.c_str(),
                             "-logfn", "/dev/null", nullptr);
  } else {
    r->config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-logfn",
                             "/dev/null", nullptr);
  }
  if (!r->config_) return fail("pocketsphinx: bad configuration");
  r->ps_ = ps_init(r->config_);
  if (!r->ps_) return fail("pocketsphinx: cannot load the models under " + config.modelDir);
  // The lookup needs the loaded dictionary, so it comes after ps_init, yet before the grammar is
  // compiled, so that the error can name the words.
  if (auto missing = r->unknownWords(config.vocabulary); !missing.empty()) {
    std::string list;
    for (const auto& w : missing) list += (list.empty() ? "" : ", ") + w;
    return fail("not in the pronunciation dictionary: " + list);
  }
  if (!config.grammar.empty()) {
    if (ps_set_jsgf_string(r->ps_, "grammar", config.grammar.c_str()) != 0) {
      return fail("pocketsphinx: the grammar does not compile");
    }
    // Setting the grammar only registers it under a name; this makes it the active search.
    if (ps_set_search(r->ps_, "grammar") != 0) return fail("pocketsphinx: cannot select the grammar");
  }
  return r;
}

Recognizer::~Recognizer() {
  // Either pointer may be null when create gave up early.
  if (ps_) ps_free(ps_);
  if (config_) cmd_ln_free_r(config_);
}

std::vector<std::string> Recognizer::unknownWords(const std::vector<std::string>& items) const {
  std::vector<std::string> missing;
  for (const auto& item : items) {
    for (auto w : splitNonEmpty(item, ' ')) {
      std::string word(w);
      for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!ps_lookup_word(ps_, word.c_str())) missing.push_back(word);
    }
  }
  return missing;
}

void Recognizer::begin() {
  // Both feed and finish call this, so a running utterance must keep its carried byte and sample
  // count.
  if (running_) return;
  ps_start_utt(ps_);
  running_ = true;
  carry_.clear();
  samples_ = 0;
}

std::string Recognizer::feed(std::string_view pcm) {
  begin();
  std::string joined;
  if (!carry_.empty()) {
    joined = carry_ + std::string(pcm);
    // pcm now views joined, which therefore has to live until the samples are copied out.
    pcm = joined;
    carry_.clear();
  }
  std::size_t n = pcm.size() / 2;
  // Chunks of 5 and 3 bytes give 2 samples with one byte carried, then 1 + 3 bytes give 2 more.
  if (pcm.size() % 2) carry_.assign(1, pcm.back());
  if (n > 0) {
    buf_.resize(n);
    std::memcpy(buf_.data(), pcm.data(), n * 2);  // little-endian PCM on a little-endian host
    // The last two arguments ask for searching right away and say that this is not the whole
    // utterance.
    ps_process_raw(ps_, buf_.data(), n, FALSE, FALSE);
    samples_ += static_cast<std::int64_t>(n);
  }
  int32 score = 0;
  const char* hyp = ps_get_hyp(ps_, &score);
  return hyp ? std::string(trimSpace(hyp)) : std::string();
}

std::string Recognizer::finish() {
  // Without any audio fed, this opens an utterance so that there is one to end.
  begin();
  ps_end_utt(ps_);
  running_ = false;
  int32 score = 0;
  const char* hyp = ps_get_hyp(ps_, &score);
  return hyp ? std::string(trimSpace(hyp)) : std::string();
}

Result<std::unique_ptr<Recognizer>> RecognizerPool::acquire() {
  {
    std::lock_guard lk(mu_);
    if (!fresh_.empty()) {
      auto r = std::move(fresh_.back());
      fresh_.pop_back();
      return r;
    }
  }
  // Loaded outside the lock, so a slow load does not hold up other callers.
  return Recognizer::create(config_);
}

Status RecognizerPool::refill() {
  {
    std::lock_guard lk(mu_);
    if (refilling_) return ok();
    refilling_ = true;
  }
  Status status = ok();
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Checked anew each round, as acquire may have taken a recognizer during the last load.
      if (fresh_.size() >= spares_) break;
    }
    auto r = Recognizer::create(config_);
    if (!r) {
      status = std::unexpected(r.error());
      break;
    }
    std::lock_guard lk(mu_);
    fresh_.push_back(std::move(*r));
  }
  std::lock_guard lk(mu_);
  // Reached after a failure too; otherwise later refills would return at once without making
  // anything.
  refilling_ = false;
  return status;
}

}  // namespace vask::standin

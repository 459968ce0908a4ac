// The stand-ins of the outside services, run as binaries: vask-sauc-standin against the
// service's own SAUC frame codec (src/sauc/frames.hpp) and vask-bot-standin against the
// service's own bots client (src/bots/bots.hpp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bots/bots.hpp"
#include "core/context.hpp"
#include "gtest/gtest.h"
#include "net/runtime.hpp"
#include "sauc/frames.hpp"
#include "sauc/session_manager.hpp"
#include "support/process.hpp"
#include "support/sauc_start.hpp"
#include "support/spoken.hpp"

namespace vask::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A stand-in binary with its arguments; the first line of its standard output is its URL.
class StandinProcess {
 public:
  // Starts the binary with its standard output on a pipe and waits for the first full line, which
  // becomes url_. If the pipe fails, the process ends early or the deadline passes, ready_ stays
  // false; the fixtures check that before they use the object.
  StandinProcess(const std::string& binary, std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Once standard output refers to the pipe, both original descriptors can be closed, and the
      // child keeps just that one write end.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      // The pointers refer to binary and args, which live until execv replaces the process image.
      // The list must end with a null pointer.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stream buffers that the
      // child copied from the test process. The parent then sees the end of the pipe and does not
      // become ready.
      _exit(127);
    }
    // While the parent held a write end of its own, read() would not report the end of the pipe
    // after the child died.
    close(out[1]);
    // Loading the recognizer's models can take a few seconds under the sanitizers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // The 200 ms limit brings the loop back to the deadline check while the child is silent.
      if (poll(&p, 1, 200) <= 0) continue;
      if (read(out[0], &c, 1) != 1) break;
      if (c == '\n') {
        ready_ = true;
        break;
      }
      url_ += c;
    }
    close(out[0]);
  }

  // status_ is set once terminate() has reaped the process. Without that check the signal could go
  // to an unrelated process that got the same number. Otherwise the child is killed and reaped
  // here, so none outlives the tests.
  ~StandinProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_; }
  const std::string& url() const { return url_; }
  int port() const { return std::atoi(url_.substr(url_.rfind(':') + 1).c_str()); }

  // SIGTERM, then the exit status (none when it did not end within 10 s or died by a signal).
  std::optional<int> terminate() {
    // Callers check ready() first, since pid_ is -1 until a process has been started.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int st = 0;
      // WNOHANG returns at once with 0 while the process runs, so this polls up to 200 times, 50
      // ms apart, for 10 s in all.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // A death by signal is kept as -1, so that the destructor knows the process has been
        // reaped, while the caller gets no value. After a time-out status_ stays empty and the
        // destructor kills the process.
        status_ = WIFEXITED(st) ? std::optional<int>(WEXITSTATUS(st)) : std::optional<int>(-1);
        return WIFEXITED(st) ? std::optional<int>(WEXITSTATUS(st)) : std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string url_;
  std::optional<int> status_;
};

// ---------------------------------------------------------------- the recogniser stand-in

constexpr const char* kAccessKey = "standin-access-key";

struct Handshake {
  std::vector<std::pair<std::string, std::string>> headers;
};

Handshake serviceHandshake(const std::string& connectID) {
  Handshake h;
  for (auto& [k, v] : sauc::NewAuthHeader("volc.bigasr.sauc.duration", kAccessKey, "app-1", connectID)) {
    h.headers.emplace_back(k, v);
  }
  return h;
}

// A blocking WebSocket client for one connection: the constructor connects over TCP, then
// handshake() must succeed before send() and read(). The calls are synchronous, so nobody has to
// run io_. It is declared before ws_, which is built on it.
class SaucClient {
 public:
  explicit SaucClient(int port) : ws_(io_) {
    tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  }

  // The upgrade's answer; `ec` set when it was refused.
  websocket::response_type handshake(const Handshake& h, beast::error_code& ec) {
    // The stream keeps the decorator, so it captures its own copy of the headers and does not
    // depend on the caller's object.
    ws_.set_option(websocket::stream_base::decorator([h](websocket::request_type& req) {
      for (const auto& [k, v] : h.headers) req.set(k, v);
    }));
    websocket::response_type res;
    // This overload reports a refusal through ec and still fills res, which lets a test look at
    // the status and headers of a declined upgrade.
    ws_.handshake(res, "127.0.0.1", "/api/v3/sauc/bigmodel", ec);
    // The frames are binary protocol data; without this they would go out as text messages.
    ws_.binary(true);
    return res;
  }

  void send(const std::string& frame) { ws_.write(asio::buffer(frame)); }

  // The next server frame, decoded; none when the connection has ended.
  std::optional<sauc::AsrResponse> read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return sauc::ParseResponse(beast::buffers_to_string(buf.data()));
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// 16000 samples of 2 bytes on one channel make 32000 bytes a second, or 32 per millisecond. The
// chunk size of 6400 for 200 ms and the duration check further down rest on this.
sauc::AudioMeta serviceAudio() {
  sauc::AudioMeta a;
  a.format = "pcm";
  a.rate = 16000;
  a.bits = 16;
  a.channel = 1;
  return a;
}

sauc::RequestMeta serviceRequest() {
  sauc::RequestMeta r;
  r.modelName = "bigmodel";
  r.enableItn = r.enablePunc = r.enableDdc = r.showUtterances = true;
  return r;
}

class SaucStandinTest : public ::testing::Test {
 protected:
  // A short packet time-out for its own case, long enough that no other case runs into it.
  static void SetUpTestSuite() {
    // One process serves the whole suite, so tests share it and must not depend on being the first
    // stream. Deleting it in TearDownTestSuite() ends the process.
    standin_ = new StandinProcess(VASK_SAUC_STANDIN, {"--keywords", "hello,world,open the door", "--access-key",
                                                      kAccessKey, "--packet-timeout", "3", "--workers", "2"});
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(standin_->ready()) << "the stand-in did not announce its URL"; }

  static StandinProcess* standin_;
};

StandinProcess* SaucStandinTest::standin_ = nullptr;

TEST_F(SaucStandinTest, AnnouncesTheServicePath) {
  EXPECT_TRUE(standin_->url().starts_with("ws://127.0.0.1:")) << standin_->url();
  EXPECT_TRUE(standin_->url().ends_with("/api/v3/sauc/bigmodel")) << standin_->url();
}

TEST_F(SaucStandinTest, RefusesHandshakesLikeTheService) {
  struct Case {
    const char* name;
    const char* header;  // changed header
    const char* value;   // empty: left out
    unsigned status;
  };
  const Case cases[] = {
      {"missing app key", "X-Api-App-Key", "", 400},
      {"missing connect id", "X-Api-Connect-Id", "", 400},
      {"wrong access key", "X-Api-Access-Key", "another-key", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h = serviceHandshake("01J00000000000000000000001");
    // Removing the header first lets one loop serve both kinds of row: an empty value leaves it
    // out, another value puts a changed one in its place.
    std::erase_if(h.headers, [&](const auto& kv) { return kv.first == c.header; });
    if (*c.value) h.headers.emplace_back(c.header, c.value);
    SaucClient client(standin_->port());
    beast::error_code ec;
    auto res = client.handshake(h, ec);
    EXPECT_EQ(ec, websocket::error::upgrade_declined);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_FALSE(res["X-Tt-Logid"].empty());
  }
  // The service's headers are accepted, with a log id.
  SaucClient client(standin_->port());
  beast::error_code ec;
  auto res = client.handshake(serviceHandshake("01J00000000000000000000002"), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 101u);
  EXPECT_FALSE(res["X-Tt-Logid"].empty());
}

TEST_F(SaucStandinTest, AnswersBadInputWithAnErrorFrameAndEnds) {
  // The full client request counts as number 1 of a stream, so the first audio frame is number 2.
  // The rows below break or keep this rule.
  const std::string full = sauc::NewFullClientRequest("uid-1", serviceAudio(), serviceRequest());
  sauc::AudioMeta eightKHz = serviceAudio();
  eightKHz.rate = 8000;
  std::string cutShort = sauc::NewAudioOnlyRequest(2, std::string(640, '\0'));
  cutShort.resize(cutShort.size() - 3);  // the size field promises more than follows
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::int64_t code;
    std::size_t resultsFirst;  // good answers before the error frame
  };
  const std::vector<Case> cases = {
      {"a frame shorter than its header", {std::string("\x11\x11", 2)}, 45000001, 0},
      {"a cut-short frame", {full, cutShort}, 45000001, 1},
      {"audio before the full client request", {sauc::NewAudioOnlyRequest(2, std::string(640, '\0'))}, 45000001, 0},
      {"a second full client request", {full, full}, 45000001, 1},
      {"a sequence out of order", {full, sauc::NewAudioOnlyRequest(3, std::string(640, '\0'))}, 45000001, 1},
      {"8 kHz audio", {sauc::NewFullClientRequest("uid-1", eightKHz, serviceRequest())}, 45000151, 0},
      {"a stream without audio", {full, sauc::NewAudioOnlyRequest(-2, "")}, 45000002, 1},
      {"no frame within the packet time-out", {full}, 45000081, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaucClient client(standin_->port());
    beast::error_code ec;
    client.handshake(serviceHandshake("01J00000000000000000000003"), ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const auto& f : c.frames) client.send(f);
    // The good answers have to be read off first, or the next read would return one of them in
    // place of the error frame.
    for (std::size_t i = 0; i < c.resultsFirst; ++i) {
      auto r = client.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Code, 0);
    }
    auto err = client.read();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, c.code);
    ASSERT_TRUE(err->PayloadMsg);
    EXPECT_FALSE(err->PayloadMsg->error.empty());
    EXPECT_FALSE(client.read()) << "the connection stays open after the error frame";
  }
}

TEST_F(SaucStandinTest, RecognisesSpeechWithResultsInOrderAndTheLastFlaggedOnce) {
  std::string pcm = spokenPCM("hello world");
  if (pcm.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";

  SaucClient client(standin_->port());
  beast::error_code ec;
  client.handshake(serviceHandshake("01J00000000000000000000004"), ec);
  ASSERT_FALSE(ec) << ec.message();
  client.send(sauc::NewFullClientRequest("uid-1", serviceAudio(), serviceRequest()));
  auto first = client.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Code, 0);
  // This answers the full client request and has number 1, so the results for audio begin with the
  // next read.
  EXPECT_EQ(first->PayloadSequence, 1);
  EXPECT_FALSE(first->IsLastPackage);

  // 200 ms chunks, as devices send them, without waiting for answers in between; an odd chunk
  // size splits samples across frames.
  constexpr std::size_t kChunk = 6401;
  std::vector<std::int32_t> sent;
  for (std::size_t off = 0; off < pcm.size(); off += kChunk) {
    // The first chunk gets 0 + 2 = 2, and the chunk that reaches the end is negated. With 15000
    // bytes the offsets are 0, 6401 and 12802, and the numbers are 2, 3, -4.
    auto seq = static_cast<std::int32_t>(sent.size() + 2);
    if (off + kChunk >= pcm.size()) seq = -seq;
    client.send(sauc::NewAudioOnlyRequest(seq, std::string_view(pcm).substr(off, kChunk)));
    sent.push_back(seq);
  }
  std::vector<sauc::AsrResponse> results;
  // Expects one result for each audio frame. A missing one shows up as an ended connection or a
  // read that does not return.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto r = client.read();
    ASSERT_TRUE(r) << "connection ended after " << i << " results";
    results.push_back(*r);
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].Code, 0);
    // A result carries the number of the frame it answers, including the minus sign of the last
    // one.
    EXPECT_EQ(results[i].PayloadSequence, sent[i]);
    EXPECT_EQ(results[i].IsLastPackage, i + 1 == results.size());
    ASSERT_TRUE(results[i].PayloadMsg);
  }
  EXPECT_EQ(results.back().PayloadMsg->result.text, "hello world");
  // At 32 bytes per millisecond, 48000 bytes of audio must be reported as 1500 ms.
  EXPECT_EQ(results.back().PayloadMsg->audioInfo.duration, static_cast<std::int64_t>(pcm.size() / 32));
  EXPECT_FALSE(client.read()) << "the connection stays open after the last result";
}

// The service's own stream session, as the speech handler drives it: device chunks 1, 2, ...,
// the last negated, then the results reach the callback until the final one.
TEST_F(SaucStandinTest, ServesTheRelaysStreamSessionToTheFinalResult) {
  std::string pcm = spokenPCM("hello world");
  if (pcm.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";

  // Declared before the manager, which uses its I/O context, so it is also destroyed after the
  // manager.
  net::Runtime runtime(1, 1);
  sauc::SessionManagerConfig mc;
  // Far longer than the test, so the periodic clean-up does not touch the session while it runs.
  mc.CleanupInterval = std::chrono::hours(1);
  sauc::SessionManager manager(runtime.io(), mc);
  config::ArkSAUCConfig cfg;
  cfg.url = standin_->url();
  cfg.resourceId = "volc.bigasr.sauc.duration";
  cfg.accessToken = kAccessKey;
  cfg.appId = "app-1";

  std::mutex mu;
  std::condition_variable cv;
  std::vector<sauc::StreamResponse> got;
  const std::string streamID = "01J00000000000000000000006";
  auto session = startAndWait(manager, Context::background(), "uid-1", streamID, sauc::NewClientFromConfig(cfg),
                              [&](const sauc::StreamResponse& r) {
                                // The results arrive on another thread while the test sends or
                                // waits, so the list is changed under the mutex.
                                std::lock_guard lk(mu);
                                got.push_back(r);
                                cv.notify_all();
                              });
  ASSERT_TRUE(session) << session.error().text();
  constexpr std::size_t kChunk = 6400;
  // The chunk count, rounded up. Here numbering begins at 1, as a device counts, and not at 2 as
  // in the raw frames of the test above.
  std::int64_t n = static_cast<std::int64_t>((pcm.size() + kChunk - 1) / kChunk);
  for (std::int64_t i = 1; i <= n; ++i) {
    auto chunk = std::string_view(pcm).substr(static_cast<std::size_t>(i - 1) * kChunk, kChunk);
    auto sent = (*session)->SendAudio(chunk, i == n ? -i : i);
    ASSERT_TRUE(sent) << sent.error().text();
  }
  // Results may still be on their way here. The wait below expects them through the callback all
  // the same, so detaching must not cut the stream off.
  manager.DetachSession("uid-1", streamID);

  std::unique_lock lk(mu);
  // The predicate covers a final result that came before the wait began, as well as wake-ups for
  // intermediate ones. The lock stays held through the checks below, so the list cannot change
  // while it is read.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !got.empty() && got.back().IsFinal; }));
  // One response per chunk: the answer to the opening request, which the raw client sees as number
  // 1, does not reach the callback.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i].Success) << got[i].Error;
    EXPECT_EQ(got[i].StreamID, streamID);
    EXPECT_EQ(got[i].IsIntermediate, i + 1 < got.size());
  }
  EXPECT_EQ(got.back().Text, "hello world");
}

// Streams `pcm` in 200 ms frames and returns the final text ("<error>" when it does not come).
std::string finalText(int port, const std::string& pcm, const std::string& connectID) {
  SaucClient client(port);
  beast::error_code ec;
  client.handshake(serviceHandshake(connectID), ec);
  if (ec) return "<error>";
  client.send(sauc::NewFullClientRequest("uid-1", serviceAudio(), serviceRequest()));
  constexpr std::size_t kChunk = 6400;
  // Stands for the full client request just sent. It is raised before each chunk, so audio starts
  // at 2.
  std::int32_t seq = 1;
  for (std::size_t off = 0; off < pcm.size(); off += kChunk) {
    ++seq;
    client.send(
        sauc::NewAudioOnlyRequest(off + kChunk >= pcm.size() ? -seq : seq, std::string_view(pcm).substr(off, kChunk)));
  }
  while (auto r = client.read()) {
    if (r->Code != 0) return "<error>";
    if (r->IsLastPackage) return r->PayloadMsg ? r->PayloadMsg->result.text : "<error>";
  }
  return "<error>";
}

// With the general model and one recognizer kept for every stream: what a stream hears does not
// depend on the streams before it (the first one included). Then SIGTERM with a stream open.
TEST_F(SaucStandinTest, GeneralModelHearsTheSameOnEveryStreamAndStopsOnSigterm) {
  std::string pcm = spokenPCM("please turn on the kitchen lights and set a timer for ten minutes");
  if (pcm.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  // A process of its own, without the suite's keyword list. With a single worker, both streams
  // below go through the same recognizer, which is what could carry something over from one to the
  // next.
  StandinProcess general(VASK_SAUC_STANDIN, {"--workers", "1"});
  ASSERT_TRUE(general.ready());
  std::string first = finalText(general.port(), pcm, "01J00000000000000000000007");
  EXPECT_NE(first, "<error>");
  EXPECT_FALSE(first.empty());
  // Compared with the first result and not with the spoken sentence: the point is that the streams
  // agree, not how well the model hears.
  EXPECT_EQ(finalText(general.port(), pcm, "01J00000000000000000000008"), first);

  SaucClient open(general.port());
  beast::error_code ec;
  open.handshake(serviceHandshake("01J00000000000000000000009"), ec);
  ASSERT_FALSE(ec);
  // terminate() gives no value after a time-out or a death by signal, and that does not equal 0
  // either, so this demands an orderly exit within 10 s while the stream is open.
  EXPECT_EQ(general.terminate(), 0);
}

// ---------------------------------------------------------------- the bot stand-in

class BotStandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Shared by the suite's tests, with one accepted key and one known bot. The refusal test
    // varies these two values.
    standin_ = new StandinProcess(VASK_BOT_STANDIN, {"--api-key", "ark-key", "--bot-id", "bot-1"});
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(standin_->ready()) << "the stand-in did not announce its URL"; }

  // A client whose calls run on the runtime's I/O thread.
  std::shared_ptr<bots::Client> client(const std::string& key) {
    auto c = bots::Client::NewClient(key, {bots::Client::WithBaseURL(standin_->url())});
    c->bindExecutor(runtime_.io().get_executor());
    return c;
  }
  // Turns the asynchronous call into a blocking one. The callback refers to the promise on this
  // stack, which stays alive because get() waits until the result is set. Calling this on the
  // runtime's I/O thread would block the thread that has to deliver the result.
  static bots::ChatCompletionResult chat(const bots::Client& c, const std::string& bot,
                                         const std::vector<bots::Message>& messages) {
    std::promise<bots::ChatCompletionResult> p;
    c.ChatCompletionAsync(Context::background(), bot, messages,
                          [&p](bots::ChatCompletionResult r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }

  static StandinProcess* standin_;
  // Not static, unlike the process: each test gets a fresh runtime with one I/O thread.
  net::Runtime runtime_{1, 1};
};

StandinProcess* BotStandinTest::standin_ = nullptr;

TEST_F(BotStandinTest, RewritesTheUserText) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Blanks, tabs and newlines at the ends are dropped, and runs inside shrink to one space. The
  // first letter is raised, and a mark is added where the text lacks one: "." for a statement,
  // while the Chinese full stop and "!" are left alone and "?" stays. Quotes and angle brackets
  // must pass through JSON unchanged. Text of blanks alone gives an empty but successful answer.
  const Case cases[] = {
      {"turn on the light", "Turn on the light."}, {"  what   time\tis\n it? ", "What time is it?"},
      {"Already done!", "Already done!"},          {"打开灯。", "打开灯。"},
      {"say \"hi\" <now>", "Say \"hi\" <now>."},   {" \t ", ""},
  };
  auto c = client("ark-key");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    std::vector<bots::Message> messages{{bots::RoleUser, tc.in}};
    auto r = chat(*c, "bot-1", messages);
    ASSERT_TRUE(r.ok()) << r.Err->text();
    EXPECT_EQ(r.Content, tc.out);
    ASSERT_TRUE(r.Response);
    EXPECT_EQ(r.Response->Model, "bot-1");
  }
}

TEST_F(BotStandinTest, RefusesAWrongKeyOrBot) {
  struct Case {
    const char* name;
    const char* key;
    const char* bot;
    const char* want;  // start of the client's error
  };
  // The blank at the end of each expected text pins the whole status number, so "401 " would not
  // match a longer one. The second row shows that keys are compared with regard to case. The third
  // has a good key, so its 404 is about the bot alone.
  const Case cases[] = {
      {"wrong key", "other-key", "bot-1", "ark bots http status=401 "},
      {"key in another case", "ARK-KEY", "bot-1", "ark bots http status=401 "},
      {"unknown bot", "ark-key", "bot-2", "ark bots http status=404 "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The client is a temporary that lives until the end of this statement, and chat() returns
    // only after the callback has run, so it outlasts the request.
    auto r = chat(*client(tc.key), tc.bot, {{bots::RoleUser, "hello"}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.Err->text().starts_with(tc.want)) << r.Err->text();
  }
}

}  // namespace
}  // namespace vask::test

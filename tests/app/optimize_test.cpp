// handleOptimizeTextMessage against a fake Ark service: every validation step and answer text.
#include "app/optimize.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "bots/bots.hpp"
#include "core/json.hpp"
#include "net/runtime.hpp"
#include "support/fake_ark.hpp"
#include "support/log_capture.hpp"

namespace vask::app {
namespace {

using namespace std::chrono_literals;

// Calls the text handler in process, without a broker or a server binary, and compares its answers
// with the expected JSON. A blocking wrapper turns the handler's callback into a return value, and
// the fixture's run() reduces that to the answer or nothing. The bot client talks to a fake Ark
// service over HTTP, so a test chooses the bot's reply beforehand and can look at the requests
// afterwards. Inputs that must be refused are also checked by the absence of such requests.
constexpr const char* kTopic = "doubao/optimize/01ARZ3NDEKTSV4RRFFQ69G5FAV/req";
constexpr const char* kRid = "01ARZ3NDEKTSV4RRFFQ69G5FAW";

// The handler's answer, however it comes (at once, or from the I/O thread after the bot).
Result<std::optional<std::string>> handleOptimizeTextMessage(const Context& ctx, const mqtt::Message& m,
                                                             const config::Config* cfg, const bots::Client* bots) {
  // The callback shares ownership of the promise. If the wait below gives up and this function
  // returns, a late answer still finds a live object to write to.
  auto done = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
  auto answer = done->get_future();
  handleOptimizeTextMessageAsync(ctx, m, OptimizeDeps{.cfg = cfg, .arkBots = bots},
                                 [done](Result<std::optional<std::string>> r) { done->set_value(std::move(r)); });
  // Turns a callback that never comes into a test failure instead of a hang. The handler may
  // equally have called back before this line; the future is then ready at once.
  if (answer.wait_for(30s) != std::future_status::ready) return fail("no reply");
  return answer.get();
}

class OptimizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.ark.bots.id = "bot-1";
    bots_ = bots::Client::NewClient("ark-key", {bots::Client::WithBaseURL(ark_.baseURL())});
    // Ties the client to the runtime's I/O executor, so a bot call can complete there while the
    // test's thread is blocked in the wait.
    bots_->bindExecutor(runtime_.io().get_executor());
  }
  // Nothing comes back both when the handler chose not to answer and when it returned an error,
  // but the error also fails the test. An empty result without a failure therefore means a message
  // that was ignored.
  std::optional<std::string> run(std::string payload, std::string topic = kTopic, const Context& ctx = Context()) {
    mqtt::Message m{std::move(topic), std::move(payload), 1, {}};
    auto r = handleOptimizeTextMessage(ctx, m, &cfg_, bots_.get());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }
  // Built with the JSON writer, so the text may contain newlines and other characters that need
  // escaping.
  static std::string req(std::string_view text, std::string_view rid = kRid) {
    std::string out;
    json::Writer w(out, false);
    w.beginObject().str("request_id", rid).str("text", text).endObject();
    return out;
  }

  test::FakeArk ark_;
  // Declared before bots_ so that it is destroyed after it: the client is bound to this runtime's
  // executor.
  net::Runtime runtime_{1, 1};
  config::Config cfg_;
  std::shared_ptr<bots::Client> bots_;
};

// The id is returned only if the object could be decoded: a wrong type or an extra field gives an
// empty one, trailing data does not. Keys match without regard to case ("REQUEST_ID", "Text"). The
// id starting with 8 has the right length and alphabet, but a ULID's first character goes no
// higher than 7, as 26 characters of 5 bits would otherwise exceed 128 bits.
TEST_F(OptimizeTest, ValidationAnswers) {
  const std::string rid = kRid;
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"success":false,"request_id":"","error":"empty payload"})"},
      {R"({"request_id":")" + rid + R"(","text":"x","extra":1})",
       R"({"success":false,"request_id":"","error":"invalid json"})"},
      {R"({"request_id":")" + rid + R"(","text":5})", R"({"success":false,"request_id":"","error":"invalid json"})"},
      {"{", R"({"success":false,"request_id":"","error":"invalid json"})"},
      {R"({"request_id":")" + rid + R"(","text":"x"} {})",
       R"({"success":false,"request_id":")" + rid + R"(","error":"invalid json: trailing data"})"},
      {R"({"text":"x"})", R"({"success":false,"request_id":"","error":"request_id is required"})"},
      {R"({"request_id":"81ARZ3NDEKTSV4RRFFQ69G5FAW","text":"x"})",
       R"({"success":false,"request_id":"81ARZ3NDEKTSV4RRFFQ69G5FAW","error":"invalid request_id"})"},
      {R"({"request_id":"01ARZ3","text":"x"})",
       R"({"success":false,"request_id":"01ARZ3","error":"invalid request_id"})"},
      {R"({"REQUEST_ID":")" + rid + R"(","Text":" \n\t "})",
       R"({"success":false,"request_id":")" + rid + R"(","error":"text is required"})"},
      {req(std::string(16385, 'a')), R"({"success":false,"request_id":")" + rid + R"(","error":"text too large"})"},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(run(payload).value_or("<none>"), want) << payload.substr(0, 80);
  EXPECT_TRUE(ark_.requests().empty());
}

TEST_F(OptimizeTest, SuccessTrimsAndKeepsHTMLCharacters) {
  ark_.reply(test::FakeArk::completion("  <b>better</b> & more \n"));
  // 16,384 bytes after trimming pass; the white space around them does not count.
  auto text = "\n " + std::string(16384, 'a') + " \t";
  // The white space after the object is accepted; only further content counts as trailing data.
  EXPECT_EQ(run(req(text) + " \n").value_or(""),
            R"({"success":true,"request_id":")" + std::string(kRid) + R"(","text":"<b>better</b> & more"})");
  auto lower = "01arz3ndektsv4rrffq69g5faw";  // a lower-case ULID passes the lenient test
  // The id comes back as it was sent, in lower case.
  EXPECT_EQ(run(req("hi", lower)).value_or(""),
            R"({"success":true,"request_id":")" + std::string(lower) + R"(","text":"<b>better</b> & more"})");
  auto reqs = ark_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v3/bots/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer ark-key");
  // The bot receives the trimmed text, exactly 16,384 characters without the newline, spaces and
  // tab around them.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"bot-1","messages":[{"role":"user","content":")" + std::string(16384, 'a') + R"("}]})");
}

TEST_F(OptimizeTest, BotOutcomes) {
  const std::string rid = kRid;
  struct Case {
    test::FakeArk::Reply reply;
    std::string want;
  };
  // Two cases are less obvious: a blank completion falls back to the device's text, trimmed from "
  // original " to "original", and of several choices the first one's content is used, without its
  // reasoning.
  const Case cases[] = {
      {{401, R"({"error":{"code":"AuthenticationError"}})"},
       R"({"success":false,"request_id":")" + rid +
           R"(","error":"ark bots http status=401 body=\"{\\\"error\\\":{\\\"code\\\":\\\"AuthenticationError\\\"}}\""})"},
      {{200, R"({"id":"cmpl-9","choices":[]})"},
       R"({"success":false,"request_id":")" + rid + R"x(","error":"ark bots empty choices (id=cmpl-9)"})x"},
      {test::FakeArk::completion(" \n "), R"({"success":true,"request_id":")" + rid + R"(","text":"original"})"},
      {{200, R"({"id":"c","choices":[{"message":{"role":"assistant","content":"first","reasoning_content":"r"}},)"
             R"({"message":{"content":"second"}}]})"},
       R"({"success":true,"request_id":")" + rid + R"(","text":"first"})"},
  };
  for (const auto& c : cases) {
    ark_.reply(c.reply);
    EXPECT_EQ(run(req(" original ")).value_or(""), c.want);
  }
}

TEST_F(OptimizeTest, ABotCallCutShortByTheDeadlineIsAnAnswer) {
  auto slow = test::FakeArk::completion("late");
  slow.delay = 5s;
  ark_.reply(slow);
  // The deadline of 300 ms passes long before the 5 s reply, so the call is ended by the context.
  auto [ctx, release] = Context().withTimeout(300ms);
  auto answer = run(req("x"), kTopic, ctx).value_or("");
  release();
  EXPECT_TRUE(answer.starts_with(R"({"success":false,"request_id":")" + std::string(kRid) +
                                 R"(","error":"ark bots http request failed: )"))
      << answer;
}

TEST_F(OptimizeTest, MissingPiecesAndBadTopics) {
  test::LogCapture logs;
  // No answer and no error: a topic whose third level is not a ULID, or that has no fourth level,
  // is logged and ignored. An error would have failed the test inside run().
  EXPECT_FALSE(run(req("x"), "doubao/optimize/not-a-ulid/req"));
  EXPECT_FALSE(run(req("x"), "doubao/optimize"));
  ASSERT_EQ(logs.count("OPTIMIZE message invalid uid, ignored"), 2u);
  EXPECT_EQ(test::stringField(logs.withMessage("OPTIMIZE message invalid uid, ignored")[0], "topic"),
            "doubao/optimize/not-a-ulid/req");

  mqtt::Message m{kTopic, req("x"), 1, {}};
  // A missing configuration is an error returned to the caller, while the missing client below
  // becomes an answer for the device.
  EXPECT_EQ(handleOptimizeTextMessage(Context(), m, nullptr, bots_.get()).error().text(),
            "service config not initialized");
  EXPECT_EQ(
      **handleOptimizeTextMessage(Context(), m, &cfg_, nullptr),
      R"({"success":false,"request_id":")" + std::string(kRid) + R"(","error":"ark bots client not initialized"})");
  // The handler gets cfg_ by pointer, so the next run() sees the change.
  cfg_.ark.bots.id.clear();
  EXPECT_EQ(run(req("x")).value_or(""),
            R"({"success":false,"request_id":")" + std::string(kRid) + R"(","error":"ark bots id not configured"})");
  // None of the five calls in this test got as far as the bot.
  EXPECT_TRUE(ark_.requests().empty());
}

}  // namespace
}  // namespace vask::app

// The Ark bots chat-completion client against the fake Ark service.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <future>
#include <optional>
#include <thread>

#include "bots/bots.hpp"
#include "core/text.hpp"
#include "support/fake_ark.hpp"

namespace vask::bots {
namespace {

using namespace std::chrono_literals;
using test::FakeArk;

// Gives each test a fake Ark server and an event loop on its own thread. The test thread starts a
// call and blocks on a future, and the client's callback fills that future. Members are built in
// declaration order, so loopThread_ must stay last: it starts running loop_ at once, and both the
// loop and its work guard have to exist by then.
class BotsClientTest : public ::testing::Test {
 protected:
  // Without the work guard, run() would return at once, since nothing is queued yet, and later
  // calls would never make progress.
  BotsClientTest() : loopWork_(boost::asio::make_work_guard(loop_)), loopThread_([this] { loop_.run(); }) {}
  // The join has to come before the members are destroyed, because destroying a joinable
  // std::thread terminates the process. stop() makes run() return even if handlers are still
  // pending, so a test that ends early doesn't hold up the teardown.
  ~BotsClientTest() override {
    loopWork_.reset();
    loop_.stop();
    loopThread_.join();
  }

  // A client whose calls run on this fixture's event loop.
  std::shared_ptr<Client> bind(std::shared_ptr<Client> c) {
    c->bindExecutor(loop_.get_executor());
    return c;
  }
  std::shared_ptr<Client> client(std::vector<Client::Option> extra = {}) {
    // The base URL gets a trailing slash on purpose, while endpoint() is built without one, so the
    // tests that compare full URLs also show that the slash is dropped. Extra options come after
    // it in the list.
    std::vector<Client::Option> opts{Client::WithBaseURL(ark.baseURL() + "/")};
    for (auto& o : extra) opts.push_back(std::move(o));
    return bind(Client::NewClient("test-key", std::move(opts)));
  }
  std::string endpoint() const { return ark.baseURL() + "/api/v3/bots/chat/completions"; }

  // The two calls, waited for.
  static ChatCompletionResult chat(const Client& c, const Context& ctx, std::string_view botID,
                                   const std::vector<Message>& messages) {
    // Turns the callback into a blocking call. The promise lives on this stack frame and is
    // captured by reference, so the function must not return before the callback has delivered.
    // The callback has to run exactly once: get() waits for it, and a second set_value would
    // throw. Calling this from the fixture's single loop thread would block the very thread that
    // has to finish the transfer.
    std::promise<ChatCompletionResult> p;
    auto f = p.get_future();
    c.ChatCompletionAsync(ctx, botID, messages, [&p](ChatCompletionResult r) { p.set_value(std::move(r)); });
    return f.get();
  }
  static ChatCompletionResult chat(const std::shared_ptr<Client>& c, const Context& ctx, std::string_view botID,
                                   const std::vector<Message>& messages) {
    return chat(*c, ctx, botID, messages);
  }
  static Result<std::string> optimize(const std::shared_ptr<Client>& c, const Context& ctx, std::string_view botID,
                                      std::string_view text) {
    // Same bridge as in chat, for the call that gives back just the text or an error.
    std::promise<Result<std::string>> p;
    auto f = p.get_future();
    c->OptimizeTextAsync(ctx, botID, text, [&p](Result<std::string> r) { p.set_value(std::move(r)); });
    return f.get();
  }

  FakeArk ark;

 private:
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> loopWork_;
  std::thread loopThread_;
};

TEST_F(BotsClientTest, Construction) {
  auto c = Client::NewClient("k");
  EXPECT_EQ(c->baseURL(), "https://ark.cn-beijing.volces.com");
  EXPECT_EQ(c->timeout(), 15s);
  auto d = Client::NewClient(
      "k", {nullptr, Client::WithBaseURL(""), Client::WithBaseURL("http://h:1//"), Client::WithTimeout(2s)});
  EXPECT_EQ(d->baseURL(), "http://h:1");
  EXPECT_EQ(d->timeout(), 2s);

  config::ArkConfig ark;
  ark.apiKey = "key";
  // With no base URL in the config, the client falls back to the same default as NewClient.
  EXPECT_EQ(Client::NewClientFromConfig(ark)->baseURL(), "https://ark.cn-beijing.volces.com");
  // The local config hides the fixture's server of the same name, hence this-> for the server.
  ark.baseURL = this->ark.baseURL();
  auto fromConfig = bind(Client::NewClientFromConfig(ark));
  EXPECT_EQ(fromConfig->baseURL(), this->ark.baseURL());
  // The key can't be read back from the client, so a real request is sent and the key is checked
  // in the header the server received.
  ASSERT_TRUE(optimize(fromConfig, Context::background(), "bot", "x").has_value());
  EXPECT_EQ(this->ark.requests().at(0).header("Authorization"), "Bearer key");
}

TEST_F(BotsClientTest, GuardsSendNothing) {
  auto ctx = Context::background();
  // A valid message list, so that each call below breaks one precondition and the error text can
  // be tied to that guard.
  std::vector<Message> one{{RoleUser, "hi"}};
  EXPECT_EQ(chat(bind(Client::NewClient("", {Client::WithBaseURL(ark.baseURL())})), ctx, "bot", one).Err->text(),
            "ark bots apiKey is empty");
  EXPECT_EQ(chat(client(), ctx, "", one).Err->text(), "ark bots botID is empty");
  EXPECT_EQ(chat(client(), ctx, "bot", {}).Err->text(), "ark bots messages is empty");
  // Empty text is not an error, unlike an empty message list: the result is an empty string, with
  // no request made.
  auto empty = optimize(client(), ctx, "bot", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_TRUE(ark.requests().empty());
}

TEST_F(BotsClientTest, OptimizeTextSendsOneUserMessage) {
  ark.reply(FakeArk::completion("  better text\n"));
  // Quotes, angle brackets, a newline and non-ASCII text all need to survive JSON encoding. The
  // check below parses the body first, so it fixes the decoded value and not the way it was
  // escaped.
  const std::string text = "make <this> & \"that\"\nbetter 你好";
  auto r = optimize(client(), Context::background(), "bot-20240101-abc", text);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "  better text\n");  // as received: trimming is the caller's business

  auto reqs = ark.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v3/bots/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer test-key");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // curl can add Expect: 100-continue to a post by itself and then wait for the server's go-ahead;
  // the request is expected to go out without it.
  EXPECT_EQ(reqs[0].header("Expect"), "");
  auto body = boost::json::parse(reqs[0].body).as_object();
  EXPECT_EQ(body.size(), 2u);  // model and messages; no stream
  EXPECT_EQ(body.at("model").as_string(), "bot-20240101-abc");
  const auto& messages = body.at("messages").as_array();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0].as_object();
  // Just role and content: the other message fields that an answer may carry, such as
  // reasoning_content, are not sent.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("role").as_string(), "user");
  EXPECT_EQ(m.at("content").as_string(), text);
}

// The client's HTTP handles are reused from call to call: whatever the previous call on a handle
// ended with (an answer, a failure status, a refused body, the time limit), the next call sends
// its own body with the same headers and reads its own answer.
TEST_F(BotsClientTest, EveryCallOnAReusedHandleSendsAndReadsItsOwn) {
  // One client for all steps, since the reuse of its handles is what is tested. The 500ms limit is
  // meant to be hit by the fourth step alone, whose answer is held back for 3s.
  auto c = client({Client::WithTimeout(500ms)});
  struct Step {
    FakeArk::Reply reply;
    std::string text;
    std::string want;  // the content, or the start of the error text
  };
  auto late = FakeArk::completion("late");
  late.delay = 3s;
  const std::vector<Step> steps = {
      {FakeArk::completion("one"), "first", "one"},
      {{401, R"({"error":"bad key"})"}, "second", "ark bots http status=401 body="},
      {{.body = std::string(9u << 20, ' ')}, "third", "ark bots read response failed: "},
      {late, "fourth", "ark bots http request failed: "},
      {FakeArk::completion("five"), "fifth", "five"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ark.reply(steps[i].reply);
    auto r = optimize(c, Context::background(), "bot-" + std::to_string(i), steps[i].text);
    std::string got = r ? *r : r.error().text();
    // Compares the start only, because the ends of some error texts come from curl or quote the
    // body.
    EXPECT_TRUE(got.starts_with(steps[i].want)) << "step " << i << ": " << got;
  }
  auto reqs = ark.requests();
  // One request per step also shows that no failed call was retried.
  ASSERT_EQ(reqs.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // An exact string match, so key order and the lack of spaces are fixed too. Step 0 must send
    // {"model":"bot-0","messages":[{"role":"user","content":"first"}]}; anything left over from an
    // earlier body on the same handle would show up here.
    EXPECT_EQ(reqs[i].body, R"({"model":"bot-)" + std::to_string(i) + R"(","messages":[{"role":"user","content":")" +
                                steps[i].text + R"("}]})");
    EXPECT_EQ(reqs[i].header("Authorization"), "Bearer test-key");
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[i].header("Expect"), "");
  }
}

TEST_F(BotsClientTest, FailureAnswersKeepStatusAndQuotedBody) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    // The body as the error text must show it: in quotes, with control characters escaped, and cut
    // after 16384 bytes. The long case sends 16384 letters plus a 14-byte tail, and the tail must
    // be missing.
    std::string shown;
  } cases[] = {
      {"401 with JSON", 401, R"({"error":{"code":"AuthenticationError","message":"bad key"}})",
       R"("{\"error\":{\"code\":\"AuthenticationError\",\"message\":\"bad key\"}}")"},
      {"empty body", 503, "", R"("")"},
      {"control characters", 500, "line1\nline2\t\x01", R"("line1\nline2\t\x01")"},
      {"long body is cut", 500, std::string(16384, 'a') + "TAIL-NOT-SHOWN", quote(std::string(16384, 'a'))},
      {"redirects are not followed", 302, "moved", R"("moved")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ark.reply({.status = c.status, .body = c.body});
    auto r = chat(client(), Context::background(), "bot", {{RoleUser, "x"}});
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->text(), "ark bots http status=" + std::to_string(c.status) + " body=" + c.shown);
    // A failure status hands back no parsed response, even when the body is valid JSON. Compare
    // the empty choices case in the next test, where the response comes along with the error.
    EXPECT_FALSE(r.Response.has_value());
    EXPECT_EQ(r.Content, "");
  }
}

TEST_F(BotsClientTest, AnswersWithoutUsableChoices) {
  ark.reply({.body = R"({"id":"chatcmpl-9","object":"chat.completion","created":1,"model":"m","choices":[]})"});
  auto r = chat(client(), Context::background(), "bot", {{RoleUser, "x"}});
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->text(), "ark bots empty choices (id=chatcmpl-9)");
  ASSERT_TRUE(r.Response.has_value());  // handed back with the error
  EXPECT_EQ(r.Response->ID, "chatcmpl-9");

  // Valid JSON of the wrong type: content is a number where a string is expected. The error has
  // the wording of Go's encoding/json, and the part after the type name is left open.
  ark.reply({.body = R"({"id":"x","choices":[{"message":{"content":5}}]})"});
  r = chat(client(), Context::background(), "bot", {{RoleUser, "x"}});
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->text().starts_with("ark bots unmarshal response failed: json: cannot unmarshal number"))
      << r.Err->text();

  ark.reply({.body = "not json"});
  r = chat(client(), Context::background(), "bot", {{RoleUser, "x"}});
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->text().starts_with("ark bots unmarshal response failed: ")) << r.Err->text();
}

TEST_F(BotsClientTest, FirstOfTwoChoicesIsReturned) {
  // The unknown field extra must be ignored and not make parsing fail. Both choices are kept in
  // the response, while Content is taken from the first.
  ark.reply({.body =
                 R"({"id":"c-2","object":"chat.completion","created":1700000001,"model":"doubao","extra":{"a":1},)"
                 R"("choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant","content":"first",)"
                 R"("reasoning_content":"thinking"}},{"index":1,"message":{"role":"assistant","content":"second"}}],)"
                 R"("usage":{"total_tokens":3}})"});
  auto r = chat(client(), Context::background(), "bot", {{RoleUser, "x"}});
  ASSERT_FALSE(r.Err.has_value()) << r.Err->text();
  EXPECT_EQ(r.Content, "first");
  ASSERT_TRUE(r.Response.has_value());
  EXPECT_EQ(r.Response->Created, 1700000001);
  EXPECT_EQ(r.Response->Model, "doubao");
  ASSERT_EQ(r.Response->Choices.size(), 2u);
  EXPECT_EQ(r.Response->Choices[0].FinishReason, "stop");
  EXPECT_EQ(r.Response->Choices[0].Message.ReasoningContent, "thinking");
  EXPECT_EQ(r.Response->Choices[1].Index, 1);
  EXPECT_EQ(r.Response->Choices[1].Message.Content, "second");
}

TEST_F(BotsClientTest, TimeLimits) {
  // The 30s delay lies well beyond both 300ms limits below, so neither call can end with an
  // answer.
  ark.reply({.body = FakeArk::completion("late").body, .delay = 30s});

  // The client's own limit, while the caller's deadline is later.
  auto [later, cancelLater] = Context::background().withTimeout(1h);
  // The 300ms client limit runs out long before the one-hour deadline, which gives the Timeout
  // kind. The rest of the text is curl's own, so just the prefix is compared.
  auto r = chat(client({Client::WithTimeout(300ms)}), later, "bot", {{RoleUser, "x"}});
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->text().starts_with("ark bots http request failed: Post \"" + endpoint() + "\": "))
      << r.Err->text();
  EXPECT_TRUE(r.Err->is(ErrorKind::Timeout));
  cancelLater();

  // The caller's deadline, when it comes first.
  auto [soon, cancelSoon] = Context::background().withTimeout(300ms);
  // Now the caller's 300ms come before the client's default 15s. This gives the Deadline kind
  // instead of Timeout, with a fixed text that can be compared in full.
  r = chat(client(), soon, "bot", {{RoleUser, "x"}});
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->text(), "ark bots http request failed: Post \"" + endpoint() + "\": context deadline exceeded");
  EXPECT_TRUE(r.Err->is(ErrorKind::Deadline));
  cancelSoon();
}

TEST_F(BotsClientTest, CancellationEndsTheCall) {
  ark.reply({.body = FakeArk::completion("late").body, .delay = 120s});
  auto c = client();
  auto [ctx, cancel] = Context::background().withCancel();
  // optimize blocks, so it runs on another thread while this one cancels. The init-capture gives
  // the lambda its own copy of the context.
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return optimize(c, ctx, "bot", "x"); });
  while (ark.requests().empty()) std::this_thread::sleep_for(5ms);
  // Cancelling waits until the server has logged the request; any earlier and the test might cover
  // the case of an already cancelled context, which is checked separately below.
  cancel();
  auto r = call.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "ark bots http request failed: Post \"" + endpoint() + "\": context canceled");
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));

  // A context that is already done sends nothing.
  auto before = ark.requests().size();
  // Reuses the cancelled context. The unchanged request count proves that the call was refused
  // before anything reached the server.
  auto again = optimize(c, ctx, "bot", "x");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrorKind::Canceled));
  EXPECT_EQ(ark.requests().size(), before);
}

TEST_F(BotsClientTest, ConnectionsAreReusedAndCallsMayOverlap) {
  auto c = client();
  // The calls run one after another, so a single connection is enough for all three.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(optimize(c, Context::background(), "bot", "x").has_value());
  EXPECT_EQ(ark.connections(), 1);

  std::vector<std::future<Result<std::string>>> calls;
  // Eight threads share one client. The number of connections isn't checked here, since
  // overlapping calls may need more than one.
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return optimize(c, Context::background(), "bot", "x"); }));
  }
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, "ok");
  }
  // 3 calls in sequence plus 8 overlapping ones.
  EXPECT_EQ(ark.requests().size(), 11u);
}

TEST_F(BotsClientTest, OversizedAnswerIsRefused) {
  // 9 << 20 is 9437184 bytes, just over the limit of 8388608 that the error names. The body is
  // blank, so a client without the limit would fail with an unmarshal error instead.
  ark.reply({.body = std::string(9u << 20, ' ')});
  auto r = chat(client(), Context::background(), "bot", {{RoleUser, "x"}});
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->text(), "ark bots read response failed: response body exceeds 8388608 bytes");
}

TEST_F(BotsClientTest, TransportFailure) {
  // Port 1 on the loopback address is expected to have no listener, so the connection is refused
  // without using the fake server.
  auto c = bind(Client::NewClient("k", {Client::WithBaseURL("http://127.0.0.1:1")}));
  auto r = optimize(c, Context::background(), "bot", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with(
      "ark bots http request failed: Post \"http://127.0.0.1:1/api/v3/bots/chat/completions\": "))
      << r.error().text();
}

// The asynchronous call runs every transfer in one curl multi handle on an executor (here two
// threads, so that readiness may be reported on either): what it gives back must not depend on
// the loop's threads, large bodies (many reads) included.
class BotsAsyncTest : public BotsClientTest {
 protected:
  // The base fixture is built first, so its one-thread loop is already running beside this one.
  // The guard is made before the threads start, for the same reason as there.
  BotsAsyncTest() : work_(boost::asio::make_work_guard(io_)) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~BotsAsyncTest() override {
    // Unlike the base fixture, this doesn't call stop(): run() returns once all outstanding work
    // is done. An operation that a client leaves pending on io_ would therefore hang the join
    // instead of going unnoticed.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  std::shared_ptr<Client> bound(std::vector<Client::Option> extra = {}) {
    // client() has already bound the base loop; the second binding moves the client to the
    // two-thread loop and has to happen before its first call.
    auto c = client(std::move(extra));
    c->bindExecutor(io_.get_executor());
    return c;
  }
  // Despite its name this blocks, through the base fixture's chat. What differs is the loop the
  // client was bound to.
  static ChatCompletionResult async(const Client& c, const Context& ctx, std::string_view text = "x") {
    return chat(c, ctx, "bot", {{RoleUser, std::string(text)}});
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread threads_[2];
};

// The same answers whether the event loop has one thread (the base fixture's) or two.
TEST_F(BotsAsyncTest, AnswersAlikeOnOneOrTwoLoopThreads) {
  // 3145728 bytes, below the 8388608 limit, so this case must succeed.
  const std::string big(3u << 20, 'b');  // about 200 reads of curl's buffer
  struct Case {
    const char* name;
    FakeArk::Reply reply;
    // The client's own limit and, below it, the caller's deadline. Each case keeps at least one of
    // them far away, so it is clear which one ends a delayed call.
    std::chrono::milliseconds clientLimit;
    std::chrono::milliseconds callerLimit;
  } cases[] = {
      {"answer", FakeArk::completion("better"), 15s, 1h},
      {"large answer", FakeArk::completion(big), 15s, 1h},
      {"failure status", {.status = 401, .body = R"({"error":"bad key"})"}, 15s, 1h},
      {"no choices", {.body = R"({"id":"c-0","choices":[]})"}, 15s, 1h},
      {"oversized answer", {.body = std::string(9u << 20, ' ')}, 15s, 1h},
      {"client's limit", {.body = FakeArk::completion("late").body, .delay = 30s}, 300ms, 1h},
      {"caller's deadline", {.body = FakeArk::completion("late").body, .delay = 30s}, 15s, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ark.reply(c.reply);
    // sync runs on the base fixture's single loop thread and unblocked on the two-thread loop. The
    // first result serves as the expected value for the second, so the table needs no expected
    // texts.
    auto sync = client({Client::WithTimeout(c.clientLimit)});
    auto unblocked = bound({Client::WithTimeout(c.clientLimit)});
    auto [ctx1, end1] = Context::background().withTimeout(c.callerLimit);
    auto want = chat(sync, ctx1, "bot", {{RoleUser, "x"}});
    end1();
    // A fresh context for the second call, because a deadline counts from its creation. In the
    // 300ms case the first call uses up its whole time, and a shared context would already be
    // expired here.
    auto [ctx2, end2] = Context::background().withTimeout(c.callerLimit);
    auto got = async(*unblocked, ctx2);
    end2();
    // Stops here if just one side failed, since the checks below read both errors once want has
    // one.
    ASSERT_EQ(got.Err.has_value(), want.Err.has_value()) << (got.Err ? got.Err->text() : want.Err->text());
    if (want.Err) {
      // curl's own time-out text names the milliseconds it waited, which differ from run to run.
      if (want.Err->is(ErrorKind::Timeout)) {
        EXPECT_TRUE(got.Err->is(ErrorKind::Timeout)) << got.Err->text();
        EXPECT_TRUE(got.Err->text().starts_with("ark bots http request failed: Post \"" + endpoint() + "\": "));
      } else {
        EXPECT_EQ(got.Err->text(), want.Err->text());
        EXPECT_EQ(got.Err->is(ErrorKind::Deadline), want.Err->is(ErrorKind::Deadline));
      }
    }
    EXPECT_EQ(got.Content, want.Content);
    EXPECT_EQ(got.Response.has_value(), want.Response.has_value());
  }

  // A refused connection, and guards that send nothing, also answer alike.
  auto refusedOnOne = bind(Client::NewClient("k", {Client::WithBaseURL("http://127.0.0.1:1")}));
  auto want = chat(refusedOnOne, Context::background(), "bot", {{RoleUser, "x"}});
  auto refused = Client::NewClient("k", {Client::WithBaseURL("http://127.0.0.1:1")});
  refused->bindExecutor(io_.get_executor());
  auto got = async(*refused, Context::background());
  ASSERT_TRUE(want.Err && got.Err);
  // curl names the milliseconds the attempt took.
  auto untimed = [](std::string t) { return t.substr(0, t.find(" after ")); };
  // Cuts each text at " after ", where curl goes on to give the elapsed time. If that isn't found,
  // find returns npos and the whole text is compared.
  EXPECT_EQ(untimed(got.Err->text()), untimed(want.Err->text()));
  // A host name goes through curl's resolver, which the driver waits for like any socket.
  ark.reply(FakeArk::completion("named"));
  auto url = ark.baseURL();
  // 9 is the length of 127.0.0.1. The server's URL must contain that address, or replace throws
  // for a position out of range.
  auto named = Client::NewClient("k", {Client::WithBaseURL(url.replace(url.find("127.0.0.1"), 9, "localhost"))});
  named->bindExecutor(io_.get_executor());
  auto viaName = async(*named, Context::background());
  ASSERT_FALSE(viaName.Err) << viaName.Err->text();
  EXPECT_EQ(viaName.Content, "named");

  std::optional<ChatCompletionResult> guarded;
  // Nothing waits between this call and the check, so the guard must run the callback before
  // ChatCompletionAsync returns. A guard that posted it to the loop would leave guarded empty
  // here.
  bound()->ChatCompletionAsync(Context::background(), "", {{RoleUser, "x"}},
                               [&](ChatCompletionResult r) { guarded = std::move(r); });
  ASSERT_TRUE(guarded && guarded->Err) << "refused on the caller's thread";
  EXPECT_EQ(guarded->Err->text(), "ark bots botID is empty");
}

TEST_F(BotsAsyncTest, CallsOverlapOnReusedConnectionsAndEndWithTheirContextOrTheClient) {
  auto c = bound();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(async(*c, Context::background()).Content, "ok");
  EXPECT_EQ(ark.connections(), 1) << "one connection kept between calls";

  // 16 at once from many threads: each gets its own answer.
  ark.handler([](const FakeArk::Request& r) {
    // Echoes the question into the answer, so a reply delivered to the wrong call becomes visible.
    auto text = boost::json::parse(r.body).at("messages").at(0).at("content").as_string();
    return FakeArk::completion("re:" + std::string(text));
  });
  std::vector<std::future<ChatCompletionResult>> calls;
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop changes it while the threads run; call 7 sends "7"
    // and must get "re:7".
    calls.push_back(
        std::async(std::launch::async, [&, i] { return async(*c, Context::background(), std::to_string(i)); }));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(calls[std::size_t(i)].get().Content, "re:" + std::to_string(i));

  // Two bursts of 16 calls that the peer holds long enough to overlap: the second reuses the
  // connections of the first instead of opening new ones.
  ark.reply({.body = FakeArk::completion("held").body, .delay = 500ms});
  // Returns after all 16 calls have ended, so the second burst starts with every connection idle
  // again. The 500ms delay keeps the calls in flight together.
  auto burst = [&] {
    std::vector<std::future<ChatCompletionResult>> held;
    for (int i = 0; i < 16; ++i) {
      held.push_back(std::async(std::launch::async, [&] { return async(*c, Context::background()); }));
    }
    for (auto& h : held) EXPECT_EQ(h.get().Content, "held");
  };
  burst();
  // Read after the first burst as the baseline; an unchanged count after the second means that no
  // connection was opened in between.
  auto opened = ark.connections();
  burst();
  EXPECT_EQ(ark.connections(), opened) << "idle connections kept between bursts";

  // Cancelled while the peer thinks: ends at once with the context's error.
  ark.reply({.body = FakeArk::completion("late").body, .delay = 120s});
  auto [ctx, cancel] = Context::background().withCancel();
  std::promise<ChatCompletionResult> cancelled;
  // The log already holds the earlier requests, so the count is noted before the call and any
  // change means that this one has arrived.
  auto sent = ark.requests().size();
  // Calls the client directly and not through the blocking helper, because this thread still has
  // to cancel.
  c->ChatCompletionAsync(ctx, "bot", {{RoleUser, "x"}}, [&](ChatCompletionResult r) { cancelled.set_value(r); });
  while (ark.requests().size() == sent) std::this_thread::sleep_for(5ms);
  cancel();
  auto f = cancelled.get_future();
  // 10s is far below the server's 120s delay, so a result in this time can't be the late answer.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->text(), "ark bots http request failed: Post \"" + endpoint() + "\": context canceled");

  // The client goes away with a call in flight: the call ends as cancelled, nothing leaks.
  std::promise<ChatCompletionResult> orphaned;
  sent = ark.requests().size();
  c->ChatCompletionAsync(Context::background(), "bot", {{RoleUser, "x"}},
                         [&](ChatCompletionResult r) { orphaned.set_value(r); });
  while (ark.requests().size() == sent) std::this_thread::sleep_for(5ms);
  // Drops the test's handle on the client while the server is still holding the answer. The
  // callback must still run, or the wait below times out.
  c.reset();
  auto o = orphaned.get_future();
  ASSERT_EQ(o.wait_for(10s), std::future_status::ready);
  auto orphan = o.get();
  ASSERT_TRUE(orphan.Err.has_value());
  // The background context has no cancel function, so this Canceled can only come from the client
  // going away.
  EXPECT_TRUE(orphan.Err->is(ErrorKind::Canceled)) << orphan.Err->text();
}

}  // namespace
}  // namespace vask::bots

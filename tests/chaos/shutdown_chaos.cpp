// SIGTERM under full load: speech streams open, optimize requests with the bot, registrations
// running. The service closes every stream (the speech service sees each connection end and the
// service records each close), leaves the broker with a DISCONNECT, keeps every registration it
// answered 200 whole, and exits with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "chaos/chaos.hpp"
#include "core/context.hpp"
#include "store/pg.hpp"
#include "support/config_yaml.hpp"
#include "support/device_client.hpp"
#include "support/fake_ark.hpp"
#include "support/fake_sauc.hpp"
#include "support/rsa_key.hpp"
#include "support/services.hpp"

namespace vask::test::chaos {
namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 3;
constexpr int kStreamsPerDevice = 2;
// The router runs 8 handlers at once: 6 requests with the bot leave room for the speech messages,
// and none of them waits in the queue.
constexpr int kOptimizePerDevice = 2;
constexpr int kRegistrationThreads = 3;

// The id the broker gave the connection of `user`, from its log.
std::string clientIdOf(const std::string& brokerLog, const std::string& user) {
  std::smatch m;
  const std::regex re(R"(New client connected from \S+ as (\S+) \(.*u')" + user + "'");
  return std::regex_search(brokerLog, m, re) ? m[1].str() : std::string();
}

TEST(ShutdownChaos, SigtermUnderFullLoadClosesEverythingAndExits0) {
  VASK_REQUIRE_SERVICE(postgresEnv() && redisEnv(), "PostgreSQL and Redis");
  TestBroker broker;
  FakeSauc sauc;
  // The bot never answers in time: every optimize request is still in its handler at the signal.
  FakeArk ark;
  auto slow = FakeArk::completion("late");
  slow.delay = 60s;
  ark.reply(slow);
  RSAKeyPair key(2048);
  const int port = freePort();
  auto overrides = brokerConfig(broker);
  overrides["http.address"] = yamlText("127.0.0.1:" + std::to_string(port));
  overrides["ark.baseURL"] = yamlText(ark.baseURL());
  overrides["ark.doubao.sauc.url"] = yamlText(sauc.url());
  // Debug records: each speech session's close is one.
  ServerProcess server(configYaml(overrides), {{"DEBUG", "true"}});
  ASSERT_TRUE(server.waitForMessage("HTTP server started", 60s)) << server.output();

  // Registrations in a closed loop, under way from here to the end.
  Load load(kRegistrationThreads, port, [pub = key.publicBase64()](HTTPClient& http, std::vector<Attempt>& out) {
    out.push_back(registerApp(http, pub));
  });
  ASSERT_TRUE(load.waitFor(
      [](const std::vector<Attempt>& as) {
        int ok = 0;
        for (const auto& a : as) ok += a.status == 200;
        return ok >= kRegistrationThreads;
      },
      60s))
      << server.output();
  std::vector<std::unique_ptr<DeviceClient>> devices;
  std::vector<std::string> streams;
  for (int d = 0; d < kDevices; ++d) {
    devices.push_back(DeviceClient::create(broker.settings()));
    const auto& uid = devices.back()->username();
    devices.back()->subscribe("doubao/optimize/" + uid + "/res", 1);
    devices.back()->subscribe("doubao/sauc/" + uid + "/res", 1);
  }
  // Streams that have started and sent audio, and wait for more.
  for (auto& dev : devices) {
    const auto topic = "doubao/sauc/" + dev->username() + "/req";
    for (int s = 0; s < kStreamsPerDevice; ++s) {
      streams.push_back(newID());
      dev->publish(topic, {}, {{"stream_id", streams.back()}, {"type", "start"}, {"sequence", "0"}});
    }
  }
  for (const auto& id : streams) {
    for (int i = 0; i < 1000 && records(server, "SAUC stream started", "streamID", id).empty(); ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(records(server, "SAUC stream started", "streamID", id).empty()) << id << "\n" << server.output();
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto& dev = devices[i / kStreamsPerDevice];
    dev->publish("doubao/sauc/" + dev->username() + "/req", std::string(3200, 'a'),
                 {{"stream_id", streams[i]}, {"type", "audio"}, {"sequence", "1"}});
  }
  for (const auto& id : streams)
    ASSERT_TRUE(sauc.waitFor(id, [](const FakeSauc::Stream& s) { return s.audio.size() == 1; })) << id;
  // Optimize requests, last: all of them are with the bot (for far less than its 15 s) at the signal.
  std::vector<std::string> optimize;
  const auto optimizeSent = Clock::now();
  for (auto& dev : devices) {
    for (int i = 0; i < kOptimizePerDevice; ++i) {
      optimize.push_back(newID());
      dev->publish("doubao/optimize/" + dev->username() + "/req",
                   R"({"request_id":")" + optimize.back() + R"(","text":"text )" + std::to_string(i) + R"("})");
    }
  }
  for (int i = 0; i < 1000 && ark.requests().size() < optimize.size(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(ark.requests().size(), optimize.size());
  for (const auto& id : streams) ASSERT_FALSE(sauc.stream(id).ended) << id;

  const auto signalled = Clock::now();
  server.signal(SIGTERM);
  const auto status = server.waitExit(60s);
  const auto shutdown = seconds(Clock::now() - signalled);
  load.stop();
  ASSERT_EQ(status, 0) << server.output();

  const auto lines = server.outputLines();
  std::size_t signalAt = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (stringField(lines[i], "message") == "received exit signal, preparing to exit" && signalAt == lines.size())
      signalAt = i;
  }
  ASSERT_LT(signalAt, lines.size()) << server.output();
  // Every open stream was closed by the shut-down, and its connection to the speech service ended.
  std::set<std::string> closed;
  for (std::size_t i = signalAt; i < lines.size(); ++i) {
    if (stringField(lines[i], "message") == "SAUC stream session closed")
      closed.insert(stringField(lines[i], "streamID"));
  }
  int ended = 0;
  for (const auto& id : streams) {
    EXPECT_TRUE(closed.count(id)) << "no close record for stream " << id;
    ended += sauc.waitFor(
        id, [](const FakeSauc::Stream& s) { return s.ended; }, 5s);
  }
  EXPECT_EQ(ended, static_cast<int>(streams.size()));
  // Nothing was left to the process's end: the router let its handlers go and the last step, the
  // DISCONNECT, reached the broker.
  EXPECT_TRUE(records(server, "mqtt5: publish handler panic").empty());
  const auto brokerLog = broker.log();
  const auto client = clientIdOf(brokerLog, broker.options().username);
  ASSERT_FALSE(client.empty()) << brokerLog;
  EXPECT_NE(brokerLog.find("Client " + client + " disconnected."), std::string::npos) << brokerLog;
  EXPECT_EQ(brokerLog.find("Client " + client + " closed its connection"), std::string::npos) << brokerLog;
  // What became of the optimize requests: answered with the bot call's failure, or not at all.
  int optimizeAnswered = 0;
  std::set<std::string> optimizeErrors;
  for (auto& dev : devices) {
    for (const auto& m : dev->collect(200ms)) {
      if (m.topic.find("/optimize/") == std::string::npos) continue;
      ++optimizeAnswered;
      auto answer = boost::json::parse(m.payload).as_object();
      if (auto* e = answer.if_contains("error")) optimizeErrors.emplace(e->as_string());
    }
  }

  // Registrations: every 200 answer is stored with its device link, and no user of this load is
  // stored without one.
  const auto attempts = load.attempts();
  auto pgEnv = *postgresEnv();
  auto [ctx, release] = Context::background().withTimeout(30s);
  auto db = store::pg::Conn::open(ctx,
                                  "host=" + pgEnv.host + " port=" + pgEnv.port + " user=" + pgEnv.user +
                                      " password=" + pgEnv.password + " dbname=" + pgEnv.db + " sslmode=disable",
                                  {});
  release();
  ASSERT_TRUE(db) << db.error().text();
  std::map<int, int> statuses;
  int inFlight = 0, okStored = 0, unlinked = 0;
  for (const auto& a : attempts) {
    ++statuses[a.status];
    // A registration under way at the signal is finished and answered.
    if (a.sent < signalled) {
      EXPECT_NE(a.status, 0) << a.id << ": " << a.body;
    }
    inFlight += a.sent < signalled && a.answered > signalled;
    auto [qctx, qrelease] = Context::background().withTimeout(30s);
    const store::pg::Param id[] = {store::pg::Param::text(a.id)};
    auto r = (*db)->exec(qctx,
                         "SELECT count(*), count(l.user_id) FROM users u LEFT JOIN user_devices l ON l.user_id = u.id "
                         "WHERE u.id = $1",
                         id);
    qrelease();
    ASSERT_TRUE(r) << r.error().error.text();
    const auto users = r->int8(0, 0), links = r->int8(0, 1);
    if (a.status == 200) {
      EXPECT_EQ(users, 1) << "answered 200 but not stored: " << a.id;
      okStored += users == 1;
    }
    if (users > links) {
      ++unlinked;
      ADD_FAILURE() << "stored without its device link: " << a.id;
    }
  }

  std::ostringstream line;
  line.precision(2);
  line << std::fixed << "SIGTERM under load (" << streams.size() << " streams open, " << optimize.size()
       << " optimize requests with the bot for up to " << seconds(signalled - optimizeSent) << " s, registrations from "
       << kRegistrationThreads << " threads): exit status " << *status << " after " << shutdown << " s; streams closed "
       << closed.size() << " of " << streams.size() << ", connections ended at the speech service " << ended
       << "; optimize answered " << optimizeAnswered << " of " << optimize.size() << " (errors:";
  for (const auto& e : optimizeErrors) line << " \"" << e << "\"";
  line << "); registrations " << attempts.size() << " (" << inFlight << " under way at the signal)";
  for (const auto& [s, n] : statuses) line << ", " << (s ? std::to_string(s) : "no answer") << ": " << n;
  line << ", 200 answers stored " << okStored << ", users without device link " << unlinked
       << "; broker saw a DISCONNECT: "
       << (brokerLog.find("Client " + client + " disconnected.") != std::string::npos ? "yes" : "no");
  report(line.str());
}

}  // namespace
}  // namespace vask::test::chaos

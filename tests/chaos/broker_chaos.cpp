// The broker killed (SIGKILL) and started again on the same port ten times while devices stream
// speech and ask for text optimisation. The service must stay up, reconnect each time with its
// back-off (1 s, doubling, starting again at 1 s after each reconnection), subscribe again, and
// answer every request sent after each reconnection. Requests in flight at a kill are counted,
// not judged: their answers have no connection left to travel on.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <map>
#include <set>
#include <sstream>

#include "chaos/chaos.hpp"
#include "core/ulid.hpp"
#include "support/config_yaml.hpp"
#include "support/device_client.hpp"
#include "support/fake_ark.hpp"
#include "support/fake_sauc.hpp"
#include "support/services.hpp"

namespace vask::test::chaos {
namespace {

using namespace std::chrono_literals;

constexpr int kRestarts = 10;
constexpr int kDevices = 2;
constexpr int kRequests = 5;  // optimize requests per device after each (re)connection
constexpr int kInFlight = 2;  // slow optimize requests per device when the broker is killed
constexpr auto kSlowBot = 1500ms;

const std::string kChunks[] = {std::string(3200, 'a'), std::string(3200, 'b'), std::string(640, 'c')};
const char* const kSeqs[] = {"1", "2", "-3"};

struct Account {
  std::string user;
  std::string password;
};

struct Figures {
  int sent = 0, answered = 0, refused = 0, lost = 0;  // optimize, after each (re)connection
  int streams = 0, finished = 0, results = 0;         // speech, after each (re)connection
  int inFlightSent = 0, inFlightAnswered = 0, streamsCut = 0;
};

class BrokerChaos : public ::testing::Test {
 protected:
  void SetUp() override {
    VASK_REQUIRE_SERVICE(postgresEnv(), "PostgreSQL");
    broker_ = std::make_unique<TestBroker>();
    // Requests whose text says "slow" are still with the bot when the broker is killed.
    ark_.handler([](const FakeHTTP::Request& r) {
      auto reply = FakeArk::completion("rewritten");
      if (r.body.find("slow") != std::string::npos) reply.delay = kSlowBot;
      return reply;
    });
    auto overrides = brokerConfig(*broker_);
    overrides["ark.baseURL"] = yamlText(ark_.baseURL());
    overrides["ark.doubao.sauc.url"] = yamlText(sauc_.url());
    // Each device sends kRequests at once, and the streams cut by each kill stay open until they
    // are idle for 60 s: more than a device's share by default.
    overrides["optimize.maxInflightPerDevice"] = "16";
    overrides["speech.maxStreamsPerDevice"] = "64";
    server_ = std::make_unique<ServerProcess>(configYaml(overrides));
    ASSERT_TRUE(server_->waitForMessage("HTTP server started", 60s)) << server_->output();
    for (int i = 0; i < kDevices; ++i) {
      Account a{newID(), "pw-" + newID()};
      ASSERT_EQ(createBrokerAccount(broker_->settings(), a.user, a.password), 201);
      accounts_.push_back(a);
    }
  }

  void connectDevices() {
    devices_.clear();
    for (const auto& a : accounts_) {
      auto d = std::make_unique<DeviceClient>(broker_->address(), a.user, a.password);
      d->subscribe("doubao/optimize/" + a.user + "/res", 1);
      d->subscribe("doubao/sauc/" + a.user + "/res", 1);
      devices_.push_back(std::move(d));
    }
  }

  void optimize(std::size_t device, const std::string& rid, const std::string& text) {
    devices_[device]->publish("doubao/optimize/" + accounts_[device].user + "/req",
                              R"({"request_id":")" + rid + R"(","text":")" + text + R"("})");
  }

  void speech(std::size_t device, const std::string& type, const std::string& id, const std::string& seq,
              std::string payload = {}) {
    devices_[device]->publish("doubao/sauc/" + accounts_[device].user + "/req", std::move(payload),
                              {{"stream_id", id}, {"type", type}, {"sequence", seq}});
  }

  // Audio that overtakes the end of its stream's start finds no session: wait for the record.
  bool waitStarted(const std::string& streamID) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (records(*server_, "SAUC stream started", "streamID", streamID).empty()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Takes in what the devices have received so far.
  void drain() {
    for (auto& d : devices_) {
      while (auto m = d->next(0ms)) {
        auto v = boost::json::parse(m->payload).as_object();
        if (m->topic.find("/optimize/") != std::string::npos) {
          answers_[std::string(v.at("request_id").as_string())] = v.at("success").as_bool();
        } else {
          auto id = std::string(v.at("stream_id").as_string());
          ++results_[id];
          if (v.at("is_final").as_bool()) finals_.insert(id);
        }
      }
    }
  }

  // Traffic on a fresh connection: every request must be answered and every stream finished.
  void exchange(int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_THROW(connectDevices());
    std::vector<std::string> rids, sids;
    for (std::size_t d = 0; d < devices_.size(); ++d) {
      for (int i = 0; i < kRequests; ++i) {
        rids.push_back(newID());
        optimize(d, rids.back(), "hello " + std::to_string(i));
      }
      sids.push_back(newID());
      speech(d, "start", sids.back(), "0");
    }
    for (const auto& id : sids) ASSERT_TRUE(waitStarted(id)) << server_->output();
    // A chunk follows the previous one only once it reached the service: the router may hand
    // messages of one stream to different workers.
    for (std::size_t k = 0; k < std::size(kChunks); ++k) {
      for (std::size_t d = 0; d < devices_.size(); ++d) speech(d, "audio", sids[d], kSeqs[k], kChunks[k]);
      for (const auto& id : sids) {
        ASSERT_TRUE(sauc_.waitFor(id, [&](const FakeSauc::Stream& s) { return s.audio.size() == k + 1; }));
      }
    }
    auto done = [&] {
      drain();
      for (const auto& r : rids)
        if (!answers_.count(r)) return false;
      for (const auto& s : sids)
        if (!finals_.count(s) || results_[s] < 3) return false;
      return true;
    };
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    int answered = 0, refused = 0, lost = 0;
    for (const auto& r : rids) {
      auto it = answers_.find(r);
      (it == answers_.end() ? lost : it->second ? answered : refused)++;
    }
    figures_.sent += static_cast<int>(rids.size());
    figures_.answered += answered;
    figures_.refused += refused;
    figures_.lost += lost;
    figures_.streams += static_cast<int>(sids.size());
    for (const auto& s : sids) {
      figures_.finished += finals_.count(s) ? 1 : 0;
      figures_.results += results_[s];
    }
    EXPECT_EQ(answered, static_cast<int>(rids.size())) << "refused " << refused << ", lost " << lost;
    for (const auto& s : sids) EXPECT_TRUE(finals_.count(s) && results_[s] == 3) << s << ": " << results_[s];
  }

  // Work in progress when the broker goes: optimize requests with the bot, streams mid-way.
  void startInFlight() {
    std::vector<std::string> sids;
    for (std::size_t d = 0; d < devices_.size(); ++d) {
      for (int i = 0; i < kInFlight; ++i) {
        inFlight_.push_back(newID());
        optimize(d, inFlight_.back(), "slow " + std::to_string(i));
      }
      sids.push_back(newID());
      speech(d, "start", sids.back(), "0");
    }
    for (std::size_t d = 0; d < sids.size(); ++d) {
      ASSERT_TRUE(waitStarted(sids[d])) << server_->output();
      speech(d, "audio", sids[d], "1", kChunks[0]);
      ASSERT_TRUE(sauc_.waitFor(sids[d], [](const FakeSauc::Stream& s) { return s.audio.size() == 1; }));
    }
    figures_.streamsCut += static_cast<int>(sids.size());
    auto slowSeen = [&] {
      int n = 0;
      for (const auto& r : ark_.requests()) n += r.body.find("slow") != std::string::npos;
      return n;
    };
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (slowSeen() < static_cast<int>(inFlight_.size()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(slowSeen(), static_cast<int>(inFlight_.size()));
  }

  // Kills the broker, keeps it down until the service has failed `failures` reconnection attempts,
  // starts it again and waits for the service's reconnection.
  void outage(int round, std::size_t failures) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto failedBefore = records(*server_, "MQTT reconnect failed").size();
    broker_->kill();
    drain();
    devices_.clear();  // their connections ended with the broker
    ASSERT_TRUE(waitForRecords(*server_, "MQTT disconnected, start reconnect loop", round, 30s)) << server_->output();
    ASSERT_TRUE(waitForRecords(*server_, "MQTT reconnect failed", failedBefore + failures, 60s)) << server_->output();
    ASSERT_TRUE(server_->running()) << server_->output();
    broker_->start();
    ASSERT_TRUE(waitForRecords(*server_, "MQTT reconnected and subscriptions restored", round, 60s))
        << server_->output() << broker_->log();
    ASSERT_TRUE(server_->running()) << server_->output();
  }

  FakeArk ark_;
  FakeSauc sauc_;
  std::unique_ptr<TestBroker> broker_;
  std::unique_ptr<ServerProcess> server_;
  std::vector<Account> accounts_;
  std::vector<std::unique_ptr<DeviceClient>> devices_;
  std::map<std::string, bool> answers_;  // request id -> success
  std::map<std::string, int> results_;   // stream id -> results received
  std::set<std::string> finals_;         // streams whose final result arrived
  std::vector<std::string> inFlight_;    // optimize requests with the bot at a kill
  Figures figures_;
};

TEST_F(BrokerChaos, TheServiceReconnectsAfterEveryKillAndAnswersAgain) {
  ASSERT_NO_FATAL_FAILURE(exchange(0));
  for (int round = 1; round <= kRestarts; ++round) {
    ASSERT_NO_FATAL_FAILURE(startInFlight());
    // Most outages last one failed attempt (back-off 1 s), every third one two (1 s, then 2 s).
    ASSERT_NO_FATAL_FAILURE(outage(round, round % 3 == 0 ? 2 : 1));
    ASSERT_NO_FATAL_FAILURE(exchange(round));
  }
  for (const auto& r : inFlight_) figures_.inFlightAnswered += answers_.count(r) ? 1 : 0;
  figures_.inFlightSent = static_cast<int>(inFlight_.size());

  // Each outage: one disconnection record, failed attempts whose back-off starts at 1 s and
  // doubles, one reconnection record.
  std::ostringstream backoffs;
  int failed = 0;
  std::int64_t next = 0;
  for (const auto& l : server_->outputLines()) {
    const auto message = stringField(l, "message");
    if (message == "MQTT disconnected, start reconnect loop") {
      EXPECT_EQ(next, 0) << "a disconnection before the previous reconnection: " << l;
      next = 1000;
    } else if (message == "MQTT reconnect failed") {
      EXPECT_EQ(field(l, "backoff"), std::to_string(next)) << l;
      backoffs << (failed++ ? " " : "") << field(l, "backoff");
      next = std::min<std::int64_t>(next * 2, 30000);
    } else if (message == "MQTT reconnected and subscriptions restored") {
      EXPECT_NE(next, 0) << "a reconnection without a disconnection: " << l;
      next = 0;
    }
  }
  const auto reconnects = records(*server_, "MQTT reconnected and subscriptions restored").size();
  const auto resubscribeFailures = records(*server_, "MQTT re-subscribe failed after reconnect, will retry").size();
  EXPECT_EQ(records(*server_, "MQTT disconnected, start reconnect loop").size(), std::size_t{kRestarts});
  EXPECT_EQ(reconnects, std::size_t{kRestarts});

  server_->signal(SIGTERM);
  const auto status = server_->waitExit(30s);
  EXPECT_EQ(status, 0) << server_->output();

  std::ostringstream line;
  line << "broker killed and restarted " << kRestarts << " times: reconnects " << reconnects << ", failed attempts "
       << failed << " (backoff ms " << backoffs.str() << "), re-subscribe failures " << resubscribeFailures
       << "; after start and each reconnection: optimize sent " << figures_.sent << " answered " << figures_.answered
       << " refused " << figures_.refused << " lost " << figures_.lost << ", speech streams " << figures_.streams
       << " finished " << figures_.finished << " (results " << figures_.results << " of " << 3 * figures_.streams
       << "); in flight at the kills: optimize sent " << figures_.inFlightSent << " answered "
       << figures_.inFlightAnswered << " lost " << figures_.inFlightSent - figures_.inFlightAnswered
       << ", speech streams cut " << figures_.streamsCut << "; exit status after SIGTERM "
       << (status ? std::to_string(*status) : std::string("none"));
  report(line.str());
}

}  // namespace
}  // namespace vask::test::chaos

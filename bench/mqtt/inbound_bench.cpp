// Inbound throughput: how fast a subscriber takes a QoS 1 flood off the broker.
//
// One private Mosquitto (anonymous, no in-flight or queue limits). In each phase a subscriber with
// a persistent session subscribes and goes offline, a libmosquitto publisher floods N QoS 1
// messages (1 KiB payload, three user properties) that the broker queues for it, and then the
// subscriber reconnects and drains the backlog as fast as it can receive and acknowledge: the
// clock runs from the reconnect to the N-th message handled.
//
//   ours:          vask Client + PublishRouter (8 workers), a trivial handler (a counter). The
//                  router gets a 65,536-task queue: a backlog arrives far faster than a live
//                  flood, and the service's 1,024 tasks fill up (and drop) while the sleeping
//                  workers are still being woken; this measures receiving and routing.
//   libmosquitto:  a subscriber with the threaded loop, a trivial on_message (a counter)
//
// Both announce Receive Maximum 65535. Phases alternate over several rounds; medians are printed.
//
//   mqtt_inbound_bench [messages=50000] [rounds=3]
#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "mqtt/client.hpp"
#include "mqtt/publish_router.hpp"
#include "net/runtime.hpp"

// Each measurement goes through the same three steps: create a session under a fixed client id and
// leave it, let flood() fill the broker's queue for that id, then reconnect with the same id and
// count. main keeps one Broker and one Runtime for the whole run and calls runOurs and
// runLibmosquitto once per round. Both hand a Finish on their own stack to the receiving side,
// whose threads count into it while the calling thread waits. Failures travel as exceptions up to
// main, which prints them and returns 1.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTopic = "bench/flood";
// Larger than the default 50,000 messages, so a whole default backlog fits even if no worker has
// taken a task yet.
constexpr int kRouterQueue = 65536;  // tasks; see the header
const std::string kPayload(1024, 'x');

// Binding with port 0 makes the kernel choose an unused loopback port; getsockname then reads it
// back in network byte order. The socket is closed so that the broker can listen on that port
// itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Owns one mosquitto process and its temporary directory. Once the constructor returns, the broker
// accepts connections; the destructor ends the process and deletes the directory.
class Broker {
 public:
  Broker() {
    char tmpl[] = "/tmp/vask-mqtt-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // mkdtemp creates the directory with access for its owner only; opening it up lets a broker
    // that runs under another user still reach it.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    port_ = freePort();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the broker is started and reads it. With persistence off, sessions and queued
    // messages live only in the broker's memory, which is enough because one process serves all
    // rounds.
    std::ofstream(dir_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                            << "allow_anonymous true\nset_tcp_nodelay true\npersistence false\n"
                                            << "max_inflight_messages 0\nmax_queued_messages 0\nmax_queued_bytes 0\n"
                                            << "log_dest none\n";
    // Named strings, because argv points into their buffers and posix_spawn wants mutable char
    // pointers.
    std::string bin = "/usr/sbin/mosquitto", conf = dir_ + "/mosquitto.conf";
    char* argv[] = {bin.data(), const_cast<char*>("-c"), conf.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    // Connects until the listener answers: at most 200 tries with 25 ms between them, so about 5
    // s. Each try takes a new socket, since one whose connect failed cannot portably be reused.
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("mosquitto did not start");
  }
  ~Broker() {
    ::kill(pid_, SIGTERM);
    // Wait for the process to end before removing its directory; this also reaps the child, so no
    // zombie stays behind.
    int st = 0;
    ::waitpid(pid_, &st, 0);
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A counter that remembers when it reached its target.
struct Finish {
  // Raised by several router workers at once on our side, hence atomic.
  std::atomic<int> count{0};
  int target = 0;
  std::mutex mu;
  std::condition_variable cv;
  // The clock's epoch stands for "not finished yet"; wait() tests for it.
  Clock::time_point at{};
  void hit() {
    // fetch_add returns the old value, so exactly one caller sees the target: with a target of
    // 50000 it is the one that reads 49999. Later hits go past it and leave the time alone.
    // Relaxed order is enough because the counter only picks that caller; the time itself is
    // handed over under the mutex.
    if (count.fetch_add(1, std::memory_order_relaxed) + 1 == target) {
      std::lock_guard lk(mu);
      at = Clock::now();
      cv.notify_all();
    }
  }
  // Returns false if the target was not reached within the limit. The predicate also covers a
  // finish that came before the wait began.
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return at != Clock::time_point{}; });
  }
};

void check(int rc, const char* what) {
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string(what) + ": " + mosquitto_strerror(rc));
}

// libmosquitto publisher: N QoS 1 messages, returns once all are acknowledged.
void flood(int port, int n) {
  struct State {
    // Raised on libmosquitto's network thread and polled by the caller. For QoS 1 the publish
    // callback runs when the PUBACK arrives, not when the message is written.
    std::atomic<int> acked{0};
  } st;
  auto* m = mosquitto_new("bench-publisher", true, &st);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_publish_v5_callback_set(
      m, [](mosquitto*, void* obj, int, int, const mosquitto_property*) { static_cast<State*>(obj)->acked++; });
  check(mosquitto_connect_bind_v5(m, "127.0.0.1", port, 60, nullptr, nullptr), "publisher connect");
  check(mosquitto_loop_start(m), "publisher loop");
  mosquitto_property* props = nullptr;
  mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "stream_id", "01ARZ3NDEKTSV4RRFFQ69G5FAW");
  mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "type", "audio");
  mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "sequence", "42");
  for (int i = 0; i < n; ++i) {
    int rc;
    // Retries only while the client reports no connection; any other result leaves the loop and
    // goes to check(). The property list stays ours after each call, so one list serves all
    // messages and is freed once below.
    while ((rc = mosquitto_publish_v5(m, nullptr, kTopic.c_str(), static_cast<int>(kPayload.size()), kPayload.data(), 1,
                                      false, props)) == MOSQ_ERR_NO_CONN) {
      std::this_thread::sleep_for(1ms);
    }
    check(rc, "publish");
  }
  mosquitto_property_free_all(&props);
  // Publishing only hands messages to the client, so wait for the acknowledgements: after the last
  // one the broker has taken responsibility for the full backlog.
  auto until = Clock::now() + 120s;
  while (st.acked.load() < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
  if (st.acked.load() < n) throw std::runtime_error("publisher: not every PUBACK arrived");
  // Disconnect first: loop_stop without force joins the network thread, which ends only after a
  // disconnect. Once it has ended, nothing touches st any more.
  mosquitto_disconnect_v5(m, 0, nullptr);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
}

// --- ours ---

vask::mqtt::ConnectOptions persistent(const std::string& id, bool clean) {
  vask::mqtt::ConnectOptions o;
  o.clientId = id;
  o.cleanStart = clean;
  // In seconds. In MQTT 5 a missing interval means 0, and the session, with its subscription and
  // queue, would end at the disconnect.
  o.sessionExpiryInterval = 3600;
  o.keepAlive = 60;
  return o;
}

double runOurs(vask::net::Runtime& rt, const Broker& broker, int n, int round) {
  using namespace vask;
  // A new id per round gives each round its own session, so its count starts from an empty queue.
  auto id = "bench-ours-" + std::to_string(round);
  {
    auto c = mqtt::Client::Dial(rt, Context::background(), broker.address(), 5s, {});
    if (!c) throw std::runtime_error(c.error().text());
    // Clean start drops any earlier session under this id. The subscription is made at QoS 1, as
    // the messages are queued for an offline client at that level.
    auto r = (*c)->Connect(Context::background(), persistent(id, true));
    if (r.err) throw std::runtime_error(r.err->text());
    if (auto st = (*c)->Subscribe(Context::background(), kTopic, 1); !st) throw std::runtime_error(st.error().text());
    (*c)->Disconnect(0);
  }
  flood(broker.port(), n);

  Finish done;
  done.target = n;
  // The clock starts before Dial, so TCP connect and the MQTT handshake count too; the
  // libmosquitto side likewise starts before its client is created.
  auto start = Clock::now();
  auto c = mqtt::Client::Dial(rt, Context::background(), broker.address(), 5s, {});
  if (!c) throw std::runtime_error(c.error().text());
  auto router = mqtt::PublishRouter::NewPublishRouter(*c, 0, kRouterQueue);
  (void)(*router)->Register(
      Context::background(), kTopic, [&](const Context&, const mqtt::PublishMessage&) { done.hit(); }, 0);
  // Same id without clean start resumes the session. The broker may send the backlog as soon as it
  // accepts the connection, so the handler has to be registered before this call.
  auto r = (*c)->Connect(Context::background(), persistent(id, false));
  if (r.err) throw std::runtime_error(r.err->text());
  if (!done.wait(120s)) throw std::runtime_error("ours: the backlog did not arrive");
  double secs = std::chrono::duration<double>(done.at - start).count();
  (void)(*router)->Close(Context::background());
  (*c)->Disconnect(0);
  return n / secs;
}

// --- libmosquitto ---

double runLibmosquitto(const Broker& broker, int n, int round) {
  auto id = "bench-lib-" + std::to_string(round);
  // Passed to both connects below, since the interval is set anew by every CONNECT; freed once at
  // the end.
  mosquitto_property* expiry = nullptr;
  mosquitto_property_add_int32(&expiry, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
  {
    struct Setup {
      std::atomic<bool> subscribed{false};
    } s;
    auto* m = mosquitto_new(id.c_str(), true, &s);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Runs on the network thread, hence the atomic flag. The SUBACK must be in before the
    // disconnect and the flood, or the broker would have no subscription to queue messages for.
    mosquitto_subscribe_v5_callback_set(m, [](mosquitto*, void* obj, int, int, const int*, const mosquitto_property*) {
      static_cast<Setup*>(obj)->subscribed = true;
    });
    check(mosquitto_connect_bind_v5(m, "127.0.0.1", broker.port(), 60, nullptr, expiry), "lib connect");
    check(mosquitto_loop_start(m), "lib loop");
    int rc;
    while ((rc = mosquitto_subscribe_v5(m, nullptr, kTopic.c_str(), 1, 0, nullptr)) == MOSQ_ERR_NO_CONN) {
      std::this_thread::sleep_for(1ms);
    }
    check(rc, "lib subscribe");
    while (!s.subscribed) std::this_thread::sleep_for(1ms);
    mosquitto_disconnect_v5(m, 0, nullptr);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
  flood(broker.port(), n);

  Finish done;
  done.target = n;
  auto start = Clock::now();
  // The second argument is clean start: false here, true in the setup above, so this client takes
  // over the queued session.
  auto* m = mosquitto_new(id.c_str(), false, &done);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Has to be set before connecting, because the value is announced in the CONNECT packet.
  mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
  mosquitto_message_v5_callback_set(m, [](mosquitto*, void* obj, const mosquitto_message*, const mosquitto_property*) {
    static_cast<Finish*>(obj)->hit();
  });
  check(mosquitto_connect_bind_v5(m, "127.0.0.1", broker.port(), 60, nullptr, expiry), "lib reconnect");
  check(mosquitto_loop_start(m), "lib loop");
  if (!done.wait(120s)) throw std::runtime_error("libmosquitto: the backlog did not arrive");
  double secs = std::chrono::duration<double>(done.at - start).count();
  mosquitto_disconnect_v5(m, 0, nullptr);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  mosquitto_property_free_all(&expiry);
  return n / secs;
}

// Takes a copy to sort and needs at least one value. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 50000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  mosquitto_lib_init();
  try {
    // Declared inside the try block so that the runtime and then the broker are gone before
    // mosquitto_lib_cleanup runs, on success and after an exception alike.
    Broker broker;
    vask::net::Runtime rt;
    std::vector<double> ours, lib;
    for (int r = 0; r < rounds; ++r) {
      // Alternate the order so that neither side always runs on a warmer broker.
      if (r % 2 == 0) {
        ours.push_back(runOurs(rt, broker, n, r));
        lib.push_back(runLibmosquitto(broker, n, r));
      } else {
        lib.push_back(runLibmosquitto(broker, n, r));
        ours.push_back(runOurs(rt, broker, n, r));
      }
      std::printf("round %d: ours %.0f msg/s, libmosquitto %.0f msg/s\n", r + 1, ours.back(), lib.back());
      std::fflush(stdout);
    }
    double o = median(ours), l = median(lib);
    std::printf("backlog of %d QoS 1 messages (1 KiB, 3 user properties), median of %d rounds:\n", n, rounds);
    std::printf("  ours (Client + PublishRouter with a %d-task queue, trivial handler): %.0f msg/s\n", kRouterQueue, o);
    std::printf("  libmosquitto subscriber (trivial on_message):    %.0f msg/s\n", l);
    // Above 1 means our client drained faster: 120,000 against 100,000 msg/s prints 1.20x.
    std::printf("  ratio ours/libmosquitto: %.2fx\n", o / l);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mqtt_inbound_bench: %s\n", e.what());
    mosquitto_lib_cleanup();
    return 1;
  }
  mosquitto_lib_cleanup();
  return 0;
}

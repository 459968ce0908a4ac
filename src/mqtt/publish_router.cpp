#include "mqtt/publish_router.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/wait_group.hpp"
#include "mqtt/client.hpp"

namespace vask::mqtt {

namespace {

// Calls fn(level) for each non-empty level of a topic or filter.
template <class F>
void forEachLevel(std::string_view s, F&& fn) {
  std::size_t pos = 0;
  while (pos <= s.size()) {
    auto end = s.find('/', pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) {
      if (!fn(s.substr(pos, end - pos))) return;
    }
    pos = end + 1;
  }
}

// The next non-empty level at or after `pos`; empty when there is none.
std::string_view nextLevel(std::string_view s, std::size_t& pos) {
  while (pos < s.size()) {
    auto end = s.find('/', pos);
    if (end == std::string_view::npos) end = s.size();
    auto level = s.substr(pos, end - pos);
    pos = end + 1;
    if (!level.empty()) return level;
  }
  pos = s.size() + 1;
  return {};
}

// In-flight slots of one route: a counter that never waits.
struct Slots {
  explicit Slots(int cap) : capacity(cap) {}
  const int capacity;
  std::atomic<int> used{0};
  bool tryAcquire() {
    int n = used.load(std::memory_order_relaxed);
    while (n < capacity) {
      if (used.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  void release() { used.fetch_sub(1, std::memory_order_acq_rel); }
};

// One route's slots as held by each sender: only senders holding some are in the table.
struct SenderSlots {
  explicit SenderSlots(int cap) : capacity(cap) {}
  const int capacity;
  std::mutex mu;
  std::unordered_map<std::string, int> used;
  bool tryAcquire(const std::string& sender) {
    std::lock_guard lk(mu);
    auto [it, added] = used.try_emplace(sender, 0);
    if (it->second >= capacity) return false;
    ++it->second;
    return true;
  }
  void release(const std::string& sender) {
    std::lock_guard lk(mu);
    auto it = used.find(sender);
    if (it != used.end() && --it->second <= 0) used.erase(it);
  }
};

// The process-wide figures: every router adds to them (relaxed; read by the metrics scrape).
std::atomic<std::uint64_t> gDroppedSender{0};
std::atomic<std::uint64_t> gDroppedInflight{0};
std::atomic<std::uint64_t> gDroppedQueueFull{0};
std::atomic<std::int64_t> gQueued{0};

}  // namespace

struct PublishRouter::Route {
  std::uint64_t id;
  Context baseCtx;
  std::string filter;
  AsyncPublishHandler handler;
  std::shared_ptr<Slots> sem;  // none: no in-flight limit
  PublishRouter::Order order = PublishRouter::Order::Any;
  DropHandler onDrop;                    // may be empty
  SenderOf senderOf;                     // with `senders`
  std::shared_ptr<SenderSlots> senders;  // none: no share per sender
};

// One task's slot (and its sender's share, when the route counts one) and its count in
// `State::wg`: all are given back when the holder goes.
struct RouteSlot::Holder {
  Holder(std::shared_ptr<PublishRouter::State> s, std::shared_ptr<const PublishRouter::Route> r);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  std::shared_ptr<PublishRouter::State> state;
  std::shared_ptr<const PublishRouter::Route> route;
  std::string sender;  // empty: no share taken
};

namespace {

struct Task {
  Context ctx;
  std::shared_ptr<const PublishMessage> msg;
  std::shared_ptr<const PublishRouter::Route> route;
  RouteSlot slot;
};

}  // namespace

struct PublishRouter::State {
  State(int workers, int capacity) : workerCount(workers), capacity(static_cast<std::size_t>(capacity)) {}

  const int workerCount;
  const std::size_t capacity;

  std::shared_mutex mu;  // over routes; also orders `closed` against the enqueue
  std::map<std::uint64_t, std::shared_ptr<const Route>> routes;
  std::atomic<std::uint64_t> nextID{0};
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> dropLogAt{0};
  std::atomic<std::uint64_t> droppedInflight{0};
  std::atomic<std::uint64_t> droppedQueueFull{0};
  std::atomic<std::uint64_t> droppedSender{0};

  // The bounded task queue.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Task> tasks;
  bool queueClosed = false;
  int idle = 0;

  // Slots held (a task queued, running, or finishing after its handler returned) plus handlers
  // running: Close waits for zero.
  WaitGroup wg;

  bool tryPush(Task&& t) {
    std::unique_lock lk(qmu);
    if (queueClosed || tasks.size() >= capacity) return false;
    tasks.push_back(std::move(t));
    gQueued.fetch_add(1, std::memory_order_relaxed);
    bool wake = idle > 0;
    lk.unlock();
    if (wake) qcv.notify_one();
    return true;
  }

  // The next task to run; none once the queue is closed.
  std::optional<Task> pop() {
    std::unique_lock lk(qmu);
    ++idle;
    qcv.wait(lk, [&] { return !tasks.empty() || queueClosed; });
    --idle;
    if (tasks.empty()) return std::nullopt;
    auto t = std::move(tasks.front());
    tasks.pop_front();
    gQueued.fetch_sub(1, std::memory_order_relaxed);
    return t;
  }

  void closeQueue() {
    {
      std::lock_guard lk(qmu);
      queueClosed = true;
    }
    qcv.notify_all();
  }

  // Each counts the drop, then warns unless a warning was written this second.
  void dropForInflightLimit(std::string_view filter) {
    droppedInflight.fetch_add(1, std::memory_order_relaxed);
    gDroppedInflight.fetch_add(1, std::memory_order_relaxed);
    throttledDropLog(kDropRouteInflightLimit, filter);
  }
  void dropForSenderLimit(std::string_view filter) {
    droppedSender.fetch_add(1, std::memory_order_relaxed);
    gDroppedSender.fetch_add(1, std::memory_order_relaxed);
    throttledDropLog(kDropSenderInflightLimit, filter);
  }
  void dropForQueueFull(std::string_view filter) {
    droppedQueueFull.fetch_add(1, std::memory_order_relaxed);
    gDroppedQueueFull.fetch_add(1, std::memory_order_relaxed);
    throttledDropLog(kDropQueueFull, filter);
  }

  void throttledDropLog(std::string_view reason, std::string_view filter) {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto last = dropLogAt.load();
    if (last == now) return;
    if (!dropLogAt.compare_exchange_strong(last, now)) return;
    log::warn().str("reason", reason).str("filter", filter).msg("mqtt5: publish message dropped");
  }

  // Runs one task's handler (skipped once the router is closed: the task's slot goes back).
  void run(Task& task) {
    if (closed.load()) return;
    wg.add();  // the handler itself: it may give its slot away and go on running
    const auto& route = *task.route;
    try {
      route.handler(task.ctx, std::move(task.msg), std::move(task.slot));
    } catch (const std::exception& e) {
      log::error().str("panic", e.what()).str("filter", route.filter).msg("mqtt5: publish handler panic");
    } catch (...) {
      log::error().str("panic", "unknown exception").str("filter", route.filter).msg("mqtt5: publish handler panic");
    }
    wg.done();
  }

  static void worker(std::shared_ptr<State> s) {
    while (auto task = s->pop()) {
      s->run(*task);
      task.reset();  // the message copy and a slot not given away go before the next wait
    }
  }
};

RouteSlot::Holder::Holder(std::shared_ptr<PublishRouter::State> s, std::shared_ptr<const PublishRouter::Route> r)
    : state(std::move(s)), route(std::move(r)) {
  state->wg.add();
}

RouteSlot::Holder::~Holder() {
  if (!sender.empty()) route->senders->release(sender);
  if (route->sem) route->sem->release();
  route.reset();
  state->wg.done();
}

RouteSlot& RouteSlot::operator=(RouteSlot&& o) noexcept {
  if (this != &o) state_ = std::move(o.state_);
  return *this;
}

void RouteSlot::release() {
  state_.reset();
}

std::optional<std::string_view> PublishMessage::GetUserProperty(std::string_view key) const {
  for (const auto& p : UserProperties) {
    if (p.Key == key) return std::string_view(p.Value);
  }
  return std::nullopt;
}

PublishMessage PublishMessage::from(const PublishPacket& p) {
  PublishMessage m;
  m.Topic = std::string(p.topic);
  m.Payload = std::string(p.payload);
  m.QoS = p.qos;
  m.Dup = p.dup;
  m.ResponseTopic = std::string(p.properties.responseTopic.value_or(""));
  if (p.properties.correlationData && !p.properties.correlationData->empty()) {
    m.CorrelationData = std::string(*p.properties.correlationData);
  }
  m.ContentType = std::string(p.properties.contentType.value_or(""));
  m.UserProperties.reserve(p.properties.userProperties.size());
  for (const auto& up : p.properties.userProperties) {
    m.UserProperties.push_back(UserProperty{std::string(up.key), std::string(up.value)});
  }
  return m;
}

std::string encodeResultMessage(const ResultMessage& m, bool escapeHTML) {
  std::string out;
  json::Writer w(out, escapeHTML);
  w.beginObject().boolean("success", m.success).str("text", m.text);
  if (!m.error.empty()) w.str("error", m.error);
  w.endObject();
  return out;
}

std::string encodeResultError(const Error& e) {
  // The writer cannot fail (invalid UTF-8 becomes U+FFFD), so the fixed fallback text
  // {"success":false,"error":"encode error failed"} is never needed.
  return encodeResultMessage(ResultMessage{false, "", e.text()}, true);
}

std::string normalizeSubscriptionFilter(std::string_view topic) {
  if (!topic.starts_with("$share/")) return std::string(topic);
  std::vector<std::string_view> levels;
  forEachLevel(topic, [&](std::string_view l) {
    levels.push_back(l);
    return true;
  });
  if (levels.size() <= 2) return std::string(topic);
  std::string out;
  for (std::size_t i = 2; i < levels.size(); ++i) {
    if (i > 2) out += '/';
    out += levels[i];
  }
  return out;
}

bool matchTopic(std::string_view topic, std::string_view filter) {
  std::size_t tp = 0, fp = 0;
  for (;;) {
    auto f = nextLevel(filter, fp);
    if (f.empty()) break;  // every filter level consumed
    auto t = nextLevel(topic, tp);
    if (f == "#") return true;
    if (t.empty()) return false;
    if (f == "+") continue;
    if (f != t) return false;
  }
  // Match only when the topic has no level left either.
  return nextLevel(topic, tp).empty();
}

std::shared_ptr<PublishRouter> PublishRouter::detached(int workers, int queueCapacity) {
  if (workers < 1) workers = kDefaultWorkers;
  if (queueCapacity <= 0) queueCapacity = kDefaultQueueCapacity;
  auto state = std::make_shared<State>(workers, queueCapacity);
  std::shared_ptr<PublishRouter> r(new PublishRouter(state));
  r->workers_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) r->workers_.emplace_back(State::worker, state);
  return r;
}

void PublishRouter::joinWorkers() {
  const auto self = std::this_thread::get_id();
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      // The last reference went in a handler: this worker cannot join itself. The queue is
      // closed, so it ends as soon as its handler returns (it keeps the state alive until then).
      t.detach();
      continue;
    }
    t.join();
  }
}

Result<std::shared_ptr<PublishRouter>> PublishRouter::NewPublishRouter(std::shared_ptr<Client> client, int workers,
                                                                       int queueCapacity) {
  if (!client) return fail("mqtt5: client cannot be nil");
  auto r = detached(workers, queueCapacity);
  r->Attach(std::move(client));
  return r;
}

void PublishRouter::Attach(std::shared_ptr<Client> client) {
  std::weak_ptr<PublishRouter> weak = shared_from_this();
  std::lock_guard lk(clientMu_);
  if (client_) client_->RemovePublishCallback(callbackId_);
  client_ = std::move(client);
  callbackId_ = 0;
  if (!client_) return;
  callbackId_ = client_->AddPublishCallback([weak](const PublishPacket& p) {
    auto self = weak.lock();
    return self && self->receive(p);
  });
}

void PublishRouter::Detach(const std::shared_ptr<Client>& client) {
  std::lock_guard lk(clientMu_);
  if (!client_ || client_ != client) return;
  client_->RemovePublishCallback(callbackId_);
  client_.reset();
}

PublishRouter::~PublishRouter() {
  {
    std::lock_guard lk(clientMu_);
    if (client_) client_->RemovePublishCallback(callbackId_);
  }
  {
    std::unique_lock lk(state_->mu);
    state_->closed = true;
    state_->closeQueue();
  }
  joinWorkers();
}

bool PublishRouter::closed() const {
  return state_->closed.load();
}

DropCounts PublishRouter::drops() const {
  return DropCounts{state_->droppedInflight.load(std::memory_order_relaxed),
                    state_->droppedQueueFull.load(std::memory_order_relaxed),
                    state_->droppedSender.load(std::memory_order_relaxed)};
}

DropCounts PublishRouter::totalDrops() {
  return DropCounts{gDroppedInflight.load(std::memory_order_relaxed), gDroppedQueueFull.load(std::memory_order_relaxed),
                    gDroppedSender.load(std::memory_order_relaxed)};
}

std::int64_t PublishRouter::queuedTasks() {
  return gQueued.load(std::memory_order_relaxed);
}

Result<std::function<void()>> PublishRouter::Register(const Context& base, std::string filter, PublishHandler handler,
                                                      int limit) {
  AsyncPublishHandler h;
  if (handler) {
    // The slot is given back when the handler returns (or throws).
    h = [handler = std::move(handler)](const Context& ctx, std::shared_ptr<const PublishMessage> msg, RouteSlot) {
      handler(ctx, *msg);
    };
  }
  return add(base, std::move(filter), std::move(h), limit, Order::Any, {}, {});
}

Result<std::function<void()>> PublishRouter::RegisterAsync(const Context& base, std::string filter,
                                                           AsyncPublishHandler handler, int limit, Order order,
                                                           DropHandler onDrop, SenderLimit perSender) {
  return add(base, std::move(filter), std::move(handler), limit, order, std::move(onDrop), std::move(perSender));
}

Result<std::function<void()>> PublishRouter::add(const Context& base, std::string filter, AsyncPublishHandler handler,
                                                 int limit, Order order, DropHandler onDrop, SenderLimit perSender) {
  auto& s = *state_;
  if (s.closed.load()) return fail("mqtt5: router is closed");
  if (filter.empty()) return fail("mqtt5: filter cannot be empty");
  if (!handler) return fail("mqtt5: handler cannot be nil");
  auto id = ++s.nextID;
  const bool perSenderLimit = perSender.limit > 0 && perSender.senderOf;
  auto route = std::make_shared<Route>(Route{id, base, std::move(filter), std::move(handler),
                                             limit > 0 ? std::make_shared<Slots>(limit) : nullptr, order,
                                             std::move(onDrop), perSenderLimit ? std::move(perSender.senderOf) : nullptr,
                                             perSenderLimit ? std::make_shared<SenderSlots>(perSender.limit) : nullptr});
  {
    std::unique_lock lk(s.mu);
    if (s.closed.load()) return fail("mqtt5: router is closed");
    s.routes.emplace(id, std::move(route));
  }
  std::weak_ptr<State> weak = state_;
  return std::function<void()>([weak, id] {
    if (auto st = weak.lock()) {
      std::unique_lock lk(st->mu);
      st->routes.erase(id);
    }
  });
}

void PublishRouter::Unregister(std::uint64_t id) {
  std::unique_lock lk(state_->mu);
  state_->routes.erase(id);
}

bool PublishRouter::receive(const PublishPacket& packet) {
  auto& s = *state_;
  if (s.closed.load(std::memory_order_relaxed)) return false;
  std::shared_ptr<const PublishMessage> msg;  // copied once, on the first match
  bool matched = false;
  bool crowded = false;  // a route more than half full after this message
  // Tasks of inline routes, run here once the route table is unlocked (a handler may register or
  // remove routes). A message rarely matches more than one route.
  boost::container::small_vector<Task, 1> here;
  // Routes that dropped the message and want to know, told once the table is unlocked too.
  boost::container::small_vector<std::shared_ptr<const Route>, 1> dropped;
  std::shared_lock lk(s.mu);
  if (s.closed.load()) return false;
  for (const auto& [id, route] : s.routes) {
    if (!matchTopic(packet.topic, route->filter)) continue;
    matched = true;
    if (route->sem && !route->sem->tryAcquire()) {
      s.dropForInflightLimit(route->filter);
      if (route->onDrop) dropped.push_back(route);
      continue;
    }
    std::string sender;
    if (route->senders) {
      sender = std::string(route->senderOf(packet.topic));
      if (!sender.empty() && !route->senders->tryAcquire(sender)) {
        if (route->sem) route->sem->release();  // given back before the drop is counted
        s.dropForSenderLimit(route->filter);
        if (route->onDrop) dropped.push_back(route);
        continue;
      }
    }
    if (!msg) msg = std::make_shared<const PublishMessage>(PublishMessage::from(packet));
    Task task{route->baseCtx, msg, route, RouteSlot()};
    task.slot.state_ = std::make_shared<RouteSlot::Holder>(state_, route);
    task.slot.state_->sender = std::move(sender);
    if (route->order == Order::Inline) {
      here.push_back(std::move(task));
    } else if (!s.tryPush(std::move(task))) {
      task.slot.release();  // given back before the drop is counted
      s.dropForQueueFull(route->filter);
      if (route->onDrop) dropped.push_back(route);
    } else if (route->sem && route->sem->used.load(std::memory_order_relaxed) > route->sem->capacity / 2) {
      crowded = true;
    }
  }
  lk.unlock();
  msg.reset();  // the tasks hold the copy; a handler that keeps it alone decides when it goes
  for (auto& task : here) {
    s.run(task);
    task.slot.release();
  }
  for (const auto& route : dropped) {
    try {
      route->onDrop(packet);
    } catch (...) {
      // Telling the sender is a courtesy: its failure must not reach the connection.
    }
  }
  // A burst (messages the broker held back and delivers at once) is read far faster than the
  // workers can take it; on a busy CPU the reader would go on dispatching while the workers it
  // woke wait for that CPU, and the route would overflow. Offering the CPU to them once a route
  // is half full keeps the window for what arrives next. It never waits for a slot.
  if (crowded) std::this_thread::yield();
  return matched;
}

Status PublishRouter::Close(const Context& deadline) {
  auto& s = *state_;
  {
    std::unique_lock lk(s.mu);
    if (s.closed.load()) return ok();
    s.closed = true;
    s.closeQueue();
  }
  // No drop can follow: the receive callback tests `closed` under the same lock.
  log::info()
      .u64("dropped_route_inflight_limit", s.droppedInflight.load(std::memory_order_relaxed))
      .u64("dropped_router_queue_full", s.droppedQueueFull.load(std::memory_order_relaxed))
      .u64("dropped_sender_inflight_limit", s.droppedSender.load(std::memory_order_relaxed))
      .msg("mqtt5: publish router closed");
  {
    std::lock_guard lk(clientMu_);
    if (client_) client_->RemovePublishCallback(callbackId_);
  }
  // Wait for the tasks that are queued (they are discarded) or running.
  if (!s.wg.wait(deadline)) {
    return deadline.err();  // the destructor joins the workers
  }
  // Every handler has returned: the workers are ending (the queue is closed).
  joinWorkers();
  return ok();
}

}  // namespace vask::mqtt

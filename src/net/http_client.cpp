#include "net/http_client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"
#include "net/async.hpp"

namespace vask::net {

namespace {

constexpr std::size_t kPoolSize = 8;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How curl is told to send a method.
enum class Mode {
  Get,   // no body (CURLOPT_HTTPGET)
  Head,  // no body, no answer body expected (CURLOPT_NOBODY)
  Post,  // a body, possibly empty, with its Content-Length (CURLOPT_POST + POSTFIELDS)
};

Mode modeOf(std::string_view method, bool hasBody) {
  if (method == "HEAD") return Mode::Head;
  if (hasBody || method == "POST" || method == "PUT" || method == "PATCH") return Mode::Post;
  return Mode::Get;
}

// An HTTP token (RFC 9110 tchar).
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

// "Post", "Get", "Delete": how Go's net/http names the operation in its errors.
std::string operationName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// The URL with the password of its user information, if any, replaced by "***".
std::string redactURL(std::string_view url) {
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  auto authStart = schemeEnd + 3;
  auto authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  auto at = url.substr(authStart, authEnd - authStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto userinfo = url.substr(authStart, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authStart + colon + 1));
  out += "***";
  out += url.substr(authStart + at);
  return out;
}

bool hasHeader(const std::vector<std::string>& lines, std::string_view name) {
  for (const auto& line : lines) {
    auto colon = line.find(':');
    if (colon != std::string::npos && equalFoldASCII(trimSpace(std::string_view(line).substr(0, colon)), name)) {
      return true;
    }
  }
  return false;
}

struct Sink {
  CURL* easy = nullptr;
  const HTTPLimits* limits = nullptr;
  std::string body;
  bool tooLarge = false;  // a 2xx body passed maxBody
};

std::size_t writeBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    std::size_t room = s->limits->maxErrorBody - std::min(s->limits->maxErrorBody, s->body.size());
    s->body.append(data, std::min(room, len));
    if (len > room) return 0;  // enough: stop the transfer
    return len;
  }
  if (s->body.size() + len > s->limits->maxBody) {
    s->tooLarge = true;
    return 0;
  }
  s->body.append(data, len);
  return len;
}

}  // namespace

std::string basicAuthHeader(std::string_view username, std::string_view password) {
  std::string credentials;
  credentials.reserve(username.size() + 1 + password.size());
  credentials.append(username).append(":").append(password);
  return "Authorization: Basic " + base64Encode(credentials);
}

// An easy handle keeps its options between calls: the fixed ones are set once, the URL, header
// lines, custom method and time limit again only when they change, and the per-call ones (mode,
// body, sink, error buffer) every time. The multi handle keeps the connection cache.
struct HTTPClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool configured = false;
  bool driven = false;  // the asynchronous driver's socket-close callback is set
  std::string url;
  std::vector<std::string> headers;
  curl_slist* headerList = nullptr;
  std::string customMethod;  // empty: curl's own for the mode
  long timeoutMs = -1;

  // `ownMulti`: a multi handle of its own, for blocking calls; the handles of the asynchronous
  // driver run in the driver's one multi handle.
  explicit Handle(bool ownMulti = true) : multi(ownMulti ? curl_multi_init() : nullptr), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headerList);
  }

  // False when the header list cannot be built (out of memory).
  bool prepare(const std::string& u, const std::vector<std::string>& h, std::string_view custom, long timeout) {
    const bool fresh = !configured;
    if (fresh) {
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeBody);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can decode; bounded by the sink
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
      // A transfer ended while curl's resolver thread is still looking the host up (the caller's
      // context or curl's own time limit) would otherwise wait for the lookup to finish, which
      // with slow DNS stops the calling thread (for requestAsync: an I/O thread, and with it
      // every socket it serves). With this, the lookup thread is left to end on its own.
      curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
      configured = true;
    }
    if (fresh || u != url) {
      curl_easy_setopt(easy, CURLOPT_URL, u.c_str());
      url = u;
    }
    if (!headerList || h != headers) {
      curl_slist* list = nullptr;
      auto add = [&list](const char* line) {
        auto* next = curl_slist_append(list, line);
        if (!next) return false;
        list = next;
        return true;
      };
      bool ok = true;
      for (const auto& line : h) ok = ok && add(line.c_str());
      ok = ok && add("Expect:");  // no 100-continue round trip
      // curl would label a body as a form; without the caller's Content-Type there is none.
      if (ok && !hasHeader(h, "Content-Type")) ok = add("Content-Type:");
      if (!ok) {
        curl_slist_free_all(list);
        return false;
      }
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
      curl_slist_free_all(headerList);
      headerList = list;
      headers = h;
    }
    if (fresh || custom != customMethod) {
      customMethod = std::string(custom);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, customMethod.empty() ? nullptr : customMethod.c_str());
    }
    if (fresh || timeout != timeoutMs) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout);
      timeoutMs = timeout;
    }
    return true;
  }
};

namespace detail {

// One request from its preparation to its outcome: what the easy handle points at while the
// transfer runs (body, sink, error buffer) lives here, and so does what names the request in
// errors. Not movable: curl holds pointers into it.
struct HTTPCall {
  HTTPCall(std::string_view m, std::string u, std::optional<std::string_view> b, const HTTPLimits& limits)
      : method(m.empty() ? std::string_view("GET") : m), url(std::move(u)), hasBody(b.has_value()) {
    if (b) body.assign(b->data(), b->size());
    sink.limits = &limits;
  }
  HTTPCall(const HTTPCall&) = delete;
  HTTPCall& operator=(const HTTPCall&) = delete;

  std::string method;
  std::string url;
  std::string body;
  bool hasBody;
  Mode mode = Mode::Get;
  std::unique_ptr<HTTPClient::Handle> h;
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Failures before the answer name the request; a broken body read is reported as it is.
  HTTPFailure failure(HTTPStage stage, const Error& cause) const {
    if (stage != HTTPStage::Request) return HTTPFailure{stage, cause};
    return HTTPFailure{stage, cause.wrap(operationName(method) + " \"" + redactURL(url) + "\"")};
  }

  // Checks the request before anything is sent.
  std::optional<HTTPFailure> check(const Context& ctx) const {
    if (!validMethod(method)) return failure(HTTPStage::Build, Error("net/http: invalid method " + quote(method)));
    CURLU* parsed = curl_url();
    if (!parsed) return failure(HTTPStage::Build, Error("curl: out of memory"));
    CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK) {
      return failure(HTTPStage::Build, Error("parse " + quote(redactURL(url)) + ": " + curl_url_strerror(uc)));
    }
    if (auto e = ctx.err(); !e) return failure(HTTPStage::Request, e.error());
    return std::nullopt;
  }

  // Points the handle `h` at this call.
  std::optional<HTTPFailure> setUp(const std::vector<std::string>& headers, long timeoutMs) {
    mode = modeOf(method, hasBody);
    const bool curlNamesIt =
        (mode == Mode::Get && method == "GET") || (mode == Mode::Head) || (mode == Mode::Post && method == "POST");
    if (!h || !h->easy) return failure(HTTPStage::Request, Error("curl: out of memory"));
    CURL* easy = h->easy;
    if (!h->prepare(url, headers, curlNamesIt ? std::string_view() : std::string_view(method), timeoutMs)) {
      return failure(HTTPStage::Request, Error("curl: out of memory"));
    }
    errbuf[0] = '\0';
    sink.easy = easy;
    switch (mode) {
      case Mode::Get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
      case Mode::Head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
      case Mode::Post:
        // Never a null pointer: curl would then read the body from stdin.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        break;
    }
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    return std::nullopt;
  }

  // The outcome once the transfer is out of its multi handle: `finished` when curl reported its
  // end with `result`, otherwise `ctx` (or the driver's shut-down) ended it. Leaves nothing of
  // this call in the handle.
  std::expected<HTTPResponse, HTTPFailure> outcome(CURLcode result, bool finished, const Context& ctx) {
    CURL* easy = h->easy;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    if (mode == Mode::Post) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);

    bool is2xx = status >= 200 && status <= 299;
    if (status != 0 && !is2xx) {
      // A failure answer: whatever part of its body was read (we stop at maxErrorBody; a
      // transport error, time-out or cancellation may cut it shorter) is all the caller needs.
      return HTTPResponse{status, std::move(sink.body)};
    }
    // Headers of a 2xx answer arrived: a failure from here on broke the body.
    HTTPStage stage = is2xx ? HTTPStage::ReadBody : HTTPStage::Request;
    if (!finished) {
      auto e = ctx.err();
      return std::unexpected(failure(stage, e ? canceledError() : e.error()));
    }
    if (result != CURLE_OK) {
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      if (sink.tooLarge) detail = "response body exceeds " + std::to_string(sink.limits->maxBody) + " bytes";
      std::uint32_t kinds = result == CURLE_OPERATION_TIMEDOUT ? static_cast<std::uint32_t>(ErrorKind::Timeout) : 0u;
      return std::unexpected(failure(stage, Error(detail, kinds)));
    }
    return HTTPResponse{status, std::move(sink.body)};
  }
};

// Runs asynchronous requests in one multi handle on a strand: curl tells which sockets it waits
// on and when its next time-out is, the strand waits for them in the executor's reactor and hands
// each readiness back to curl (curl's "multi socket" interface). No thread waits for a transfer.
// Every member is touched on the strand only.
class CurlDriver : public std::enable_shared_from_this<CurlDriver> {
 public:
  // Idle connections kept for reuse; above the most calls a caller runs at once (32 per route).
  static constexpr long kIdleConnections = 64;

  struct Call {
    Call(std::string_view method, std::string url, std::vector<std::string> h, std::optional<std::string_view> body,
         const HTTPLimits& limits, Context c, HTTPClient::Done d)
        : http(method, std::move(url), body, limits), headers(std::move(h)), ctx(std::move(c)), done(std::move(d)) {}
    HTTPCall http;
    std::vector<std::string> headers;
    Context ctx;
    HTTPClient::Done done;
    std::shared_ptr<OpTimer> watch;  // the context's end
  };

  CurlDriver(asio::any_io_executor ex, HTTPLimits limits)
      : strand_(asio::make_strand(std::move(ex))), timer_(strand_), limits_(limits), multi_(curl_multi_init()) {
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // curl keeps four idle connections per transfer in progress by default, so each time the
    // load dips it closes most of them and the next burst opens new ones (a TCP, and with TLS a
    // full, handshake per request). Keep enough for every call that may run at once.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
  }

  ~CurlDriver() {
    // Transfers still in the multi handle were ended by shutdown; its connections close now,
    // through onClose, while the watches are still here.
    for (auto& h : pool_) {
      if (multi_) curl_multi_remove_handle(multi_, h->easy);
    }
    if (multi_) curl_multi_cleanup(multi_);
    pool_.clear();
  }

  const HTTPLimits& limits() const { return limits_; }

  // From any thread: the call runs on the strand, at once when the caller is on one of the
  // executor's threads and the strand is free (the request is then sent before this returns,
  // without a round through the executor's queue).
  void start(std::shared_ptr<Call> call, long timeoutMs) {
    asio::dispatch(strand_, [self = shared_from_this(), call = std::move(call), timeoutMs]() mutable {
      self->begin(std::move(call), timeoutMs);
    });
  }

  // Ends every transfer as if its context had ended; later calls fail the same way.
  void shutdown() {
    asio::post(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      auto calls = std::move(self->calls_);
      self->calls_.clear();
      for (auto& [easy, call] : calls) self->finish(call, CURLE_OK, false);
      self->timer_.cancel();
      // Waits still pending hold the driver; the connections close with it.
      for (auto& [fd, w] : self->watches_) {
        boost::system::error_code ec;
        w->want = 0;
        w->sd.cancel(ec);
      }
    });
  }

 private:
  // A socket curl uses: registered with the reactor from its first use until curl closes it.
  struct Watch {
    Watch(const asio::strand<asio::any_io_executor>& s) : sd(s) {}
    asio::posix::stream_descriptor sd;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool waiting[2] = {false, false};
  };

  void begin(std::shared_ptr<Call> call, long timeoutMs) {
    if (closed_ || !multi_) {
      deliver(call, std::unexpected(call->http.failure(HTTPStage::Request, canceledError())));
      return;
    }
    auto& http = call->http;
    if (!pool_.empty()) {
      http.h = std::move(pool_.back());
      pool_.pop_back();
    } else {
      http.h = std::make_unique<HTTPClient::Handle>(false);
    }
    if (auto f = http.setUp(call->headers, timeoutMs)) {
      giveBack(std::move(http.h));
      deliver(call, std::unexpected(std::move(*f)));
      return;
    }
    CURL* easy = http.h->easy;
    if (!http.h->driven) {
      // Connections of this multi handle are closed through onClose, which forgets their watch
      // before the descriptor number can be used again.
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlDriver::onClose);
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
      http.h->driven = true;
    }
    adding_ = true;
    const CURLMcode added = curl_multi_add_handle(multi_, easy);
    adding_ = false;
    if (added != CURLM_OK) {
      kick_ = false;
      (void)http.outcome(CURLE_FAILED_INIT, true, call->ctx);  // detaches the call from the handle
      giveBack(std::move(http.h));
      deliver(call, std::unexpected(http.failure(HTTPStage::Request, Error("curl: cannot start the transfer"))));
      return;
    }
    calls_.emplace(easy, call);
    call->watch = OpTimer::create(strand_);
    std::weak_ptr<Call> weak = call;
    call->watch->arm(call->ctx, SteadyClock::time_point::max(), [self = shared_from_this(), weak](OpTimer::End) {
      if (auto c = weak.lock()) self->abandon(c);
    });
    // curl asked for its timer "at once" while the handle was added: run it here, where curl
    // may be called again, instead of in a posted handler.
    if (std::exchange(kick_, false)) act(CURL_SOCKET_TIMEOUT, 0);
  }

  // The call's context ended first: the transfer is halted (its connection is not reused).
  void abandon(const std::shared_ptr<Call>& call) {
    if (!call->http.h || calls_.erase(call->http.h->easy) == 0) return;
    finish(call, CURLE_OK, false);
  }

  void finish(const std::shared_ptr<Call>& call, CURLcode result, bool finished) {
    if (call->watch) call->watch->disarm();
    auto& http = call->http;
    curl_multi_remove_handle(multi_, http.h->easy);
    auto out = http.outcome(result, finished, call->ctx);
    giveBack(std::move(http.h));
    deliver(call, std::move(out));
  }

  void deliver(const std::shared_ptr<Call>& call, std::expected<HTTPResponse, HTTPFailure> out) {
    auto done = std::move(call->done);
    if (!done) return;
    try {
      done(std::move(out));
    } catch (...) {
      // The driver's state is settled; a throwing callback must not end the I/O thread.
    }
  }

  void giveBack(std::unique_ptr<HTTPClient::Handle> h) {
    if (h && pool_.size() < kPoolSize * 4) pool_.push_back(std::move(h));
  }

  // Finished transfers, after curl has had a socket or its timer.
  void collect() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = calls_.find(msg->easy_handle);
      if (it == calls_.end()) continue;
      auto call = std::move(it->second);
      const CURLcode result = msg->data.result;
      calls_.erase(it);
      finish(call, result, true);
    }
  }

  void act(curl_socket_t fd, int what) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, what, &running);
    collect();
  }

  // Waits for what curl wants of the socket and is not yet waited for.
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    static constexpr int kWant[2] = {CURL_POLL_IN, CURL_POLL_OUT};
    static constexpr short kPoll[2] = {POLLIN, POLLOUT};
    pollfd p{fd, 0, 0};
    for (int dir = 0; dir < 2; ++dir) {
      if (!(w->want & kWant[dir]) || w->waiting[dir]) continue;
      w->waiting[dir] = true;
      w->sd.async_wait(dir == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                       [self = shared_from_this(), w, fd, dir](const boost::system::error_code& ec) {
                         self->ready(fd, w, dir, ec);
                       });
      p.events = static_cast<short>(p.events | kPoll[dir]);
    }
    if (p.events == 0) return;
    // The reactor reports a change of readiness once: one that came while nothing waited (curl
    // left data unread, or another thread took the report) would not come again. The socket
    // itself says whether it is ready now; curl is then told at once (the wait stays, and tells
    // it again harmlessly).
    if (::poll(&p, 1, 0) <= 0) return;
    int what = 0;
    if (p.revents & (POLLIN | POLLHUP)) what |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT) what |= CURL_CSELECT_OUT;
    if (p.revents & POLLERR) what |= CURL_CSELECT_ERR;
    asio::post(strand_, [self = shared_from_this(), fd, w, what] {
      auto it = self->watches_.find(fd);
      if (it == self->watches_.end() || it->second != w || w->want == 0) return;
      self->act(fd, what);
    });
  }

  void ready(curl_socket_t fd, const std::shared_ptr<Watch>& w, int dir, const boost::system::error_code& ec) {
    w->waiting[dir] = false;
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second != w) return;  // closed since
    const int wanted = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(w->want & wanted)) return;
    if (ec == asio::error::operation_aborted) return;
    act(fd, ec ? CURL_CSELECT_ERR : (dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    it = watches_.find(fd);
    if (it != watches_.end() && it->second == w) arm(fd, w);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<CurlDriver*>(userp);
    auto& w = self->watches_[fd];
    if (what == CURL_POLL_REMOVE) {
      if (w)
        w->want = 0;  // stays registered until curl closes the socket
      else
        self->watches_.erase(fd);
      return 0;
    }
    if (!w) {
      w = std::make_shared<Watch>(self->strand_);
      boost::system::error_code ec;
      w->sd.assign(fd, ec);
      if (ec) {
        self->watches_.erase(fd);
        return -1;
      }
    }
    w->want = what;
    self->arm(fd, w);
    return 0;
  }

  static int onClose(void* userp, curl_socket_t fd) {
    auto* self = static_cast<CurlDriver*>(userp);
    if (auto it = self->watches_.find(fd); it != self->watches_.end()) {
      boost::system::error_code ec;
      it->second->want = 0;
      it->second->sd.cancel(ec);
      (void)it->second->sd.release();  // curl closes the socket itself, below
      self->watches_.erase(it);
    }
    return ::close(fd);
  }

  static int onTimer(CURLM*, long ms, void* userp) {
    auto* self = static_cast<CurlDriver*>(userp);
    if (ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    if (ms == 0) {
      // "At once" (a transfer just added): right after the handle is added, or else a posted
      // handler, not a round through the timer.
      self->timer_.cancel();
      if (self->adding_) {
        self->kick_ = true;
        return 0;
      }
      asio::post(self->strand_, [weak = self->weak_from_this()] {
        if (auto s = weak.lock(); s && s->multi_) s->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(ms));
    self->timer_.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
      auto s = weak.lock();
      if (ec || !s || !s->multi_) return;
      s->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  HTTPLimits limits_;
  CURLM* multi_ = nullptr;
  bool closed_ = false;
  bool adding_ = false;  // inside curl_multi_add_handle
  bool kick_ = false;    // curl's timer expired while adding
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Call>> calls_;
  std::vector<std::unique_ptr<HTTPClient::Handle>> pool_;
};

}  // namespace detail

HTTPClient::HTTPClient(std::chrono::milliseconds timeout, HTTPLimits limits) : timeout_(timeout), limits_(limits) {
  globalInit();
}

HTTPClient::~HTTPClient() {
  if (driver_) driver_->shutdown();
}

void HTTPClient::bindExecutor(boost::asio::any_io_executor ex) {
  driver_ = std::make_shared<detail::CurlDriver>(std::move(ex), limits_);
}

std::unique_ptr<HTTPClient::Handle> HTTPClient::acquire() const {
  {
    std::lock_guard lk(poolMu_);
    if (!pool_.empty()) {
      auto h = std::move(pool_.back());
      pool_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void HTTPClient::release(std::unique_ptr<Handle> h) const {
  std::lock_guard lk(poolMu_);
  if (pool_.size() < kPoolSize) pool_.push_back(std::move(h));
}

std::expected<HTTPResponse, HTTPFailure> HTTPClient::request(const Context& ctx, std::string_view method,
                                                             const std::string& url,
                                                             const std::vector<std::string>& headers,
                                                             std::optional<std::string_view> body) const {
  detail::HTTPCall call(method, url, body, limits_);
  if (auto f = call.check(ctx)) return std::unexpected(std::move(*f));
  call.h = acquire();
  if (!call.h->multi) return std::unexpected(call.failure(HTTPStage::Request, Error("curl: out of memory")));
  if (auto f = call.setUp(headers, static_cast<long>(timeout_.count()))) return std::unexpected(std::move(*f));

  CURL* easy = call.h->easy;
  CURLM* multi = call.h->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return std::unexpected(call.failure(HTTPStage::Request, Error("curl: cannot start the transfer")));
  }
  std::atomic<bool> canceled{false};
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    auto hook = ctx.onCancel([&canceled, multi] {
      canceled.store(true);
      curl_multi_wakeup(multi);
    });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(call.errbuf, sizeof call.errbuf, "%s", curl_multi_strerror(mc));
        finished = true;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || canceled.load()) break;
      // curl's own time-outs and the wakeup from the cancel hook end the wait early.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (canceled.load()) break;
    }
  }                                       // the hook is gone: nothing wakes `multi` any more
  curl_multi_remove_handle(multi, easy);  // halts an unfinished transfer and drops its connection
  auto out = call.outcome(result, finished, ctx);
  release(std::move(call.h));
  return out;
}

void HTTPClient::requestAsync(const Context& ctx, std::string_view method, std::string url,
                              std::vector<std::string> headers, std::optional<std::string_view> body, Done done) const {
  auto call = std::make_shared<detail::CurlDriver::Call>(method, std::move(url), std::move(headers), body,
                                                         driver_ ? driver_->limits() : limits_, ctx, std::move(done));
  if (auto f = call->http.check(ctx)) {
    call->done(std::unexpected(std::move(*f)));
    return;
  }
  if (!driver_) {
    call->done(std::unexpected(call->http.failure(HTTPStage::Request, Error("http client: no executor bound"))));
    return;
  }
  driver_->start(std::move(call), static_cast<long>(timeout_.count()));
}

}  // namespace vask::net

#include "bots/http_post.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace vask::bots {

namespace {

constexpr std::size_t kPoolSize = 8;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  CURL* easy = nullptr;
  const HttpLimits* limits = nullptr;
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

// An easy handle keeps its options between calls: the fixed ones are set once, the URL, header
// lines and time limit again only when they change, and the per-call ones (body, sink, error
// buffer) every time. The multi handle keeps the connection cache.
struct HttpPoster::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool configured = false;
  std::string url;
  std::vector<std::string> headers;
  curl_slist* headerList = nullptr;
  long timeoutMs = -1;

  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headerList);
  }

  // False when the header list cannot be built (out of memory).
  bool prepare(const std::string& u, const std::vector<std::string>& h, long timeout) {
    const bool fresh = !configured;
    if (fresh) {
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeBody);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can decode; bounded by the sink
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      configured = true;
    }
    if (fresh || u != url) {
      curl_easy_setopt(easy, CURLOPT_URL, u.c_str());
      url = u;
    }
    if (!headerList || h != headers) {
      curl_slist* list = nullptr;
      for (const auto& line : h) {
        auto* next = curl_slist_append(list, line.c_str());
        if (!next) {
          curl_slist_free_all(list);
          return false;
        }
        list = next;
      }
      auto* next = curl_slist_append(list, "Expect:");  // no 100-continue round trip
      if (!next) {
        curl_slist_free_all(list);
        return false;
      }
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, next);
      curl_slist_free_all(headerList);
      headerList = next;
      headers = h;
    }
    if (fresh || timeout != timeoutMs) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout);
      timeoutMs = timeout;
    }
    return true;
  }
};

HttpPoster::HttpPoster(std::chrono::milliseconds timeout, HttpLimits limits) : timeout_(timeout), limits_(limits) {
  globalInit();
}

HttpPoster::~HttpPoster() = default;

std::unique_ptr<HttpPoster::Handle> HttpPoster::acquire() const {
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

void HttpPoster::release(std::unique_ptr<Handle> h) const {
  std::lock_guard lk(poolMu_);
  if (pool_.size() < kPoolSize) pool_.push_back(std::move(h));
}

std::expected<HttpResponse, HttpFailure> HttpPoster::post(const Context& ctx, const std::string& url,
                                                          const std::vector<std::string>& headers,
                                                          const std::string& body) const {
  const std::string where = "Post \"" + url + "\"";
  // Failures before the answer name the request; a broken body read is reported as it is.
  auto failure = [&](HttpStage stage, const Error& cause) {
    return std::unexpected(HttpFailure{stage, stage == HttpStage::Request ? cause.wrap(where) : cause});
  };
  if (auto e = ctx.err(); !e) return failure(HttpStage::Request, e.error());

  auto h = acquire();
  if (!h->multi || !h->easy) return failure(HttpStage::Request, Error("curl: out of memory"));
  CURL* easy = h->easy;
  if (!h->prepare(url, headers, static_cast<long>(timeout_.count()))) {
    return failure(HttpStage::Request, Error("curl: out of memory"));
  }

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  Sink sink;
  sink.easy = easy;
  sink.limits = &limits_;

  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

  CURLM* multi = h->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return failure(HttpStage::Request, Error("curl: cannot start the transfer"));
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
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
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
  }  // the hook is gone: nothing wakes `multi` any more
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);  // halts an unfinished transfer and drops its connection
  // Nothing of this call stays behind in the handle.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  release(std::move(h));

  bool is2xx = status >= 200 && status <= 299;
  if (status != 0 && !is2xx) {
    // A failure answer: whatever part of its body was read (we stop at maxErrorBody; a
    // transport error, time-out or cancellation may cut it shorter) is all the caller needs.
    return HttpResponse{status, std::move(sink.body)};
  }
  // Headers of a 2xx answer arrived: a failure from here on broke the body.
  HttpStage stage = is2xx ? HttpStage::ReadBody : HttpStage::Request;
  if (!finished) {
    auto e = ctx.err();
    return failure(stage, e ? canceledError() : e.error());
  }
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (sink.tooLarge) detail = "response body exceeds " + std::to_string(limits_.maxBody) + " bytes";
    std::uint32_t kinds = result == CURLE_OPERATION_TIMEDOUT ? static_cast<std::uint32_t>(ErrorKind::Timeout) : 0u;
    return failure(stage, Error(detail, kinds));
  }
  return HttpResponse{status, std::move(sink.body)};
}

}  // namespace vask::bots

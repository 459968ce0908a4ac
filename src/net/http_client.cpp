#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/text.hpp"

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

std::string basicAuthHeader(std::string_view username, std::string_view password) {
  std::string credentials;
  credentials.reserve(username.size() + 1 + password.size());
  credentials.append(username).append(":").append(password);
  return "Authorization: Basic " + base64Encode(credentials);
}

// An easy handle keeps its options between calls: the fixed ones are set once, the URL, header
// lines, custom method and time limit again only when they change, and the per-call ones (mode,
// body, sink, error buffer) every time. The multi handle keeps the connection cache.
struct HttpClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool configured = false;
  std::string url;
  std::vector<std::string> headers;
  curl_slist* headerList = nullptr;
  std::string customMethod;  // empty: curl's own for the mode
  long timeoutMs = -1;

  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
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

HttpClient::HttpClient(std::chrono::milliseconds timeout, HttpLimits limits) : timeout_(timeout), limits_(limits) {
  globalInit();
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() const {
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

void HttpClient::release(std::unique_ptr<Handle> h) const {
  std::lock_guard lk(poolMu_);
  if (pool_.size() < kPoolSize) pool_.push_back(std::move(h));
}

std::expected<HttpResponse, HttpFailure> HttpClient::request(const Context& ctx, std::string_view method,
                                                             const std::string& url,
                                                             const std::vector<std::string>& headers,
                                                             std::optional<std::string_view> body) const {
  if (method.empty()) method = "GET";
  // Failures before the answer name the request; a broken body read is reported as it is.
  auto failure = [&](HttpStage stage, const Error& cause) {
    if (stage != HttpStage::Request) return std::unexpected(HttpFailure{stage, cause});
    return std::unexpected(HttpFailure{stage, cause.wrap(operationName(method) + " \"" + redactURL(url) + "\"")});
  };
  if (!validMethod(method)) {
    return failure(HttpStage::Build, Error("net/http: invalid method " + quote(method)));
  }
  {
    CURLU* parsed = curl_url();
    if (!parsed) return failure(HttpStage::Build, Error("curl: out of memory"));
    CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK) {
      return failure(HttpStage::Build, Error("parse " + quote(redactURL(url)) + ": " + curl_url_strerror(uc)));
    }
  }
  if (auto e = ctx.err(); !e) return failure(HttpStage::Request, e.error());

  const Mode mode = modeOf(method, body.has_value());
  const bool curlNamesIt =
      (mode == Mode::Get && method == "GET") || (mode == Mode::Head) || (mode == Mode::Post && method == "POST");
  auto h = acquire();
  if (!h->multi || !h->easy) return failure(HttpStage::Request, Error("curl: out of memory"));
  CURL* easy = h->easy;
  if (!h->prepare(url, headers, curlNamesIt ? std::string_view() : method, static_cast<long>(timeout_.count()))) {
    return failure(HttpStage::Request, Error("curl: out of memory"));
  }

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  Sink sink;
  sink.easy = easy;
  sink.limits = &limits_;

  switch (mode) {
    case Mode::Get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case Mode::Head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
    case Mode::Post: {
      // Never a null pointer: curl would then read the body from stdin.
      std::string_view data = body.value_or(std::string_view());
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data.empty() ? "" : data.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      break;
    }
  }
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
  if (mode == Mode::Post) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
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

}  // namespace vask::net

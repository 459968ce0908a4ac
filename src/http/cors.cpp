/*
 * Lets listed web origins read answers: one step adds headers to whatever the rest of the chain
 * answers, the other answers preflights itself and forwards the remaining requests. Both compare
 * the request's origin with a list that the factory copies once and the steps share read-only, so
 * the caller's vector may go away. The preflight step does not set "Vary" and relies on the
 * headers step having run before it.
 */
#include "http/cors.hpp"

#include <algorithm>
#include <memory>

namespace vask::http {

namespace {

using Origins = std::shared_ptr<const std::vector<std::string>>;

// The request's origin when it is one of the listed ones, else empty.
std::string_view listedOrigin(const Origins& origins, const Request& r) {
  auto origin = r.header.get("Origin");
  if (origin.empty()) return {};
  // The view points into the request's header storage, so use it before that header changes;
  // Headers::set copies it into the answer.
  return std::find(origins->begin(), origins->end(), origin) != origins->end() ? origin : std::string_view();
}

class HeadersStep final : public Handler {
 public:
  HeadersStep(Origins origins, HandlerPtr next) : origins_(std::move(origins)), next_(std::move(next)) {}

  // Forwards without a frame of its own: the headers are set before the next step can answer.
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    auto& h = w.Header();
    // Set for unlisted and missing origins too, because a shared cache must not give one origin's
    // answer to another.
    h.set("Vary", "Origin");
    if (auto origin = listedOrigin(origins_, r); !origin.empty()) {
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Access-Control-Expose-Headers", kCORSExposeHeaders);
    }
    return next_->ServeHTTP(w, r);
  }

 private:
  Origins origins_;
  HandlerPtr next_;
};

class PreflightStep final : public Handler {
 public:
  PreflightStep(Origins origins, HandlerPtr next) : origins_(std::move(origins)), next_(std::move(next)) {}

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.method != "OPTIONS" || !r.header.has("Access-Control-Request-Method")) return next_->ServeHTTP(w, r);
    auto origin = listedOrigin(origins_, r);
    if (origin.empty()) return next_->ServeHTTP(w, r);
    auto& h = w.Header();
    h.set("Access-Control-Allow-Origin", origin);
    h.set("Access-Control-Allow-Methods", kCORSAllowMethods);
    h.set("Access-Control-Allow-Headers", kCORSAllowHeaders);
    h.set("Access-Control-Max-Age", kCORSMaxAge);
    // The headers go first: changes after the status are not sent.
    w.WriteHeader(204);
    return answered();
  }

 private:
  Origins origins_;
  HandlerPtr next_;
};

}  // namespace

Middleware CORSHeaders(const std::vector<std::string>& origins) {
  if (origins.empty()) return [](HandlerPtr next) { return next; };
  auto list = std::make_shared<const std::vector<std::string>>(origins);
  return [list](HandlerPtr next) -> HandlerPtr { return std::make_shared<HeadersStep>(list, std::move(next)); };
}

Middleware CORSPreflight(const std::vector<std::string>& origins) {
  if (origins.empty()) return [](HandlerPtr next) { return next; };
  auto list = std::make_shared<const std::vector<std::string>>(origins);
  return [list](HandlerPtr next) -> HandlerPtr { return std::make_shared<PreflightStep>(list, std::move(next)); };
}

}  // namespace vask::http

// A plain hiredis connection for looking at Redis beside the service (TTL, fields, expiring a key
// early). Header-only: a test that includes it links hiredis (vask_store brings it).
#pragma once

#include <hiredis/hiredis.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vask::test {

class RawRedis {
 public:
  // `address` is host:port; throws std::runtime_error when the connection or AUTH fails.
  RawRedis(const std::string& address, const std::string& password) {
    auto colon = address.rfind(':');
    c_ = redisConnect(address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1)));
    if (!c_ || c_->err) throw std::runtime_error("redis connect " + address + " failed");
    if (!password.empty() && command({"AUTH", password}) != "OK") throw std::runtime_error("redis AUTH failed");
  }
  ~RawRedis() {
    if (c_) redisFree(c_);
  }
  RawRedis(const RawRedis&) = delete;
  RawRedis& operator=(const RawRedis&) = delete;

  // The reply as text: integers in decimal, strings and statuses as they are, nil as "(nil)",
  // errors as "ERR:<message>".
  std::string command(const std::vector<std::string>& args) {
    auto items = run(args);
    return items.empty() ? std::string() : items.front();
  }
  // The elements of an array reply (HGETALL: field, value, field, value ...).
  std::vector<std::string> array(const std::vector<std::string>& args) { return run(args); }

 private:
  std::vector<std::string> run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()));
    if (!r) throw std::runtime_error("redis I/O error");
    std::vector<std::string> out;
    auto text = [](const redisReply* e) -> std::string {
      switch (e->type) {
        case REDIS_REPLY_INTEGER: return std::to_string(e->integer);
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS: return std::string(e->str, e->len);
        case REDIS_REPLY_ERROR: return "ERR:" + std::string(e->str, e->len);
        case REDIS_REPLY_NIL: return "(nil)";
        default: return "?";
      }
    };
    if (r->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < r->elements; ++i) out.push_back(text(r->element[i]));
    } else {
      out.push_back(text(r));
    }
    freeReplyObject(r);
    return out;
  }

  redisContext* c_ = nullptr;
};

}  // namespace vask::test

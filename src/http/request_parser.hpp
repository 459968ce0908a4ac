// Reading a request off the wire: Beast's HTTP/1.1 parser filling a `Request` directly, and the
// split of the request target. Used by the server; kept apart so that it can be fuzzed alone.
#pragma once

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace vask::http {

// Parses a request straight into a `Request`: fields go to its header list as they come (no
// limit per field but the header block's), the body to its body string. A header with more than
// `maxFields` fields fails with `error::header_limit`, like a header block over its size limit:
// the count bounds the memory the list takes however short the fields are.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& r, std::size_t maxFields = SIZE_MAX) : r_(r), maxFields_(maxFields) {}

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::system::error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    r_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code& ec) override {
    if (r_.header.size() >= maxFields_) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    r_.header.add(std::string(name), std::string(value));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override {
    // The declared length is the peer's word: reserve no more than a bounded amount up front.
    if (length) r_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1u << 20)));
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  Request& r_;
  std::size_t maxFields_;
};

// Splits the request target into its raw path and query: an absolute path ("/a?b"), or an
// absolute URI ("http://host/a?b") whose path is taken. False for any other form.
bool splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery);

}  // namespace vask::http

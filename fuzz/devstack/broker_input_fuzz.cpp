// What clients send the development broker's plugin: HTTP requests to the account API (first
// byte even) and SCRAM client messages, client-first and client-final separated by a line feed
// (first byte odd). Any input must be parsed or refused, never crash or over-read.
#include <cstdint>
#include <string_view>

#include "http_api.hpp"
#include "password.hpp"
#include "scram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vask::devbroker;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    HTTPLimits limits;
    while (!in.empty()) {
      auto r = parseRequest(in, limits);
      if (r.kind != ParseResult::Kind::Complete) break;
      (void)percentDecode(r.request.target);
      in.remove_prefix(r.consumed);
    }
    return 0;
  }
  static const auto cred = *deriveScramCredential(EVP_sha512(), "user", "pencil", 1, "salt");
  ScramServer server(EVP_sha512(), [](std::string_view u) -> std::optional<ScramCredential> {
    if (u == cred.user) return cred;
    return std::nullopt;
  });
  auto nl = in.find('\n');
  if (server.start(in.substr(0, nl), "srv")) {
    (void)server.finish(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  }
  (void)parseScramAccount(in, EVP_sha512());
  (void)checkPasswordRecord(in);
  (void)base64Decode(in);
  return 0;
}

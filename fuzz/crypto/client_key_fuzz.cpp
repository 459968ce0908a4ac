// Client key reading: any text must give an RSA key of at least 2048 bits or an error, never a
// crash; the same bytes are also read as DER directly. Inputs are taken up to the length the
// service reads (longer keys are refused before they are read), and the PEM search must find
// what the straightforward search (every BEGIN line tried against the rest of the text) finds,
// while its own cost stays linear in the text.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "crypto/crypto.hpp"

namespace {

std::pair<std::string_view, std::string_view> nextLine(std::string_view data) {
  auto i = data.find('\n');
  std::size_t next = 0;
  if (i == std::string_view::npos) {
    i = data.size();
    next = i;
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  auto line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(next)};
}

// The reference: for each BEGIN line, search the rest of the text for its END line.
std::optional<std::string> straightforwardPEMBlock(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "\n-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else {
      auto at = rest.find("\n-----BEGIN ");
      if (at == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(at + 1 + kBegin.size());
    }
    auto [typeLine, afterType] = nextLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kDashes)) continue;
    auto label = typeLine.substr(0, typeLine.size() - kDashes.size());
    bool headers = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = nextLine(rest);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }
    std::size_t endAt = 0;
    std::size_t trailerAt = 0;
    if (!headers && rest.starts_with(kEnd.substr(1))) {
      trailerAt = kEnd.size() - 1;
    } else {
      endAt = rest.find(kEnd);
      if (endAt == std::string_view::npos) continue;
      trailerAt = endAt + kEnd.size();
    }
    auto trailer = rest.substr(trailerAt);
    if (!trailer.starts_with(label) || !trailer.substr(label.size()).starts_with(kDashes)) continue;
    if (!nextLine(trailer.substr(label.size() + kDashes.size())).first.empty()) continue;
    std::string body;
    for (char c : rest.substr(0, endAt)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
    }
    if (auto der = vask::base64Decode(body)) return der;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > vask::crypto::kMaxClientKeyBytes) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (auto key : {vask::crypto::parseRSAPublicKey(input), vask::crypto::parseRSAPublicKeyDER(input)}) {
    if (key && (key->bits() < vask::crypto::kMinRSABits || key->derPKIX().empty())) std::abort();
  }
  if (vask::crypto::detail::firstPEMBlock(input) != straightforwardPEMBlock(input)) std::abort();
  return 0;
}

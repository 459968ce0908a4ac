// Client key reading: any text must give an RSA key of at least 2048 bits or an error, never a
// crash; the same bytes are also read as DER directly.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (auto key : {vask::crypto::parseRSAPublicKey(input), vask::crypto::parseRSAPublicKeyDER(input)}) {
    if (key && (key->bits() < vask::crypto::kMinRSABits || key->derPKIX().empty())) std::abort();
  }
  return 0;
}

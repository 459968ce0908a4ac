// vask-broker-passwd: makes the stored forms the development broker's plugin reads, so that no
// configuration holds a clear password. The password is read from standard input (one line),
// never from the command line, where other users could see it.
//
//   vask-broker-passwd scram [-i iterations] <user>   value for plugin_opt_scram_account
//   vask-broker-passwd secret                         value for plugin_opt_api_secret_hash
#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "password.hpp"
#include "scram.hpp"

namespace {

int usage() {
  std::cerr << "usage: vask-broker-passwd scram [-i iterations] <user>   (password on standard input)\n"
               "       vask-broker-passwd secret                         (secret on standard input)\n";
  return 2;
}

std::string readSecret() {
  std::string s((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (s.ends_with("\n")) s.pop_back();
  if (s.ends_with("\r")) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vask::devbroker;
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  if (mode == "scram") {
    int iterations = 4096;
    std::string_view user;
    for (int i = 2; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a == "-i" && i + 1 < argc) {
        std::string_view v = argv[++i];
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), iterations);
        if (ec != std::errc() || p != v.data() + v.size() || iterations < 1) {
          std::cerr << "vask-broker-passwd: -i needs a positive iteration count\n";
          return 2;
        }
      } else if (user.empty() && !a.starts_with("-")) {
        user = a;
      } else {
        return usage();
      }
    }
    if (user.empty()) return usage();
    // The configuration value ends at white space.
    if (user.find_first_of(" \t") != std::string_view::npos) {
      std::cerr << "vask-broker-passwd: the user name may not contain white space\n";
      return 1;
    }
    if (iterations < 4096) {
      std::cerr << "vask-broker-passwd: warning: " << iterations
                << " iterations; standard SCRAM clients refuse fewer than 4096\n";
    }
    auto password = readSecret();
    auto cred = deriveScramCredential(EVP_sha512(), user, password, iterations, randomBytes(24));
    if (!cred) {
      std::cerr << "vask-broker-passwd: " << cred.error().text() << "\n";
      return 1;
    }
    std::cout << formatScramAccount(*cred) << "\n";
    return 0;
  }
  if (mode == "secret") {
    if (argc != 2) return usage();
    auto secret = readSecret();
    if (secret.empty()) {
      std::cerr << "vask-broker-passwd: the secret is empty\n";
      return 1;
    }
    std::cout << hashPassword(secret) << "\n";
    return 0;
  }
  return usage();
}

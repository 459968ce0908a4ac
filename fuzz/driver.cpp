// Stand-alone driver for the fuzz targets when they are not linked with libFuzzer: runs every
// file of the given corpus files/directories through LLVMFuzzerTestOneInput, then a fixed number
// of deterministic random mutations of them (byte flips, truncations, insertions, splices).
// A crash, an over-read (AddressSanitizer) or an abort fails the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::size_t iterations = 0;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--iterations=", 0) == 0) {
      iterations = std::strtoull(a.c_str() + 13, nullptr, 10);
      continue;
    }
    std::filesystem::path p(a);
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) inputs.push_back(e.path().string());
      }
    } else if (std::filesystem::exists(p)) {
      inputs.push_back(a);
    }
  }
  std::vector<std::vector<std::uint8_t>> seeds;
  for (auto& f : inputs) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) seeds.push_back({});
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

  std::mt19937_64 rng(12345);
  for (std::size_t it = 0; it < iterations; ++it) {
    auto buf = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 5) {
        case 0:
          if (!buf.empty()) buf[rng() % buf.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          if (!buf.empty()) buf.resize(rng() % buf.size());
          break;
        case 2:
          buf.insert(buf.begin() + static_cast<long>(buf.empty() ? 0 : rng() % buf.size()),
                     static_cast<std::uint8_t>(rng()));
          break;
        case 3:
          if (!buf.empty()) buf[rng() % buf.size()] = static_cast<std::uint8_t>(rng());
          break;
        default: {
          auto& other = seeds[rng() % seeds.size()];
          if (!other.empty()) {
            auto from = rng() % other.size();
            buf.insert(buf.end(), other.begin() + static_cast<long>(from), other.end());
          }
        }
      }
    }
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("%zu seeds, %zu mutations: no failure\n", seeds.size(), iterations);
  return 0;
}

/*
 * Turns text into raw PCM by running espeak-ng and then sox through the shell, with temporary
 * files in between, and reads the result into memory.
 */
#include "support/spoken.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/process.hpp"

namespace vask::test {

std::string spokenPCM(const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() / ("vask-spoken-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string wav = (dir / "speech.wav").string(), raw = (dir / "speech.raw").string();
  std::string cmd = "espeak-ng -w '" + wav + "' '" + text + "' >/dev/null 2>&1 && sox '" + wav +
                    "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw + "' >/dev/null 2>&1";
  std::string pcm;
  // The && in the command gives a non-zero status when either tool fails, so pcm stays empty.
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(raw, std::ios::binary);
    pcm.assign(std::istreambuf_iterator<char>(f), {});
  }
  removeTestDir(dir.string());
  return pcm;
}

}  // namespace vask::test

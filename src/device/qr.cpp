#include "device/qr.hpp"

#include <qrencode.h>

#include <memory>
#include <string>

namespace vask::device {

Result<std::string> renderQR(std::string_view text) {
  std::string in(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(in.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return fail("qr: cannot encode the login id");
  const int quiet = 2;
  const int n = code->width;
  const int size = n + 2 * quiet;
  // Light: outside the symbol, or a module whose lowest bit (dark) is clear.
  auto light = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= n || y >= n) return true;
    return (code->data[y * n + x] & 1) == 0;
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      bool top = light(x, y);
      bool bottom = light(x, y + 1);  // below the last row: quiet zone
      if (top && bottom)
        out += "\u2588";
      else if (top)
        out += "\u2580";
      else if (bottom)
        out += "\u2584";
      else
        out += ' ';
    }
    out += '\n';
  }
  return out;
}

}  // namespace vask::device

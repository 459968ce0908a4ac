#include "http/http.hpp"

#include <algorithm>

namespace vask::http {

bool equalFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

std::string_view Headers::get(std::string_view name) const noexcept {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const noexcept {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  // Drop any further values of the same field.
  auto rest = std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

std::string_view Request::PathValue(std::string_view name) const noexcept {
  for (const auto& [k, v] : pathValues) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace vask::http

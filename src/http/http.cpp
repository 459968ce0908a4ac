/*
 * Stores header fields as a flat list and searches it from the front, ignoring ASCII case in the
 * names. Adding keeps duplicates, while setting leaves a single value. Lookups return views into
 * the stored strings, which hold until the fields change.
 */
#include "http/http.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vask::http {

std::string_view Headers::get(std::string_view name) const noexcept {
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const noexcept {
  // Tells a field with an empty value from a missing one; get returns empty for both.
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFoldASCII(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFoldASCII(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The field keeps its place and the first spelling of its name.
  it->second.assign(value);
  // Drop any further values of the same field.
  auto rest =
      std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return equalFoldASCII(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  auto rest =
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFoldASCII(f.first, name); });
  fields_.erase(rest, fields_.end());
}

std::string_view Request::PathValue(std::string_view name) const noexcept {
  for (const auto& [k, v] : pathValues) {
    // Exact comparison, unlike header names.
    if (k == name) return v;
  }
  return {};
}

}  // namespace vask::http

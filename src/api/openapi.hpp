// The OpenAPI 3.0.3 description of the API, compiled into the program from api/openapi.json and
// served byte for byte by "GET /openapi.json".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace vask::api {

// The embedded document (generated at build time from src/api/openapi.json).
std::string_view embeddedOpenAPI();

class OpenAPIDocument {
 public:
  // Checks the document once: it must be non-empty and a JSON object.
  explicit OpenAPIDocument(std::string_view document);

  // 200 with "Content-Type: application/json; charset=utf-8", "Content-Length" and the stored
  // bytes; 500 "openapi.json is empty" or "invalid openapi.json format: %v" otherwise.
  void serve(http::ResponseWriter& w) const;

 private:
  std::string_view document_;
  std::optional<std::string> problem_;
};

}  // namespace vask::api

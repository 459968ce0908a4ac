/*
 * Serves the API description from bytes linked into the program. The constructor checks them once
 * and keeps any failure as a text in problem_; serve then answers with either that text or the
 * bytes, without parsing again. The document is held as a view, so its bytes must outlive the
 * object.
 */
#include "api/openapi.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "http/response.hpp"

namespace vask::api {

extern const unsigned char kOpenAPIDocumentBytes[];
extern const std::size_t kOpenAPIDocumentSize;

std::string_view embeddedOpenAPI() {
  return {reinterpret_cast<const char*>(kOpenAPIDocumentBytes), kOpenAPIDocumentSize};
}

namespace {

const char* kindName(boost::json::kind k) {
  switch (k) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    // The three number kinds share one name, as JSON itself has a single number type.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

}  // namespace

OpenAPIDocument::OpenAPIDocument(std::string_view document) : document_(document) {
  // The bytes never change while the program runs, so one check answers for every request.
  if (document_.empty()) {
    problem_ = "openapi.json is empty";
    return;
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(document_, ec);
  if (ec) {
    problem_ = "invalid openapi.json format: " + ec.message();
  } else if (!v.is_object()) {
    // A document "[1]" parses but is an array, so the text ends "cannot unmarshal array into value
    // of type object".
    problem_ = std::string("invalid openapi.json format: json: cannot unmarshal ") + kindName(v.kind()) +
               " into value of type object";
  }
}

void OpenAPIDocument::serve(http::ResponseWriter& w) const {
  if (problem_) {
    http::writeError(w, 500, *problem_);
    return;
  }
  w.Header().set("Content-Type", http::kJSONContentType);
  w.Header().set("Content-Length", std::to_string(document_.size()));
  w.WriteHeader(200);
  (void)w.Write(document_);
}

}  // namespace vask::api

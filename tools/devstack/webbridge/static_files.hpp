// The pure parts of vask-web-bridge: which file a request path names, the content type it is
// served with, and the WebSocket subprotocol check. No I/O here, so the rules are unit-tested.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vask::webbridge {

// The file, relative to the served folder, that a request path names; none when the path is
// refused. The path is percent-decoded first (a malformed escape is refused); "/" and any path
// ending in "/" name that folder's "index.html". Refused: a path that does not start with "/", an
// empty segment (a doubled slash), a segment that is "." or ".." or starts with "." (hidden
// files such as node_modules/.package-lock.json), a backslash, a NUL or another control byte.
std::optional<std::string> resolveStaticPath(std::string_view path);

// The Content-Type of a served file by its extension: HTML, JavaScript modules, CSS, JSON,
// images, WAV; "application/octet-stream" for anything else. Module scripts and AudioWorklet
// modules load only with a JavaScript type.
std::string_view contentTypeFor(std::string_view file);

// Whether a Sec-WebSocket-Protocol header value (comma-separated tokens, white space around them
// ignored) offers `protocol`, compared exactly.
bool offersSubprotocol(std::string_view header, std::string_view protocol);

}  // namespace vask::webbridge

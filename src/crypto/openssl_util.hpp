// Small OpenSSL helpers shared by the files of this library (not part of its interface).
#pragma once

#include <openssl/err.h>

namespace vask::crypto::detail {

// Drops whatever OpenSSL puts on this thread's error queue while it lives, so a failure here
// never shows up in an unrelated caller's error checks; errors queued before it are kept.
class ErrorQueueScope {
 public:
  ErrorQueueScope() { ERR_set_mark(); }
  ~ErrorQueueScope() { ERR_pop_to_mark(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

}  // namespace vask::crypto::detail

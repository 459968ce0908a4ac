// The Ark bots chat-completion client: sends chat messages to one Ark bot over HTTPS and returns
// the text of the bot's first answer.
//
// One `Client` per process, immutable after construction and shared by all callers. Calls are
// asynchronous (`…Async`, once an executor is bound: no thread waits); any number may run at
// once. Each
// call is bounded by the client's time limit (15 seconds) and by the caller's Context, whose
// cancellation ends it at once. Nothing is logged and nothing is retried.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::net {
class HTTPClient;
}

namespace vask::bots {

inline constexpr std::string_view kDefaultBaseURL = "https://ark.cn-beijing.volces.com";
inline constexpr std::chrono::milliseconds kDefaultTimeout{15000};
// At most this much of a failure answer's body is kept in the error text.
inline constexpr std::size_t kMaxErrorBody = 16384;

using Role = std::string;
inline const Role RoleUser = "user";

struct Message {
  bots::Role Role;      // "role"
  std::string Content;  // "content"
};

struct ChatCompletionRequest {
  std::string Model;              // "model": the bot id
  std::vector<Message> Messages;  // "messages"
  bool Stream = false;            // "stream", left out when false

  std::string ToJSON() const;
};

struct ChoiceMessage {
  std::string Role;
  std::string Content;
  std::string ReasoningContent;  // "reasoning_content"
};

struct Choice {
  std::string FinishReason;  // "finish_reason"
  std::int64_t Index = 0;
  ChoiceMessage Message;
};

struct ChatCompletionResponse {
  std::string ID;
  std::string Object;
  std::int64_t Created = 0;
  std::string Model;
  std::vector<Choice> Choices;
};

// Unknown keys are ignored, names match without regard to case. Errors: the decoder's message.
Result<ChatCompletionResponse> decodeChatCompletionResponse(std::string_view body);

// What ChatCompletion gives back: the first choice's content and the decoded answer, or an error
// (with the decoded answer still present when it had no choices).
struct ChatCompletionResult {
  std::string Content;
  std::optional<ChatCompletionResponse> Response;
  std::optional<vask::Error> Err;

  bool ok() const { return !Err; }
};

class Client {
 public:
  // An option may change the new client's settings; null options are skipped.
  using Option = std::function<void(Client&)>;

  // The Ark API key, the default base URL and the 15-second time limit, then the options in order.
  static std::shared_ptr<Client> NewClient(std::string apiKey, std::vector<Option> options = {});
  // Scheme and host of the Ark service; a trailing slash is dropped. Empty leaves the default.
  static Option WithBaseURL(std::string baseURL);
  // The overall time limit of one request.
  static Option WithTimeout(std::chrono::milliseconds timeout);
  // The application's client: ark.apiKey, and ark.baseURL when it is set.
  static std::shared_ptr<Client> NewClientFromConfig(const config::ArkConfig& ark);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The calls run without a thread waiting, on the executor given to `bindExecutor`. `done` gets
  // the outcome once (on the caller's thread, before the call returns, when the call is refused
  // before anything is sent).
  //
  // ChatCompletionAsync: POST baseURL + "/api/v3/bots/chat/completions" with
  // {"model":botID,"messages":[...]} and the bearer key. Errors: "ark bots apiKey is empty",
  // "ark bots botID is empty", "ark bots messages is empty", "ark bots http request failed: %w"
  // (transport, time-out, cancellation), "ark bots http status=%d body=%q" (non-2xx; at most
  // 16,384 bytes of the body), "ark bots read response failed: %w", "ark bots unmarshal response
  // failed: %w", "ark bots empty choices (id=%s)" (the decoded answer is returned with it).
  //
  // OptimizeTextAsync asks the bot to rewrite `text` (one user message, nothing added). Empty text
  // gives empty text without a call. The answer is returned as received.
  void bindExecutor(boost::asio::any_io_executor ex);
  void ChatCompletionAsync(const Context& ctx, std::string_view botID, const std::vector<Message>& messages,
                           std::function<void(ChatCompletionResult)> done) const;
  void OptimizeTextAsync(const Context& ctx, std::string_view botID, std::string_view text,
                         std::function<void(Result<std::string>)> done) const;

  const std::string& baseURL() const { return baseURL_; }
  std::chrono::milliseconds timeout() const;

 private:
  explicit Client(std::string apiKey);
  // Why a call is refused before anything is sent, if it is.
  std::optional<std::string> refusal(std::string_view botID, const std::vector<Message>& messages) const;
  std::string url() const;
  std::vector<std::string> headers() const;

  std::string apiKey_;
  std::string baseURL_;
  std::unique_ptr<net::HTTPClient> http_;
};

}  // namespace vask::bots

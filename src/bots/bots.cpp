/*
 * Turns chat messages into a JSON POST and reduces whatever comes back to either text or one
 * error. OptimizeTextAsync wraps its text as a single user message and goes through
 * ChatCompletionAsync, which checks its inputs, sends through the HTTP client and has the outcome
 * interpreted before calling `done`. Options run inside NewClient, after the constructor has
 * created the HTTP client that a time-limit option changes. Requests are const and read the key
 * and base URL settled at that point.
 */
#include "bots/bots.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace vask::bots {

std::string ChatCompletionRequest::ToJSON() const {
  std::string out;
  json::Writer w(out, false);
  w.beginObject().str("model", Model).key("messages").beginArray();
  for (const auto& m : Messages) w.beginObject().str("role", m.Role).str("content", m.Content).endObject();
  w.endArray();
  if (Stream) w.boolean("stream", true);
  w.endObject();
  return out;
}

Result<ChatCompletionResponse> decodeChatCompletionResponse(std::string_view body) {
  ChatCompletionResponse r;
  json::Schema root;
  root.text("id", &r.ID)
      .text("object", &r.Object)
      .integer("created", &r.Created)
      .text("model", &r.Model)
      .array("choices",
             [&r] {
               // The decoder writes through pointers into this new element. The next emplace_back
               // may move the vector's storage, so one choice must be decoded completely before
               // the next is started.
               auto& c = r.Choices.emplace_back();
               json::Schema message;
               message.text("role", &c.Message.Role)
                   .text("content", &c.Message.Content)
                   .text("reasoning_content", &c.Message.ReasoningContent)
                   .allowUnknown();
               json::Schema choice;
               choice.text("finish_reason", &c.FinishReason)
                   .integer("index", &c.Index)
                   .object("message", std::move(message))
                   .allowUnknown();
               return choice;
             })
      .allowUnknown();
  // On failure the partly filled answer is dropped and only the decoder's message goes back.
  if (auto e = json::decode(body, root)) return fail(e->message);
  return r;
}

Client::Client(std::string apiKey)
    : apiKey_(std::move(apiKey)),
      baseURL_(kDefaultBaseURL),
      http_(std::make_unique<net::HTTPClient>(kDefaultTimeout)) {}

Client::~Client() = default;

std::shared_ptr<Client> Client::NewClient(std::string apiKey, std::vector<Option> options) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Client> c(new Client(std::move(apiKey)));
  for (auto& opt : options) {
    if (opt) opt(*c);
  }
  return c;
}

Client::Option Client::WithBaseURL(std::string baseURL) {
  return [baseURL = std::move(baseURL)](Client& c) {
    // Slashes are stripped because url() appends a path that starts with one. A value of only
    // slashes ends up empty and, like an empty one, keeps the default.
    std::string_view u = baseURL;
    while (!u.empty() && u.back() == '/') u.remove_suffix(1);
    if (!u.empty()) c.baseURL_ = std::string(u);
  };
}

std::shared_ptr<Client> Client::NewClientFromConfig(const config::ArkConfig& ark) {
  return NewClient(ark.apiKey, {WithBaseURL(ark.baseURL)});
}

Client::Option Client::WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Client& c) { c.http_->setTimeout(timeout); };
}

std::chrono::milliseconds Client::timeout() const {
  return http_->timeout();
}

namespace {

ChatCompletionResult failed(std::string text) {
  ChatCompletionResult out;
  out.Err = Error(std::move(text));
  return out;
}

// What an answer (or a failure to get one) means to the caller.
ChatCompletionResult interpret(std::expected<net::HTTPResponse, net::HTTPFailure> res) {
  ChatCompletionResult out;
  if (!res) {
    const auto& f = res.error();
    // The stage tells a 2xx answer with a broken body from a request that got no usable answer.
    out.Err = f.error.wrap(f.stage == net::HTTPStage::ReadBody ? "ark bots read response failed"
                                                               : "ark bots http request failed");
    return out;
  }
  if (res->status < 200 || res->status > 299) {
    std::string_view shown = res->body;
    // Cut before quoting, so escapes can make the final text longer than the limit.
    if (shown.size() > kMaxErrorBody) shown = shown.substr(0, kMaxErrorBody);
    return failed("ark bots http status=" + std::to_string(res->status) + " body=" + quote(shown));
  }
  auto decoded = decodeChatCompletionResponse(res->body);
  if (!decoded) {
    out.Err = decoded.error().wrap("ark bots unmarshal response failed");
    return out;
  }
  out.Response = std::move(*decoded);
  // Response is already set here and stays set beside the error, so the caller can still look at
  // the decoded answer.
  if (out.Response->Choices.empty()) {
    out.Err = Error("ark bots empty choices (id=" + out.Response->ID + ")");
    return out;
  }
  out.Content = out.Response->Choices.front().Message.Content;
  return out;
}

// Keeps the text or the error and lets the decoded answer go.
Result<std::string> contentOf(ChatCompletionResult r) {
  if (r.Err) return std::unexpected(*r.Err);
  return std::move(r.Content);
}

}  // namespace

// Checks run in this order and the first one that applies is reported, so an empty key hides an
// empty bot id.
std::optional<std::string> Client::refusal(std::string_view botID, const std::vector<Message>& messages) const {
  if (apiKey_.empty()) return "ark bots apiKey is empty";
  if (botID.empty()) return "ark bots botID is empty";
  if (messages.empty()) return "ark bots messages is empty";
  return std::nullopt;
}

std::string Client::url() const {
  return baseURL_ + "/api/v3/bots/chat/completions";
}

std::vector<std::string> Client::headers() const {
  return {"Authorization: Bearer " + apiKey_, "Content-Type: application/json"};
}

void Client::ChatCompletionAsync(const Context& ctx, std::string_view botID, const std::vector<Message>& messages,
                                 std::function<void(ChatCompletionResult)> done) const {
  // A refusal calls `done` before this function returns, so the caller must not hold a lock that
  // `done` takes.
  if (auto why = refusal(botID, messages)) return done(failed(std::move(*why)));
  std::string body = ChatCompletionRequest{std::string(botID), messages, false}.ToJSON();
  http_->requestAsync(ctx, "POST", url(), headers(), body,
                      [done = std::move(done)](std::expected<net::HTTPResponse, net::HTTPFailure> res) {
                        // Transport failures, bad statuses and good answers all pass through
                        // interpret, which leaves `done` a single result shape.
                        done(interpret(std::move(res)));
                      });
}

void Client::bindExecutor(boost::asio::any_io_executor ex) {
  http_->bindExecutor(std::move(ex));
}

void Client::OptimizeTextAsync(const Context& ctx, std::string_view botID, std::string_view text,
                               std::function<void(Result<std::string>)> done) const {
  // Empty text succeeds even with no key or bot id, since the refusal checks come later.
  if (text.empty()) return done(std::string());
  ChatCompletionAsync(ctx, botID, {Message{RoleUser, std::string(text)}},
                      [done = std::move(done)](ChatCompletionResult r) { done(contentOf(std::move(r))); });
}

}  // namespace vask::bots

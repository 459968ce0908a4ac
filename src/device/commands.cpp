/*
 * Carries out the subcommands, each as one run that ends with ok or an error text. register
 * obtains an account over HTTP and saves it as an identity file; optimize, speak and confirm load
 * that file and log in to the broker with it, while pc-login receives its credentials once another
 * device has confirmed the login. optimize and speak share one order of steps: log in, subscribe
 * to the answer topic, publish, then read answers until one matches or a deadline passes. Ids that
 * come from outside are checked before they become part of a URL or a topic.
 */
#include "device/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "crypto/crypto.hpp"
#include "crypto/private_key.hpp"
#include "device/audio.hpp"
#include "device/host.hpp"
#include "device/http.hpp"
#include "device/identity.hpp"
#include "device/qr.hpp"
#include "device/session.hpp"
#include "device/terminal.hpp"

namespace vask::device {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultBroker = "127.0.0.1:1883";
// A PC login session lives 300 seconds at the service; polling stops a little after that.
constexpr auto kLoginLifetime = 310s;
constexpr auto kPollInterval = 1s;

Result<std::string> identityPath(const Invocation& inv) {
  if (!inv.identity.empty()) return inv.identity;
  return defaultIdentityPath();
}

// --broker, else the identity's, else $VASK_MQTT_ADDR, else the local default.
Result<std::string> brokerFor(const Invocation& inv, const std::string& fromIdentity) {
  // The first source that is set decides. A malformed address in the identity is an error and does
  // not fall through to the environment. The option was already checked during parsing; the other
  // two are checked here, with their source named in the error.
  if (!inv.broker.empty()) return inv.broker;
  if (!fromIdentity.empty()) {
    if (auto st = checkBrokerAddress(fromIdentity); !st) return fail("identity: " + st.error().text());
    return fromIdentity;
  }
  if (const char* env = std::getenv("VASK_MQTT_ADDR"); env != nullptr && env[0] != '\0') {
    if (auto st = checkBrokerAddress(env); !st) return fail("VASK_MQTT_ADDR: " + st.error().text());
    return std::string(env);
  }
  return std::string(kDefaultBroker);
}

// Ids from the service or the user that go into a URL path or an MQTT topic: a ULID's 26
// letters and digits, first character at most '7'.
bool isPlainID(std::string_view s) {
  // The test of the characters keeps out "/", "+" and "#", which would change the path of a URL or
  // the levels of an MQTT topic.
  return looksLikeULID(s) && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

// Gives a complete JSON object as text, because register and pc-login insert it unquoted with
// raw() under the key "device".
std::string describeDevice(const HostInfo& h) {
  std::string out;
  json::Writer w(out);
  w.beginObject()
      .str("os", h.os)
      .str("osVersion", h.osVersion)
      .str("appVersion", h.appVersion)
      .str("networkType", h.networkType)
      .str("deviceModel", h.deviceModel)
      .str("deviceId", h.deviceId)
      .str("screenWidth", h.screenWidth)
      .str("screenHeight", h.screenHeight)
      .str("language", h.language)
      .str("timezone", h.timezone)
      .endObject();
  return out;
}

// The error text comes from the service, so it passes through printable before it can reach a
// terminal.
Status answerError(std::string_view what, const ApiAnswer& a) {
  return fail(std::string(what) + ": the service answered " + std::to_string(a.status) + ": " +
              printable(a.errorText()));
}

std::vector<mqtt::UserProperty> withEnv(std::vector<mqtt::UserProperty> props, const Invocation& inv) {
  if (!inv.env.empty()) props.push_back({"env", inv.env});
  return props;
}

// What a command needs after login. The session is owned here and ends with this value, so a
// command keeps it for as long as it publishes or waits.
struct Connected {
  Identity id;
  std::string broker;
  std::unique_ptr<BrokerSession> session;
};

// The identity is loaded before the broker is chosen, because its broker field is one of the
// possible sources. The user id and password from the file are the broker login.
Result<Connected> connectAsIdentity(const Context& ctx, const Invocation& inv) {
  auto path = identityPath(inv);
  if (!path) return fail(path.error());
  auto id = loadIdentity(*path);
  if (!id) return fail(id.error());
  auto broker = brokerFor(inv, id->broker);
  if (!broker) return fail(broker.error());
  auto s = BrokerSession::open(ctx, *broker, id->userId, id->password, inv.timeout);
  if (!s) return fail("broker " + *broker, s.error());
  return Connected{std::move(*id), *broker, std::move(*s)};
}

}  // namespace

// --- register ---

Status runRegister(const Context& ctx, const Invocation& inv) {
  auto path = identityPath(inv);
  if (!path) return fail(path.error());
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as an existing identity. The
  // test comes before the request: a refusal here leaves no new account at the service.
  if (!inv.force && ::lstat(path->c_str(), &st) == 0) {
    return fail("an identity exists at " + *path + ": pass --force to replace it, or --identity FILE");
  }
  // No identity exists yet, so only the option, the environment and the default count. A bad
  // address fails here, before anything is registered.
  auto broker = brokerFor(inv, {});
  if (!broker) return fail(broker.error());

  // The public half goes out with the request, the service encrypts the new password for it, and
  // the private half decrypts the answer below. The PEM text is also made before the request, so
  // that a failure to encode the key cannot strand a fresh account.
  auto key = crypto::generateRSAKey(2048);
  if (!key) return fail(key.error());
  auto pub = crypto::publicKeyBase64(*key);
  if (!pub) return fail(pub.error());
  auto pem = crypto::privateKeyPEM(*key);
  if (!pem) return fail(pem.error());

  auto host = describeHost(inv.deviceId);
  // The id's time must be within a minute of the service's clock: make it just before sending.
  auto userId = newID();
  std::string body;
  json::Writer(body).beginObject().str("id", userId).key("device").raw(describeDevice(host)).endObject();

  auto url = inv.server + "/v1/register";
  auto answer = callAPI(ctx, "POST", url, body, {"X-Client-Public-Key: " + *pub}, inv.timeout);
  if (!answer) return fail("register", answer.error());
  if (answer->status != 200) return answerError("register", *answer);

  std::string gotId, encrypted, alg;
  json::Schema schema;
  schema.text("id", &gotId).text("encryptedPassword", &encrypted).text("alg", &alg).allowUnknown();
  if (auto err = json::decode(answer->body, schema)) return fail("register: unreadable answer: " + err->message);
  // The id in the answer is the one that is kept, not the one that was sent. Later runs build
  // their topics from it.
  if (!isPlainID(gotId)) return fail("register: the answer carries no valid id");
  if (alg != crypto::kPasswordAlg) return fail("register: unsupported password algorithm " + quote(alg));
  auto password = crypto::decryptPassword(*key, encrypted);
  if (!password) return fail("register", password.error());

  Identity id;
  id.userId = gotId;
  id.password = std::move(*password);
  id.privateKey = std::move(*pem);
  id.deviceId = host.deviceId;
  id.server = inv.server;
  id.broker = *broker;
  // The identity file is written only after the password has been decrypted, so an earlier failure
  // leaves a file that --force would replace untouched.
  if (auto saved = saveIdentity(*path, id); !saved) return fail("register: saving the identity", saved.error());
  std::cout << "registered as " << id.userId << " (device " << id.deviceId << ")\n"
            << "identity saved to " << *path << "\n"
            << "broker " << id.broker << "\n";
  return ok();
}

// --- optimize ---

Status runOptimize(const Context& ctx, const Invocation& inv) {
  auto c = connectAsIdentity(ctx, inv);
  if (!c) return fail(c.error());
  const std::string base = "doubao/optimize/" + c->id.userId;
  // Subscribing comes before publishing: an answer that arrived before the subscription would be
  // lost.
  if (auto st = c->session->subscribe(ctx, base + "/res", inv.timeout); !st) return st;

  const std::string requestId = newID();
  const std::string sequence = "1";
  mqtt::OutgoingPublish out;
  out.topic = base + "/req";
  json::Writer(out.payload, false).beginObject().str("request_id", requestId).str("text", inv.argument).endObject();
  out.contentType = "application/json";
  out.userProperties = withEnv({{"sequence", sequence}}, inv);
  if (auto st = c->session->publish(ctx, std::move(out), inv.timeout); !st) return st;

  // One deadline for the whole loop, so unrelated messages on the topic cannot extend the wait.
  const auto until = SteadyClock::now() + inv.timeout;
  for (;;) {
    auto in = c->session->next(ctx, until);
    // Two levels: a failed result is a session error, while an empty optional inside a good one
    // means that the deadline passed.
    if (!in) return fail(in.error());
    if (!*in) return fail("optimize: no answer within " + std::to_string(inv.timeout.count()) + " ms");
    bool success = false;
    std::string gotId, text, error;
    json::Schema schema;
    schema.boolean("success", &success)
        .text("request_id", &gotId)
        .text("text", &text)
        .text("error", &error)
        .allowUnknown();
    // decode returns an error when it fails, so an unreadable message is skipped and the wait goes
    // on.
    if (json::decode((*in)->payload, schema)) continue;
    // Answers echo the request id; the generic failure record has none but carries our sequence.
    if (gotId != requestId && !(gotId.empty() && (*in)->property("sequence") == sequence)) continue;
    if (!success) {
      return fail("optimize: the service answered: " + (error.empty() ? std::string("failure") : printable(error)));
    }
    std::cout << printable(text, true) << "\n";
    return ok();
  }
}

// --- speak ---

namespace {

struct StreamResult {
  bool success = false;
  std::string text;
  std::string streamId;
  bool intermediate = false;
  bool final = false;
  std::string error;
};

// Empty for an unreadable payload and for a record of another stream. The answer topic depends
// only on the user, so two runs with the same identity see each other's results.
std::optional<StreamResult> readResult(const Incoming& in, const std::string& streamId) {
  StreamResult r;
  json::Schema schema;
  schema.boolean("success", &r.success)
      .text("text", &r.text)
      .text("stream_id", &r.streamId)
      .boolean("is_intermediate", &r.intermediate)
      .boolean("is_final", &r.final)
      .text("error", &r.error)
      .allowUnknown();
  if (json::decode(in.payload, schema) || r.streamId != streamId) return std::nullopt;
  return r;
}

// Running text: redrawn on one line on a terminal, one line per change otherwise.
class Display {
 public:
  // Decided once: output that goes to a file or pipe gets plain lines without escape sequences.
  Display() : tty_(::isatty(STDOUT_FILENO) == 1) {}
  void partial(const std::string& text) {
    if (text == last_) return;
    last_ = text;
    if (tty_) {
      // The carriage return and the erase sequence clear the old text first, so a shorter text
      // leaves no tail of a longer one.
      std::cout << "\r\033[K" << printable(text) << std::flush;
      open_ = true;
    } else {
      std::cout << "partial: " << printable(text) << "\n" << std::flush;
    }
  }
  // Clears the running text so that the next output starts on an empty line. Without an open line
  // it does nothing, so calling it twice is harmless.
  void endLine() {
    if (open_) std::cout << "\r\033[K" << std::flush;
    open_ = false;
  }
  // Covers the early returns of runSpeak, which would otherwise leave partial text in front of the
  // error.
  ~Display() { endLine(); }

 private:
  bool tty_;
  bool open_ = false;
  std::string last_;
};

}  // namespace

Status runSpeak(const Context& ctx, const Invocation& inv) {
  // The file is read before connecting, so unusable audio fails without any network traffic.
  auto audio = readAudioFile(inv.argument, inv.raw);
  if (!audio) return fail(audio.error());
  // Rounds up: 6400 bytes make one chunk, 6401 make two. The parsers refuse empty audio, so there
  // is at least one chunk.
  const std::size_t chunks = (audio->size() + kChunkBytes - 1) / kChunkBytes;
  if (chunks > 1'000'000) return fail("speak: " + inv.argument + " is too long");

  auto c = connectAsIdentity(ctx, inv);
  if (!c) return fail(c.error());
  const std::string base = "doubao/sauc/" + c->id.userId;
  if (auto st = c->session->subscribe(ctx, base + "/res", inv.timeout); !st) return st;

  const std::string streamId = newID();
  // Builds one message of the stream. The payload is the bare audio; everything that describes it
  // travels in the user properties.
  auto message = [&](std::string type, long long seq, std::string payload) {
    mqtt::OutgoingPublish out;
    out.topic = base + "/req";
    out.payload = std::move(payload);
    out.userProperties =
        withEnv({{"stream_id", streamId}, {"type", std::move(type)}, {"sequence", std::to_string(seq)}}, inv);
    return out;
  };
  Display display;
  bool finalSeen = false;
  std::string finalText;
  // Takes every message that arrives until `until`; a failure answer or record ends the stream.
  // Returns the sequence of a "session not found" answer through `notFound`.
  std::size_t results = 0;  // good records of this stream so far: the service answers each chunk
  // Returns ok in three cases: enough results, deadline reached, or final result seen. Callers
  // tell the last one apart by finalSeen. The default for wantResults means no limit by count.
  auto drain = [&](SteadyClock::time_point until, std::optional<std::string>* notFound,
                   std::size_t wantResults = SIZE_MAX) -> Status {
    for (;;) {
      if (results >= wantResults) return ok();
      auto in = c->session->next(ctx, until);
      if (!in) return fail(in.error());
      if (!*in) return ok();
      auto r = readResult(**in, streamId);
      if (!r) continue;
      if (!r->success) {
        // Tolerated only while the stream is being opened, when the caller passes notFound. Later
        // the same answer counts as a failure. The loop reads on after it, so answers still in
        // flight are taken before the caller resends.
        if (notFound != nullptr && r->error == "session not found") {
          *notFound = (*in)->property("sequence").value_or("");
          continue;
        }
        display.endLine();
        auto seq = (*in)->property("sequence");
        return fail("speak: the service answered" + (seq ? " (chunk " + printable(*seq) + ")" : std::string()) + ": " +
                    printable(r->error));
      }
      if (r->final) {
        finalSeen = true;
        finalText = r->text;
        return ok();
      }
      ++results;
      display.partial(r->text);
    }
  };

  // The start message has sequence 0 and no payload; audio counts from 1.
  if (auto st = c->session->publish(ctx, message("start", 0, {}), inv.timeout); !st) return st;

  // The service does not say when the stream is open (only failures are answered), and a chunk
  // that arrives before that is answered "session not found". So the first chunk is sent until
  // no such answer comes back within a short wait, at most for the time limit.
  auto chunk = [&](std::size_t i) {
    // substr stops at the end of the audio, so the last chunk may be shorter than the others.
    auto payload = audio->substr(i * kChunkBytes, kChunkBytes);
    long long seq = static_cast<long long>(i) + 1;
    // A negative sequence marks the last chunk: three chunks go out as 1, 2, -3, and a single one
    // as -1.
    return message("audio", i + 1 == chunks ? -seq : seq, std::move(payload));
  };
  constexpr auto kFirstChunkWait = 300ms;
  const auto openBy = SteadyClock::now() + inv.timeout;
  SteadyClock::time_point lastSent;
  for (;;) {
    // A single chunk is also the last one, so the latency is measured from here, and anew for each
    // resend.
    if (chunks == 1) lastSent = SteadyClock::now();
    if (auto st = c->session->publish(ctx, chunk(0), inv.timeout); !st) return st;
    // Created anew in each round, so that a refusal of an earlier attempt does not count against
    // this one.
    std::optional<std::string> notFound;
    if (auto st = drain(SteadyClock::now() + kFirstChunkWait, &notFound); !st) return st;
    if (!notFound || finalSeen) break;
    if (SteadyClock::now() >= openBy) return fail("speak: the stream did not open within the time limit");
  }

  // 6400 * 1000 / 32000 = 200 ms.
  constexpr auto kChunkTime = std::chrono::milliseconds(kChunkBytes * 1000 / kBytesPerSecond);
  // Taken once the stream is open, so the time spent on retries does not count. Chunk deadlines
  // are measured from this point rather than from the previous send: chunk 1 is due at once, chunk
  // 3 after 400 ms, and one slow publish does not delay the whole schedule.
  const auto start = SteadyClock::now();
  auto sentAt = start;
  // A final result that arrives early ends the sending; the remaining chunks are not published.
  for (std::size_t i = 1; i < chunks && !finalSeen; ++i) {
    if (!inv.fast) {
      // Real-time pace: chunk i goes out i-1 chunk lengths after the second one.
      if (auto st = drain(start + (i - 1) * kChunkTime, nullptr); !st) return st;
    } else {
      // As fast as allowed: the service takes a device's chunks in order, but its speech route
      // admits only a few dozen messages at a time for all devices together and drops the rest,
      // so the next chunk waits until the previous one has its result (or a chunk length has
      // passed, at the latest).
      if (auto st = drain(sentAt + kChunkTime, nullptr, i); !st) return st;
    }
    sentAt = SteadyClock::now();
    // Taken before the publish, so the reported latency includes handing over the last chunk.
    if (i + 1 == chunks) lastSent = sentAt;
    if (auto st = c->session->publish(ctx, chunk(i), inv.timeout); !st) return st;
  }
  if (!finalSeen) {
    // The full time limit starts again here, counted from after the last chunk and not from the
    // start of the stream.
    if (auto st = drain(SteadyClock::now() + inv.timeout, nullptr); !st) return st;
  }
  if (!finalSeen) return fail("speak: no final result within " + std::to_string(inv.timeout.count()) + " ms");
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - lastSent);
  display.endLine();
  std::cout << "final: " << printable(finalText) << "\n"
            << "latency: " << latency.count() << " ms from the last chunk to the final result (" << chunks
            << (chunks == 1 ? " chunk" : " chunks") << " of 200 ms)\n";
  return ok();
}

// --- pc-login ---

Status runPCLogin(const Context& ctx, const Invocation& inv) {
  auto broker = brokerFor(inv, {});
  if (!broker) return fail(broker.error());
  // A key pair for this login only: the public half goes into the request, the private half stays
  // in memory to decrypt the password and is not saved.
  auto key = crypto::generateRSAKey(2048);
  if (!key) return fail(key.error());
  auto pub = crypto::publicKeyBase64(*key);
  if (!pub) return fail(pub.error());

  auto host = describeHost();
  std::string body;
  json::Writer(body)
      .beginObject()
      .str("id", newID())
      .key("device")
      .raw(describeDevice(host))
      .str("publicKey", *pub)
      .endObject();
  auto created = callAPI(ctx, "POST", inv.server + "/v1/pc/login", body, {}, inv.timeout);
  if (!created) return fail("pc-login", created.error());
  if (created->status != 200) return answerError("pc-login", *created);
  std::string loginId;
  json::Schema schema;
  schema.text("loginId", &loginId).allowUnknown();
  if (auto err = json::decode(created->body, schema)) return fail("pc-login: unreadable answer: " + err->message);
  // Checked because the id becomes part of the poll URL.
  if (!isPlainID(loginId)) return fail("pc-login: the answer carries no valid login id");

  // A code that cannot be drawn is no failure: the id printed below serves for confirming by hand.
  auto qr = renderQR(loginId);
  if (qr) std::cout << *qr;
  std::cout << "login id: " << loginId << "\n"
            << "scan it with the phone app, or run: vask-device confirm " << loginId << "\n"
            << "waiting for confirmation...\n"
            << std::flush;

  // Counted from the moment the session exists, so the time spent creating it is not included.
  const auto giveUp = SteadyClock::now() + kLoginLifetime;
  const auto pollURL = inv.server + "/v1/pc/login/" + loginId + "/confirm";
  std::string userId, encrypted;
  for (;;) {
    auto a = callAPI(ctx, "GET", pollURL, std::nullopt, {}, inv.timeout);
    if (!a) return fail("pc-login: poll", a.error());
    // The usual end of an unconfirmed login, since the service drops the session before the local
    // limit is reached.
    if (a->status == 404) return fail("pc-login: the login session expired before a phone confirmed it");
    if (a->status != 200) return answerError("pc-login: poll", *a);
    std::string status;
    json::Schema poll;
    poll.text("status", &status).text("userId", &userId).text("encryptedPassword", &encrypted).allowUnknown();
    if (auto err = json::decode(a->body, poll)) return fail("pc-login: unreadable poll answer: " + err->message);
    if (status == "confirmed") break;
    if (status != "pending") return fail("pc-login: unexpected status " + quote(status));
    // Tested before the pause: when the next poll would fall on or after the limit, waiting for it
    // is pointless. From 309 seconds on there is no further poll.
    if (SteadyClock::now() + kPollInterval >= giveUp)
      return fail("pc-login: no confirmation before the session expired");
    // True means that the wait was cut short by the context, whose error is then returned.
    if (ctx.waitFor(kPollInterval)) return fail(ctx.err().error());
  }
  if (!isPlainID(userId)) return fail("pc-login: the confirmation carries no valid user id");
  auto password = crypto::decryptPassword(*key, encrypted);
  if (!password) return fail("pc-login", password.error());

  // Logging in shows that the decrypted password works. The session is not used further and ends
  // on return.
  auto s = BrokerSession::open(ctx, *broker, userId, *password, inv.timeout);
  if (!s) return fail("pc-login: broker " + *broker + " refused the confirmed credentials", s.error());
  std::cout << "confirmed; logged in to broker " << *broker << " as " << userId << "\n";
  return ok();
}

// --- confirm ---

Status runConfirm(const Context& ctx, const Invocation& inv) {
  const auto& loginId = inv.argument;
  // The id is typed or pasted by the user and goes into both a URL and a topic, so it is checked
  // before anything else happens.
  if (!isPlainID(loginId)) return fail("confirm: invalid login id " + quote(loginId) + " (26 letters and digits)");
  auto path = identityPath(inv);
  if (!path) return fail(path.error());
  auto id = loadIdentity(*path);
  if (!id) return fail(id.error());
  auto server = inv.server.empty() ? id->server : inv.server;
  // An address from the identity file has not been through the option parser, so it is checked
  // here.
  if (auto st = checkServerURL(server); !st) return fail("identity: " + st.error().text());

  auto a = callAPI(ctx, "GET", server + "/v1/pc/login/" + loginId + "/device", std::nullopt, {}, inv.timeout);
  if (!a) return fail("confirm", a.error());
  if (a->status != 200) return answerError("confirm", *a);
  std::string publicKey, pcIP, model, os, osVersion;
  json::Schema schema;
  schema.text("publicKey", &publicKey)
      .text("pcIP", &pcIP)
      .text("deviceModel", &model)
      .text("os", &os)
      .text("osVersion", &osVersion)
      .allowUnknown();
  if (auto err = json::decode(a->body, schema)) return fail("confirm: unreadable answer: " + err->message);
  // Encrypts this identity's password for the PC's public key; only the PC's private key can
  // recover it. An unusable key ends the run before anything is published.
  auto encrypted = crypto::encryptPassword(publicKey, id->password);
  if (!encrypted) return fail("confirm: the PC's key", encrypted.error());
  // Which PC this signs in, before it is signed in: whoever scanned the code sees what asks.
  std::cout << "confirming login " << loginId << " of PC: " << (model.empty() ? "unknown model" : printable(model));
  if (!os.empty()) std::cout << ", " << printable(os) << (osVersion.empty() ? "" : " " + printable(osVersion));
  // endl flushes, so the description is visible before the broker is contacted. A run interrupted
  // up to then has confirmed nothing.
  std::cout << ", address " << printable(pcIP) << std::endl;

  auto broker = brokerFor(inv, id->broker);
  if (!broker) return fail(broker.error());
  // The broker login comes this late because the steps before it need only HTTP, and a login
  // session that is gone ends the run there.
  auto s = BrokerSession::open(ctx, *broker, id->userId, id->password, inv.timeout);
  if (!s) return fail("broker " + *broker, s.error());
  mqtt::OutgoingPublish out;
  // The topic names the login and the payload names the user, which is how the two are tied
  // together.
  out.topic = "pc/login/" + loginId + "/confirm";
  json::Writer(out.payload)
      .beginObject()
      .str("userId", id->userId)
      .str("encryptedPassword", encrypted->ciphertext)
      .endObject();
  if (auto st = (*s)->publish(ctx, std::move(out), inv.timeout); !st) return st;
  std::cout << "confirmation for login " << loginId << " as " << id->userId
            << " accepted by the broker; the service answers the PC, not the phone: the PC's next poll "
               "shows the result\n";
  return ok();
}

}  // namespace vask::device

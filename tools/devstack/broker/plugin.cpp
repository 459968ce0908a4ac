// Mosquitto 2.0 plugin (interface version 5) that gives the development broker what the service
// needs of EMQX:
//   - enhanced authentication with the method "SCRAM-SHA-512" for service accounts and device
//     accounts;
//   - user name/password logins for device accounts (account_store.hpp);
//   - the account-creation call of EMQX's management API on its own loopback port
//     (http_api.hpp, http_server.hpp);
//   - every topic open to every authenticated client.
//
// Options (mosquitto.conf, "plugin_opt_<name> <value>"):
//   scram_account[_<any>]        a service account as printed by vask-broker-passwd scram
//   accounts_file                the device accounts file (JSON lines; created when missing)
//   api_port                     port of the account API (omitted: no API)
//   api_address                  its IPv4 address (default 127.0.0.1)
//   api_key                      basic-auth user name of the API
//   api_secret_hash              the API secret as printed by vask-broker-passwd secret
//   authn_id                     authenticator id in the API path
//                                (default password_based:built_in_database)
//   test_no_server_final         true: the CONNACK of a SCRAM login carries no server-final
//   test_bad_server_signature    true: the server-final signature is wrong
// A SCRAM account made with fewer than 4096 iterations is advertised with that count, which
// standard clients refuse.
//
// Threads: the broker calls every callback on its one thread; the account API runs on its own
// thread and shares only the AccountStore (which is thread-safe).
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "account_store.hpp"
#include "http_api.hpp"
#include "http_server.hpp"
#include "password.hpp"
#include "scram.hpp"

#define VASK_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace vask::devbroker {
namespace {

constexpr const char* kMethod = "SCRAM-SHA-512";
// A conversation the client abandons is forgotten after this long.
constexpr auto kPendingLifetime = std::chrono::seconds(60);
constexpr std::size_t kMaxPending = 10000;

struct Pending {
  ScramServer conversation;
  std::chrono::steady_clock::time_point started;
  bool failed = false;  // the server-final error was sent; the next AUTH is refused
};

struct Plugin {
  mosquitto_plugin_id_t* id = nullptr;
  std::map<std::string, ScramCredential, std::less<>> scram;
  bool noServerFinal = false;
  bool badServerSignature = false;
  std::unique_ptr<AccountStore> store;
  std::unique_ptr<AccountApi> api;
  std::unique_ptr<HTTPServer> http;
  std::unordered_map<const mosquitto*, Pending> pending;
};

void logf(int level, const std::string& text) {
  mosquitto_log_printf(level, "vask: %s", text.c_str());
}

const char* addressOf(mosquitto* client) {
  const char* a = client ? mosquitto_client_address(client) : nullptr;
  return a ? a : "?";
}

// Copies `text` into memory the broker frees after sending it.
bool give(std::string_view text, void** out, std::uint16_t* outLen) {
  if (text.size() > 65535) return false;
  void* p = mosquitto_malloc(text.size() ? text.size() : 1);
  if (!p) return false;
  std::memcpy(p, text.data(), text.size());
  *out = p;
  *outLen = static_cast<std::uint16_t>(text.size());
  return true;
}

// A method other than ours is left to the broker (which answers "bad authentication method").
// Should a broker version not fill in the method, SCRAM is the only one this broker offers.
bool ourMethod(const mosquitto_evt_extended_auth* ed) {
  return ed->auth_method == nullptr || std::strcmp(ed->auth_method, kMethod) == 0;
}

int onAuthStart(int, void* event, void* userdata) {
  auto* p = static_cast<Plugin*>(userdata);
  auto* ed = static_cast<mosquitto_evt_extended_auth*>(event);
  if (!ourMethod(ed)) return MOSQ_ERR_PLUGIN_DEFER;
  try {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(p->pending, [&](auto& kv) { return now - kv.second.started > kPendingLifetime; });
    p->pending.erase(ed->client);
    if (p->pending.size() >= kMaxPending) {
      logf(MOSQ_LOG_WARNING, "too many SCRAM logins in progress; one refused");
      return MOSQ_ERR_AUTH;
    }
    ScramServer conversation(EVP_sha512(), [p](std::string_view user) -> std::optional<ScramCredential> {
      auto it = p->scram.find(user);
      if (it != p->scram.end()) return it->second;
      // Device accounts log in with SCRAM too, as a production broker with a SCRAM
      // authenticator over the same accounts allows.
      if (p->store) return p->store->scramCredential(user);
      return std::nullopt;
    });
    std::string_view in(static_cast<const char*>(ed->data_in), ed->data_in ? ed->data_in_len : 0);
    auto serverFirst = conversation.start(in, base64Encode(randomBytes(18)));
    if (!serverFirst) {
      logf(MOSQ_LOG_NOTICE,
           std::string("SCRAM login from ") + addressOf(ed->client) + " refused: " + serverFirst.error().text());
      return MOSQ_ERR_AUTH;
    }
    if (!give(*serverFirst, &ed->data_out, &ed->data_out_len)) return MOSQ_ERR_NOMEM;
    p->pending.insert_or_assign(ed->client, Pending{std::move(conversation), now, false});
    return MOSQ_ERR_AUTH_CONTINUE;
  } catch (const std::exception& e) {
    logf(MOSQ_LOG_ERR, std::string("SCRAM start failed: ") + e.what());
    return MOSQ_ERR_AUTH;
  }
}

int onAuthContinue(int, void* event, void* userdata) {
  auto* p = static_cast<Plugin*>(userdata);
  auto* ed = static_cast<mosquitto_evt_extended_auth*>(event);
  if (!ourMethod(ed)) return MOSQ_ERR_PLUGIN_DEFER;
  auto it = p->pending.find(ed->client);
  if (it == p->pending.end()) return MOSQ_ERR_AUTH;
  if (it->second.failed) {
    p->pending.erase(it);
    return MOSQ_ERR_AUTH;
  }
  try {
    std::string_view in(static_cast<const char*>(ed->data_in), ed->data_in ? ed->data_in_len : 0);
    auto final = it->second.conversation.finish(in);
    auto user = it->second.conversation.user();
    if (!final.authenticated) {
      // The CONNACK that refuses a login cannot carry data, so the server-final error goes out
      // in one more AUTH; whatever the client answers to it, the login is then refused.
      logf(MOSQ_LOG_NOTICE, "SCRAM login of " + user + " from " + addressOf(ed->client) + " refused: " + final.reason);
      it->second.failed = true;
      if (!give(final.message, &ed->data_out, &ed->data_out_len)) {
        p->pending.erase(it);
        return MOSQ_ERR_AUTH;
      }
      return MOSQ_ERR_AUTH_CONTINUE;
    }
    p->pending.erase(it);
    mosquitto_set_username(ed->client, user.c_str());
    if (p->noServerFinal) return MOSQ_ERR_SUCCESS;
    auto message = p->badServerSignature ? withWrongSignature(final.message) : final.message;
    if (!give(message, &ed->data_out, &ed->data_out_len)) return MOSQ_ERR_NOMEM;
    return MOSQ_ERR_SUCCESS;
  } catch (const std::exception& e) {
    p->pending.erase(ed->client);
    logf(MOSQ_LOG_ERR, std::string("SCRAM continue failed: ") + e.what());
    return MOSQ_ERR_AUTH;
  }
}

int onBasicAuth(int, void* event, void* userdata) {
  auto* p = static_cast<Plugin*>(userdata);
  auto* ed = static_cast<mosquitto_evt_basic_auth*>(event);
  if (!ed->username) return MOSQ_ERR_PLUGIN_DEFER;  // anonymous: the broker's allow_anonymous decides
  if (!p->store || !ed->password) return MOSQ_ERR_AUTH;
  try {
    if (p->store->check(ed->username, ed->password)) return MOSQ_ERR_SUCCESS;
  } catch (const std::exception& e) {
    logf(MOSQ_LOG_ERR, std::string("password check failed: ") + e.what());
  }
  logf(MOSQ_LOG_NOTICE, std::string("login of ") + ed->username + " from " + addressOf(ed->client) +
                            " refused: unknown user or wrong password");
  return MOSQ_ERR_AUTH;
}

int onAclCheck(int, void*, void*) {
  return MOSQ_ERR_SUCCESS;
}

int onDisconnect(int, void* event, void* userdata) {
  auto* p = static_cast<Plugin*>(userdata);
  auto* ed = static_cast<mosquitto_evt_disconnect*>(event);
  p->pending.erase(ed->client);
  return MOSQ_ERR_SUCCESS;
}

Result<bool> parseBool(std::string_view key, std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return fail("option " + std::string(key) + ": expected true or false");
}

Status configure(Plugin& p, mosquitto_opt* options, int count) {
  std::optional<std::string> accountsFile, apiKey, apiSecret;
  std::optional<int> apiPort;
  std::string apiAddress = "127.0.0.1";
  std::string authnId = "password_based:built_in_database";
  for (int i = 0; i < count; ++i) {
    std::string_view key = options[i].key ? options[i].key : "";
    std::string_view value = options[i].value ? options[i].value : "";
    if (key == "scram_account" || key.starts_with("scram_account_")) {
      auto c = parseScramAccount(value, EVP_sha512());
      if (!c) return fail("option " + std::string(key), c.error());
      if (p.scram.contains(c->user)) return fail("option " + std::string(key) + ": repeated SCRAM user " + c->user);
      if (c->iterations < 4096) {
        logf(MOSQ_LOG_WARNING, "SCRAM account " + c->user + " uses " + std::to_string(c->iterations) +
                                   " iterations; standard clients refuse fewer than 4096");
      }
      p.scram.emplace(c->user, std::move(*c));
    } else if (key == "test_no_server_final") {
      auto b = parseBool(key, value);
      if (!b) return fail(b.error());
      p.noServerFinal = *b;
    } else if (key == "test_bad_server_signature") {
      auto b = parseBool(key, value);
      if (!b) return fail(b.error());
      p.badServerSignature = *b;
    } else if (key == "accounts_file") {
      accountsFile = std::string(value);
    } else if (key == "api_port") {
      char* end = nullptr;
      std::string v(value);
      long port = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || port < 1 || port > 65535) return fail("option api_port: expected 1..65535");
      apiPort = static_cast<int>(port);
    } else if (key == "api_address") {
      apiAddress = std::string(value);
    } else if (key == "api_key") {
      apiKey = std::string(value);
    } else if (key == "api_secret_hash") {
      if (auto s = checkPasswordRecord(value); !s) return fail("option api_secret_hash", s.error());
      apiSecret = std::string(value);
    } else if (key == "authn_id") {
      if (value.empty()) return fail("option authn_id is empty");
      authnId = std::string(value);
    } else {
      return fail("unknown option plugin_opt_" + std::string(key));
    }
  }

  if (accountsFile) {
    auto store = AccountStore::open(*accountsFile, [](const std::string& w) { logf(MOSQ_LOG_WARNING, w); });
    if (!store) return fail(store.error());
    p.store = std::move(*store);
  }
  if (apiPort) {
    if (!p.store) return fail("option api_port needs accounts_file");
    if (!apiKey || apiKey->empty() || !apiSecret) return fail("option api_port needs api_key and api_secret_hash");
    p.api = std::make_unique<AccountApi>(ApiSettings{*apiKey, *apiSecret, authnId}, *p.store);
    HTTPServer::Options o;
    o.address = apiAddress;
    o.port = *apiPort;
    auto* api = p.api.get();
    auto server = HTTPServer::start(
        o,
        [api](const HttpRequest& req) {
          auto resp = api->handle(req);
          logf(resp.status < 400 ? MOSQ_LOG_INFO : MOSQ_LOG_NOTICE,
               "account API: " + req.method + " " + req.target + " -> " + std::to_string(resp.status));
          return resp;
        },
        [](HTTPServer::LogLevel level, const std::string& text) {
          logf(level == HTTPServer::LogLevel::Info      ? MOSQ_LOG_INFO
               : level == HTTPServer::LogLevel::Warning ? MOSQ_LOG_WARNING
                                                        : MOSQ_LOG_ERR,
               text);
        });
    if (!server) return fail(server.error());
    p.http = std::move(*server);
    logf(MOSQ_LOG_NOTICE, "account API on http://" + apiAddress + ":" + std::to_string(p.http->port()) +
                              " for authenticator " + authnId);
  }
  logf(MOSQ_LOG_NOTICE, std::to_string(p.scram.size()) + " SCRAM account(s), " +
                            std::to_string(p.store ? p.store->size() : 0) + " device account(s)");
  return ok();
}

void unregister(Plugin& p) {
  mosquitto_callback_unregister(p.id, MOSQ_EVT_EXT_AUTH_START, onAuthStart, nullptr);
  mosquitto_callback_unregister(p.id, MOSQ_EVT_EXT_AUTH_CONTINUE, onAuthContinue, nullptr);
  mosquitto_callback_unregister(p.id, MOSQ_EVT_BASIC_AUTH, onBasicAuth, nullptr);
  mosquitto_callback_unregister(p.id, MOSQ_EVT_ACL_CHECK, onAclCheck, nullptr);
  mosquitto_callback_unregister(p.id, MOSQ_EVT_DISCONNECT, onDisconnect, nullptr);
}

}  // namespace
}  // namespace vask::devbroker

VASK_PLUGIN_EXPORT int mosquitto_plugin_version(int count, const int* versions) {
  for (int i = 0; i < count; ++i) {
    if (versions[i] == 5) return 5;
  }
  return -1;
}

VASK_PLUGIN_EXPORT int mosquitto_plugin_init(mosquitto_plugin_id_t* id, void** userdata, struct mosquitto_opt* options,
                                             int count) {
  using namespace vask::devbroker;
  auto p = std::make_unique<Plugin>();
  p->id = id;
  try {
    if (auto s = configure(*p, options, count); !s) {
      logf(MOSQ_LOG_ERR, s.error().text());
      return MOSQ_ERR_INVAL;
    }
  } catch (const std::exception& e) {
    logf(MOSQ_LOG_ERR, std::string("start failed: ") + e.what());
    return MOSQ_ERR_UNKNOWN;
  }
  struct Reg {
    int event;
    MOSQ_FUNC_generic_callback cb;
  };
  for (auto [event, cb] : {Reg{MOSQ_EVT_EXT_AUTH_START, onAuthStart}, Reg{MOSQ_EVT_EXT_AUTH_CONTINUE, onAuthContinue},
                           Reg{MOSQ_EVT_BASIC_AUTH, onBasicAuth}, Reg{MOSQ_EVT_ACL_CHECK, onAclCheck},
                           Reg{MOSQ_EVT_DISCONNECT, onDisconnect}}) {
    if (int rc = mosquitto_callback_register(id, event, cb, nullptr, p.get()); rc != MOSQ_ERR_SUCCESS) {
      logf(MOSQ_LOG_ERR, "cannot register callback for event " + std::to_string(event));
      unregister(*p);
      return rc;
    }
  }
  *userdata = p.release();
  return MOSQ_ERR_SUCCESS;
}

VASK_PLUGIN_EXPORT int mosquitto_plugin_cleanup(void* userdata, struct mosquitto_opt*, int) {
  using namespace vask::devbroker;
  std::unique_ptr<Plugin> p(static_cast<Plugin*>(userdata));
  if (p) unregister(*p);
  return MOSQ_ERR_SUCCESS;  // the API thread stops as `p` goes
}

/*
 * Builds a YAML configuration by layering three steps over a flat list of dotted keys. The list
 * starts from defaults taken from environment variables or fixed fallbacks; overrides then replace
 * or append entries, and keys with an empty override are filtered out. What remains is folded into
 * a tree of nodes, one level per dot, and the tree is printed with two spaces of indentation per
 * level. Removal has to come after merging and before the tree is built, so that a section left
 * without keys does not appear at all.
 */
#include "support/config_yaml.hpp"

#include <vector>

#include "support/process.hpp"
#include "support/services.hpp"

namespace vask::test {
namespace {

// Produces a double-quoted YAML scalar by putting a backslash before quotes and backslashes, so
// a"b becomes "a\"b". Values such as 30 or 5s skip this and stay plain scalars.
std::string q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string configYaml(const std::map<std::string, std::string>& overrides) {
  // Key order follows the example configuration.
  std::vector<std::pair<std::string, std::string>> kv = {
      {"http.address", q("127.0.0.1:" + std::to_string(freePort()))},
      {"mqtt5.address", q(env("VASK_MQTT_ADDR").empty() ? "127.0.0.1:1" : env("VASK_MQTT_ADDR"))},
      {"mqtt5.username", q(env("VASK_MQTT_USER").empty() ? "vask-server" : env("VASK_MQTT_USER"))},
      {"mqtt5.password", q(env("VASK_MQTT_PASSWORD").empty() ? "unset" : env("VASK_MQTT_PASSWORD"))},
      {"mqtt5.keepAlive", "30"},
      {"mqtt5.dialTimeout", "5s"},
      {"emqxAPI.address", q(env("VASK_EMQX_API_ADDR").empty() ? "http://127.0.0.1:1" : env("VASK_EMQX_API_ADDR"))},
      {"emqxAPI.username", q(env("VASK_EMQX_API_KEY").empty() ? "key" : env("VASK_EMQX_API_KEY"))},
      {"emqxAPI.password", q(env("VASK_EMQX_API_SECRET").empty() ? "secret" : env("VASK_EMQX_API_SECRET"))},
      {"emqxAPI.id", q(env("VASK_EMQX_AUTHN_ID").empty() ? "password_based:built_in_database" : env("VASK_EMQX_AUTHN_ID"))},
      {"redis.address", q(env("VASK_REDIS_ADDR").empty() ? "127.0.0.1:1" : env("VASK_REDIS_ADDR"))},
      {"redis.password", q(env("VASK_REDIS_PASSWORD"))},
      {"redis.readTimeout", "3s"},
      {"redis.writeTimeout", "3s"},
      {"redis.dialTimeout", "2s"},
      {"postgresql.address",
       q(env("VASK_PG_HOST").empty() ? "127.0.0.1:1" : env("VASK_PG_HOST") + ":" + env("VASK_PG_PORT"))},
      {"postgresql.db", q(env("VASK_PG_DB").empty() ? "vask" : env("VASK_PG_DB"))},
      {"postgresql.user", q(env("VASK_PG_USER").empty() ? "vask" : env("VASK_PG_USER"))},
      {"postgresql.password", q(env("VASK_PG_PASSWORD").empty() ? "unset" : env("VASK_PG_PASSWORD"))},
      {"postgresql.migrate", "true"},
      {"ark.apiKey", q("test-ark-key")},
      {"ark.baseURL", q("http://127.0.0.1:1")},
      {"ark.bots.id", q("bot-test")},
      {"ark.doubao.sauc.url", q("ws://127.0.0.1:1/api/v3/sauc/bigmodel")},
      {"ark.doubao.sauc.resourceId", q("volc.bigasr.sauc.duration")},
      {"ark.doubao.sauc.accessToken", q("test-access-token")},
      {"ark.doubao.sauc.appId", q("test-app-id")},
  };
  for (const auto& [k, v] : overrides) {
    bool found = false;
    for (auto& [key, value] : kv) {
      if (key == k) {
        value = v;
        found = true;
      }
    }
    // An unknown key goes to the end of the list. The bare section name from an override like
    // {"redis", ""} lands here too, and the filter below takes it out again.
    if (!found) kv.emplace_back(k, v);
  }
  // Removal: an empty value drops the key and everything under it.
  std::vector<std::pair<std::string, std::string>> keep;
  for (auto& [k, v] : kv) {
    bool removed = false;
    for (const auto& [ok, ov] : overrides) {
      // The added dot limits the prefix match to whole key segments: "redis" matches
      // "redis.address" but would not match "redisx.address". Removal wins over a more specific
      // override, so {"redis", ""} also discards a "redis.address" given in the same map.
      if (ov.empty() && (k == ok || k.starts_with(ok + "."))) removed = true;
    }
    if (!removed) keep.emplace_back(k, v);
  }
  // Emit nested YAML: a tree in first-seen key order, so a section is written once.
  struct Node {
    std::string name;
    std::string value;
    std::vector<Node> children;
    // Finds or creates a child. The reference points into a vector, so it holds until another
    // child is added to the same parent; the walk below restarts from the root for each key and
    // keeps no older references.
    Node& child(const std::string& n) {
      for (auto& c : children)
        if (c.name == n) return c;
      children.push_back(Node{n, {}, {}});
      return children.back();
    }
  };
  Node root;
  for (auto& [k, v] : keep) {
    Node* n = &root;
    std::size_t start = 0;
    for (;;) {
      auto p = k.find('.', start);
      // For the last segment p is npos, and substr clamps the oversized length to the end of the
      // string. "ark.bots.id" thus visits ark, bots and id, and the value is stored on id.
      n = &n->child(k.substr(start, p - start));
      if (p == std::string::npos) break;
      start = p + 1;
    }
    n->value = v;
  }
  std::string out;
  // A lambda cannot name itself, so it receives itself as a parameter in order to recurse.
  auto emit = [&](auto& self, const Node& n, int depth) -> void {
    for (const auto& c : n.children) {
      out += std::string(2 * static_cast<std::size_t>(depth), ' ') + c.name + ":";
      // A node with children is printed as a section, and a value stored on it is not written.
      if (c.children.empty()) {
        out += " " + c.value + "\n";
      } else {
        out += "\n";
        self(self, c, depth + 1);
      }
    }
  };
  emit(emit, root, 0);
  return out;
}

}  // namespace vask::test

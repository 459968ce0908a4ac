// A complete config/prod.yaml for end-to-end tests, pointing at the local services of
// tools/devstack (from the environment), with chosen keys overridden or removed.
//
//   auto yaml = configYaml({{"http.address", "127.0.0.1:8123"}, {"ark.baseURL", fakeArk.url()}});
//   auto yaml2 = configYaml({{"redis", ""}});   // an empty value removes the key (a whole section)
#pragma once

#include <map>
#include <string>

namespace vask::test {

// Values are written as YAML scalars as given (quote them yourself when needed).
std::string configYaml(const std::map<std::string, std::string>& overrides = {});

}  // namespace vask::test

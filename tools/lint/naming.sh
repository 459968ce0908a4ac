#!/usr/bin/env bash
# The naming rule (docs/architecture.md, "Names") over every source of src/:
#   1. clang-tidy's readability-identifier-naming with the repository's .clang-tidy, on the
#      compile commands of a build directory;
#   2. acronyms written one way: in a name we choose, an acronym is in capitals (HTTPClient,
#      parseULID, clientIP), so a mixed-case form (HttpClient, parseUlid) fails here. Names the
#      description fixes (JSON members and configuration keys such as `deviceId` or `appId`) are
#      members and texts, which this check does not read.
#   tools/lint/naming.sh <build-dir>        exit 0 when every name follows the rule
# clang-tidy 16 or later is needed (scripts/bootstrap installs clang-tidy-16): older versions
# cannot read this code's C++23. libstdc++ 12 hides std::expected from a compiler that reports
# concepts below C++20's final value, which clang reports (its support is complete), so the
# value is given.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:?usage: naming.sh <build-dir>}
tidy=$(command -v clang-tidy-16 || command -v clang-tidy-17 || command -v clang-tidy-18 || true)
if [[ -z "$tidy" ]]; then
  echo "naming.sh: clang-tidy 16 or later is missing: run scripts/bootstrap" >&2
  exit 1
fi
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "naming.sh: $build/compile_commands.json is missing: configure the build first" >&2
  exit 1
fi
cd "$root"
status=0

# 2. Acronyms, in the identifiers of src/ (comments and string literals are left out).
acronyms='Http|Json|Ulid|Url|Sql|Tls|Rsa|Pem|Mqtt|Sauc|Emqx|Dsn'
matches=$(grep -rnE --include='*.cpp' --include='*.hpp' "(${acronyms})" src |
  sed -E 's#//.*$##; s#"([^"\\]|\\.)*"##g' | grep -E "^[^:]+:[0-9]+:.*(${acronyms})" || true)
if [[ -n "$matches" ]]; then
  echo "names with an acronym in mixed case (write it in capitals):"
  echo "$matches"
  status=1
fi

# 1. clang-tidy, one process per source, as many at once as there are cores.
mapfile -t sources < <(find src -name '*.cpp' | sort)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 1 "$tidy" -p "$build" --quiet \
  --extra-arg=-std=c++2b --extra-arg=-Wno-macro-redefined --extra-arg=-U__cpp_concepts \
  --extra-arg=-D__cpp_concepts=202002L >"$log" 2>&1 || status=1
grep -E "(warning|error):" "$log" | sort -u || true
found=$(grep -cE "(warning|error):" "$log" || true)
echo "naming.sh: ${#sources[@]} sources, ${found} findings"
[[ "$found" == 0 ]] || status=1
exit $status

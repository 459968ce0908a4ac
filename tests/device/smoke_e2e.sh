#!/usr/bin/env bash
# The product's smoke test: the real vask-server on the local stack (PostgreSQL, Redis, the
# development broker from tools/devstack, whose variables must be in the environment), the speech
# recogniser and bot stand-ins, and vask-device playing a phone and a PC:
#   register -> optimize -> speak a short espeak-ng recording -> pc-login confirmed by the phone.
# The recogniser listens for a small keyword list, so the spoken word comes back reliably.
#
#   smoke_e2e.sh <vask-server> <vask-device> <vask-sauc-standin> <vask-bot-standin> <repo root>
#
# Exit status 0 when every step passed, 77 (skipped) when the local services are not configured
# and not required, 1 otherwise. VASK_KEEP_TEST_DIRS=1 keeps the working directory.
set -uo pipefail
server=$1 device=$2 sauc=$3 bot=$4 root=$5

if [[ -z "${VASK_PG_HOST:-}" || -z "${VASK_MQTT_ADDR:-}" || -z "${VASK_EMQX_API_ADDR:-}" ]]; then
  if [[ -n "${VASK_TEST_REQUIRE_SERVICES:-}" ]]; then
    echo "smoke: the local services' variables are missing (run through scripts/test)" >&2
    exit 1
  fi
  echo "smoke: skipped, no local services (tools/devstack)" >&2
  exit 77
fi
for tool in espeak-ng sox curl; do
  command -v "$tool" >/dev/null || { echo "smoke: $tool is missing (scripts/bootstrap installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vask-smoke-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [[ -n "${VASK_KEEP_TEST_DIRS:-}" ]]; then echo "smoke: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

passed=0 failed=0
pass() { echo "ok   $*"; passed=$((passed + 1)); }
flunk() { echo "FAIL $*"; failed=$((failed + 1)); }
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit $?
}
# Stops at the first failed step: later steps need the earlier ones.
must() { flunk "$@"; for f in "$work"/*.out "$work"/*.err "$work"/run/server.out; do [[ -s $f ]] && { echo "--- $f"; tail -n 20 "$f"; }; done; finish; }

# start_standin <name> <cmd...>: starts a stand-in and waits for the URL it prints first, into $url.
# (Not in a command substitution: the process must be this shell's child, for the clean-up.)
start_standin() {
  local name=$1
  shift
  url=""
  "$@" >"$work/$name.url" 2>"$work/$name.err" </dev/null &
  pids+=($!)
  for _ in $(seq 600); do
    url=$(head -n 1 "$work/$name.url" 2>/dev/null)
    [[ -n "$url" ]] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}

word=hello
espeak-ng -w "$work/spoken.wav" "$word" && sox -q "$work/spoken.wav" -r 16000 -c 1 -b 16 "$work/$word.wav" ||
  must "espeak-ng and sox make a 16 kHz recording"

app_key=smoke-app access=smoke-token resource=volc.bigasr.sauc.duration ark_key=smoke-ark-key bot_id=bot-smoke
start_standin sauc "$sauc" --keywords "$word" --app-key "$app_key" --access-key "$access" \
  --resource-id "$resource" --workers 2 || must "the recogniser stand-in starts"
sauc_url=$url
start_standin bot "$bot" --api-key "$ark_key" --bot-id "$bot_id" || must "the bot stand-in starts"
bot_url=$url

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/run/config"
"$root/tools/devstack/render-config" "$root/config/prod.example.yaml" "$work/run/config/prod.yaml" \
  http.address="127.0.0.1:$port" http.rateLimit.enabled=false \
  redis.address="$VASK_REDIS_ADDR" redis.password="$VASK_REDIS_PASSWORD" \
  postgresql.address="$VASK_PG_HOST:$VASK_PG_PORT" postgresql.db="$VASK_PG_DB" \
  postgresql.user="$VASK_PG_USER" postgresql.password="$VASK_PG_PASSWORD" \
  mqtt5.address="$VASK_MQTT_ADDR" mqtt5.username="$VASK_MQTT_USER" mqtt5.password="$VASK_MQTT_PASSWORD" \
  emqxAPI.address="$VASK_EMQX_API_ADDR" emqxAPI.username="$VASK_EMQX_API_KEY" \
  emqxAPI.password="$VASK_EMQX_API_SECRET" emqxAPI.id="$VASK_EMQX_AUTHN_ID" \
  ark.apiKey="$ark_key" ark.baseURL="$bot_url" ark.bots.id="$bot_id" \
  ark.doubao.sauc.url="$sauc_url" ark.doubao.sauc.resourceId="$resource" \
  ark.doubao.sauc.accessToken="$access" ark.doubao.sauc.appId="$app_key" || must "config written"
(cd "$work/run" && exec "$server" >server.out 2>&1) &
pids+=($!)
api="http://127.0.0.1:$port"
for _ in $(seq 300); do
  curl -fsS "$api/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fsS "$api/health" >/dev/null 2>&1 || must "the server answers /health"
# (The server subscribes to its topics before it opens the HTTP listener.)
pass "server, recogniser and bot are up"

phone="$work/phone.json"
export VASK_MQTT_ADDR
"$device" register --server "$api" --identity "$phone" >"$work/register.out" 2>"$work/register.err" ||
  must "register"
mode=$(stat -c %a "$phone")
[[ "$mode" == 600 ]] && pass "register keeps the identity readable by its owner only" || flunk "identity mode $mode"

"$device" optimize --identity "$phone" --timeout 20s "  make   this nicer  " >"$work/optimize.out" 2>"$work/optimize.err" ||
  must "optimize"
[[ "$(cat "$work/optimize.out")" == "Make this nicer." ]] && pass "optimize prints the bot's rewrite" ||
  flunk "optimize printed: $(cat "$work/optimize.out")"

"$device" speak --identity "$phone" --timeout 20s "$work/$word.wav" >"$work/speak.out" 2>"$work/speak.err" ||
  must "speak"
final=$(grep -i '^final:' "$work/speak.out" | tail -n 1)
grep -qi "$word" <<<"$final" && pass "speak: the final text has the spoken word ($final)" ||
  must "speak: no \"$word\" in the final text: ${final:-<none>}"
grep -q '^latency:' "$work/speak.out" && pass "speak reports the latency" || flunk "speak printed no latency"

"$device" pc-login --server "$api" --timeout 30s >"$work/pc.out" 2>"$work/pc.err" &
pc=$!
pids+=($pc)
login=""
for _ in $(seq 200); do
  login=$(grep -o 'login id: [0-9A-Z]*' "$work/pc.out" 2>/dev/null | head -n 1 | cut -d' ' -f3)
  [[ -n "$login" ]] && break
  sleep 0.05
done
[[ -n "$login" ]] || must "pc-login shows a login id"
"$device" confirm --identity "$phone" "$login" >"$work/confirm.out" 2>"$work/confirm.err" || must "confirm $login"
wait "$pc" && pc_status=0 || pc_status=$?
uid=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["userId"])' "$phone")
if ((pc_status == 0)) && grep -q "logged in to broker .* as ${uid:-?}" "$work/pc.out"; then
  pass "pc-login: confirmed by the phone, logged in to the broker as its user"
else
  must "pc-login ended with status $pc_status"
fi
finish

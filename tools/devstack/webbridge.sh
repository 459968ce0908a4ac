# The development broker's WebSocket side, sourced by tools/devstack/devstack (which provides $dir,
# $here, emit and log) after broker.sh: vask-web-bridge pipes ws://.../mqtt (subprotocol "mqtt")
# to the broker's TCP listener, one connection each, and serves the web console (web/) with its
# settings file. Debian's Mosquitto has no WebSocket listener of its own.
#
# The binary comes from the build tree: $VASK_BUILD_DIR when set, else build/${VASK_PRESET:-asan}
# of the repository; when it is not built the bridge is skipped with a log line. $VASK_WEB_PORT
# pins its port (scripts/dev asks for 8090, so the console keeps its origin and its stored
# identity across runs); otherwise any free port.
#
# Writes $dir/web/ (config.json, bridge.log, bridge.pid) and emits VASK_WEB_URL (the console),
# VASK_MQTT_WS_URL (the broker over WebSocket), VASK_WEB_CONFIG (the settings file the console
# reads as /config.json; its "broker" is VASK_MQTT_WS_URL, and scripts/dev adds "api") and
# VASK_WEB_BRIDGE_PIDFILE.

# shellcheck disable=SC2154  # $dir and $here are devstack's
start_web_bridge() {
  local root build bin broker w pid url=""
  root=$(cd "$here/../.." && pwd)
  build=${VASK_BUILD_DIR:-$root/build/${VASK_PRESET:-asan}}
  bin="$build/tools/devstack/webbridge/vask-web-bridge"
  if [[ ! -x "$bin" ]]; then
    log "vask-web-bridge not built in $(dirname "$bin"): the broker's WebSocket side skipped"
    return 0
  fi
  broker=$(. "$dir/env" && echo "${VASK_MQTT_ADDR:-}")
  [[ -n "$broker" ]] || { log "no broker to bridge to"; return 1; }
  w="$dir/web"
  mkdir -p "$w"
  setsid "$bin" --listen "127.0.0.1:${VASK_WEB_PORT:-0}" --broker "$broker" --web "$root/web" \
    --config "$w/config.json" >"$w/bridge.url" 2>"$w/bridge.log" </dev/null &
  pid=$!
  echo "$pid" >"$w/bridge.pid"
  for _ in $(seq 200); do
    url=$(head -n 1 "$w/bridge.url" 2>/dev/null || true)
    [[ -n "$url" ]] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      log "vask-web-bridge exited during start-up:"
      cat "$w/bridge.log" >&2
      return 1
    fi
    sleep 0.05
  done
  [[ -n "$url" ]] || { log "vask-web-bridge did not announce its URL within 10 s"; cat "$w/bridge.log" >&2; return 1; }
  local ws="ws://${url#http://}mqtt"
  printf '{"broker": "%s"}\n' "$ws" >"$w/config.json"
  emit VASK_WEB_URL "$url"
  emit VASK_MQTT_WS_URL "$ws"
  emit VASK_WEB_CONFIG "$w/config.json"
  emit VASK_WEB_BRIDGE_PIDFILE "$w/bridge.pid"
  log "broker over WebSocket on $ws, web console on $url"
}

stop_web_bridge() {
  local f="$dir/web/bridge.pid" pid
  [[ -f "$f" ]] || return 0
  pid=$(cat "$f")
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
}

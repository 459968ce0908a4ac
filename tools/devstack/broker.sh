# The development MQTT broker, sourced by tools/devstack/devstack (which provides $dir, $here,
# emit, free_port and log): Debian's Mosquitto 2.0 with the project's plugin
# (tools/devstack/broker/), which adds what the service needs of EMQX: SCRAM-SHA-512 for the
# service's account, device accounts and the account-creation call of the management API.
#
# The plugin and vask-broker-passwd come from the build tree: $VASK_BUILD_DIR when set, else
# build/${VASK_PRESET:-asan} of the repository. $VASK_BROKER_SCRAM_ITERATIONS changes the
# iteration count of the service account (default 4096); $VASK_BROKER_PORT a fixed MQTT port.
#
# Writes $dir/broker/ (mosquitto.conf, mosquitto.log, accounts.jsonl, mosquitto.pid) and emits
# VASK_MQTT_ADDR, VASK_MQTT_USER, VASK_MQTT_PASSWORD, VASK_EMQX_API_ADDR, VASK_EMQX_API_KEY,
# VASK_EMQX_API_SECRET, VASK_EMQX_AUTHN_ID, VASK_BROKER_PLUGIN, VASK_BROKER_CLI and
# VASK_BROKER_PIDFILE.

# shellcheck disable=SC2154  # $dir and $here are devstack's
BROKER_SERVICE_USER=vask-service
BROKER_SERVICE_PASSWORD=vask-mqtt-dev-password
BROKER_API_KEY=vask-emqx-dev-key
BROKER_API_SECRET=vask-emqx-dev-secret
BROKER_AUTHN_ID=password_based:built_in_database
MOSQUITTO=${MOSQUITTO:-/usr/sbin/mosquitto}

start_broker() {
  local root build plugin cli b port api_port account secret pid ready=0
  root=$(cd "$here/../.." && pwd)
  build=${VASK_BUILD_DIR:-$root/build/${VASK_PRESET:-asan}}
  plugin="$build/tools/devstack/broker/vask_broker_plugin.so"
  cli="$build/tools/devstack/broker/vask-broker-passwd"
  if [[ ! -f "$plugin" || ! -x "$cli" ]]; then
    log "broker plugin not built in $build"
    log "build it with: cmake --build $build --target vask_broker_plugin vask-broker-passwd"
    return 1
  fi
  [[ -x "$MOSQUITTO" ]] || { log "$MOSQUITTO not found (Debian package mosquitto)"; return 1; }

  b="$dir/broker"
  mkdir -p "$b"
  # $VASK_BROKER_PORT pins the MQTT port (scripts/dev asks for 1883, so devices find the broker at
  # the standard address); otherwise any free port.
  port=${VASK_BROKER_PORT:-$(free_port)}
  api_port=$(free_port)
  while [[ "$api_port" == "$port" ]]; do api_port=$(free_port); done

  # Stored forms only: the clear passwords stay in the env file, for the service and tests.
  account=$(printf '%s\n' "$BROKER_SERVICE_PASSWORD" |
    "$cli" scram -i "${VASK_BROKER_SCRAM_ITERATIONS:-4096}" "$BROKER_SERVICE_USER") || return 1
  secret=$(printf '%s\n' "$BROKER_API_SECRET" | "$cli" secret) || return 1

  cat >"$b/mosquitto.conf" <<EOF
per_listener_settings false
allow_anonymous false
set_tcp_nodelay true
persistence false
log_dest file $b/mosquitto.log
log_type error
log_type warning
log_type notice
log_type information
connection_messages true
# The service's one session carries every device's audio: a moment's pause in its reading must not
# make the broker drop its messages. 20 in flight and 1,000 queued (the defaults) overflow within
# a fifth of a second at 1,000 streams; these hold several seconds, bounded in bytes.
max_inflight_messages 1000
max_queued_messages 100000
max_queued_bytes 268435456
listener $port 127.0.0.1
plugin $plugin
plugin_opt_scram_account $account
plugin_opt_accounts_file $b/accounts.jsonl
plugin_opt_api_address 127.0.0.1
plugin_opt_api_port $api_port
plugin_opt_api_key $BROKER_API_KEY
plugin_opt_api_secret_hash $secret
plugin_opt_authn_id $BROKER_AUTHN_ID
EOF
  # Started as root, Mosquitto drops to its own user, which must be able to write here.
  if [[ $(id -u) -eq 0 ]] && id mosquitto >/dev/null 2>&1; then
    chown -R mosquitto: "$b"
  fi

  setsid "$MOSQUITTO" -c "$b/mosquitto.conf" >"$b/stdout.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$b/mosquitto.pid"
  for _ in $(seq 200); do
    if ! kill -0 "$pid" 2>/dev/null; then
      log "mosquitto exited during start-up:"
      cat "$b/stdout.log" "$b/mosquitto.log" >&2 2>/dev/null
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$api_port") 2>/dev/null; then
      ready=1
      break
    fi
    sleep 0.05
  done
  if ((ready == 0)); then
    log "mosquitto did not accept connections within 10 s:"
    cat "$b/mosquitto.log" >&2 2>/dev/null
    return 1
  fi

  emit VASK_MQTT_ADDR "127.0.0.1:$port"
  emit VASK_MQTT_USER "$BROKER_SERVICE_USER"
  emit VASK_MQTT_PASSWORD "$BROKER_SERVICE_PASSWORD"
  emit VASK_EMQX_API_ADDR "http://127.0.0.1:$api_port"
  emit VASK_EMQX_API_KEY "$BROKER_API_KEY"
  emit VASK_EMQX_API_SECRET "$BROKER_API_SECRET"
  emit VASK_EMQX_AUTHN_ID "$BROKER_AUTHN_ID"
  emit VASK_BROKER_PLUGIN "$plugin"
  emit VASK_BROKER_CLI "$cli"
  emit VASK_BROKER_PIDFILE "$b/mosquitto.pid"
  log "mosquitto on 127.0.0.1:$port, account API on 127.0.0.1:$api_port"
}

stop_broker() {
  local f="$dir/broker/mosquitto.pid" pid
  [[ -f "$f" ]] || return 0
  pid=$(cat "$f")
  kill "$pid" 2>/dev/null || return 0
  # Wait, so that the directory is not removed under a broker still writing to it.
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
}

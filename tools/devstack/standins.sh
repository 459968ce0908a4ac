# The stand-ins of the outside services, sourced by tools/devstack/devstack (which provides $dir,
# $here, emit and log): vask-sauc-standin for the SAUC speech recognition WebSocket (PocketSphinx,
# general English) and vask-bot-standin for the Ark bots chat-completion API (a fixed rewrite).
#
# The binaries come from the build tree: $VASK_BUILD_DIR when set, else build/${VASK_PRESET:-asan}
# of the repository. A stand-in that is not built is skipped with a log line, and its variables
# are not written. $VASK_SAUC_STANDIN_ARGS adds options to the recogniser (for instance
# "--keywords hello,world"); see vask-sauc-standin --help.
#
# Writes $dir/standins/ (<name>.url, <name>.log, <name>.pid) and emits VASK_SAUC_URL,
# VASK_SAUC_APP_ID, VASK_SAUC_ACCESS_TOKEN, VASK_SAUC_RESOURCE_ID, VASK_SAUC_STANDIN_PIDFILE,
# VASK_ARK_BASE_URL, VASK_ARK_API_KEY, VASK_ARK_BOT_ID and VASK_BOT_STANDIN_PIDFILE.

# shellcheck disable=SC2154  # $dir and $here are devstack's
STANDIN_SAUC_APP_ID=vask-dev-sauc-app
STANDIN_SAUC_ACCESS_TOKEN=vask-dev-sauc-token
STANDIN_SAUC_RESOURCE_ID=volc.bigasr.sauc.duration
STANDIN_ARK_API_KEY=vask-dev-ark-key
STANDIN_ARK_BOT_ID=bot-vask-dev

standin_bin() {
  local root build
  root=$(cd "$here/../.." && pwd)
  build=${VASK_BUILD_DIR:-$root/build/${VASK_PRESET:-asan}}
  echo "$build/tools/devstack/standins/$1"
}

# run_standin <name> <binary> <args...>: starts it in $dir/standins and waits for its URL line
# (the recogniser loads its models first). Prints the URL.
run_standin() {
  local name=$1 bin=$2 s="$dir/standins" pid url=""
  shift 2
  mkdir -p "$s"
  setsid "$bin" "$@" >"$s/$name.url" 2>"$s/$name.log" </dev/null &
  pid=$!
  echo "$pid" >"$s/$name.pid"
  for _ in $(seq 600); do
    url=$(head -n 1 "$s/$name.url" 2>/dev/null || true)
    [[ -n "$url" && $(wc -l <"$s/$name.url") -ge 1 ]] && break
    url=""
    if ! kill -0 "$pid" 2>/dev/null; then
      log "$name exited during start-up:"
      cat "$s/$name.log" >&2
      return 1
    fi
    sleep 0.05
  done
  [[ -n "$url" ]] || { log "$name did not announce its URL within 30 s"; cat "$s/$name.log" >&2; return 1; }
  echo "$url"
}

stop_standin() {
  local f="$dir/standins/$1.pid" pid
  [[ -f "$f" ]] || return 0
  pid=$(cat "$f")
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
}

start_sauc_standin() {
  local bin url
  bin=$(standin_bin vask-sauc-standin)
  if [[ ! -x "$bin" ]]; then
    log "vask-sauc-standin not built in $(dirname "$bin"): speech recognition stand-in skipped"
    return 0
  fi
  # shellcheck disable=SC2086  # the extra options are words
  url=$(run_standin sauc "$bin" --listen 127.0.0.1:0 --app-key "$STANDIN_SAUC_APP_ID" \
    --access-key "$STANDIN_SAUC_ACCESS_TOKEN" --resource-id "$STANDIN_SAUC_RESOURCE_ID" \
    ${VASK_SAUC_STANDIN_ARGS:-}) || return 1
  emit VASK_SAUC_URL "$url"
  emit VASK_SAUC_APP_ID "$STANDIN_SAUC_APP_ID"
  emit VASK_SAUC_ACCESS_TOKEN "$STANDIN_SAUC_ACCESS_TOKEN"
  emit VASK_SAUC_RESOURCE_ID "$STANDIN_SAUC_RESOURCE_ID"
  emit VASK_SAUC_STANDIN_PIDFILE "$dir/standins/sauc.pid"
  log "speech recognition stand-in on $url"
}

stop_sauc_standin() { stop_standin sauc; }

start_bot_standin() {
  local bin url
  bin=$(standin_bin vask-bot-standin)
  if [[ ! -x "$bin" ]]; then
    log "vask-bot-standin not built in $(dirname "$bin"): chat-completion stand-in skipped"
    return 0
  fi
  url=$(run_standin bot "$bin" --listen 127.0.0.1:0 --api-key "$STANDIN_ARK_API_KEY" \
    --bot-id "$STANDIN_ARK_BOT_ID") || return 1
  emit VASK_ARK_BASE_URL "$url"
  emit VASK_ARK_API_KEY "$STANDIN_ARK_API_KEY"
  emit VASK_ARK_BOT_ID "$STANDIN_ARK_BOT_ID"
  emit VASK_BOT_STANDIN_PIDFILE "$dir/standins/bot.pid"
  log "chat-completion stand-in on $url"
}

stop_bot_standin() { stop_standin bot; }

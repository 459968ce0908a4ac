#!/usr/bin/env bash
# The Debian package, installed and run on this machine as an operator would. RUN AS ROOT: it
# installs the package with apt-get, which creates the system user vask-server, writes
# /etc/vask-server/prod.yaml, runs the service and purges the package again at the end.
#
#   tests/package/package_test.sh [path/to/vask-server_<version>_<arch>.deb]
#
# Without a path it builds the package from the release tree (build/release, under the shared
# build lock): the packaged programs, then CPack, as the `package` target does after `all`.
# It refuses to run when vask-server is installed already, so that it never touches a real
# installation.
#
# What it does, each step checked:
#   0. runs lintian on the .deb: no error and no warning that the package does not override
#      (usr/share/lintian/overrides/vask-server, each override with its reason);
#   1. installs the .deb with apt-get: the files, the conffile, the manual pages, the system
#      user, the working directory's links, /etc/vask-server root:vask-server 0750, and Depends
#      naming the package of every library the binary links; `systemd-analyze verify` finds
#      nothing to say about the installed unit;
#   2. starts PostgreSQL, Redis and the development broker (tools/devstack/devstack, with the
#      broker plugin of build/release) and writes /etc/vask-server/prod.yaml pointing at them;
#   3. starts the unit: through systemctl when systemd runs, else the unit's ExecStart as its
#      User from its WorkingDirectory (all three read from the installed unit file);
#   4. checks GET /health answers 200, the process runs as the service user, and its records
#      reach /var/log/vask-server through the working directory's logs link;
#   5. stops it with SIGTERM: it must exit with status 0 before the unit's stop timeout (after
#      which systemd would kill it), having logged its shut-down;
#   6. upgrades the package over itself (apt-get --reinstall: dpkg's upgrade path, postinst
#      configure with the installed version) after the operator left prod.yaml 0644 root:root
#      and edited the conffile: no conffile prompt, the user keeps its uid, prod.yaml keeps its
#      content and is root:vask-server 0640 again, the conffile keeps the edit;
#   7. purges the package: no process of the user is left, and the user, its group, the
#      configuration, the logs and the working directory are gone.
# Prints "N passed, N failed" and exits non-zero when a check failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build/release"
lock=/tmp/vask-build.lock
pkg=vask-server
unit_file=/lib/systemd/system/vask-server.service

passed=0
failed=0
check() { # check <description> <command...>: runs the command, counts and reports the outcome
  local what=$1; shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok   - $what"
  else
    failed=$((failed + 1)); echo "FAIL - $what"
  fi
}
note() { echo "# $*"; }
die() { echo "package_test: $*" >&2; exit 2; }

[[ $(id -u) -eq 0 ]] || die "run as root (it installs and purges the package)"
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then
  die "$pkg is installed on this machine already; refusing to replace it"
fi

# --- the package --------------------------------------------------------------------------------
if [[ $# -ge 1 ]]; then
  deb=$(realpath "$1")
  [[ -f "$deb" ]] || die "no such file: $1"
else
  # What `cmake --build --preset release --target package` does, without building the tests and
  # benchmarks first: the packaged programs, then CPack with the tree's own configuration.
  note "building the package in $build"
  if [[ ! -f "$build/CPackConfig.cmake" ]]; then
    (cd "$root" && flock "$lock" cmake --preset release >/dev/null) || die "configuring build/release failed"
  fi
  targets=(vask-server)
  if cmake --build "$build" --target help | grep -q '^vask-device:'; then targets+=(vask-device); fi
  (cd "$root" && flock "$lock" cmake --build "$build" --target "${targets[@]}" &&
    cd "$build" && flock "$lock" cpack --config CPackConfig.cmake) >/tmp/vask-package-build.log 2>&1 ||
    { tail -30 /tmp/vask-package-build.log >&2; die "building the package failed (log: /tmp/vask-package-build.log)"; }
  deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' /tmp/vask-package-build.log | tail -1)
  [[ -f "$deb" ]] || die "CPack reported no .deb (log: /tmp/vask-package-build.log)"
fi
note "package: $deb"

# --- 0. lintian ---------------------------------------------------------------------------------
# --fail-on error,warning: an overridden tag is no failure; info tags are shown, not counted.
command -v lintian >/dev/null || die "lintian is missing (scripts/bootstrap installs it)"
lintian_ok=1
lintian --display-info --pedantic --fail-on error,warning "$deb" >"/tmp/vask-package-lintian.log" 2>&1 || lintian_ok=0
grep -E '^[EWIP]: ' /tmp/vask-package-lintian.log | sed 's/^/# lintian: /'
check "lintian reports no error and no un-overridden warning" test "$lintian_ok" -eq 1

# The development broker's plugin comes from the release tree as well.
(cd "$root" && flock "$lock" cmake --build "$build" --target vask_broker_plugin vask-broker-passwd) >/dev/null ||
  die "building the development broker's plugin failed"

stack=$(mktemp -d /tmp/vask-package-test-XXXXXX)
svc_pid=""
installed=0
cleanup() {
  if [[ -n "$svc_pid" ]] && kill -0 "$svc_pid" 2>/dev/null; then
    kill -TERM "$svc_pid" 2>/dev/null; sleep 2; kill -KILL "$svc_pid" 2>/dev/null
  fi
  if ((installed)) && dpkg-query -W "$pkg" >/dev/null 2>&1; then
    [[ -d /run/systemd/system ]] && systemctl stop vask-server.service 2>/dev/null
    apt-get purge -y -q "$pkg" >/dev/null 2>&1
  fi
  "$root/tools/devstack/devstack" down "$stack" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# --- 1. install ---------------------------------------------------------------------------------
if apt-get install -y -q --no-install-recommends "$deb" >"$stack/apt-install.log" 2>&1; then
  installed=1
else
  cat "$stack/apt-install.log" >&2
fi
check "apt-get installs the package" test "$installed" -eq 1
((installed)) || { echo "$passed passed, $failed failed"; exit 1; }

check "vask-server is installed in /usr/bin" test -x /usr/bin/vask-server
if dpkg -L "$pkg" | grep -qx /usr/bin/vask-device; then
  check "vask-device is installed in /usr/bin" test -x /usr/bin/vask-device
else
  note "the package carries no vask-device (the tree did not build that target)"
fi
check "the example configuration is a conffile" \
  sh -c "dpkg-query -W -f='\${Conffiles}' $pkg | grep -q '^ /etc/vask-server/prod.example.yaml '"
check "the unit file is installed" test -f "$unit_file"
check "both programs have a manual page" \
  test -f /usr/share/man/man1/vask-server.1.gz -a -f /usr/share/man/man1/vask-device.1.gz

# The installed unit as systemd would load it. `verify` needs no running systemd: it loads the
# unit into a manager of its own and checks its settings, that ExecStart is executable and the
# units it names; any message (it warns about unknown keys with status 0) is a failure.
if command -v systemd-analyze >/dev/null; then
  verify_out=$(systemd-analyze verify "$unit_file" 2>&1)
  verify_rc=$?
  [[ -z "$verify_out" ]] || sed 's/^/#   /' <<<"$verify_out"
  check "systemd-analyze verify accepts the unit (status $verify_rc, ${#verify_out} bytes of messages)" \
    test "$verify_rc" -eq 0 -a -z "$verify_out"
else
  check "systemd-analyze is installed (scripts/bootstrap installs systemd)" false
fi

# Every library the binaries link (their NEEDED entries, resolved as the loader does) must
# belong to a package that Depends names.
depends=$(dpkg-query -W -f='${Depends}' "$pkg")
note "Depends: $depends"
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g')
owner_of() { # the package that ships a library path (dpkg knows /lib and /usr/lib apart)
  local p alt
  for p in "$1" "$(realpath "$1")"; do
    for alt in "$p" "${p#/usr}" "/usr$p"; do
      dpkg -S "$alt" 2>/dev/null | head -1 | cut -d: -f1 | grep . && return 0
    done
  done
  return 1
}
deps_complete() {
  local bin lib path owner ok=0
  for bin in /usr/bin/vask-server /usr/bin/vask-device; do
    [[ -x "$bin" ]] || continue
    if ldd "$bin" | grep -q 'not found'; then
      echo "  $bin: libraries missing:" >&2; ldd "$bin" | grep 'not found' >&2; ok=1
    fi
    for lib in $(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}'); do
      # "libx.so.1 => /path (addr)", or "/path/ld-linux... (addr)" for the loader itself
      path=$(ldd "$bin" | awk -v l="$lib" '$1 == l {print $3} $1 ~ ("/" l "$") {print $1}' | head -1)
      owner=""
      [[ -n "$path" ]] && owner=$(owner_of "$path")
      if [[ -z "$owner" ]] || ! grep -qxF "$owner" <<<"$depends_names"; then
        echo "  $bin needs $lib ($path, package '${owner:-?}'), which Depends does not name" >&2; ok=1
      fi
    done
  done
  return $ok
}
check "Depends names the package of every library the binaries link" deps_complete

user_ok() { getent passwd vask-server | awk -F: '$7 ~ /nologin|false/ {f=1} END {exit !f}'; }
check "the system user vask-server exists without a login shell" user_ok
uid=$(id -u vask-server 2>/dev/null || echo none)
check "the working directory's config link names /etc/vask-server" \
  test "$(readlink /var/lib/vask-server/config)" = /etc/vask-server
check "the working directory's logs link leads to /var/log/vask-server" \
  test "$(readlink -f /var/lib/vask-server/logs)" = /var/log/vask-server
check "/var/log/vask-server belongs to the service user" test "$(stat -c %U /var/log/vask-server)" = vask-server
check "/etc/vask-server is root:vask-server 0750" test "$(stat -c '%U:%G %a' /etc/vask-server)" = "root:vask-server 750"

# The unit, as installed: what starts the service and how it is stopped.
unit_value() { awk -F= -v k="$1" '$1 == k {sub(/^[^=]*=/, ""); v=$0} END {print v}' "$unit_file"; }
exec_start=$(unit_value ExecStart)
run_user=$(unit_value User)
run_group=$(unit_value Group)
work_dir=$(unit_value WorkingDirectory)
stop_timeout=$(unit_value TimeoutStopSec)
note "unit: ExecStart=$exec_start User=$run_user WorkingDirectory=$work_dir TimeoutStopSec=$stop_timeout"
check "the unit stops with SIGTERM and waits longer than the 10-s shut-down budget" \
  sh -c "[ '$(unit_value KillSignal)' = SIGTERM ] && [ '${stop_timeout:-0}' -gt 10 ] 2>/dev/null"
check "the unit restarts on failure" test "$(unit_value Restart)" = on-failure

# --- 2. services and configuration --------------------------------------------------------------
if ! VASK_BUILD_DIR="$build" "$root/tools/devstack/devstack" up "$stack" >"$stack/devstack.log" 2>&1; then
  cat "$stack/devstack.log" >&2
  die "the local services did not start"
fi
# shellcheck source=/dev/null
source "$stack/env"
http_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
"$root/tools/devstack/render-config" /etc/vask-server/prod.example.yaml /etc/vask-server/prod.yaml \
  http.address="127.0.0.1:$http_port" \
  mqtt5.address="$VASK_MQTT_ADDR" mqtt5.username="$VASK_MQTT_USER" mqtt5.password="$VASK_MQTT_PASSWORD" \
  emqxAPI.address="$VASK_EMQX_API_ADDR" emqxAPI.username="$VASK_EMQX_API_KEY" \
  emqxAPI.password="$VASK_EMQX_API_SECRET" emqxAPI.id="$VASK_EMQX_AUTHN_ID" \
  redis.address="$VASK_REDIS_ADDR" redis.password="$VASK_REDIS_PASSWORD" \
  postgresql.address="$VASK_PG_HOST:$VASK_PG_PORT" postgresql.db="$VASK_PG_DB" \
  postgresql.user="$VASK_PG_USER" postgresql.password="$VASK_PG_PASSWORD" || die "writing prod.yaml failed"
chown root:vask-server /etc/vask-server/prod.yaml
chmod 0640 /etc/vask-server/prod.yaml

# --- 3. start -----------------------------------------------------------------------------------
if [[ -d /run/systemd/system ]]; then
  note "systemd runs: systemctl start vask-server"
  systemctl daemon-reload
  systemctl start vask-server.service
  svc_pid=$(systemctl show -p MainPID --value vask-server.service)
  [[ "$svc_pid" != 0 ]] || svc_pid=""
else
  note "no systemd: running ExecStart as $run_user from $work_dir"
  read -r -a argv <<<"$exec_start"
  (
    cd "$work_dir" || exit 1
    if [[ -f /etc/default/vask-server ]]; then set -a; source /etc/default/vask-server; set +a; fi
    exec setpriv --reuid="$run_user" --regid="${run_group:-$run_user}" --init-groups -- "${argv[@]}"
  ) >"$stack/service.out" 2>&1 </dev/null &
  svc_pid=$!
fi

# --- 4. running ---------------------------------------------------------------------------------
status=000
for _ in $(seq 300); do
  [[ -n "$svc_pid" ]] && kill -0 "$svc_pid" 2>/dev/null || break
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/health" || true)
  [[ "$status" == 200 ]] && break
  sleep 0.1
done
check "GET /health answers 200 (got $status)" test "$status" = 200
if [[ "$status" != 200 ]]; then
  note "service output:"; tail -20 "$stack/service.out" 2>/dev/null | sed 's/^/#   /'
fi
check "the service runs as the user vask-server" \
  sh -c "[ -n '$svc_pid' ] && [ \"\$(ps -o uid= -p '$svc_pid' | tr -d ' ')\" = '$uid' ]"
check "its records land in /var/log/vask-server/info.log" grep -q '"message":"starting..."' /var/log/vask-server/info.log

# --- 5. stop ------------------------------------------------------------------------------------
exit_status=none
stopped_in=""
start_ns=$(date +%s%N)
if [[ -d /run/systemd/system ]]; then
  systemctl stop vask-server.service
  stopped_in=$(( ($(date +%s%N) - start_ns) / 1000000 ))
  exit_status=$(systemctl show -p ExecMainStatus --value vask-server.service)
  [[ "$(systemctl show -p Result --value vask-server.service)" == success ]] || exit_status="killed"
elif [[ -n "$svc_pid" ]]; then
  kill -TERM "$svc_pid"
  deadline=$(( start_ns + ${stop_timeout:-20} * 1000000000 ))
  while kill -0 "$svc_pid" 2>/dev/null && (( $(date +%s%N) < deadline )); do sleep 0.05; done
  if kill -0 "$svc_pid" 2>/dev/null; then
    kill -KILL "$svc_pid"; wait "$svc_pid" 2>/dev/null; exit_status=killed
  else
    stopped_in=$(( ($(date +%s%N) - start_ns) / 1000000 ))
    wait "$svc_pid"; exit_status=$?
  fi
fi
svc_pid=""
note "SIGTERM to exit: ${stopped_in:-?} ms (stop timeout ${stop_timeout:-?} s, shut-down budget 10 s)"
check "SIGTERM ends the service with status 0 within the unit's stop timeout (got $exit_status)" \
  test "$exit_status" = 0
check "the shut-down is logged" grep -q '"message":"received exit signal, preparing to exit"' \
  /var/log/vask-server/info.log

# --- 6. upgrade over itself ---------------------------------------------------------------------
# The operator's slips that an upgrade repairs (prod.yaml and the directory readable by all),
# and an edit of the conffile that it must keep without asking: stdin is /dev/null, so a conffile
# prompt ends dpkg with an error.
conf=/etc/vask-server/prod.yaml
example=/etc/vask-server/prod.example.yaml
conf_sum=$(sha256sum "$conf" | cut -d' ' -f1)
chown root:root "$conf"; chmod 0644 "$conf"; chmod 0755 /etc/vask-server
echo "# edited by the operator" >>"$example"
dpkg_log_lines=$(wc -l </var/log/dpkg.log)
upgraded=0
apt-get install -y -q --reinstall --no-install-recommends "$deb" </dev/null >"$stack/apt-upgrade.log" 2>&1 &&
  upgraded=1 || cat "$stack/apt-upgrade.log" >&2
check "apt-get reinstalls the package over itself" test "$upgraded" -eq 1
version=$(dpkg-deb -f "$deb" Version)
check "dpkg took the upgrade path ($version over $version)" \
  grep -q " upgrade $pkg:[^ ]* $version $version\$" <(tail -n +"$((dpkg_log_lines + 1))" /var/log/dpkg.log)
check "no conffile prompt" sh -c "! grep -q 'Configuration file' '$stack/apt-upgrade.log'"
check "the operator's edit of the conffile is kept" grep -qx '# edited by the operator' "$example"
check "the service user survives with its uid" test "$(id -u vask-server 2>/dev/null)" = "$uid"
check "prod.yaml keeps its content" test "$(sha256sum "$conf" | cut -d' ' -f1)" = "$conf_sum"
check "postinst makes prod.yaml root:vask-server 0640 again" \
  test "$(stat -c '%U:%G %a' "$conf")" = "root:vask-server 640"
check "postinst makes /etc/vask-server root:vask-server 0750 again" \
  test "$(stat -c '%U:%G %a' /etc/vask-server)" = "root:vask-server 750"

# --- 7. purge -----------------------------------------------------------------------------------
purged=0
apt-get purge -y -q "$pkg" >"$stack/apt-purge.log" 2>&1 && purged=1 || cat "$stack/apt-purge.log" >&2
check "apt-get purges the package" test "$purged" -eq 1
check "dpkg no longer knows the package" \
  sh -c "[ -z \"\$(dpkg-query -W -f='\${Status}' $pkg 2>/dev/null | grep -v not-installed)\" ]"
check "no process of the service user is left" sh -c "[ '$uid' != none ] && [ -z \"\$(ps -o pid= -u '$uid')\" ]"
check "the user and its group are gone" sh -c '! getent passwd vask-server >/dev/null && ! getent group vask-server >/dev/null'
for d in /etc/vask-server /var/lib/vask-server /var/log/vask-server /usr/bin/vask-server "$unit_file"; do
  check "$d is gone" test ! -e "$d" -a ! -L "$d"
done
installed=0

echo "$passed passed, $failed failed"
((failed == 0))

#!/usr/bin/env bash
# HTTP throughput and latency of GET /health: the service's pipeline (limiter off and on) against
# a minimal Beast server, measured side by side with wrk (2 threads, 64 connections).
#
#   bench/http/run.sh [build-dir] [seconds-per-run] [rounds]
#
# Needs a Release build with the bench targets (cmake --preset release && cmake --build
# build/release --target http_baseline_server http_pipeline_server) and wrk (scripts/bootstrap).
# Each round runs the three servers one after the other; the table shows the median of the
# rounds. Besides wrk's figures it shows the server's CPU time (user + system) per request, which
# stays comparable when other work shares the machine. Server output goes to /dev/null.
set -euo pipefail

build=${1:-build/release}
seconds=${2:-10}
rounds=${3:-3}
bin="$build/bench/http"
for b in http_baseline_server http_pipeline_server; do
  [[ -x "$bin/$b" ]] || { echo "missing $bin/$b" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/bootstrap)" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "server on port $1 did not start" >&2
  return 1
}

# CPU time (user + system, clock ticks) the process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Prints "<requests/s> <p99 ms> <non-2xx count> <server CPU us per request>".
measure() {
  local port=$1 pid=$2 out before after
  before=$(cpu_ticks "$pid")
  out=$(wrk -t2 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port/health")
  after=$(cpu_ticks "$pid")
  python3 - "$out" "$((after - before))" "$(getconf CLK_TCK)" <<'PY'
import re, sys
out, ticks, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
total = int(re.search(r"(\d+) requests in", out).group(1))
m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
cpu_us = ticks / hz * 1e6 / max(total, 1)
print(f"{rps:.0f} {float(m.group(1)) * scale:.3f} {bad.group(1) if bad else 0} {cpu_us:.2f}")
PY
}

run() {  # name, command...
  local name=$1 port pid result
  shift
  port=$(free_port)
  "$1" "$port" "${@:2}" >/dev/null 2>&1 &
  pid=$!
  wait_port "$port"
  result=$(measure "$port" "$pid")
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$name $result"
}

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for r in $(seq 1 "$rounds"); do
  run baseline "$bin/http_baseline_server" >>"$results"
  run limiter-off "$bin/http_pipeline_server" off >>"$results"
  run limiter-on "$bin/http_pipeline_server" on >>"$results"
  echo "round $r done" >&2
done

python3 - "$results" "$seconds" "$rounds" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, rps, p99, bad, cpu = line.split()
    rows.setdefault(name, []).append((float(rps), float(p99), int(bad), float(cpu)))
med = lambda name, i: statistics.median(r[i] for r in rows[name])
base, baseCPU = med("baseline", 0), med("baseline", 3)
print(f"GET /health, wrk -t2 -c64, {sys.argv[2]} s per run, median of {sys.argv[3]} rounds")
print(f"{'server':<14}{'requests/s':>12}{'vs base':>9}{'p99 ms':>9}{'CPU us/req':>12}{'vs base':>9}{'non-2xx':>9}   runs (req/s)")
for name in ("baseline", "limiter-off", "limiter-on"):
    rs = rows[name]
    rps, p99, cpu = med(name, 0), med(name, 1), med(name, 3)
    bad = sum(r[2] for r in rs)
    runs = " ".join(f"{r[0]:.0f}" for r in rs)
    print(f"{name:<14}{rps:>12.0f}{rps / base:>8.2f}x{p99:>9.2f}{cpu:>12.2f}{cpu / baseCPU:>8.2f}x{bad:>9}   {runs}")
PY

#!/usr/bin/env bash
# Runs the coverage-guided fuzz targets of the fuzz preset, one after the other, each until it
# has made N executions or spent its time limit, with -max_len above the input limit the target
# guards (so the limits themselves are exercised). The checked-in seeds are read, never written:
# each run works on a copy in a working corpus outside the repository.
#
#   fuzz/run.sh [-r runs] [-t seconds] [-T seconds] [-w workdir] [target...]
#     -r  executions per target (default 10000000)
#     -t  time limit per target in seconds (default 1800)
#     -T  time limit per input in seconds (default 2): an input that takes longer is a finding
#         (a "timeout-" file), which catches work that grows faster than the input
#     -w  working folder for corpora, crashes and logs (default /tmp/vask-fuzz)
# Prints one line per target: executions, seconds, coverage features and corpus size; exit 1 on a
# finding.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/fuzz/fuzz"
runs=10000000
seconds=1800
perInput=2
work=/tmp/vask-fuzz
while getopts "r:t:T:w:" o; do
  case $o in
    r) runs=$OPTARG ;;
    t) seconds=$OPTARG ;;
    T) perInput=$OPTARG ;;
    w) work=$OPTARG ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# target, its folder under build/fuzz/fuzz, and -max_len (bytes) above the limit it guards
targets=(
  "http_request_fuzz http 2200000"     # 1 MiB header block, 1 MiB body
  "json_body_fuzz core 1100000"        # 1 MiB body
  "config_yaml_fuzz core 17000000"     # 16 MiB configuration file
  "mqtt_packet_fuzz mqtt 17000000"     # 16 MiB inbound packet
  "sauc_response_fuzz sauc 8500000"    # 8 MiB WebSocket message
  "client_key_fuzz crypto 1100000"     # a key inside a 1 MiB body
  "broker_input_fuzz devstack 80000"   # the account API's 8 KiB header and 64 KiB body
)

found=0
for t in "${targets[@]}"; do
  read -r name dir maxlen <<<"$t"
  if (($# > 0)) && [[ " $* " != *" $name "* ]]; then continue; fi
  bin="$build/$dir/$name"
  [[ -x "$bin" ]] || { echo "fuzz/run.sh: $bin is missing: cmake --preset fuzz && cmake --build --preset fuzz" >&2; exit 2; }
  corpus="$work/corpus/$name"
  mkdir -p "$corpus" "$work/crashes/$name"
  cp -n "$root/fuzz/corpus/$name/"* "$corpus/" 2>/dev/null || true
  log="$work/$name.log"
  status=0
  began=$SECONDS
  "$bin" -runs="$runs" -max_total_time="$seconds" -max_len="$maxlen" -timeout="$perInput" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/crashes/$name/" "$corpus" >"$log" 2>&1 || status=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+' || echo '?')
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+' || echo '?')
  if ((status != 0)); then
    found=1
    echo "$name: FINDING after $execs executions, $((SECONDS - began)) s (see $log and $work/crashes/$name/)"
  else
    # GCC's coverage hooks give libFuzzer features (ft) but no edge count (cov).
    [[ "$cov" == "?" ]] && cov="" || cov="cov $cov, "
    echo "$name: $execs executions in $((SECONDS - began)) s (per input at most ${perInput} s), ${cov}ft $ft, corpus $(ls "$corpus" | wc -l) inputs, no finding"
  fi
done
exit $found

#!/bin/sh
# require.sh TOOL ARGS...: runs TOOL with ARGS, or fails saying where the tool comes from, so that
# a missing tool fails its check instead of skipping it.
tool=$1
shift
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "$tool not found: scripts/bootstrap installs it (promtool is in Debian's prometheus package)" >&2
  exit 1
fi
exec "$tool" "$@"

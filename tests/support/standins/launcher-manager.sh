#!/bin/sh
# Plays the manager program's side of a port-conflict exchange: waits for the
# launcher's port-conflict-request.json in the data directory and answers it
# in port-conflict-answer.json, as a user clicking a button would.
#
# Environment:
#   VV_MANAGER_DECISION  kill | deny | stale (an answer for another request) | none (never answers); default kill
#   VV_MANAGER_DATA_DIR  the data directory (default: $HOME/.veroriroveruz)
#   VV_MANAGER_LOG       when set, one line "<decision> <request id>" is appended for each answer
set -eu
decision="${VV_MANAGER_DECISION:-kill}"
dir="${VV_MANAGER_DATA_DIR:-$HOME/.veroriroveruz}"
request="$dir/port-conflict-request.json"
answer="$dir/port-conflict-answer.json"

tries=0
while [ ! -s "$request" ]; do
  tries=$((tries + 1))
  [ "$tries" -gt 200 ] && exit 1  # 10 s without a request
  sleep 0.05
done
[ "$decision" = none ] && exit 0

started=$(sed -n 's/^ *"started_at_ms": *\([0-9][0-9]*\).*/\1/p' "$request")
id=$(sed -n 's/^ *"request_id": *"\([^"]*\)".*/\1/p' "$request")
word="$decision"
if [ "$decision" = stale ]; then
  started=$((started - 1))
  word=kill
fi
now=$(($(date +%s) * 1000))
tmp="$answer.$$.tmp"
printf '{\n  "request_started_at_ms": %s,\n  "decision": "%s",\n  "answered_at_ms": %s,\n  "request_id": "%s"\n}' \
  "$started" "$word" "$now" "$id" > "$tmp"
mv -f "$tmp" "$answer"
[ -n "${VV_MANAGER_LOG:-}" ] && printf '%s %s\n' "$decision" "$id" >> "$VV_MANAGER_LOG"
exit 0

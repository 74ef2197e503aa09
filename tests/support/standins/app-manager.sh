#!/bin/sh
# Stand-in for the manager program: records its arguments, one per line, in
# the file named by VV_MANAGER_RECORD (appending a line "--" after each start).
if [ -n "$VV_MANAGER_RECORD" ]; then
  for a in "$@"; do printf '%s\n' "$a" >> "$VV_MANAGER_RECORD"; done
  printf -- '--\n' >> "$VV_MANAGER_RECORD"
fi
exit 0

#!/usr/bin/env bash
# Installs what the build and the tests need and is not on the machine yet.
# Safe to run again: packages already present are skipped, and the npm tree of
# tests/e2e is only reinstalled when its lock file changed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config clang
  libgtest-dev libgmock-dev
  libboost1.81-all-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libfmt-dev
  libsqlite3-dev libicu-dev
  nodejs npm chromium openssl
  desktop-file-utils git python3
  nginx-light
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # nodejs/npm may come from elsewhere (NodeSource, nvm); a working binary is enough.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

e2e="$here/tests/e2e"
if [[ -f "$e2e/package-lock.json" ]]; then
  stamp="$e2e/node_modules/.lock-stamp"
  want="$(sha256sum "$e2e/package-lock.json" | cut -d' ' -f1)"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    echo "install-deps: npm ci in tests/e2e"
    (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$stamp"
  fi
fi

#!/usr/bin/env bash
# Installs the Debian packages that are missing. `scripts/deps.sh` installs
# what a build needs; `scripts/deps.sh --test` also installs the real servers
# the test suite starts on loopback (listed in scripts/packages/*.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

lists=("$here/packages/build.txt")
if [[ "${1:-}" == "--test" ]]; then
  for f in "$here"/packages/*.txt; do
    [[ "$f" == "$here/packages/build.txt" ]] || lists+=("$f")
  done
fi

wanted=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $wanted; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
# Never let a package install start a system service (port 25 and 53 must
# stay free for the servers the tests start themselves).
# The file is taken away again when this script made it (on every way
# out): left behind, it keeps every service of any later install on the
# machine from starting.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod 755 /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
# Postfix asks how to configure itself; the tests bring their own config.
echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections 2>/dev/null || true
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

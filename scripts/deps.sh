#!/bin/bash
# Installs the Debian packages the build, the tests and the sandbox need,
# only those that are missing.
set -euo pipefail
# Build: compilers, CMake, Ninja, the libraries. Tests: GoogleTest, Google
# Benchmark, the servers and tools they start (mosquitto, redis-server,
# openssl, ip, unshare/nsenter, ps). Fuzz targets: clang and its libFuzzer
# runtime. ccache keeps the four builds short when the tree was built before
# (in another clone too).
PKGS=(build-essential cmake ninja-build pkg-config git
      libcjson-dev libpaho-mqtt-dev libssl-dev openssl libcurl4-openssl-dev libsqlite3-dev
      libhiredis-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
      mosquitto mosquitto-clients redis-server iproute2 util-linux procps xxd tar gzip
      clang libclang-rt-14-dev ccache)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""  # root (as in CI) needs no sudo
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

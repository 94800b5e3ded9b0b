#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent and non-interactive; safe to run again.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ca-certificates
  # libraries the programs link against
  libzmq3-dev libprotobuf-dev protobuf-compiler liblog4cplus-dev libcurl4-openssl-dev
  libsqlite3-dev libjsoncpp-dev nlohmann-json3-dev zlib1g-dev libminizip-dev
  libnl-3-dev libnl-genl-3-dev
  # tests, benchmarks and stand-in services
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssl lldb sqlite3 unzip
  # the demo script asks the stand-in service what it received
  curl
  # tests with fixed ports bring up the loopback of their private network namespace
  iproute2
  # fuzzing: clang with libFuzzer, and the symbolizer for readable sanitizer stacks
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

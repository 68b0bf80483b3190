#!/usr/bin/env bash
# Installs the Debian packages the host build, the tests and the tools need.
# Idempotent: a quick dpkg query when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  libcjson-dev libhttp-parser-dev libmosquitto-dev libssl-dev libmbedtls-dev
  zlib1g-dev libpng-dev libwslay-dev librlottie-dev
  libnanopb-dev nanopb protobuf-compiler
  libstb-dev
  python3 python3-pytest python3-pil python3-fonttools mosquitto openssl socat netcat-openbsd
  wrk nginx-light
  gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib libnewlib-arm-none-eabi
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs what the build, the tests, the example node and the benchmark
# scripts need on a Debian machine. Only missing packages are installed; run
# as root (or with sudo).
set -euo pipefail

packages=(cmake g++ make ninja-build libgtest-dev libbenchmark-dev clang clang-format libclang-rt-dev
          zip unzip arj arc p7zip-full binkd time strace python3 mandoc logrotate)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/bin/sh
# Installs everything Tarnstock needs to build and test, from Debian's packages.
# Safe to run again: apt-get skips what is already installed. Runs as root, or
# through sudo for any other user.
set -eu

packages="
  build-essential g++ cmake pkg-config make
  libxmlrpc-core-c3-dev libxmlrpc-c++8-dev libcurl4-openssl-dev
  libgsl-dev libpcap-dev uuid-dev libgtest-dev libexpat1-dev libmicrohttpd-dev
  nlohmann-json3-dev python3-matplotlib
  python3 tcpdump iproute2 procps
  clang-14 libclang-rt-14-dev clang-format
  vde2 nftables iputils-ping
  valgrind
  mandoc
  systemd bash-completion
"

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "install-deps: run this as root or install sudo" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
$as_root apt-get update -q
# shellcheck disable=SC2086 # the list is split into words on purpose
$as_root apt-get install -y -q --no-install-recommends $packages

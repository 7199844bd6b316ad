#!/usr/bin/env bash
# Installs everything pak-slice needs to build, test and fuzz on Debian 12.
# Idempotent: when every package is already present it only checks and exits.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libzstd-dev libssl-dev zlib1g-dev
  libcli11-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev  # pak-cdn reads stores over HTTP(S)
  liburing-dev  # re-bakes compare existing shard files in batches
  libsodium-dev  # signed releases: Ed25519, BLAKE2b, scrypt
  minisign  # the independent verifier and signer of the release tests
  python3  # the tests' HTTP server
  # the S3 tests: a one-node Ceph cluster with radosgw (scripts/s3-test-server.sh),
  # boto3 as the independent client, rclone for bench/publish.sh
  ceph-mon ceph-osd radosgw ceph-common uuid-runtime python3-boto3 rclone
  awscli  # the third tool bench/publish.sh compares publish with
  varnish  # the cache tests: a real HTTP cache in front of the test origins
  time  # /usr/bin/time -v: peak memory in bench/scale.sh and bench/publish.sh
  # libFuzzer targets are built with clang-16 against libc++
  clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev libclang-rt-16-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

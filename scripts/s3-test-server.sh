#!/usr/bin/env bash
# A one-node Ceph cluster with one radosgw, for tests of the S3 code: every
# file, socket and log under DIR, bound to 127.0.0.1 on ports nobody uses.
#
#   s3-test-server.sh start DIR [OWNER_PID]   prints "http://127.0.0.1:PORT ACCESS_KEY SECRET_KEY" when
#                                             the gateway answers; with OWNER_PID the cluster stops by
#                                             itself once that process is gone (a test binary that crashed)
#   s3-test-server.sh stop DIR                stops the processes that `start DIR` started, by the PIDs it recorded
#
# The cluster's own authentication is off; the gateway still checks every S3
# request's signature against the user created here.
set -euo pipefail

command=${1:-}
directory=${2:-}
owner=${3:-}
if [ -z "$command" ] || [ -z "$directory" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

access_key=pak-test-access
secret_key=pak-test-secret-$(printf '%s' "$directory" | sha256sum | cut -c1-16)

# The OSD keeps its objects in memory (the tests), or with PAK_S3_DISK_BYTES
# set in a file of that many bytes under DIR (a benchmark of millions of
# objects, which in memory take some 16 KB each).
object_store_settings() {
  if [ -n "${PAK_S3_DISK_BYTES:-}" ]; then
    printf 'osd objectstore = bluestore\nbluestore block path = %s\nbluestore block create = true\n' "$directory/osd/block"
    printf 'bluestore block size = %s\nosd memory target = 2147483648\n' "$PAK_S3_DISK_BYTES"
  else
    printf 'osd objectstore = memstore\nmemstore device bytes = 2147483648\n'
  fi
}

# A port nothing listens on now, chosen by the kernel.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits until "$@" succeeds, at most $1 tenths of a second.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Stops each recorded process: SIGTERM, then SIGKILL after a short grace
# (the gateway takes seconds to exit on SIGTERM).
stop_cluster() {
  local pid_file=$directory/pids
  [ -f "$pid_file" ] || return 0
  local pids
  pids=$(tac "$pid_file")
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 20); do
    local alive=0
    for pid in $pids; do if kill -0 "$pid" 2>/dev/null; then alive=1; fi; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  done
  rm -f "$pid_file"
}

# Runs a daemon in the background with its output in the log directory and records its PID.
start_daemon() {
  local name=$1
  shift
  setsid "$@" >"$directory/log/$name.out" 2>&1 </dev/null &
  echo $! >>"$directory/pids"
}

gateway_answers() {
  python3 - "$1" "$access_key" "$secret_key" <<'EOF'
import sys, boto3, botocore.config
client = boto3.client("s3", endpoint_url=sys.argv[1], aws_access_key_id=sys.argv[2],
                      aws_secret_access_key=sys.argv[3], region_name="us-east-1",
                      config=botocore.config.Config(retries={"max_attempts": 1}, connect_timeout=1, read_timeout=2))
client.list_buckets()
EOF
}

start_cluster() {
  if [ -f "$directory/pids" ]; then
    echo "$0: a cluster already runs in $directory" >&2
    exit 1
  fi
  mkdir -p "$directory"
  directory=$(cd "$directory" && pwd)
  rm -rf "$directory/run" "$directory/log" "$directory/mon" "$directory/osd" "$directory/rgw"
  mkdir -p "$directory/run" "$directory/log" "$directory/mon" "$directory/osd/0" "$directory/rgw" "$directory/tmp" "$directory/crash"
  : >"$directory/keyring"
  local fsid mon_port gateway_port osd_uuid conf
  fsid=$(uuidgen)
  osd_uuid=$(uuidgen)
  mon_port=$(free_port)
  gateway_port=$(free_port)
  conf=$directory/ceph.conf
  cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
ms bind msgr2 = true
auth cluster required = none
auth service required = none
auth client required = none
run dir = $directory/run
admin socket = $directory/run/\$cluster-\$name.asok
log file = $directory/log/\$cluster-\$name.log
pid file = $directory/run/\$cluster-\$name.pid
crash dir = $directory/crash
tmp dir = $directory/tmp
keyring = $directory/keyring
log to syslog = false
err to syslog = false
log to journald = false
err to journald = false
log to stderr = false
err to stderr = false
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
osd crush chooseleaf type = 0
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon max pg per osd = 1000
paxos propose interval = 0.1
mon data = $directory/mon/\$cluster-\$id

[osd]
$(object_store_settings)
osd data = $directory/osd/\$id

[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$gateway_port tcp_nodelay=1
rgw data = $directory/rgw
auth client required = none
ms mon client mode = crc
EOF
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$directory/monmap" >/dev/null
  ceph-mon -c "$conf" --mkfs -i a --monmap "$directory/monmap" >"$directory/log/mkfs-mon.out" 2>&1
  start_daemon mon ceph-mon -c "$conf" -i a -f
  if ! wait_for 300 ceph -c "$conf" --connect-timeout 5 mon stat; then
    echo "$0: the monitor did not answer; see $directory/log" >&2
    stop_cluster
    exit 1
  fi
  ceph -c "$conf" osd new "$osd_uuid" >/dev/null
  ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >"$directory/log/mkfs-osd.out" 2>&1
  start_daemon osd ceph-osd -c "$conf" -i 0 -f
  if ! wait_for 300 sh -c "ceph -c '$conf' osd stat -f json | grep -q '\"num_up_osds\":1'"; then
    echo "$0: the OSD did not come up; see $directory/log" >&2
    stop_cluster
    exit 1
  fi
  radosgw-admin -c "$conf" user create --uid test --display-name test \
    --access-key "$access_key" --secret-key "$secret_key" >/dev/null 2>"$directory/log/user.out"
  start_daemon rgw radosgw -c "$conf" -n client.rgw.a -f
  local endpoint=http://127.0.0.1:$gateway_port
  if ! wait_for 600 gateway_answers "$endpoint"; then
    echo "$0: the gateway did not answer; see $directory/log" >&2
    stop_cluster
    exit 1
  fi
  echo "$endpoint $access_key $secret_key" | tee "$directory/endpoint"
  if [ -n "$owner" ]; then
    setsid bash -c 'while kill -0 "$1" 2>/dev/null && [ -f "$2/pids" ]; do sleep 1; done; exec bash "$3" stop "$2"' \
      watcher "$owner" "$directory" "$(readlink -f "$0")" >/dev/null 2>&1 </dev/null &
  fi
}

case $command in
  start) start_cluster ;;
  stop) stop_cluster ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac

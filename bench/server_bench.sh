#!/usr/bin/env bash
# parvolane-server (SQLite, its default settings) against nginx on this machine, measured in one run:
#   1. authenticated GET /cloud/tracks of an account with 200 tracks, and GET /healthz, 64 connections (wrk):
#      requests/s and latency percentiles, against nginx serving the same JSON as static files (rounds
#      alternate); then the same over PostgreSQL (a private cluster in the temporary folder) when PostgreSQL 15
#      is installed
#   2. upload and download of a 15 MiB file (curl, one at a time, alternating): MB/s of each transfer, against
#      nginx taking the same file by WebDAV PUT and serving it
#   3. peak resident memory of the server during 20 parallel 15 MiB uploads, against its peak when idle
#   4. logins/s at the default argon2id cost (wrk, 8 connections), against the argon2 reference tool
#      computing the same hashes two at a time (the server's default number of hash workers); and logins
#      for an email that has no account, which must cost the same (throttling is off on this server)
# Usage: bench/server_bench.sh [BUILD_DIR]   (default build/release, release preset)
# Needs: wrk nginx curl argon2 (apt-get install wrk nginx curl argon2); the nginx service is not used.
# ROUNDS (default 3) sets the listing rounds, TRANSFERS (default 15) the transfers of each kind, TRACKS
# (default 200) the tracks listed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROUNDS=${ROUNDS:-3}
TRANSFERS=${TRANSFERS:-15}
TRACKS=${TRACKS:-200}
for tool in wrk nginx curl argon2 python3; do
  command -v "$tool" >/dev/null || { echo "server_bench: $tool is missing (apt-get install wrk nginx curl argon2)" >&2; exit 2; }
done
cmake --preset release -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target parvolane-server -j2 >/dev/null
SERVER_BIN="$BUILD/server/parvolane-server"

WORK=$(mktemp -d)
PIDS=()
PG_BIN=/usr/lib/postgresql/15/bin
PG_STARTED=
# PostgreSQL refuses to run as root: as root its commands run as nobody.
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi; }
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$PG_STARTED" ] || as_pg "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# nginx's workers run as nobody when started as root.
chmod 755 "$WORK"
mkdir -p "$WORK/www/put" "$WORK/nginx"
chmod 777 "$WORK/www/put"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts a server with the given data folder and settings; sets SERVER_PID and SERVER_URL.
start_server() {
  local data=$1; shift
  "$SERVER_BIN" --data "$data" --listen 127.0.0.1:0 --access-log off "$@" >"$data.out" 2>"$data.err" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  for _ in $(seq 100); do
    grep -q '^listening on' "$data.out" 2>/dev/null && break
    sleep 0.1
  done
  SERVER_URL=$(sed -n 's/^listening on //p' "$data.out")
  [ -n "$SERVER_URL" ] || { echo "server_bench: the server did not start" >&2; cat "$data.err" >&2; exit 1; }
}

json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
register() {
  curl -sf -H 'Content-Type: application/json' \
    -d "{\"email\":\"$2\",\"password\":\"password1\",\"deviceName\":\"Bench device\"}" "$1/auth/register" |
    json_field token
}
upload() { # URL TOKEN TITLE FILE → "status seconds"
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Expect:' -H "Authorization: Bearer $2" \
    -F "title=$3" -F "file=@$4;type=application/octet-stream" "$1/cloud/tracks"
}

# The files: 50 small tracks for the listing, one 15 MiB rep.
head -c 4096 /dev/urandom >"$WORK/small.wav"
head -c $((15 * 1024 * 1024)) /dev/urandom >"$WORK/rep.wav"
MB=$(python3 -c 'print(15 * 1024 * 1024 / 1e6)')

start_server "$WORK/data" --quota-bytes $((64 * 1024 * 1024 * 1024)) \
  --login-failures-per-account 0 --login-failures-per-address 0 \
  --login-failures-per-account-overall 0
URL=$SERVER_URL
TOKEN=$(register "$URL" bench@band.example)
for i in $(seq -w 1 "$TRACKS"); do
  read -r status _ < <(upload "$URL" "$TOKEN" "Cadence $i — 128 BPM" "$WORK/small.wav")
  [ "$status" = 200 ] || { echo "server_bench: upload $i answered $status" >&2; exit 1; }
done
curl -sf -H "Authorization: Bearer $TOKEN" "$URL/cloud/tracks" >"$WORK/www/tracks.json"
curl -sf "$URL/healthz" >"$WORK/www/healthz.json"
cp "$WORK/rep.wav" "$WORK/www/rep.wav"
chmod 644 "$WORK/www/"*.*

NGINX_PORT=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { application/json json; }
  default_type application/octet-stream;
  client_body_temp_path $WORK/www/put/.tmp;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    client_max_body_size 100m;
    location /put/ { dav_methods PUT DELETE; }
  }
}
EOF
nginx -p "$WORK/nginx/" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
PIDS+=($!)
NGINX="http://127.0.0.1:$NGINX_PORT"
for _ in $(seq 100); do curl -sf -o /dev/null "$NGINX/tracks.json" && break; sleep 0.1; done
cmp -s <(curl -sf "$NGINX/tracks.json") "$WORK/www/tracks.json" || { echo "server_bench: nginx does not serve" >&2; exit 1; }

# 1. The listing. The Lua script prints one line: requests/s, latency p50 p95 p99 max (ms), failures.
cat >"$WORK/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.3f %.3f %.3f %.3f %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(95) / 1000, latency:percentile(99) / 1000,
    latency.max / 1000, e.connect + e.read + e.write + e.status + e.timeout))
end
EOF
wrk_run() { wrk "$@" | sed -n 's/^RESULT //p'; }
listing_rounds() { # OUT URL TOKEN
  : >"$1"
  for round in $(seq "$ROUNDS"); do
    echo "nginx $(wrk_run -t2 -c64 -d10s -s "$WORK/report.lua" "$NGINX/tracks.json")" >>"$1"
    echo "server $(wrk_run -t2 -c64 -d10s -s "$WORK/report.lua" -H "Authorization: Bearer $3" "$2/cloud/tracks")" >>"$1"
    echo "nginx-health $(wrk_run -t2 -c64 -d10s -s "$WORK/report.lua" "$NGINX/healthz.json")" >>"$1"
    echo "server-health $(wrk_run -t2 -c64 -d10s -s "$WORK/report.lua" "$2/healthz")" >>"$1"
  done
}
listing_rounds "$WORK/listing.txt" "$URL" "$TOKEN"

# 1b. The same listing from a server over PostgreSQL, when it is installed.
: >"$WORK/listing-pg.txt"
if [ -x "$PG_BIN/pg_ctl" ]; then
  mkdir -p "$WORK/pg"
  [ "$(id -u)" != 0 ] || chown nobody "$WORK/pg"
  as_pg "$PG_BIN/initdb" -D "$WORK/pg/data" -U postgres --auth=trust -E UTF8 --no-sync >"$WORK/initdb.log" 2>&1
  as_pg "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -l "$WORK/pg/server.log" -w -t 60 \
    -o "-k $WORK/pg -c listen_addresses=" start >/dev/null
  PG_STARTED=1
  as_pg "$PG_BIN/createdb" -h "$WORK/pg" -U postgres parvolane
  mkdir -p "$WORK/pgserver"
  start_server "$WORK/pgserver/x" --database "host=$WORK/pg user=postgres dbname=parvolane"
  PG_URL=$SERVER_URL
  PG_TOKEN=$(register "$PG_URL" bench@band.example)
  for i in $(seq -w 1 "$TRACKS"); do
    read -r status _ < <(upload "$PG_URL" "$PG_TOKEN" "Cadence $i — 128 BPM" "$WORK/small.wav")
    [ "$status" = 200 ] || { echo "server_bench: upload $i over PostgreSQL answered $status" >&2; exit 1; }
  done
  listing_rounds "$WORK/listing-pg.txt" "$PG_URL" "$PG_TOKEN"
  kill "$SERVER_PID"
fi

# 2. Transfers of the 15 MiB file, one at a time, ours and nginx's alternating.
: >"$WORK/transfers.txt"
for i in $(seq "$TRANSFERS"); do
  echo "upload-server $(upload "$URL" "$TOKEN" "Rep $i" "$WORK/rep.wav")" >>"$WORK/transfers.txt"
  echo "upload-nginx $(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H 'Expect:' -T "$WORK/rep.wav" "$NGINX/put/rep-$i.wav")" >>"$WORK/transfers.txt"
done
REP_ID=$(curl -sf -H "Authorization: Bearer $TOKEN" "$URL/cloud/tracks" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["tracks"][-1]["id"])')
cmp -s <(curl -sf -H "Authorization: Bearer $TOKEN" "$URL/cloud/tracks/$REP_ID/download") "$WORK/rep.wav" ||
  { echo "server_bench: the download differs from the upload" >&2; exit 1; }
for i in $(seq "$TRANSFERS"); do
  echo "download-server $(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "Authorization: Bearer $TOKEN" "$URL/cloud/tracks/$REP_ID/download")" >>"$WORK/transfers.txt"
  echo "download-nginx $(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$NGINX/rep.wav")" >>"$WORK/transfers.txt"
done

# 4. Logins at the default cost (the main server runs with it), and the same hashes by the reference tool.
cat "$WORK/report.lua" >"$WORK/login.lua"
cat >>"$WORK/login.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"email":"bench@band.example","password":"password1","deviceName":"Bench device"}'
wrk.headers["Content-Type"] = "application/json"
EOF
LOGINS=$(wrk_run -t1 -c8 -d15s --timeout 10s -s "$WORK/login.lua" "$URL/auth/login")
sed 's/bench@band.example/nobody@band.example/' "$WORK/login.lua" >"$WORK/unknown.lua"
UNKNOWN=$(wrk_run -t1 -c8 -d15s --timeout 10s -s "$WORK/unknown.lua" "$URL/auth/login")
HASHES=40
START=$(date +%s.%N)
seq "$HASHES" | xargs -P2 -I{} sh -c 'printf password1 | argon2 parvolanesalt{} -id -t 2 -k 19456 -p 1 -r >/dev/null'
END=$(date +%s.%N)
ARGON_RATE=$(python3 -c "print($HASHES / ($END - $START))")

# 3. Peak memory: a fresh server, its peak after start and one request, then during 20 parallel uploads.
start_server "$WORK/mem" --quota-bytes $((64 * 1024 * 1024 * 1024))
MEM_TOKEN=$(register "$SERVER_URL" memory@band.example)
curl -sf -o /dev/null -H "Authorization: Bearer $MEM_TOKEN" "$SERVER_URL/cloud/tracks"
hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
IDLE_KB=$(hwm "$SERVER_PID")
UPLOADS=()
for i in $(seq 20); do
  upload "$SERVER_URL" "$MEM_TOKEN" "Parallel $i" "$WORK/rep.wav" >"$WORK/parallel-$i.txt" &
  UPLOADS+=($!)
done
wait "${UPLOADS[@]}"
PEAK_KB=$(hwm "$SERVER_PID")
STORED=$(cat "$WORK"/parallel-*.txt | grep -c '^200 ' || true)

python3 - "$WORK/listing.txt" "$WORK/transfers.txt" "$LOGINS" "$ARGON_RATE" "$IDLE_KB" "$PEAK_KB" "$STORED" "$MB" \
  "$UNKNOWN" "$WORK/listing-pg.txt" <<'PY'
import statistics, sys
listing, transfers, logins, argon_rate, idle_kb, peak_kb, stored, mb, unknown, listing_pg = sys.argv[1:]
mb = float(mb)

def report_listing(path, title, suffix=""):
    rows = [line.split() for line in open(path)]
    if not rows:
        print(f"{title}: skipped (PostgreSQL 15 is not installed)")
        return
    side = lambda name: [list(map(float, r[1:])) for r in rows if r[0] == name]
    nginx, ours = side("nginx" + suffix), side("server" + suffix)
    print(f"{title}, 64 connections, wrk 10 s per round (requests/s; latency ms p50 p95 p99 max; failures)")
    for i, (n, o) in enumerate(zip(nginx, ours), 1):
        print(f"   round {i}: nginx {n[0]:.0f}/s  p50 {n[1]:.2f} p95 {n[2]:.2f} p99 {n[3]:.2f} max {n[4]:.1f}  fail {n[5]:.0f}"
              f" | server {o[0]:.0f}/s  p50 {o[1]:.2f} p95 {o[2]:.2f} p99 {o[3]:.2f} max {o[4]:.1f}  fail {o[5]:.0f}"
              f" | rate ratio {o[0] / n[0]:.2f}")
    ratio = statistics.median(o[0] / n[0] for n, o in zip(nginx, ours))
    p95 = statistics.median(o[2] for o in ours)
    nginx_p95 = statistics.median(n[2] for n in nginx)
    print(f"   median rate ratio server/nginx {ratio:.2f} (target >= 0.5); median p95 server {p95:.2f} ms, "
          f"nginx {nginx_p95:.2f} ms, ratio {p95 / nginx_p95:.2f} (target <= 1.5)")

report_listing(listing, "1. Listing of the account's tracks over SQLite")
report_listing(listing, "1. /healthz over SQLite", "-health")
report_listing(listing_pg, "1b. The listing over PostgreSQL (one process, private cluster)")
report_listing(listing_pg, "1b. /healthz over PostgreSQL", "-health")

events = {}
for line in open(transfers):
    kind, status, seconds = line.split()
    events.setdefault(kind, []).append((status, float(seconds)))
def stats(kind):
    speeds = sorted(mb / s for status, s in events[kind] if status in ("200", "201", "204"))
    failed = sum(status not in ("200", "201", "204") for status, _ in events[kind])
    p05 = speeds[max(0, int(len(speeds) * 0.05 + 0.5) - 1)]
    return statistics.median(speeds), p05, speeds[0], failed
print(f"2. 15 MiB transfers, {len(events['upload-server'])} each (MB/s: median, 5th percentile, slowest)")
for what in ("upload", "download"):
    o, n = stats(f"{what}-server"), stats(f"{what}-nginx")
    print(f"   {what}: server {o[0]:.0f} / {o[1]:.0f} / {o[2]:.0f} (failed {o[3]}) | nginx {n[0]:.0f} / {n[1]:.0f} / {n[2]:.0f}"
          f" (failed {n[3]}) | median ratio {o[0] / n[0]:.2f}")

idle, peak = int(idle_kb) / 1024, int(peak_kb) / 1024
print(f"3. Peak RSS during 20 parallel 15 MiB uploads ({stored} stored): {peak:.1f} MB (target < 64); idle peak "
      f"{idle:.1f} MB; above idle {peak - idle:.1f} MB for {20 * mb:.0f} MB in flight")

l = logins.split()
rate = float(l[0])
print(f"4. Logins at argon2id 2 passes, 19 MiB: {rate:.1f}/s (p50 {float(l[1]):.0f} ms, p95 {float(l[2]):.0f} ms, "
      f"max {float(l[4]):.0f} ms, failures {l[5]}); argon2 tool, 2 at a time: {float(argon_rate):.1f} hashes/s; "
      f"ratio {rate / float(argon_rate):.2f}")
u = unknown.split()
print(f"   logins for an email without an account: {float(u[0]):.1f}/s (p50 {float(u[1]):.0f} ms, p95 {float(u[2]):.0f} ms,"
      f" {u[5]} answered 401); unknown / known rate {float(u[0]) / rate:.2f} (equal cost: about 1)")
PY

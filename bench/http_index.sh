#!/bin/sh
# GET / requests per second at 64 keep-alive connections: the service beside nginx serving a
# static 38-byte file on loopback, in one run.
#   bench/http_index.sh [build dir] [seconds per round]   (ROUNDS=5 rounds of each)
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${2:-10}"
threads="${WRK_THREADS:-4}"
work="$(mktemp -d)"
trap 'kill $svc $ngx 2>/dev/null || true; [ -n "$KEEP" ] || rm -rf "$work"' EXIT

chmod 755 "$work"
mkdir -p "$work/svc" "$work/www" "$work/nginx"
echo '{"Folder": "images"}' > "$work/svc/config.json"
printf 'Welcome! To send images, go to /image\n' > "$work/www/index.txt"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:3051;
    root $work/www;
    location = / { default_type "text/plain; charset=utf-8"; rewrite ^ /index.txt break; }
  }
}
CONF

(cd "$work/svc" && exec "$build/imageservice" >/dev/null 2>"$work/svc/stderr.log") &
svc=$!
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
ngx=$!
sleep 1
curl -sf http://127.0.0.1:3050/ >/dev/null
curl -sf http://127.0.0.1:3051/ >/dev/null

# Short runs, alternating, so both see the same machine; medians and their ratio at the end.
rounds="${ROUNDS:-5}"
: > "$work/ours.txt"
: > "$work/nginx.txt"
i=0
while [ "$i" -lt "$rounds" ]; do
  wrk -t"$threads" -c64 -d"${seconds}s" http://127.0.0.1:3050/ | awk '/Requests\/sec/ {print $2}' >> "$work/ours.txt"
  wrk -t"$threads" -c64 -d"${seconds}s" http://127.0.0.1:3051/ | awk '/Requests\/sec/ {print $2}' >> "$work/nginx.txt"
  i=$((i + 1))
done
median() { sort -n "$1" | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
ours=$(median "$work/ours.txt")
theirs=$(median "$work/nginx.txt")
echo "imageservice GET /, requests/s per round: $(tr '\n' ' ' < "$work/ours.txt")"
echo "nginx 38-byte file, requests/s per round: $(tr '\n' ' ' < "$work/nginx.txt")"
echo "medians: imageservice $ours, nginx $theirs, ratio $(awk "BEGIN {printf \"%.2f\", $ours / $theirs}")"
echo "log lines written: $(wc -l < "$work/svc/stderr.log")"

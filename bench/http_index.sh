#!/bin/sh
# GET / requests per second at 64 keep-alive connections: the service beside nginx serving a
# static 38-byte file on loopback, in one run.
#   bench/http_index.sh [build dir] [seconds]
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

echo "== imageservice GET / (stderr to a file)"
wrk -t"$threads" -c64 -d"${seconds}s" http://127.0.0.1:3050/
echo "== nginx static 38-byte file"
wrk -t"$threads" -c64 -d"${seconds}s" http://127.0.0.1:3051/

# Serving a folder over plain HTTP on 127.0.0.1 with nginx, for the demo and the benchmarks: a free port,
# a generated configuration, and everything nginx writes kept in one state folder. Source this file
# (POSIX sh), then:
#   start_local_nginx STATE_DIR ROOT [HTTP_DIRECTIVES]
#       starts nginx in the background, serving ROOT; sets nginx_pid and nginx_port; returns once it
#       accepts connections (or after about 5 s).
#   stop_local_nginx
start_local_nginx() {
  nginx_state=$1
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$nginx_state"
  cat > "$nginx_state/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $nginx_state/nginx.pid;
error_log $nginx_state/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $nginx_state/body;
  proxy_temp_path $nginx_state/proxy;
  fastcgi_temp_path $nginx_state/fastcgi;
  uwsgi_temp_path $nginx_state/uwsgi;
  scgi_temp_path $nginx_state/scgi;
  ${3:-}
  server { listen 127.0.0.1:$nginx_port; root $2; }
}
CONF
  /usr/sbin/nginx -p "$nginx_state" -c "$nginx_state/nginx.conf" -e "$nginx_state/error.log" &
  nginx_pid=$!
  python3 - "$nginx_port" <<'PY'
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()
        break
    except OSError:
        time.sleep(0.05)
PY
}

stop_local_nginx() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}

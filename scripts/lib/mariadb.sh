# Private MariaDB servers for the tests and the local default installation.
# Source this file; it touches no system service.

# free_port: prints a free TCP port on loopback.
free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# mariadb_start DIR PORT [OPTION...]: initialises DIR when empty and starts a
# server on 127.0.0.1:PORT with its socket, pid file and log inside DIR; the
# options, if any, are added to (and override) the server's own below.
mariadb_start() {
  local dir=$1 port=$2
  shift 2
  mkdir -p "$dir"
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$dir/data" \
      --skip-test-db --innodb-log-file-size=8M >"$dir/install.log" 2>&1 || {
        cat "$dir/install.log" >&2; return 1; }
  fi
  mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/data" \
    --socket="$dir/mysqld.sock" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" --skip-log-bin \
    --skip-name-resolve --performance-schema=OFF --innodb-buffer-pool-size=64M \
    --max-connections=1000 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci "$@" \
    >/dev/null 2>&1 </dev/null &
  local i
  for i in $(seq 1 200); do
    if mariadb-admin --no-defaults --socket="$dir/mysqld.sock" ping >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.05
  done
  echo "MariaDB did not start; its log:" >&2
  tail -n 30 "$dir/error.log" >&2
  return 1
}

# mariadb_sql DIR SQL: runs SQL as root over the server's socket.
mariadb_sql() {
  mariadb --no-defaults --socket="$1/mysqld.sock" -uroot -e "$2"
}

# mariadb_stop DIR: stops the server whose pid file is in DIR.
mariadb_stop() {
  local dir=$1 pid
  [ -f "$dir/mysqld.pid" ] || return 0
  pid=$(cat "$dir/mysqld.pid" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local i
  for i in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

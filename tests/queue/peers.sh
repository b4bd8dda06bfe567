#!/bin/bash
# Private PostgreSQL and RabbitMQ servers on loopback for the queue tests:
#   peers.sh pg_up DIR PORT | pg_down DIR
#   peers.sh rmq_up DIR PORT EPMD_PORT | rmq_down DIR
# Each keeps all its files in DIR; nothing listens beyond 127.0.0.1.
set -u

# initdb and postgres refuse root: as root they run as nobody (from /, which
# nobody may enter).
_asuser() {
  if [ "$(id -u)" = 0 ]; then (cd / && exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@")
  else "$@"; fi
}

PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
pg_up() {
  local d=$1 port=$2
  mkdir -p "$d" || return 1
  [ "$(id -u)" != 0 ] || chown nobody:nogroup "$d"
  if [ ! -d "$d/data" ]; then
    _asuser "$PGBIN/initdb" -D "$d/data" -U postgres -A trust -E UTF8 --locale=C --no-sync \
        --no-instructions >"$d/initdb.log" 2>&1 || { cat "$d/initdb.log"; return 1; }
  fi
  _asuser "$PGBIN/pg_ctl" -D "$d/data" -l "$d/server.log" -w -t 30 \
      -o "-p $port -k $d -c listen_addresses=127.0.0.1 -F" start >/dev/null || { cat "$d/server.log"; return 1; }
}
pg_down() { _asuser "$PGBIN/pg_ctl" -D "$1/data" -m fast -w stop >/dev/null; }

# Not /usr/sbin/rabbitmq-*: those switch to the user rabbitmq (its HOME,
# its cookie).
RMQBIN=/usr/lib/rabbitmq/bin
rmq_env() {
  local d=$1 port=$2 epmd=$3
  export HOME=$d RABBITMQ_NODENAME=ambrelle$port@localhost RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT=$port RABBITMQ_DIST_PORT=$((port+1)) \
    RABBITMQ_MNESIA_BASE=$d/mnesia RABBITMQ_LOG_BASE=$d/log RABBITMQ_LOGS=- \
    RABBITMQ_CONFIG_FILE=$d/rabbitmq.conf RABBITMQ_ADVANCED_CONFIG_FILE=$d/advanced.config \
    RABBITMQ_CONF_ENV_FILE=$d/rabbitmq-env.conf RABBITMQ_ENABLED_PLUGINS_FILE=$d/enabled_plugins \
    ERL_EPMD_PORT=$epmd ERL_EPMD_ADDRESS=127.0.0.1 \
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}" \
    RABBITMQ_CTL_ERL_ARGS="-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}"
}
# Ready = the AMQP 0-9-1 handshake answers with Connection.Start.
amqp_ready() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf 'AMQP\0\0\x09\x01' >&3 && head -c 11 <&3 | od -An -tx1" \
    2>/dev/null | tr -d ' \n' | grep -q '^010000.\{8\}000a000a$'
}
rmq_up() {
  local d=$1 port=$2 epmd=$3 i
  mkdir -p "$d/log" || return 1
  if [ ! -s "$d/epmd.pid" ] || ! kill -0 "$(cat "$d/epmd.pid")" 2>/dev/null; then
    (cd / && exec epmd -port "$epmd" -address 127.0.0.1) >"$d/epmd.log" 2>&1 &
    echo $! >"$d/epmd.pid"
    for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$epmd) 2>/dev/null && break; sleep 0.02; done
  fi
  (rmq_env "$d" "$port" "$epmd"; cd "$d" && exec $RMQBIN/rabbitmq-server) >>"$d/server.log" 2>&1 &
  echo $! >"$d/server.pid"
  for i in $(seq 600); do  # a failed boot still exits 0: watch the process
    amqp_ready "$port" && return 0
    kill -0 "$(cat "$d/server.pid")" 2>/dev/null || { tail -20 "$d/server.log"; return 1; }
    sleep 0.1
  done
  return 1
}
# The server script stops beam on SIGTERM and waits for it; epmd stays for
# a restart unless "all".
rmq_down() {
  local p
  p=$(cat "$1/server.pid")
  kill -TERM "$p" 2>/dev/null
  for i in $(seq 600); do [ -n "$(ps -o stat= -p "$p" | grep -v Z)" ] || break; sleep 0.05; done
  [ "${2:-}" != all ] || kill "$(cat "$1/epmd.pid")" 2>/dev/null
  return 0
}

"$@"

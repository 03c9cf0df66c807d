# Two network namespaces for the tunnel benchmarks, wired the way the tunnel's
# end-to-end tests wire theirs (all in 198.18.0.0/15):
#
#   client  veth-c 198.18.1.1/24 ── veth-s 198.18.1.2/24  server
#   default route via 198.18.1.2                          ss-server on 198.18.1.2:8388
#                                                         services on 198.18.2.1 (lo)
#
# Sourced, not run (hence no .sh: scripts/bench runs every bench/*/*.sh). Call
# bench_ns_init NAME [DIR] first: it picks PID-suffixed namespace names, makes a
# work directory (or uses DIR, which is kept) and installs the traps that stop every program started with
# bench_ns_start and delete both namespaces by name on every exit, Ctrl-C
# included. A script that needs more clean-up defines bench_ns_extra_cleanup.

bench_ns_server_ip=198.18.1.2
bench_ns_services_ip=198.18.2.1
bench_ns_ss_port=8388

bench_ns_die() {
  echo "${bench_ns_name:-$(basename "$0" .sh)}: $*" >&2
  exit 1
}

# bench_ns_init NAME [DIR]: sets bench_ns_client, bench_ns_server (namespace
# names), bench_ns_work (DIR, or a fresh directory removed at the end) and the
# traps.
bench_ns_init() {
  bench_ns_name=$1
  bench_ns_client="kv${1:0:6}-c-$$"
  bench_ns_server="kv${1:0:6}-s-$$"
  if [[ -n ${2:-} ]]; then
    bench_ns_work=$2
    bench_ns_keep_work=1
    mkdir -p "$bench_ns_work"
  else
    bench_ns_work="$(mktemp -d "/tmp/korvel-$1-XXXXXX")"
    bench_ns_keep_work=0
  fi
  declare -gA bench_ns_pids=()
  trap bench_ns_cleanup EXIT
  trap 'exit 1' INT TERM
}

# Background programs of a script ignore SIGINT, so they are stopped with
# SIGTERM (korvel-cli takes both the same way).
bench_ns_cleanup() {
  local name
  if declare -F bench_ns_extra_cleanup >/dev/null; then bench_ns_extra_cleanup || true; fi
  for name in "${!bench_ns_pids[@]}"; do bench_ns_stop "$name" TERM || true; done
  ip netns del "$bench_ns_client" 2>/dev/null || true
  ip netns del "$bench_ns_server" 2>/dev/null || true
  [[ $bench_ns_keep_work == 1 ]] || rm -rf "$bench_ns_work"
}

bench_ns_in_client() { ip netns exec "$bench_ns_client" "$@"; }
bench_ns_in_server() { ip netns exec "$bench_ns_server" "$@"; }

# Makes both namespaces and the veth pair between them, with the client's
# default route via the server side.
bench_ns_wire() {
  ip netns add "$bench_ns_client"
  ip netns add "$bench_ns_server"
  bench_ns_in_client ip link add veth-c type veth peer name veth-s netns "$bench_ns_server"
  bench_ns_in_client ip addr add 198.18.1.1/24 dev veth-c
  bench_ns_in_client ip link set veth-c up
  bench_ns_in_client ip link set lo up
  bench_ns_in_client ip route add default via "$bench_ns_server_ip" dev veth-c
  bench_ns_in_server ip addr add "$bench_ns_server_ip/24" dev veth-s
  bench_ns_in_server ip link set veth-s up
  bench_ns_in_server ip link set lo up
  bench_ns_in_server ip addr add "$bench_ns_services_ip/32" dev lo
}

# bench_ns_start NAME READY NS PROGRAM...: starts `ip netns exec NS PROGRAM...`
# in the background (ip becomes the program, so its PID is the program's) with
# its output appended to $bench_ns_work/NAME.log, and waits up to 20 s for a new
# line of that output that contains READY. The PID is in bench_ns_pids[NAME].
bench_ns_start() {
  local name=$1 ready=$2 ns=$3
  shift 3
  local log="$bench_ns_work/$name.log"
  local skip=0
  [[ -f $log ]] && skip=$(wc -l <"$log")
  : >>"$log"
  ip netns exec "$ns" "$@" >>"$log" 2>&1 &
  local pid=$! tries=200
  bench_ns_pids[$name]=$pid
  until tail -n +"$((skip + 1))" "$log" | grep -q -- "$ready"; do
    kill -0 "$pid" 2>/dev/null && ((tries-- > 0)) || bench_ns_die "$name did not start: $(cat "$log")"
    sleep 0.1
  done
}

# bench_ns_stop NAME [SIGNAL]: stops a program bench_ns_start started, by its
# PID, and waits for it. Returns its exit status.
bench_ns_stop() {
  local name=$1 signal=${2:-TERM} pid=${bench_ns_pids[$1]:-} status=0
  [[ -n $pid ]] || return 0
  unset "bench_ns_pids[$name]"
  kill -"$signal" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

# bench_ns_ss_key CIPHER PASSWORD: the SIP002 access key for the ss-server.
bench_ns_ss_key() {
  echo "ss://$(printf '%s' "$1:$2" | base64 -w0 | tr '+/' '-_' | tr -d '=')@$bench_ns_server_ip:$bench_ns_ss_port"
}

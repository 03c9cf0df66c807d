#!/usr/bin/env bash
# TCP throughput (iperf3, both directions) and a ping-style TCP round trip over
# three paths between two network namespaces made here, in one run:
#
#   direct    the client reaches the server namespace over a veth pair
#   korvel    the same through `korvel-cli connect` (adapter, lwIP, Shadowsocks)
#   ss-redir  shadowsocks-libev's transparent proxy, fed by an iptables REDIRECT
#             rule: what a Linux user would otherwise run
#
# Both proxies talk to the same ss-server with the same cipher. Needs root.
# KORVEL_BUILD_DIR names the build tree (default: the repository's build/);
# KORVEL_BENCH_SECONDS the length of each iperf3 run (default 10).
#
# Beside the rates it prints the CPU time the proxy process spent per GiB
# carried (user + system, all threads; the kernel's own packet work in softirq
# is not in it), which holds up on a busy machine where the rates do not.
# KORVEL_BENCH_STRACE=1 adds one more upload and download through korvel with
# strace counting its system calls (futex among them), printed per GiB, and a
# round-trip probe through each proxy, printed per round trip (strace slows
# them down, so those runs are not part of the rates).
#
# KORVEL_BENCH_PERF=1 likewise adds an upload and a download with perf
# sampling korvel-cli, and prints the functions with the largest share of its
# CPU time in each.
#
# KORVEL_BENCH_SCHED=1 adds a round-trip probe through each proxy under perf
# sched and follows one round trip's chain of wake-ups from the client: per
# hop, the time from a task's switch-in to its waking the next one (the work
# on the path), and how long the next one waited before it ran. The hops add
# up to the round trip under tracing, so the two chains show where the proxies
# differ.
#
# Also measured: KORVEL_BENCH_FLOWS parallel flows (default 8), the aggregate
# of each direction; and KORVEL_BENCH_IDLE idle connections (default 1000; 0 skips it)
# held open through korvel at once, with korvel-cli's resident memory growth
# per connection and its thread count. On a busy machine the rates wander, so
# korvel and ss-redir run side by side (ss-redir is switched in by its
# iptables rule) and take turns for KORVEL_BENCH_ROUNDS rounds (default 1);
# the table shows each round and the ratios use the medians. The round trip,
# which moves with the load by more than the two proxies differ, is also
# measured alone: KORVEL_BENCH_RTT_TURNS short probes (default 10, of 500
# round trips each) through each proxy in alternation, so that both meet the
# same load; the median of each proxy's probe medians is printed beside.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$repo/bench/tunnel"
build="${KORVEL_BUILD_DIR:-$repo/build}"
cli="$build/bin/korvel-cli"
seconds="${KORVEL_BENCH_SECONDS:-10}"
rounds=2000
flows="${KORVEL_BENCH_FLOWS:-8}"
idle="${KORVEL_BENCH_IDLE:-1000}"
turns="${KORVEL_BENCH_ROUNDS:-1}"
rtt_turns="${KORVEL_BENCH_RTT_TURNS:-10}"
rtt_turn_rounds=500

cipher=chacha20-ietf-poly1305
password=bench-password

if [[ $EUID -ne 0 ]]; then
  echo "tunnel_throughput: skipped, network namespaces need root"
  exit 0
fi

# shellcheck source=../lib/namespaces.bash
source "$repo/bench/lib/namespaces.bash"
die() { bench_ns_die "$@"; }
in_client() { bench_ns_in_client "$@"; }

[[ -x $cli ]] || die "$cli is missing: build korvel-cli first"
tools=(ip ss-server ss-redir iperf3 iptables python3)
[[ ${KORVEL_BENCH_STRACE:-0} == 1 ]] && tools+=(strace)
[[ ${KORVEL_BENCH_PERF:-0} == 1 || ${KORVEL_BENCH_SCHED:-0} == 1 ]] && tools+=(perf)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
done

bench_ns_init tunnel_throughput
client=$bench_ns_client
server=$bench_ns_server
server_ip=$bench_ns_server_ip
services_ip=$bench_ns_services_ip
work=$bench_ns_work
key=$(bench_ns_ss_key "$cipher" "$password")

# A thousand connections through two proxies need more descriptors than the default.
ulimit -n "$(ulimit -Hn)"

bench_ns_wire
bench_ns_start ss-server "udp server listening" "$server" \
  ss-server -s "$server_ip" -p "$bench_ns_ss_port" -k "$password" -m "$cipher" -u
bench_ns_start iperf3 "Server listening" "$server" iperf3 -s --forceflush -B "$services_ip"
bench_ns_start echo ready "$server" python3 "$here/tcp_echo.py" serve "$services_ip" 7007

# User + system CPU time of a process and all its threads, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One iperf3 run (extra arguments go to iperf3); prints "mbit bytes".
iperf() {
  in_client iperf3 -c "$services_ip" -t "$seconds" -J "$@" |
    python3 -c 'import json,sys; s=json.load(sys.stdin)["end"]["sum_received"]; print(round(s["bits_per_second"]/1e6), s["bytes"])'
}

# CPU seconds per GiB from a tick count and a byte count.
per_gib() { python3 -c "import os,sys; t,b=map(float,sys.argv[1:]); print(f'{t/os.sysconf(\"SC_CLK_TCK\")/(b/2**30):.2f}')" "$@"; }

# Prints "upload_mbit download_mbit median_us p99_us cpu_up cpu_down" for the
# path set up now; the CPU figures (seconds per GiB) are of process PID, or "-"
# without one.
measure() {
  local pid=${1:-} up down rtt t0 t1 t2 bytes_up bytes_down cpu_up=- cpu_down=-
  [[ -n $pid ]] && t0=$(cpu_ticks "$pid")
  read -r up bytes_up < <(iperf)
  [[ -n $pid ]] && t1=$(cpu_ticks "$pid")
  read -r down bytes_down < <(iperf -R)
  [[ -n $pid ]] && t2=$(cpu_ticks "$pid")
  if [[ -n $pid ]]; then
    cpu_up=$(per_gib $((t1 - t0)) "$bytes_up")
    cpu_down=$(per_gib $((t2 - t1)) "$bytes_down")
  fi
  rtt=$(in_client python3 "$here/tcp_echo.py" probe "$services_ip" 7007 "$rounds")
  echo "$up $down $rtt $cpu_up $cpu_down"
}

# Prints "upload_mbit download_mbit": the aggregate of $flows parallel flows.
measure_parallel() {
  local up down
  read -r up _ < <(iperf -P "$flows")
  read -r down _ < <(iperf -P "$flows" -R)
  echo "$up $down"
}

# Value of a field (kB for memory) in /proc/PID/status.
proc_status() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

# Holds $idle idle connections through the path set up now and prints
# "connections rss_growth_kib_per_connection threads_before threads_held" of
# process PID.
measure_idle() {
  local pid=$1 rss0 rss1 threads0 threads1 line
  rss0=$(proc_status "$pid" VmRSS)
  threads0=$(proc_status "$pid" Threads)
  coproc holder { in_client python3 "$here/tcp_echo.py" hold "$services_ip" 7007 "$idle"; }
  read -r line <&"${holder[0]}" || die "holding $idle connections failed"
  [[ $line == "held $idle" ]] || die "holding $idle connections: $line"
  sleep 1
  rss1=$(proc_status "$pid" VmRSS)
  threads1=$(proc_status "$pid" Threads)
  local to_holder=${holder[1]}
  exec {to_holder}>&-
  wait "$holder_PID" 2>/dev/null || true
  python3 -c "import sys; n,a,b=map(int,sys.argv[1:]); print(n, f'{(b-a)/n:.1f}', end=' ')" \
    "$idle" "$rss0" "$rss1"
  echo "$threads0 $threads1"
}

# Runs a command with strace counting the system calls of PID; prints the
# calls per unit ("GiB", "round trip") of the busiest ones. The command prints
# how many units it carried.
count_syscalls() {
  local pid=$1 unit=$2 tracer units
  shift 2
  strace -c -f -q -p "$pid" -o "$work/strace.txt" &
  tracer=$!
  sleep 1
  units=$("$@")
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  python3 - "$work/strace.txt" "$units" "$unit" <<'PY'
import sys
lines, units, unit = open(sys.argv[1]).read().splitlines(), float(sys.argv[2]), sys.argv[3]
rows = []
for line in lines:
    f = line.split()
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        rows.append((int(f[3]), f[-1]))
total = sum(c for c, _ in rows)
fmt = (lambda v: f"{v:,.0f}") if unit == "GiB" else (lambda v: f"{v:.1f}")
print(f"  {fmt(total / units)} system calls per {unit}: " +
      ", ".join(f"{name} {fmt(c / units)}" for c, name in sorted(rows, reverse=True)[:7]))
PY
}

# The GiB one iperf3 run carries (extra arguments go to iperf3).
iperf_gib() {
  local bytes
  read -r _ bytes < <(iperf "$@")
  python3 -c "import sys; print(int(sys.argv[1]) / 2**30)" "$bytes"
}

# The median round trip in µs of one short probe.
short_probe() {
  in_client python3 "$here/tcp_echo.py" probe "$services_ip" 7007 "$rtt_turn_rounds" | cut -d' ' -f1
}

# The median of the numbers given.
median() { python3 -c 'import statistics, sys; print(f"{statistics.median(map(float, sys.argv[1:])):g}")' "$@"; }

# The round trips of one probe.
probe_round_trips() {
  in_client python3 "$here/tcp_echo.py" probe "$services_ip" 7007 "$rounds" >/dev/null
  echo "$rounds"
}

# Prints the functions with the largest share of process PID's samples while
# it carries one iperf3 run (extra arguments go to iperf3).
profile() {
  local pid=$1 sampler
  shift
  perf record -q -F 999 -p "$pid" -o "$work/perf.data" >/dev/null 2>&1 &
  sampler=$!
  sleep 1
  iperf "$@" >/dev/null
  kill -INT "$sampler"
  wait "$sampler" 2>/dev/null || true
  perf report -i "$work/perf.data" --no-children --sort symbol --percent-limit 1.5 --stdio 2>/dev/null |
    awk '/^ +[0-9.]+%/ {pct = $1; $1 = $2 = ""; sub(/^ +/, ""); sub(/[ -]+$/, ""); printf "  %7s  %s\n", pct, $0}' |
    head -15
}

# Prints the chain of wake-ups of one round trip through the proxy PID, from
# a probe of $rounds round trips recorded by perf sched (the whole machine).
sched_chain() {
  local proxy=$1
  # perf runs a program, not in_client's shell function: the namespace is entered directly.
  perf sched record -q -o "$work/sched.data" -- \
    ip netns exec "$client" python3 "$here/tcp_echo.py" probe "$services_ip" 7007 "$rounds" \
    >/dev/null 2>&1
  perf sched timehist -w -i "$work/sched.data" 2>/dev/null |
    awk -v proxy="$proxy" -v echo_pid="${bench_ns_pids[echo]}" \
      -v ss_pid="${bench_ns_pids[ss-server]}" -f "$here/sched_chain.awk"
}

declare -A result parallel

result[direct]=$(measure)
parallel[direct]=$(measure_parallel)

bench_ns_start korvel-cli "^connected$" "$client" "$cli" connect --transport "$key"
korvel_pid=${bench_ns_pids[korvel-cli]}
[[ $(in_client ip -o route get "$services_ip") == *"dev KorvelVPN"* ]] || die "the tunnel route is missing"
# ss-redir waits beside it, idle until its rule sends the iperf3 traffic its way.
bench_ns_start ss-redir "listening at" "$client" \
  ss-redir -s "$server_ip" -p "$bench_ns_ss_port" -b 127.0.0.1 -l 1080 -k "$password" -m "$cipher"
redir_pid=${bench_ns_pids[ss-redir]}
redirect() { in_client iptables -t nat "$1" OUTPUT -p tcp -d "$services_ip" -j REDIRECT --to-ports 1080; }

for ((turn = 1; turn <= turns; turn++)); do
  result[korvel#$turn]=$(measure "$korvel_pid")
  parallel[korvel#$turn]=$(measure_parallel)
  redirect -A
  result[ss-redir#$turn]=$(measure "$redir_pid")
  parallel[ss-redir#$turn]=$(measure_parallel)
  redirect -D
done
rtt_korvel=()
rtt_redir=()
for ((turn = 1; turn <= rtt_turns; turn++)); do
  rtt_korvel+=("$(short_probe)")
  redirect -A
  rtt_redir+=("$(short_probe)")
  redirect -D
done
((idle > 0)) && idle_korvel=$(measure_idle "$korvel_pid")
if [[ ${KORVEL_BENCH_STRACE:-0} == 1 ]]; then
  syscalls_up=$(count_syscalls "$korvel_pid" GiB iperf_gib)
  syscalls_down=$(count_syscalls "$korvel_pid" GiB iperf_gib -R)
  syscalls_rtt=$(count_syscalls "$korvel_pid" "round trip" probe_round_trips)
  redirect -A
  syscalls_rtt_redir=$(count_syscalls "$redir_pid" "round trip" probe_round_trips)
  redirect -D
fi
if [[ ${KORVEL_BENCH_PERF:-0} == 1 ]]; then
  profile_up=$(profile "$korvel_pid")
  profile_down=$(profile "$korvel_pid" -R)
fi
if [[ ${KORVEL_BENCH_SCHED:-0} == 1 ]]; then
  chain_korvel=$(sched_chain "$korvel_pid")
  redirect -A
  chain_redir=$(sched_chain "$redir_pid")
  redirect -D
fi
bench_ns_stop korvel-cli TERM || die "korvel-cli did not end cleanly: $(cat "$work/korvel-cli.log")"
! in_client ip link show dev KorvelVPN >/dev/null 2>&1 || die "the adapter outlived korvel-cli"

# The median of each column over the turns of a path.
median_of() {
  local path=$1 table=$2 turn rows=()
  for ((turn = 1; turn <= turns; turn++)); do
    if [[ $table == result ]]; then rows+=("${result[$path#$turn]}"); else rows+=("${parallel[$path#$turn]}"); fi
  done
  printf '%s\n' "${rows[@]}" | python3 -c '
import statistics, sys
rows = [line.split() for line in sys.stdin if line.strip()]
print(" ".join(c[0] if c[0] == "-" else f"{statistics.median(map(float, c)):g}" for c in zip(*rows)))'
}
result[korvel]=$(median_of korvel result)
result[ss-redir]=$(median_of ss-redir result)
parallel[korvel]=$(median_of korvel parallel)
parallel[ss-redir]=$(median_of ss-redir parallel)

echo
echo "TCP through each path, $seconds s per iperf3 run, $rounds one-byte round trips;" \
  "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-11s %15s %17s %14s %11s %15s %17s %13s %15s\n' path "upload Mbit/s" "download Mbit/s" \
  "rtt median us" "rtt p99 us" "up CPU s/GiB" "down CPU s/GiB" "$flows-flow up" "$flows-flow down"
rows=(direct)
for ((turn = 1; turn <= turns; turn++)); do rows+=("korvel#$turn" "ss-redir#$turn"); done
((turns > 1)) && rows+=(korvel ss-redir)
for path in "${rows[@]}"; do
  read -r up down median p99 cpu_up cpu_down <<<"${result[$path]}"
  read -r pup pdown <<<"${parallel[$path]}"
  label=$path
  ((turns == 1)) && label=${path%#1}
  printf '%-11s %15s %17s %14s %11s %15s %17s %13s %15s\n' "$label" "$up" "$down" "$median" \
    "$p99" "$cpu_up" "$cpu_down" "$pup" "$pdown"
done
((turns > 1)) && echo "(korvel and ss-redir without a round number: the medians of the rounds)"
if ((rtt_turns > 0)); then
  rtt_k=$(median "${rtt_korvel[@]}")
  rtt_r=$(median "${rtt_redir[@]}")
  echo "round trips alone, $rtt_turns probes of $rtt_turn_rounds through each proxy in turn:" \
    "korvel ${rtt_korvel[*]} µs, ss-redir ${rtt_redir[*]} µs;" \
    "medians $rtt_k / $rtt_r µs ($(python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$rtt_k" "$rtt_r")x)"
fi
echo "(CPU: the proxy process only, user + system time; direct has none)"
if ((idle > 0)); then
  read -r held per_conn threads_before threads_held <<<"$idle_korvel"
  echo "korvel-cli with $held idle connections held through it: resident memory" \
    "+$per_conn KiB per connection, threads $threads_before before, $threads_held while held"
fi
if [[ -n ${syscalls_up:-} ]]; then
  echo "korvel-cli under strace, upload:"
  echo "$syscalls_up"
  echo "korvel-cli under strace, download:"
  echo "$syscalls_down"
  echo "korvel-cli under strace, round trips:"
  echo "$syscalls_rtt"
  echo "ss-redir under strace, round trips:"
  echo "$syscalls_rtt_redir"
fi
if [[ -n ${profile_up:-} ]]; then
  echo "korvel-cli's CPU by function (perf), upload:"
  echo "$profile_up"
  echo "korvel-cli's CPU by function (perf), download:"
  echo "$profile_down"
fi
if [[ -n ${chain_korvel:-} ]]; then
  echo "one round trip's wake-ups (perf sched): each task's work before it wakes the next, [the woken one's wait to run], mean µs:"
  echo "  through korvel:   $chain_korvel"
  echo "  through ss-redir: $chain_redir"
fi
read -r ku kd km _ <<<"${result[korvel]}"
for other in direct ss-redir; do
  read -r ou od om _ <<<"${result[$other]}"
  read -r kpu kpd <<<"${parallel[korvel]}"
  read -r opu opd <<<"${parallel[$other]}"
  python3 -c "import sys; u,d,m,ou,od,om,pu,pd,opu,opd=map(float,sys.argv[1:]); \
print(f'korvel / $other: upload {u/ou:.2f}x, download {d/od:.2f}x, rtt median {m/om:.2f}x, ' \
      f'$flows flows upload {pu/opu:.2f}x, download {pd/opd:.2f}x')" \
    "$ku" "$kd" "$km" "$ou" "$od" "$om" "$kpu" "$kpd" "$opu" "$opd"
done

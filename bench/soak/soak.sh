#!/usr/bin/env bash
# Soak of the tunnel under mixed load: `korvel-cli connect` in a client
# namespace, a real ss-server (TCP and UDP) and the load's servers and dnsmasq
# in a server namespace (wired by bench/lib/namespaces.bash), and load.py
# driving short connections, paced bulk flows, DNS, resets and stalls through
# the tunnel for the whole run.
#
#   soak.sh [--minutes N] [--faults] [--out DIR] [-- LOAD.PY OPTIONS...]
#
# --minutes  length of the load (default 30; KORVEL_SOAK_MINUTES also sets it)
# --faults   mid-load, at 30 %, 50 % and 70 % of the run: ss-server killed and
#            restarted 3 s later; the server namespace's link down for 5 s;
#            the target refusing TCP connections for 20 s
# --out      where the results go (default /tmp/korvel-soak-DATE-TIME)
#
# The load (load.py's defaults, which options after -- change): 300 loops of
# short connections (about 200-300 new ones a second, 150-300 open at once);
# 2 downloads and 1 upload paced at 1 MB/s each, 24 Mbit/s in all, a few per
# cent of what the tunnel carries on one core, so that the bulk flows do not
# just saturate a small machine; 20 DNS queries a second to dnsmasq; 2
# connections a second that the server resets; one every 2 s where it stalls.
#
# Every 10 s it samples korvel-cli's resident memory, open descriptors,
# threads, and its live tasks, heap in use and pooled idle buffers (from its
# --stats file), from 20 s before the load until 90 s after it. At the end: DIR/soak.csv, DIR/soak.png, DIR/summary.txt
# (growth after warm-up, failures by kind, recovery after each fault), and a
# check that the tunnel came down cleanly (exit status 0, the adapter gone,
# the routes as before, both namespaces gone), and where DNS queries left
# without an answer were lost (captures DIR/dns-*.pcap). Exit status 1 when any goal is
# missed. Needs root; KORVEL_BUILD_DIR names the build tree (default build/).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$repo/bench/soak"
build="${KORVEL_BUILD_DIR:-$repo/build}"
cli="$build/bin/korvel-cli"
python=/usr/bin/python3 # plain Debian Python: the load needs nothing else
minutes="${KORVEL_SOAK_MINUTES:-30}"
faults=0
out="/tmp/korvel-soak-$(date +%Y%m%d-%H%M%S)"
load_options=()
while (($#)); do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --minutes=*) minutes=${1#*=}; shift ;;
    --faults) faults=1; shift ;;
    --out) out=$2; shift 2 ;;
    --out=*) out=${1#*=}; shift ;;
    --) shift; load_options=("$@"); break ;;
    -h | --help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; exit 0 ;;
    *) echo "soak: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ $minutes =~ ^[0-9]+$ && $minutes -ge 1 ]] || { echo "soak: --minutes needs a whole number >= 1" >&2; exit 2; }

if [[ $EUID -ne 0 ]]; then
  echo "soak: skipped, network namespaces need root"
  exit 0
fi

# shellcheck source=../lib/namespaces.bash
source "$repo/bench/lib/namespaces.bash"
die() { bench_ns_die "$@"; }

[[ -x $cli ]] || die "$cli is missing: build korvel-cli first"
for tool in ip ss-server dnsmasq gnuplot iptables "$python"; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
done

cipher=chacha20-ietf-poly1305
password=soak-password
seconds=$((minutes * 60))
idle_before=20
idle_after=90

bench_ns_init soak "$out"
client=$bench_ns_client
server=$bench_ns_server
services=$bench_ns_services_ip
sampler_pid=
bench_ns_extra_cleanup() {
  [[ -z $sampler_pid ]] || kill "$sampler_pid" 2>/dev/null || true
}

bench_ns_wire
start_ss_server() {
  bench_ns_start ss-server "udp server listening" "$server" \
    ss-server -s "$bench_ns_server_ip" -p "$bench_ns_ss_port" -k "$password" -m "$cipher" -u
}
start_ss_server
bench_ns_start servers ready "$server" "$python" "$here/servers.py" "$services"
bench_ns_start dnsmasq ": started, version" "$server" \
  dnsmasq --no-daemon --log-facility=- --conf-file=/dev/null --no-resolv --no-hosts \
  --bind-interfaces --listen-address="$services" --port=53 --dns-forward-max=1000 \
  --address=/soak.test/198.18.1.99

routes() { bench_ns_in_client ip route show; bench_ns_in_client ip -6 route show; }
routes_before=$(routes)

stats="$out/korvel-cli.stats"
bench_ns_start korvel-cli "^connected$" "$client" \
  "$cli" connect --transport "$(bench_ns_ss_key "$cipher" "$password")" --stats "$stats"
korvel_pid=${bench_ns_pids[korvel-cli]}
[[ $(bench_ns_in_client ip -o route get "$services") == *"dev KorvelVPN"* ]] ||
  die "the tunnel route is missing"

# DNS is captured where the queries enter the tunnel and where dnsmasq gets
# them, so that a query left without an answer can be placed: lost on the way
# out, unanswered, or lost on the way back.
bench_ns_start dns-adapter "listening on" "$client" \
  tcpdump -i KorvelVPN -n -U -s 128 -w "$out/dns-adapter.pcap" udp port 53
bench_ns_start dns-server "listening on" "$server" \
  tcpdump -i any -n -U -s 128 -w "$out/dns-server.pcap" udp port 53

# One line of samples.csv for korvel-cli now.
sample() {
  local rss threads fds tasks heap pooled ticks
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$korvel_pid/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$korvel_pid/status")
  fds=$(find "/proc/$korvel_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  tasks=$(awk '/^live_tasks/ {print $2}' "$stats")
  heap=$(awk '/^heap_in_use_kib/ {print $2}' "$stats")
  pooled=$(awk '/^pooled_idle_kib/ {print $2}' "$stats")
  ticks=$(awk '{print $14 + $15}' "/proc/$korvel_pid/stat")
  echo "$(date +%s),$rss,$fds,$threads,$tasks,$ticks,$(cut -d' ' -f1 /proc/loadavg),$heap,$pooled"
}
echo "epoch,rss_kib,fds,threads,live_tasks,cpu_ticks,loadavg,heap_kib,pooled_kib" >"$out/samples.csv"
(
  while kill -0 "$korvel_pid" 2>/dev/null; do
    sample >>"$out/samples.csv" || true
    sleep 10
  done
) &
sampler_pid=$!
sleep "$idle_before"

# Fault windows as "name,start,end" (epoch seconds) for the summary and plot.
echo "fault,start,end" >"$out/faults.csv"
fault() {
  local name=$1 start
  start=$(date +%s)
  shift
  "$@"
  echo "$name,$start,$(date +%s)" >>"$out/faults.csv"
  echo "soak: fault $name from $start to $(date +%s)"
}
kill_ss_server() {
  bench_ns_stop ss-server KILL || true
  sleep 3
  start_ss_server
}
link_down() {
  bench_ns_in_server ip link set veth-s down
  sleep 5
  bench_ns_in_server ip link set veth-s up
}
refuse() {
  local rule=(INPUT -p tcp -d "$services" --syn -j REJECT --reject-with tcp-reset)
  bench_ns_in_server iptables -I "${rule[@]}"
  sleep 20
  bench_ns_in_server iptables -D "${rule[@]}"
}

echo "soak: ${minutes} min of load$( ((faults)) && echo ' with faults'), results in $out"
load_start=$(date +%s)
# Started without a shell function around it, so that $! is the load itself
# and the clean-up on an early exit stops it.
ip netns exec "$client" "$python" "$here/load.py" "$services" "$seconds" \
  --events "$out/events.csv" --summary "$out/load.json" "${load_options[@]}" \
  >"$out/load.log" 2>&1 &
load_pid=$!
bench_ns_pids[load]=$load_pid
if ((faults)); then
  for step in "30 ss-server-killed kill_ss_server" "50 link-down link_down" "70 refused refuse"; do
    read -r percent name action <<<"$step"
    sleep $((load_start + seconds * percent / 100 - $(date +%s)))
    kill -0 "$korvel_pid" || die "korvel-cli died before the $name fault"
    fault "$name" "$action"
  done
fi
load_status=0
wait "$load_pid" || load_status=$?
unset 'bench_ns_pids[load]'
load_end=$(date +%s)
sleep "$idle_after"
sample >>"$out/samples.csv"
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=

bench_ns_stop dns-adapter INT || true
bench_ns_stop dns-server INT || true

# The tunnel comes down: SIGTERM, exit status 0, adapter and routes gone.
down=()
korvel_alive=1
kill -0 "$korvel_pid" 2>/dev/null || korvel_alive=0
cli_status=0
bench_ns_stop korvel-cli TERM || cli_status=$?
((korvel_alive)) || down+=("korvel-cli had ended before the load did")
((cli_status == 0)) || down+=("korvel-cli exited with status $cli_status")
! bench_ns_in_client ip link show dev KorvelVPN >/dev/null 2>&1 || down+=("the adapter outlived korvel-cli")
# The server's host route is meant to stay (a reconnect needs it again); any
# other difference is a route the tunnel left behind or took away.
route_changes=$(diff <(echo "$routes_before") <(routes | grep -v "^$bench_ns_server_ip via ") || true)
[[ -z $route_changes ]] || down+=("the client's routes differ from before the connect: $route_changes")
bench_ns_cleanup
trap - EXIT
for ns in "$client" "$server"; do
  ! ip netns list | grep -qw "$ns" || down+=("namespace $ns is still there")
done
((load_status == 0)) || down+=("load.py failed with status $load_status (see load.log)")
printf '%s\n' "${down[@]}" >"$out/teardown.txt"

"$python" "$here/analyze.py" "$out" --load-start "$load_start" --load-end "$load_end" \
  --faults "$faults" --cpus "$(nproc)"
# Where the unanswered queries were lost, appended to the summary.
"$python" "$here/dns_losses.py" "$out/dns-adapter.pcap" "$out/dns-server.pcap" >>"$out/summary.txt"
gnuplot -e "dir='$out'" "$here/plot.gp"
echo "soak: plot in $out/soak.png"
grep -q "^verdict: pass" "$out/summary.txt"

# Reads `perf sched timehist -w` and follows each round trip's chain of
# wake-ups from the probing client: the client wakes a task, that task's
# first wake-up in the run that follows is the next hop, and so on until the
# client is woken again. Prints the usual chain as
#   client 27.4 -> [8.2] korvel-cli/3579 24.3 -> [11.4] ss-server ...
# each task with the mean time from its switch-in to its wake-up of the next
# (its work on the path), and in brackets the mean time a woken task waited
# before it ran. Variables: proxy, echo_pid, ss_pid (the process ids to name).

# "comm[tid/pid]" or "comm[pid]" -> a readable name for the task.
function name(task,   ids, parts, tid, pid) {
  if (!match(task, /\[[0-9\/]+\]$/)) return task
  ids = substr(task, RSTART + 1, RLENGTH - 2)
  split(ids, parts, "/")
  tid = parts[1]
  pid = (2 in parts) ? parts[2] : parts[1]
  if (pid == proxy) return substr(task, 1, RSTART - 1) "/" tid
  if (pid == echo_pid) return "echo-server"
  if (pid == ss_pid) return "ss-server"
  if (task ~ /^python3/) return "client"
  return task
}

# A wake-up on the chain: the hop at `position` from `from` to `to` at time t.
function hop(from, to, t,   key) {
  key = position SUBSEP from SUBSEP to
  count[key]++
  work_hop[from] = key
  work_at[from] = t
  wait_hop[to] = key
  head = to
  position++
}

$3 == "<idle>" { next }
/awakened:/ {
  waker = name($3)
  wakee = name($5)
  if (waker == "client" && wakee != "client") {
    position = 1
    hop(waker, wakee, $1)
  } else if (head != "" && waker == head && !(waker in work_hop)) {
    hop(waker, wakee, $1)
    if (wakee == "client") { head = ""; trips++ }
  }
  next
}
NF >= 6 && $6 ~ /^[0-9.]+$/ {
  task = name($3)
  if (task in work_hop) {
    work[work_hop[task]] += (work_at[task] - ($1 - $6 / 1000)) * 1e6
    delete work_hop[task]
  }
  if (task in wait_hop) {
    wait[wait_hop[task]] += $5 * 1000
    delete wait_hop[task]
  }
}

END {
  line = "client"
  total = 0
  for (p = 1; p < 16; p++) {
    best = ""
    for (key in count) {
      split(key, k, SUBSEP)
      if (k[1] == p && (best == "" || count[key] > count[best])) best = key
    }
    if (best == "") break
    split(best, k, SUBSEP)
    w = work[best] / count[best]
    s = wait[best] / count[best]
    total += w + s
    line = line sprintf(" %.1f -> [%.1f] %s", w, s, k[3])
    if (k[3] == "client") break
  }
  printf "%s = %.0f µs (%d round trips followed)\n", line, total, trips
}

#!/usr/bin/env bash
# Files per second of a full scan by the daemon against `clamscan -r`, on the same generated tree
# of 100 000 files (a few of them the antivirus test string) with the same signature files, in the
# same run:
#   bench/fullscan/run.sh [BUILD_DIR]        (default: $AEGIRON_BUILD or build/)
#   FILES=<n> ROUNDS=<n>                     (defaults 100000 and 1; the best round of each counts)
#   CORES=<list>                             (e.g. CORES=4,5: clamscan, the daemon, its engine and the
#                                             client all on those cores; default: wherever they run)
#
# Daemon: the real AGDaemon on a root of its own, the tree at <R>/srv/data (a full scan walks all
# of <R>, the root file system of that root, and so does the reference); a signed
# client as the application (node 2) sends one full-scan task (type 1), decodes every message of it
# (155 and 165 for every file, 156, 157) and times 100 to 157. The background task is started by
# the application too and timed by the monitor (node 4), from its connection to the task's 166. Reference: clamscan -r -d <the engine
# folder's signature files> on the same folder. Both engines get their scratch folder in the same
# place (tmpfs), and the tree lives in tmpfs too, so the comparison measures work, not the disk.
# Besides the rates it prints the CPU that the daemon (its own threads, not the engine) and the
# client spent per scanned file, with the progress messages and without (the background task), and
# the engine's CPU (the daemon's reaped children: the task's engine) beside clamscan's (user and
# system, the best round of each; the engine's best of both tasks).
# The work folder is removed at the end and no process is left behind.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${AEGIRON_BUILD:-$top/build}}
files=${FILES:-100000}
rounds=${ROUNDS:-1}
pin=()
[ -n "${CORES:-}" ] && pin=(taskset -c "$CORES")
for f in "$build/bin/AGDaemon" "$build/bin/bench_fullscan_client" "$build/bin/agcodesign" "$build/engine/sorv/Sorv"; do
  [ -x "$f" ] || { echo "fullscan bench: $f is missing (ninja -C $build bench_fullscan)" >&2; exit 1; }
done
command -v clamscan >/dev/null || { echo "fullscan bench: clamscan is not installed (scripts/setup)" >&2; exit 1; }

. "$top/bench/common/daemon_root.sh"
daemon_root fullscan
client=$root/opt/bench/Aegiron
monitor=$root/opt/bench/AGMonitor
signed_client "$build/bin/bench_fullscan_client" "$client" com.veltrano.Aegiron
signed_client "$build/bin/bench_fullscan_client" "$monitor" com.veltrano.Aegiron.monitor

tree=$root/srv/data
python3 - "$tree" "$files" <<'PY'
import os, random, sys
tree, total = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
words = ["alpha", "beta", "gamma", "delta", "report", "invoice", "meeting", "scan", "daemon", "value"]
test = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
per_dir, dirs_per_top = 100, 50
infected = set(rnd.sample(range(total), 5))
for i in range(total):
    top, rest = divmod(i, per_dir * dirs_per_top)
    d = os.path.join(tree, "d%02d" % top, "s%02d" % (rest // per_dir))
    if i % per_dir == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%03d.txt" % (i % per_dir)), "w") as f:
        if i in infected:
            f.write(test)
        else:
            f.write(" ".join(rnd.choice(words) for _ in range(rnd.randint(20, 400))) + "\n")
PY
echo "tree: $files files under $tree (5 of them the test string)"

run_clamscan() {  # -> "<files> <found> <seconds> <cpu seconds>"
  local out times
  out=$work/clamscan.out
  # Timed and its CPU (user and system, from its exit status) taken by a small parent that does
  # nothing else meanwhile.
  times=$(TMPDIR=$work/tmp python3 -c '
import resource, subprocess, sys, time
with open(sys.argv[1], "w") as out:
    t0 = time.monotonic()
    subprocess.run(sys.argv[2:], stdout=out, stderr=subprocess.DEVNULL)
    t1 = time.monotonic()
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f %.3f" % (t1 - t0, r.ru_utime + r.ru_stime))' "$out" "${pin[@]}" clamscan -r -d "$support/sorv" --tempdir="$work/tmp" "$root")
  local scanned found
  scanned=$(sed -n 's/^Scanned files: //p' "$out")
  found=$(grep -c ' FOUND$' "$out" || true)
  echo "$scanned $found $times"
}

cpu_of() {  # pid -> CPU seconds of the process's own threads (user and system)
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' "/proc/$1/stat"
}

children_cpu_of() {  # pid -> CPU seconds of the children it has reaped (user and system)
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"
}

engines_of() {  # pid -> how many engine processes (running or not yet reaped) it has
  local p n=0
  for p in /proc/[0-9]*/stat; do
    awk -v parent="$1" '{ c = $2; sub(/^.*\) /, ""); if ($2 == parent && c == "(Sorv)") found = 1 } END { exit !found }' "$p" 2>/dev/null && n=$((n + 1))
  done
  echo "$n"
}

run_daemon() {  # [bg] -> "<files> <found> <seconds> <folder messages> <daemon cpu> <client cpu> <engine cpu>"
  AEGIRON_ROOT=$root TMPDIR=$work/tmp "${pin[@]}" "$build/bin/AGDaemon" >"$work/daemon.stderr" 2>&1 &
  daemon_pid=$!
  local out dcpu ecpu0 ecpu
  ecpu0=$(children_cpu_of "$daemon_pid")
  if [ "${1:-}" = bg ]; then
    # Only the application may start a task: it starts the background task once the monitor,
    # which gets its 166, is connected.
    AEGIRON_ROOT=$root "${pin[@]}" "$monitor" bg:1 >"$work/monitor.out" &
    local monitor_pid=$! until=$((SECONDS + 30))
    while ! grep -q '^ready$' "$work/monitor.out" && [ $SECONDS -lt $until ]; do sleep 0.02; done
    AEGIRON_ROOT=$root "${pin[@]}" "$client" start-bg:1
    wait "$monitor_pid"
    out=$(tail -n 1 "$work/monitor.out")
  else
    out=$(AEGIRON_ROOT=$root "${pin[@]}" "$client" 1)
  fi
  dcpu=$(cpu_of "$daemon_pid")
  # The task's end stops its engine: once the daemon has reaped it, its CPU is the daemon's
  # children's.
  local until=$((SECONDS + 30))
  while [ "$(engines_of "$daemon_pid")" != 0 ] && [ $SECONDS -lt $until ]; do sleep 0.05; done
  ecpu=$(awk -v a="$(children_cpu_of "$daemon_pid")" -v b="$ecpu0" 'BEGIN { printf "%.3f", a - b }')
  kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
  # files N detections N folders N seconds S cpu C
  set -- $out
  echo "$2 $4 $8 $6 $dcpu ${10} $ecpu"
}

best_c= best_d= best_b= best_dcpu= best_bcpu= best_ccpu= best_ecpu=
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
for _ in $(seq "$rounds"); do
  read -r cf cfound cs ccpu < <(run_clamscan)
  read -r df dfound ds dfolders ddcpu dccpu decpu < <(run_daemon)
  read -r _ bfound bs _ bdcpu bccpu becpu < <(run_daemon bg)
  echo "  clamscan: $cf files, $cfound found, $cs s (CPU $ccpu s) | daemon: $df files, $dfound found, $ds s" \
    "($dfolders folder messages; CPU daemon $ddcpu s, client $dccpu s, engine $decpu s) | background task:" \
    "$bfound found, $bs s (CPU daemon $bdcpu s, client $bccpu s, engine $becpu s)"
  dcpu=$(awk -v a="$ddcpu" -v b="$dccpu" 'BEGIN { print a + b }')
  bcpu=$(awk -v a="$bdcpu" -v b="$bccpu" 'BEGIN { print a + b }')
  if [ -z "$best_dcpu" ] || less "$dcpu" "$best_dcpu"; then best_dcpu=$dcpu; fi
  if [ -z "$best_bcpu" ] || less "$bcpu" "$best_bcpu"; then best_bcpu=$bcpu; fi
  if [ -z "$best_ccpu" ] || less "$ccpu" "$best_ccpu"; then best_ccpu=$ccpu; fi
  for e in "$decpu" "$becpu"; do
    if [ -z "$best_ecpu" ] || less "$e" "$best_ecpu"; then best_ecpu=$e; fi
  done
  [ "$cfound" = "$dfound" ] && [ "$cfound" = "$bfound" ] ||
    { echo "fullscan bench: the runs found different numbers of files" >&2; exit 1; }
  if [ -z "$best_c" ] || less "$cs" "$best_c"; then best_c=$cs; fi
  if [ -z "$best_d" ] || less "$ds" "$best_d"; then best_d=$ds; fi
  if [ -z "$best_b" ] || less "$bs" "$best_b"; then best_b=$bs; fi
done
awk -v c="$best_c" -v d="$best_d" -v b="$best_b" -v n="$files" -v dcpu="$best_dcpu" -v bcpu="$best_bcpu" \
  -v ccpu="$best_ccpu" -v ecpu="$best_ecpu" -v cores="${CORES:-any}" 'BEGIN {
  printf "clamscan -r: %.0f files/s (%.3f s)\n", n / c, c
  printf "daemon full scan, with 155 and 165 after every file: %.0f files/s (%.3f s)\n", n / d, d
  printf "daemon full scan, background task (no progress messages): %.0f files/s (%.3f s)\n", n / b, b
  printf "ratio daemon/clamscan: %.2f (background task: %.2f), goal >= 1.10 on 2 cores (cores: %s)\n", c / d, c / b, cores
  printf "daemon + client CPU per file: %.1f us with the progress messages, goal <= 40; %.1f us for the background task\n",
    dcpu * 1e6 / n, bcpu * 1e6 / n
  # (A comparison among printf'\''s arguments would be taken for a redirection to a file.)
  ratio = 0
  if (ccpu > 0) ratio = ecpu / ccpu
  printf "engine CPU: %.3f s (%.1f us per file) against clamscan -r %.3f s (%.1f us per file): ratio %.3f, goal <= 1.03\n",
    ecpu, ecpu * 1e6 / n, ccpu, ccpu * 1e6 / n, ratio
}'

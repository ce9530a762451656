#!/usr/bin/env bash
# A full scan by the daemon against two references doing the same work on the same generated tree
# (mixed text files and zip and tar.gz archives, a few of them holding the antivirus test string)
# with the same signature files, in the same run:
#   `clamscan -r`, and a resident `clamd` with its own default of scanning threads (10, which keeps
#   every core busy, as a user runs it), driven by `clamdscan --multiscan` (started, its signatures
#   loaded, before any clock runs).
#
#   bench/fullscan/run.sh [BUILD_DIR]        (default: $AEGIRON_BUILD or build/)
#   FILES=<n> ROUNDS=<n>                     (defaults 100000 and 3)
#   CORES=<list>                             (e.g. CORES=2,3: the references, the daemon, its engines
#                                             and the client all on those cores; default: wherever
#                                             they run)
#
# Rounds alternate: each round runs every contender once, in an order that turns from round to
# round, so that a change in the machine's load falls on all of them. Each ratio (reference time /
# the daemon's, higher is better) is computed per round and printed as the median and the spread
# (lowest to highest) of the rounds.
#
# Daemon: the real AGDaemon on a root of its own, the tree at <R>/srv/data (a full scan walks all
# of <R>, the root file system of that root, and so do the references); a signed
# client as the application (node 2) sends one full-scan task (type 1), decodes every message of it
# (155 and 165 for every file, 156, 157) and times 100 to 157. The background task is started by
# the application too and timed by the monitor (node 4), from its connection to the task's 166.
# The daemon runs a full scan on one engine per core it may use (at most 4); clamd runs from a
# private configuration, socket and log in the work folder.
# All scratch folders and the tree live in tmpfs, so the comparison measures work, not the disk.
# Besides the ratios it prints the CPU that the daemon (its own threads, not the engines) and the
# client spent per scanned file, with the progress messages and without (the background task), and
# the engines' CPU (the daemon's reaped children) beside clamscan's (user and system, the best
# round of each; the engines' best of both tasks).
# The work folder is removed at the end and no process is left behind.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${AEGIRON_BUILD:-$top/build}}
files=${FILES:-100000}
rounds=${ROUNDS:-3}
pin=()
[ -n "${CORES:-}" ] && pin=(taskset -c "$CORES")
# The daemon's engines for a full scan: the cores it may use, at most 4.
engines=$("${pin[@]}" nproc)
[ "$engines" -gt 4 ] && engines=4
for f in "$build/bin/AGDaemon" "$build/bin/bench_fullscan_client" "$build/bin/agcodesign" "$build/engine/sorv/Sorv"; do
  [ -x "$f" ] || { echo "fullscan bench: $f is missing (ninja -C $build bench_fullscan)" >&2; exit 1; }
done
for c in clamscan clamd clamdscan; do
  command -v "$c" >/dev/null || { echo "fullscan bench: $c is not installed (scripts/setup)" >&2; exit 1; }
done

. "$top/bench/common/daemon_root.sh"
daemon_root fullscan
clamd_pid=
# clamd, when this run started one, goes first.
fullscan_cleanup() {
  [ -n "$clamd_pid" ] && kill "$clamd_pid" 2>/dev/null && wait "$clamd_pid" 2>/dev/null || true
  daemon_root_cleanup
}
trap fullscan_cleanup EXIT
client=$root/opt/bench/Aegiron
monitor=$root/opt/bench/AGMonitor
signed_client "$build/bin/bench_fullscan_client" "$client" com.veltrano.Aegiron
signed_client "$build/bin/bench_fullscan_client" "$monitor" com.veltrano.Aegiron.monitor

tree=$root/srv/data
# One entry in 100 is an archive (zip and tar.gz by turns) of 2 to 6 text files; 5 text files and 2
# archives (the test string inside) are detections.
python3 - "$tree" "$files" <<'PY'
import io, os, random, sys, tarfile, zipfile
tree, total = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
words = ["alpha", "beta", "gamma", "delta", "report", "invoice", "meeting", "scan", "daemon", "value"]
test = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
per_dir, dirs_per_top = 100, 50
archives = [i for i in range(total) if i % 100 == 50]
infected_archives = set(rnd.sample(archives, min(2, len(archives))))
infected = set(rnd.sample([i for i in range(total) if i % 100 != 50], min(5, total)))
def text():
    return " ".join(rnd.choice(words) for _ in range(rnd.randint(20, 400))) + "\n"
for i in range(total):
    top, rest = divmod(i, per_dir * dirs_per_top)
    d = os.path.join(tree, "d%02d" % top, "s%02d" % (rest // per_dir))
    if i % per_dir == 0:
        os.makedirs(d, exist_ok=True)
    if i % 100 == 50:
        members = [text() for _ in range(rnd.randint(2, 6))]
        if i in infected_archives:
            members[-1] = test
        if i % 200 == 50:
            with zipfile.ZipFile(os.path.join(d, "a%03d.zip" % (i % per_dir)), "w", zipfile.ZIP_DEFLATED) as z:
                for k, m in enumerate(members):
                    z.writestr("doc%d.txt" % k, m)
        else:
            with tarfile.open(os.path.join(d, "a%03d.tar.gz" % (i % per_dir)), "w:gz") as t:
                for k, m in enumerate(members):
                    data = m.encode()
                    info = tarfile.TarInfo("doc%d.txt" % k)
                    info.size = len(data)
                    t.addfile(info, io.BytesIO(data))
        continue
    with open(os.path.join(d, "f%03d.txt" % (i % per_dir)), "w") as f:
        f.write(test if i in infected else text())
PY
echo "tree: $files files under $tree (1 in 100 an archive; 7 detections: 5 files, 2 archives)"

# The resident reference: clamd with the same signature files and its default scanning threads,
# its socket, log and scratch folder in the work folder. Started, and its signatures loaded, before
# any clock runs. (As many threads as the daemon has engines left one core idle with two: clamd's
# walk hands out files to one thread at a time.)
mkdir -p "$work/clamdb"
cp -f "$support/sorv"/*.hdb "$support/sorv"/*.ndb "$work/clamdb/"
clamd_conf=$work/clamd.conf
printf '%s\n' "LocalSocket $work/clamd.sock" "Foreground yes" "DatabaseDirectory $work/clamdb" \
  "TemporaryDirectory $work/tmp" "LogFile $work/clamd.log" >"$clamd_conf"
TMPDIR=$work/tmp "${pin[@]}" clamd --config-file="$clamd_conf" >"$work/clamd.out" 2>&1 &
clamd_pid=$!
clamdscan --config-file="$clamd_conf" --ping 60:1 >/dev/null 2>&1 ||
  { echo "fullscan bench: clamd did not answer" >&2; cat "$work/clamd.out" >&2; exit 1; }

timed() {  # OUT CMD... -> "<seconds> <cpu seconds>" of CMD, its output in OUT
  # Timed and its CPU (user and system, from its exit status) taken by a small parent that does
  # nothing else meanwhile.
  TMPDIR=$work/tmp python3 -c '
import resource, subprocess, sys, time
with open(sys.argv[1], "w") as out:
    t0 = time.monotonic()
    subprocess.run(sys.argv[2:], stdout=out, stderr=subprocess.DEVNULL)
    t1 = time.monotonic()
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f %.3f" % (t1 - t0, r.ru_utime + r.ru_stime))' "$@"
}

run_clamscan() {  # -> "<files> <found> <seconds> <cpu seconds>"
  local out=$work/clamscan.out times scanned found
  times=$(timed "$out" "${pin[@]}" clamscan -r -d "$support/sorv" --tempdir="$work/tmp" "$root")
  scanned=$(sed -n 's/^Scanned files: //p' "$out")
  found=$(grep -c ' FOUND$' "$out" || true)
  echo "$scanned $found $times"
}

run_clamd() {  # -> "<found> <seconds>" (the work is clamd's; clamdscan only sends the folder)
  local out=$work/clamdscan.out times found
  times=$(timed "$out" "${pin[@]}" clamdscan --config-file="$clamd_conf" --multiscan "$root")
  found=$(grep -c ' FOUND$' "$out" || true)
  echo "$found ${times%% *}"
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

# A task that never ends (a failed background task tells nobody) fails the bench in time, with the
# daemon's last log lines.
task_limit=$((60 + files / 100))
task_failed() {
  echo "fullscan bench: the daemon's task did not end within $task_limit s" >&2
  tail -n 20 "$root/var/log/aegiron/Aegiron/AGDaemon.log" >&2 2>/dev/null || true
  exit 1
}

run_daemon() {  # [bg] -> "<files> <found> <seconds> <folder messages> <daemon cpu> <client cpu> <engine cpu>"
  AEGIRON_ROOT=$root TMPDIR=$work/tmp "${pin[@]}" "$build/bin/AGDaemon" >"$work/daemon.stderr" 2>&1 &
  daemon_pid=$!
  local out dcpu ecpu0 ecpu kept until=$((SECONDS + 10))
  ecpu0=$(children_cpu_of "$daemon_pid")
  # Real-time protection keeps an engine of its own, which the daemon starts as it starts: the task's
  # engines are those beyond it.
  while [ "$(engines_of "$daemon_pid")" = 0 ] && [ $SECONDS -lt $until ]; do sleep 0.02; done
  kept=$(engines_of "$daemon_pid")
  if [ "${1:-}" = bg ]; then
    # Only the application may start a task: it starts the background task once the monitor,
    # which gets its 166, is connected.
    AEGIRON_ROOT=$root timeout "$task_limit" "${pin[@]}" "$monitor" bg:1 >"$work/monitor.out" &
    local monitor_pid=$! until=$((SECONDS + 30))
    while ! grep -qs '^ready$' "$work/monitor.out" && [ $SECONDS -lt $until ]; do sleep 0.02; done
    AEGIRON_ROOT=$root "${pin[@]}" "$client" start-bg:1
    wait "$monitor_pid" || task_failed
    out=$(tail -n 1 "$work/monitor.out")
  else
    out=$(AEGIRON_ROOT=$root timeout "$task_limit" "${pin[@]}" "$client" 1) || task_failed
  fi
  dcpu=$(cpu_of "$daemon_pid")
  # The task's end stops its engines: once the daemon has reaped them, their CPU is the daemon's
  # children's.
  until=$((SECONDS + 30))
  while [ "$(engines_of "$daemon_pid")" -gt "$kept" ] && [ $SECONDS -lt $until ]; do sleep 0.05; done
  ecpu=$(awk -v a="$(children_cpu_of "$daemon_pid")" -v b="$ecpu0" 'BEGIN { printf "%.3f", a - b }')
  kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
  # files N detections N folders N seconds S cpu C
  set -- $out
  echo "$2 $4 $8 $6 $dcpu ${10} $ecpu"
}

best_dcpu= best_bcpu= best_ccpu= best_ecpu= r_cd= r_cb= r_md= r_mb=
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
summary() {  # "r1 r2 ..." -> "median M (spread LO-HI, N rounds)"
  echo "$1" | tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.2f (spread %.2f-%.2f, %d rounds)", m, v[1], v[NR], NR }'
}
contenders=(clamscan daemon background clamd)
for round in $(seq "$rounds"); do
  # Each round starts with the next contender.
  for k in 0 1 2 3; do
    case ${contenders[$(((k + round - 1) % 4))]} in
      clamscan) read -r cf cfound cs ccpu < <(run_clamscan) ;;
      daemon) read -r df dfound ds dfolders ddcpu dccpu decpu < <(run_daemon) ;;
      background) read -r _ bfound bs _ bdcpu bccpu becpu < <(run_daemon bg) ;;
      clamd) read -r mfound ms < <(run_clamd) ;;
    esac
  done
  echo "  round $round: clamscan: $cf files, $cfound found, $cs s (CPU $ccpu s) | clamd --multiscan: $mfound found," \
    "$ms s | daemon: $df files, $dfound found, $ds s ($dfolders folder messages; CPU daemon $ddcpu s, client" \
    "$dccpu s, engines $decpu s) | background task: $bfound found, $bs s (CPU daemon $bdcpu s, client $bccpu s," \
    "engines $becpu s)"
  [ "$cfound" = "$dfound" ] && [ "$cfound" = "$bfound" ] && [ "$cfound" = "$mfound" ] ||
    { echo "fullscan bench: the runs found different numbers of files" >&2; exit 1; }
  r_cd="$r_cd $(ratio "$cs" "$ds")"
  r_cb="$r_cb $(ratio "$cs" "$bs")"
  r_md="$r_md $(ratio "$ms" "$ds")"
  r_mb="$r_mb $(ratio "$ms" "$bs")"
  dcpu=$(awk -v a="$ddcpu" -v b="$dccpu" 'BEGIN { print a + b }')
  bcpu=$(awk -v a="$bdcpu" -v b="$bccpu" 'BEGIN { print a + b }')
  if [ -z "$best_dcpu" ] || less "$dcpu" "$best_dcpu"; then best_dcpu=$dcpu; fi
  if [ -z "$best_bcpu" ] || less "$bcpu" "$best_bcpu"; then best_bcpu=$bcpu; fi
  if [ -z "$best_ccpu" ] || less "$ccpu" "$best_ccpu"; then best_ccpu=$ccpu; fi
  for e in "$decpu" "$becpu"; do
    if [ -z "$best_ecpu" ] || less "$e" "$best_ecpu"; then best_ecpu=$e; fi
  done
done
echo "files $files, daemon engines $engines, clamd threads its default, cores ${CORES:-any}"
echo "ratio clamscan -r / daemon full scan (155 and 165 after every file): $(summary "$r_cd")"
echo "ratio clamscan -r / daemon background task (no progress messages): $(summary "$r_cb")"
echo "ratio clamd --multiscan / daemon full scan: $(summary "$r_md")"
echo "ratio clamd --multiscan / daemon background task: $(summary "$r_mb")"
awk -v n="$files" -v dcpu="$best_dcpu" -v bcpu="$best_bcpu" -v ccpu="$best_ccpu" -v ecpu="$best_ecpu" 'BEGIN {
  printf "daemon + client CPU per file: %.1f us with the progress messages, goal <= 40; %.1f us for the background task\n",
    dcpu * 1e6 / n, bcpu * 1e6 / n
  # (A comparison among printf'\''s arguments would be taken for a redirection to a file.)
  ratio = 0
  if (ccpu > 0) ratio = ecpu / ccpu
  printf "engine CPU: %.3f s (%.1f us per file) against clamscan -r %.3f s (%.1f us per file): ratio %.3f, goal <= 1.03\n",
    ecpu, ecpu * 1e6 / n, ccpu, ccpu * 1e6 / n, ratio
}'

#!/usr/bin/env bash
# The daemon's memory after work against its own idle memory:
#   bench/daemonmemory/run.sh [BUILD_DIR]     (default: $AEGIRON_BUILD or build/)
#   FILES=<n> SAVES=<n> QUERIES=<n>           (defaults 10000, 10000 and 20)
#   CORES=<list>                              (e.g. CORES=4,5: the daemon, its engine and the
#                                              client on those cores)
#
# The real AGDaemon on a root of its own. Idle: its resident memory (Rss of
# /proc/<pid>/smaps_rollup) once it answers a signed client. Then a signed client as the
# application (node 2) scans a folder of FILES files that all carry the antivirus test string, each
# followed by its number
# (type 2), and cleans every detection the task reported in one 102 (each file quarantined: one
# stored file and one row per file); the memory is taken once 162 has arrived and the daemon's CPU
# time has stood still for 3 s.
# Then the client sends SAVES scan summaries (302) and QUERIES history queries (300, 1000 rows
# each), and the memory is taken again the same way. Printed: each figure in MiB and its ratio to idle
# (goal: at most 1.5 once the work is done).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${AEGIRON_BUILD:-$top/build}}
files=${FILES:-10000}
saves=${SAVES:-10000}
queries=${QUERIES:-20}
pin=()
[ -n "${CORES:-}" ] && pin=(taskset -c "$CORES")
for f in "$build/bin/AGDaemon" "$build/bin/bench_daemonmemory_client" "$build/bin/agcodesign" "$build/engine/sorv/Sorv"; do
  [ -x "$f" ] || { echo "daemon memory bench: $f is missing (ninja -C $build bench_daemonmemory)" >&2; exit 1; }
done

. "$top/bench/common/daemon_root.sh"
daemon_root daemonmemory
client=$root/opt/bench/Aegiron
signed_client "$build/bin/bench_daemonmemory_client" "$client" com.veltrano.Aegiron

tree=$root/srv/data
python3 - "$tree" "$files" <<'PY'
import os, sys
tree, total = sys.argv[1], int(sys.argv[2])
test = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
for i in range(total):
    d = os.path.join(tree, "d%02d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.com" % i), "w") as f:
        f.write(test + "\n%d\n" % i)  # each its own content: one stored file and row per file
PY

rss_kib() { awk '/^Rss:/ { print $2 }' "/proc/$1/smaps_rollup"; }
# Waits until the daemon's CPU time has not moved for 3 s (the work and its tail are over).
quiet() {
  local last now still=0 until=$((SECONDS + 120))
  last=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat")
  while [ $SECONDS -lt $until ] && [ $still -lt 6 ]; do
    sleep 0.5
    now=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat")
    if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; fi
    last=$now
  done
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

AEGIRON_ROOT=$root TMPDIR=$work/tmp "${pin[@]}" "$build/bin/AGDaemon" >"$work/daemon.stderr" 2>&1 &
daemon_pid=$!
AEGIRON_ROOT=$root "${pin[@]}" "$client" wait >/dev/null
quiet "$daemon_pid"
idle=$(rss_kib "$daemon_pid")

out=$(AEGIRON_ROOT=$root "${pin[@]}" "$client" clean "$tree")
quiet "$daemon_pid"
after_clean=$(rss_kib "$daemon_pid")
echo "clean: $out"
left=$(find "$tree" -type f | wc -l)
[ "$left" = 0 ] || { echo "daemon memory bench: $left files were not quarantined" >&2; exit 1; }

out=$(AEGIRON_ROOT=$root "${pin[@]}" "$client" scanlog "$saves" "$queries")
quiet "$daemon_pid"
after_log=$(rss_kib "$daemon_pid")
echo "scan log: $out"

echo "daemon resident memory (cores: ${CORES:-any}):"
echo "  idle                                   $(mib "$idle") MiB"
echo "  after cleaning $files files           $(mib "$after_clean") MiB  ratio to idle $(ratio "$after_clean" "$idle")"
echo "  after $saves scan-log saves and $queries queries  $(mib "$after_log") MiB  ratio to idle $(ratio "$after_log" "$idle")"
echo "goal: ratio to idle <= 1.50 once the work is done"

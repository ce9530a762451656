#!/usr/bin/env bash
# Cloud MD5 against `openssl dgst -md5` on the same 512 MiB file, in the same run.
#   bench/cloudmd5/run.sh [BUILD_DIR]      (default: $AEGIRON_BUILD or build/)
#   MIB=<n> ROUNDS=<n>                     (defaults 512 and 7)
# The file is random data (not a PE image), so the cloud MD5 is the MD5 of every byte: the same
# work, through the same library, that openssl's digest command does; both are programs started
# for the one file. Both read the file from the page cache; each runs ROUNDS times (default 7),
# alternating, and the medians are compared. The file lives in a temporary folder that is removed
# at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${AEGIRON_BUILD:-$top/build}}
tool=$build/bin/agcloudmd5
rounds=${ROUNDS:-7}
if [ ! -x "$tool" ]; then
  echo "cloudmd5 bench: $tool is missing (ninja -C $build agcloudmd5)" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/cloudmd5-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/data.bin
mib=${MIB:-512}
head -c $((mib * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # into the page cache before either tool runs

now() { date +%s%N; }
cloud_times=()
ref_times=()
for _ in $(seq "$rounds"); do
  t0=$(now); cloud=$("$tool" "$file" | cut -d' ' -f1); t1=$(now)
  ref=$(openssl dgst -md5 -r "$file" | cut -d' ' -f1); t2=$(now)
  if [ "$cloud" != "$ref" ]; then
    echo "cloudmd5 bench: digests differ: cloud $cloud, openssl $ref" >&2
    exit 1
  fi
  cloud_times+=($((t1 - t0)))
  ref_times+=($((t2 - t1)))
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
c=$(median "${cloud_times[@]}")
r=$(median "${ref_times[@]}")
awk -v c="$c" -v r="$r" -v mib="$mib" -v n="$rounds" 'BEGIN {
  printf "agcloudmd5        %d MiB: %.3f s (%.0f MiB/s)\n", mib, c / 1e9, mib / (c / 1e9)
  printf "openssl dgst -md5 %d MiB: %.3f s (%.0f MiB/s)\n", mib, r / 1e9, mib / (r / 1e9)
  printf "ratio cloud MD5 time / openssl time: %.2f (medians of %d alternating rounds; below 1 is faster); goal: reference parity\n", c / r, n
}'

#!/usr/bin/env bash
# Cloud MD5 against md5sum on the same 512 MiB file, in the same run.
#   bench/cloudmd5/run.sh [BUILD_DIR]      (default: $AEGIRON_BUILD or build/)
# The file is random data (not a PE image), so the cloud MD5 is the MD5 of every byte, the same work
# md5sum does. Both read the file from the page cache; each tool runs ROUNDS times (default 3),
# alternating, and the best time of each is compared. The file lives in a temporary folder that is
# removed at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${AEGIRON_BUILD:-$top/build}}
tool=$build/bin/agcloudmd5
rounds=${ROUNDS:-3}
if [ ! -x "$tool" ]; then
  echo "cloudmd5 bench: $tool is missing (ninja -C $build agcloudmd5)" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/cloudmd5-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/data.bin
mib=512
head -c $((mib * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # into the page cache before either tool runs

now() { date +%s%N; }
best_cloud=0
best_ref=0
for _ in $(seq "$rounds"); do
  t0=$(now); cloud=$("$tool" "$file" | cut -d' ' -f1); t1=$(now)
  ref=$(md5sum "$file" | cut -d' ' -f1); t2=$(now)
  if [ "$cloud" != "$ref" ]; then
    echo "cloudmd5 bench: digests differ: cloud $cloud, md5sum $ref" >&2
    exit 1
  fi
  c=$((t1 - t0)); r=$((t2 - t1))
  if [ "$best_cloud" -eq 0 ] || [ "$c" -lt "$best_cloud" ]; then best_cloud=$c; fi
  if [ "$best_ref" -eq 0 ] || [ "$r" -lt "$best_ref" ]; then best_ref=$r; fi
done

awk -v c="$best_cloud" -v r="$best_ref" -v mib="$mib" -v n="$rounds" 'BEGIN {
  printf "cloud MD5 of %d MiB: %.3f s (%.0f MiB/s)\n", mib, c / 1e9, mib / (c / 1e9)
  printf "md5sum    of %d MiB: %.3f s (%.0f MiB/s)\n", mib, r / 1e9, mib / (r / 1e9)
  printf "ratio cloud MD5 time / md5sum time: %.2f (best of %d rounds; below 1 is faster)\n", c / r, n
}'

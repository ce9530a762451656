#!/bin/sh
# Lists the symbols that a static library takes from outside (undefined in some member and defined
# in none) and fails on any that the allow-list does not name. Instrumentation of sanitizer and
# coverage builds is not the code's own and is left out.
set -eu
lib=$1
allow=$2
nm=${3:-nm}
[ -n "$nm" ] || nm=nm
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$nm" -u "$lib" | awk 'NF == 2 && $1 == "U" { print $2 } NF == 1 && $1 !~ /:$/ { print $1 }' | sort -u >"$tmp/undefined"
"$nm" --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sort -u >"$tmp/defined"
sed -e 's/#.*//' -e 's/[[:space:]]//g' "$allow" | grep -v '^$' | sort -u >"$tmp/allowed"
comm -23 "$tmp/undefined" "$tmp/defined" |
  grep -v -E '^(__asan_|__ubsan_|__sanitizer_|__lsan_|__msan_|_GLOBAL_OFFSET_TABLE_$|__odr_asan)' >"$tmp/external" || true
if [ ! -s "$tmp/external" ]; then
  echo "no external symbols found in $lib" >&2
  exit 1
fi
comm -23 "$tmp/external" "$tmp/allowed" >"$tmp/bad"
if [ -s "$tmp/bad" ]; then
  echo "symbols outside the async-signal-safe allow-list:" >&2
  cat "$tmp/bad" >&2
  exit 1
fi
echo "$(wc -l <"$tmp/external") external symbols, all on the allow-list"

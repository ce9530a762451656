# Sourced by the benchmarks that run the real daemon on a root of its own. With build set:
#   daemon_root NAME      makes the work folder ($work, in tmpfs when there is one) with the root
#                         $root in it, its support folder $support holding the engine, and the
#                         trust anchors; removes it all, and every process of this root, on exit
#                         (the daemon's pid in $daemon_pid first)
#   signed_client BINARY PATH IDENTIFIER
#                         a copy of BINARY at PATH signed by the product's maker as IDENTIFIER
daemon_root() {
  local base=/dev/shm
  [ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
  work=$(mktemp -d "$base/$1-bench.XXXXXX")
  root=$work/root
  daemon_pid=
  trap daemon_root_cleanup EXIT
  support="$root/var/lib/aegiron"
  mkdir -p "$support/sorv" "$root/etc/aegiron/anchors/vendor" "$root/etc/aegiron/anchors/trusted" \
    "$root/var/log/aegiron" "$root/opt/bench" "$work/tmp"
  chmod 0755 "$support" "$support/sorv"
  cp -f "$build"/engine/sorv/* "$support/sorv/"
  cp -f "$build/pki/vendor-root.pem" "$root/etc/aegiron/anchors/vendor/"
  cp -f "$build/pki/vendor-root.pem" "$root/etc/aegiron/anchors/trusted/"
}

daemon_root_cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$work"/*|"$build"/*) ;; *) continue ;; esac
    # Only what this run started: processes whose root is ours (a daemon left by a failed run too).
    tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qx "AEGIRON_ROOT=$root" && kill "${p#/proc/}" 2>/dev/null || true
  done
  rm -rf "$work"
}

signed_client() {
  cp -f "$1" "$2"
  "$build/bin/agcodesign" sign --identifier "$3" --cert "$build/pki/maker.pem" \
    --key "$build/pki/maker.key" --chain "$build/pki/maker-chain.pem" "$2" >/dev/null
}

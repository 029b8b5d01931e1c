#!/usr/bin/env bash
# The whole product's cost as a host runs it, next to the single-purpose plug-ins a user would put on
# a vocal track instead (Debian's lsp-plugins-vst, zam-plugins, dragonfly-reverb-vst: loaded only, as
# yardsticks of cost), all measured by `vsthost bench` in one run, pinned to one core. By hand only:
# it installs packages and its figures depend on the machine, so CI never runs it.
#
# Usage: bench/peers.sh [BUILD_DIR] [--seconds S] [--runs N] [--core N] [--no-install] [--table ROWS]
#   BUILD_DIR defaults to build (a native Release build with the targets feno-vst and vsthost);
#   --table prints the table again from the raw rows an earlier run printed (no measuring).
# Prints the raw rows of each bench run, then one markdown table of ratios.
set -euo pipefail
build=build
seconds=10
runs=5
core=$(($(nproc) - 1))
install=1
table=
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --no-install) install=0; shift ;;
    --table) table=$2; shift 2 ;;
    -*) echo "peers: unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
tabulate() {  # raw rows on stdin -> the markdown table
  awk '
  $1 == "row" {
    for (i = 2; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == "name") n = kv[2]; else v[n, kv[1]] = kv[2] }
    names[++count] = n
  }
  # The fastest run: on a shared machine other work only ever adds time, never takes it away.
  function cpu(n) { return v[n, "cpu_ms_per_s_min"] + 0 }
  function line(what, ours, theirs, budget) {
    printf "| %s | %.2f | %.2f | %.2f | %s | %s |\n", what, ours, theirs, (theirs > 0 ? ours / theirs : 0), budget,
           ((theirs > 0 && ours <= theirs * budget) ? "holds" : "MISSES")
  }
  END {
    print ""
    print "| measure (CPU ms per s of stereo audio at 48 kHz, block 256, fastest run) | ours | yardstick | ratio | budget | |"
    print "|---|---|---|---|---|---|"
    base = cpu("feno-a")
    split("comp:lsp-compressor gate:lsp-gate lim:lsp-limiter de:zam-dynamic-eq mb:lsp-mb-compressor room:dragonfly-room", pairs, " ")
    for (k in pairs) order[k] = pairs[k]
    for (k = 1; k <= 6; ++k) {
      split(order[k], p, ":")
      ours = cpu("feno-" p[1]) - base
      line("rack module " p[1] " (row less (a)) vs " p[2], ours, cpu(p[2]), 1)
    }
    six = cpu("lsp-compressor") + cpu("lsp-gate") + cpu("lsp-limiter") + cpu("lsp-para-eq") + cpu("zam-dynamic-eq") + cpu("dragonfly-room")
    line("(c) whole product vs the six peers summed", cpu("feno-c"), six, 1)
    printf "| (a) fresh instance | %.2f | | %.2f x six | | |\n", cpu("feno-a"), (six > 0 ? cpu("feno-a") / six : 0)
    printf "| (b) every engine stage | %.2f | | %.2f x six | | |\n", cpu("feno-b"), (six > 0 ? cpu("feno-b") / six : 0)
    printf "| (d) (c) + LISTEN take + state load every s | %.2f | | %.2f x six | | |\n", cpu("feno-d"), (six > 0 ? cpu("feno-d") / six : 0)
    printf "| worst 64-frame block / average, (c) (median of runs; worst run; 99.9th percentile) | %.2f (max %.2f; p99.9 %.2f) | | | 3 | %s |\n",
           v["feno-c64", "worst_over_avg"], v["feno-c64", "worst_over_avg_max"], v["feno-c64", "p999_over_avg"],
           (v["feno-c64", "worst_over_avg"] <= 3 ? "holds" : "MISSES")
    for (i = 1; i <= count; ++i) {
      n = names[i]
      if (n !~ /^feno-[abcd](64)?$/) continue
      printf "| %s: allocations / locks / try-locks in processReplacing | %d / %d / %d | | | 0 / 0 | %s |\n", n,
             v[n, "allocs"], v[n, "locks"], v[n, "trylocks"], ((v[n, "allocs"] + v[n, "locks"] == 0) ? "holds" : "MISSES")
    }
    printf "| resident MB per instance before a take, (c) | %.1f | | | 16 | %s |\n", v["feno-c", "rss_mb_ready"],
           (v["feno-c", "rss_mb_ready"] <= 16 ? "holds" : "MISSES")
    printf "| resident MB per instance after a take, (d) | %.1f | | | 40 | %s |\n", v["feno-d", "rss_mb_after"],
           (v["feno-d", "rss_mb_after"] <= 40 ? "holds" : "MISSES")
    printf "| VSTPluginMain, first call in the process (ms) | %.1f | | | 50 | %s |\n", v["feno-a", "entry_ms"],
           (v["feno-a", "entry_ms"] <= 50 ? "holds" : "MISSES")
    printf "| scan: open, every parameter name and text, close (ms) | %.1f | | | 200 | %s |\n", v["feno-a", "scan_ms"],
           (v["feno-a", "scan_ms"] <= 200 ? "holds" : "MISSES")
  }'
}
if [[ -n $table ]]; then
  tabulate <"$table"
  exit 0
fi

host=$build/tools/vsthost
plugin=$build/feno-vst-$(uname -m).so
[[ -x $host && -f $plugin ]] || { echo "peers: build $host and $plugin first" >&2; exit 1; }

lsp=/usr/lib/vst/lsp-plugins
declare -A peer=(
  [lsp-compressor]=$lsp/compressor-stereo.so
  [lsp-gate]=$lsp/gate-stereo.so
  [lsp-limiter]=$lsp/limiter-stereo.so
  [lsp-para-eq]=$lsp/para-equalizer-x16-stereo.so
  [lsp-mb-compressor]=$lsp/mb-compressor-stereo.so
  [zam-dynamic-eq]=/usr/lib/vst/ZamDynamicEQ-vst.so
  [dragonfly-room]=/usr/lib/lxvst/DragonflyRoomReverb-vst.so
  [dragonfly-plate]=/usr/lib/lxvst/DragonflyPlateReverb-vst.so
)
missing=()
for f in "${peer[@]}"; do [[ -f $f ]] || missing+=("$f"); done
if ((${#missing[@]})); then
  ((install)) || { echo "peers: missing ${missing[*]}" >&2; exit 1; }
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get install -y --no-install-recommends lsp-plugins-vst zam-plugins dragonfly-reverb-vst >&2
fi

# The settings of (b), (c) and (d).
source "$(dirname "$0")/product_settings.sh"

# One of our rack modules alone on a fresh instance; its cost is the row less (a)'s.
module() { echo "$plugin --name feno-$1 --set s_$1_on=norm:1 ${*:2}"; }

run() {  # BLOCK ARGS... -> raw rows on stdout
  local block=$1
  shift
  taskset -c "$core" "$host" bench --block "$block" --seconds "$seconds" --runs "$runs" "$@" 2>/dev/null |
    grep -E '^(bench|row) '
}

echo "# machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores, pinned to core $core"
echo "# load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rows256=$(run 256 \
  "$plugin" --name feno-a \
  "$plugin" --name feno-b "${designed[@]}" \
  "$plugin" --name feno-c "${everything[@]}" \
  "$plugin" --name feno-d "${everything[@]}" --listen --realtime --load-every 1 \
  $(module comp) $(module gate) $(module lim) $(module de) \
  $(module mb --set s_mb_bands=norm:0.75) $(module room) \
  "${peer[lsp-compressor]}" --name lsp-compressor \
  "${peer[lsp-gate]}" --name lsp-gate \
  "${peer[lsp-limiter]}" --name lsp-limiter \
  "${peer[lsp-para-eq]}" --name lsp-para-eq \
  "${peer[lsp-mb-compressor]}" --name lsp-mb-compressor \
  "${peer[zam-dynamic-eq]}" --name zam-dynamic-eq \
  "${peer[dragonfly-room]}" --name dragonfly-room \
  "${peer[dragonfly-plate]}" --name dragonfly-plate)
rows64=$(run 64 "$plugin" --name feno-c64 "${everything[@]}" "$plugin" --name feno-a64)
echo "$rows256"
echo "$rows64"
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n%s\n' "$rows256" "$rows64" | tabulate

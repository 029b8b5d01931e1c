#!/usr/bin/env bash
# Runs the plug-in scanners of three Debian hosts (Qtractor, MusE, Ardour) on the native plug-in, each
# several times in a row, and checks that every scan ends cleanly and reports what the plug-in is:
# name "FENO for OXL", maker "Quendral", 2 in / 2 out, 506 parameters, unique id 0x46654F78 (each
# field as far as the scanner reports it). The scanners need `scripts/deps.sh --scanners`.
# Usage: scripts/scanners.sh PLUGIN [RUNS]   (RUNS per scanner, 30 by default)
set -uo pipefail
plugin=$(readlink -f "${1:?plug-in .so}")
runs=${2:-30}
[[ -f $plugin ]] || { echo "scanners: no plug-in $plugin" >&2; exit 2; }

qtractor_scan=$(dpkg -L qtractor 2>/dev/null | grep '/qtractor_plugin_scan$' | head -n1)
muse_scan=$(command -v muse_plugin_scan || true)
ardour_scan=$(dpkg -L ardour 2>/dev/null | grep '/ardour-vst-scanner$' | head -n1)
for s in "$qtractor_scan" "$muse_scan" "$ardour_scan"; do
  [[ -n $s && -x $s ]] || { echo "scanners: a scanner is missing (scripts/deps.sh --scanners)" >&2; exit 2; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
timeout_s=60
failed=0

# fail SCANNER RUN WHY: reports one failed scan with what the scanner said.
fail() {
  echo "scanners: $1 run $2: $3" >&2
  sed 's/^/    /' "$scratch/out" >&2
  failed=$((failed + 1))
}
# has FILE TEXT...: every text occurs in the file.
has() {
  local file=$1; shift
  for t in "$@"; do grep -qF -- "$t" "$file" || return 1; done
}

scan_qtractor() {
  timeout "$timeout_s" "$qtractor_scan" <<<"VST:$plugin" >"$scratch/out" 2>&1
  local rc=$?
  ((rc == 0)) || return $rc
  # type|name|audio in:out|midi in:out|parameters in:out|flags|file|index|unique id
  awk -F'|' -v file="$plugin" '$1 == "VST" && $2 == "FENO for OXL" && $3 == "2:2" && $5 == "506:0" &&
    $7 == file && tolower($9) == "0x46654f78" { ok = 1 } END { exit !ok }' "$scratch/out"
}

scan_muse() {
  : >"$scratch/muse.xml"
  timeout "$timeout_s" "$muse_scan" -t 16 -f "$plugin" -o "$scratch/muse.xml" >"$scratch/out" 2>&1
  local rc=$?
  cat "$scratch/muse.xml" >>"$scratch/out"
  ((rc == 0)) || return $rc
  has "$scratch/muse.xml" "<name>FENO for OXL</name>" "<maker>Quendral</maker>" "<uniqueID>1181044600</uniqueID>" \
    "<inports>2</inports>" "<outports>2</outports>" "<ctlInports>506</ctlInports>"
}

scan_ardour() {
  local home="$scratch/home"
  rm -rf "$home" && mkdir -p "$home"
  (cd "$home" && HOME=$home LD_LIBRARY_PATH=$(dirname "$ardour_scan") \
    timeout "$timeout_s" "$ardour_scan" -f -v "$plugin") >"$scratch/out" 2>&1
  local rc=$?
  ((rc == 0)) || return $rc
  has "$scratch/out" 'id="1181044600" name="FENO for OXL" creator="Quendral"' 'n_inputs="2" n_outputs="2"'
}

for scanner in qtractor muse ardour; do
  bad=0
  for ((r = 1; r <= runs; r++)); do
    # (the shell's own "Segmentation fault" line goes nowhere: fail() reports the scan)
    "scan_$scanner" 2>/dev/null
    rc=$?
    if ((rc == 124)); then fail $scanner $r "no end after ${timeout_s} s"; bad=$((bad + 1))
    elif ((rc > 128)); then fail $scanner $r "killed by signal $((rc - 128))"; bad=$((bad + 1))
    elif ((rc != 0)); then fail $scanner $r "failed (status $rc) or reported other fields"; bad=$((bad + 1))
    fi
  done
  echo "scanners: $scanner $((runs - bad))/$runs scans clean"
done
((failed == 0))

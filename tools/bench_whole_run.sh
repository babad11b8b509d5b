#!/usr/bin/env bash
# Whole-run benchmark of orvane-update on large synthetic installations.
#
#   tools/bench_whole_run.sh [time|syscalls|profile|check]
#
#   time      (default) for each revision in REVISIONS: make an installation,
#             then RUNS times, alternating which goes first, time
#             orvane-update on a fresh copy and `cp -a` of the installation
#             followed by `sync`; report medians, the ratio and the tool's
#             peak memory (/usr/bin/time -v).
#   syscalls  count the system calls of a run (strace -c -f) at a base scale
#             and with users, bases and records per base each doubled, to
#             show what the count grows with.
#   profile   one run per revision under `perf trace -s` (time spent in each
#             system call) and one under `perf record -g` (where the CPU
#             time goes), with the top of each report.
#   check     make an installation at each revision of REVISIONS, run the
#             tool, and compare every file with the installation made
#             directly at "1.12 A40" from the same seed.
#
# Environment (defaults are the target scales; SCALE=small for a quick run):
#   BUILD      build directory with orvane-update and tools/make-installation
#              (default: <repo>/build-bench)
#   WORK       scratch directory, removed at the end (default: /tmp/orvane-whole-run)
#   RUNS       timed pairs per revision (default 5; 3 with SCALE=small)
#   REVISIONS  revisions to start from (default "A11 A37")
#   SEED       make-installation seed (default 1)
#   SCAN_FILES 0 to make installations without scan files (default 1)
#   A11_USERS A11_MBASES A11_FBASES A11_FILES A11_LASTREADS   "1.10 A11" scale
#   A37_USERS A37_MBASES A37_FBASES A37_FILES A37_LASTREADS   "1.12 A37" scale
#   KEEP=1     keep WORK afterwards
set -euo pipefail

mode=${1:-time}
repo=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$repo/build-bench}
WORK=${WORK:-/tmp/orvane-whole-run}
SEED=${SEED:-1}
SCAN_FILES=${SCAN_FILES:-1}
REVISIONS=${REVISIONS:-A11 A37}
tool=$BUILD/orvane-update
maker=$BUILD/tools/make-installation

if [ "${SCALE:-full}" = small ]; then
  : "${RUNS:=3}"
  : "${A11_USERS:=2000}" "${A11_MBASES:=40}" "${A11_FBASES:=40}" "${A11_FILES:=200}" "${A11_LASTREADS:=100}"
  : "${A37_USERS:=5000}" "${A37_MBASES:=100}" "${A37_FBASES:=100}" "${A37_FILES:=500}" "${A37_LASTREADS:=100}"
else
  : "${RUNS:=5}"
  : "${A11_USERS:=50000}" "${A11_MBASES:=500}" "${A11_FBASES:=500}" "${A11_FILES:=2000}" "${A11_LASTREADS:=1000}"
  : "${A37_USERS:=200000}" "${A37_MBASES:=2000}" "${A37_FBASES:=2000}" "${A37_FILES:=5000}" "${A37_LASTREADS:=1000}"
fi

for program in "$tool" "$maker"; do
  [ -x "$program" ] || { echo "missing $program: build first (cmake --build $BUILD)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time: apt-get install -y time" >&2; exit 1; }

mkdir -p "$WORK"
cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$WORK"; }
trap cleanup EXIT

# scale_of REVISION [USERS MBASES FBASES FILES LASTREADS]: make-installation
# options; the early revisions take the "1.10 A11" scale, the later ones the
# "1.12 A37" scale.
scale_of() {
  local prefix=A37
  case $1 in A11 | A3 | A19) prefix=A11 ;; esac
  local users=${2:-$(eval echo "\$${prefix}_USERS")} mbases=${3:-$(eval echo "\$${prefix}_MBASES")}
  local fbases=${4:-$(eval echo "\$${prefix}_FBASES")} files=${5:-$(eval echo "\$${prefix}_FILES")}
  local lastreads=${6:-$(eval echo "\$${prefix}_LASTREADS")}
  echo --users "$users" --message-bases "$mbases" --file-bases "$fbases" \
       --files-per-base "$files" --lastreads-per-base "$lastreads" --seed "$SEED" \
       "$( [ "$SCAN_FILES" = 1 ] || echo --no-scan-files )"
}

full_revision() {
  case $1 in
    A11) echo "1.10 A11" ;; A3) echo "1.12 A3" ;; A19) echo "1.12 A19" ;;
    A37) echo "1.12 A37" ;; A39) echo "1.12 A39" ;; A40) echo "1.12 A40" ;;
    *) echo "unknown revision $1" >&2; exit 1 ;;
  esac
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# make_pristine PREFIX ROOT [scale...]: the installation is made at ROOT (its
# files name ROOT by absolute path) and kept at ROOT.pristine; every run works
# on a copy put back at ROOT.
make_pristine() {
  local prefix=$1 root=$2; shift 2
  rm -rf "$root" "$root.pristine"
  # shellcheck disable=SC2046
  "$maker" --root "$root" --revision "$(full_revision "$prefix")" $(scale_of "$prefix" "$@")
  mv "$root" "$root.pristine"
  sync
}

fresh_copy() {
  local root=$1
  rm -rf "$root"
  cp -a "$root.pristine" "$root"
  sync
}

# run_tool ROOT LOG: runs the tool in ROOT under /usr/bin/time -v; prints the
# seconds it took and its peak resident set in kB.
run_tool() {
  local root=$1 log=$2 start end
  start=$(now)
  (cd "$root" && /usr/bin/time -v -o "$log.time" "$tool" >"$log" 2>&1)
  end=$(now)
  echo "$(elapsed "$start" "$end") $(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log.time")"
}

time_revision() {
  local prefix=$1 root=$WORK/board copy=$WORK/board.copy
  echo "== $(full_revision "$prefix"): $(scale_of "$prefix")"
  make_pristine "$prefix" "$root"
  local bytes files
  bytes=$(du -sb "$root.pristine" | cut -f1)
  files=$(find "$root.pristine" -type f | wc -l)
  echo "installation: $files files, $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.2f GB", b / 1e9 }'))"
  local tool_times="" tool_sync_times="" copy_times="" peak=0
  for run in $(seq 1 "$RUNS"); do
    for turn in 1 2; do
      # Odd runs time the tool first, even runs the copy first.
      if (( (run + turn) % 2 == 0 )); then
        fresh_copy "$root"
        local result seconds rss start
        result=$(run_tool "$root" "$WORK/tool.log")
        seconds=${result% *}; rss=${result#* }
        start=$(now); sync
        local synced; synced=$(awk -v t="$seconds" -v s="$(elapsed "$start" "$(now)")" 'BEGIN { printf "%.3f", t + s }')
        tool_times+=" $seconds"; tool_sync_times+=" $synced"
        if (( rss > peak )); then peak=$rss; fi
        echo "run $run: orvane-update ${seconds}s (with a sync after it ${synced}s), peak ${rss} kB"
        if [ "$run" = 1 ]; then sed 's/^/    | /' "$WORK/tool.log"; fi
      else
        rm -rf "$copy"; sync
        local start end
        start=$(now)
        cp -a "$root.pristine" "$copy" && sync
        end=$(now)
        copy_times+=" $(elapsed "$start" "$end")"
        echo "run $run: cp -a + sync $(elapsed "$start" "$end")s"
        rm -rf "$copy"
      fi
    done
  done
  local tool_median sync_median copy_median
  tool_median=$(echo "$tool_times" | median)
  sync_median=$(echo "$tool_sync_times" | median)
  copy_median=$(echo "$copy_times" | median)
  echo "RESULT $(full_revision "$prefix"): orvane-update median ${tool_median}s" \
       "(+sync ${sync_median}s), cp -a + sync median ${copy_median}s," \
       "ratio $(awk -v t="$tool_median" -v c="$copy_median" 'BEGIN { printf "%.2f", t / c }')," \
       "peak memory $(awk -v k="$peak" 'BEGIN { printf "%.1f MB", k / 1024 }')"
  rm -rf "$root" "$root.pristine"
}

# count_syscalls PREFIX LABEL scale...: one strace -c -f run of the tool.
count_syscalls() {
  local prefix=$1 label=$2; shift 2
  local root=$WORK/board
  make_pristine "$prefix" "$root" "$@" >/dev/null
  fresh_copy "$root"
  local rss; rss=$(run_tool "$root" "$WORK/rss.log"); rss=${rss#* }
  fresh_copy "$root"
  (cd "$root" && strace -c -f -o "$WORK/strace.txt" "$tool" >/dev/null 2>&1)
  local total reads writes opens others
  total=$(awk '$NF == "total" { print $4 }' "$WORK/strace.txt")
  reads=$(awk '$NF == "read" { print $4 }' "$WORK/strace.txt")
  writes=$(awk '$NF == "write" { print $4 }' "$WORK/strace.txt")
  opens=$(awk '$NF == "openat" { print $4 }' "$WORK/strace.txt")
  printf "| %-22s | %6s | %5s | %5s | %6s | %6s | %9s | %7s | %7s | %7s | %6s |\n" \
    "$label" "$1" "$2" "$3" "$4" "$5" "${total:-0}" "${reads:-0}" "${writes:-0}" "${opens:-0}" \
    "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')"
  rm -rf "$root" "$root.pristine"
}

syscalls_revision() {
  local prefix=$1
  # A base scale small enough for strace, then each dimension doubled.
  local u m f n l
  read -r u m f n l <<<"${SYSCALL_SCALE:-2000 20 20 500 100}"
  echo "== system calls of a run from $(full_revision "$prefix") (strace -c -f)"
  echo "| run                    |  users | mbases | fbases | files | lastreads | syscalls | read | write | openat | peak MB |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  count_syscalls "$prefix" "base" "$u" "$m" "$m" "$n" "$l"
  count_syscalls "$prefix" "users x2" "$((2 * u))" "$m" "$m" "$n" "$l"
  count_syscalls "$prefix" "bases x2" "$u" "$((2 * m))" "$((2 * m))" "$n" "$l"
  count_syscalls "$prefix" "records per base x2" "$u" "$m" "$m" "$((2 * n))" "$((2 * l))"
}

profile_revision() {
  local prefix=$1 root=$WORK/board
  command -v perf >/dev/null || { echo "missing perf: apt-get install -y linux-perf" >&2; exit 1; }
  echo "== profile of a run from $(full_revision "$prefix"): $(scale_of "$prefix")"
  make_pristine "$prefix" "$root" >/dev/null
  fresh_copy "$root"
  (cd "$root" && perf trace -s -o "$WORK/trace.txt" "$tool" >/dev/null 2>&1)
  echo "-- system calls by total time (perf trace -s, msec):"
  awk '/syscall +calls/ { print; exit }' "$WORK/trace.txt"
  awk '/syscall +calls/ { on = 1; next } on && $1 ~ /^[a-z_0-9]+$/ { print }' "$WORK/trace.txt" |
    sort -k4 -g -r | head -12
  fresh_copy "$root"
  (cd "$root" && perf record -q -g -o "$WORK/perf.data" "$tool" >/dev/null 2>&1)
  echo "-- CPU time by symbol (perf report, children):"
  perf report -i "$WORK/perf.data" --stdio --children --percent-limit 3 2>/dev/null |
    grep -E '^ +[0-9.]+%' | head -25
  rm -rf "$root" "$root.pristine"
}

check_revision() {
  local prefix=$1 root=$WORK/board
  echo "== $(full_revision "$prefix") -> 1.12 A40 against an installation made at 1.12 A40"
  rm -rf "$root" "$root.expected"
  # shellcheck disable=SC2046
  "$maker" --root "$root" --revision "1.12 A40" $(scale_of "$prefix") >/dev/null
  mv "$root" "$root.expected"
  # shellcheck disable=SC2046
  "$maker" --root "$root" --revision "$(full_revision "$prefix")" $(scale_of "$prefix") >/dev/null
  (cd "$root" && "$tool") | sed 's/^/    | /'
  if diff -rq "$root.expected" "$root" >"$WORK/diff.txt" 2>&1; then
    echo "RESULT $(full_revision "$prefix"): every file is byte-identical"
  else
    echo "RESULT $(full_revision "$prefix"): $(wc -l <"$WORK/diff.txt") files differ, for example:"
    head -20 "$WORK/diff.txt" | sed 's/^/    /'
    status=1
  fi
  rm -rf "$root" "$root.expected"
}

echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GB memory," \
     "disk $(df -h "$WORK" | awk 'NR == 2 { print $1 " " $2 }'), $(uname -r)"
status=0
for revision in $REVISIONS; do
  case $mode in
    time) time_revision "$revision" ;;
    syscalls) syscalls_revision "$revision" ;;
    profile) profile_revision "$revision" ;;
    check) check_revision "$revision" ;;
    *) echo "unknown mode $mode (time, syscalls, profile or check)" >&2; exit 1 ;;
  esac
done
exit $status

#!/usr/bin/env bash
# Whole-run benchmark of orvane-update on large synthetic installations.
#
#   tools/bench_whole_run.sh [time|scale|bases|verify|syscalls|profile|check]
#
#   time      (default) for each revision in REVISIONS: make an installation,
#             run the tool once untimed to learn which files its run leaves
#             changed or new, then RUNS times, rotating which goes first,
#             time orvane-update on a fresh copy (and a `sync` after it),
#             the yardstick - `cp -a` of exactly those changed or new files
#             (from the tool's result, same folders) into a fresh folder,
#             followed by `sync` - and, as a second column, `cp -a` of the
#             whole installation followed by `sync`. Reports medians, the
#             ratios and the tool's peak memory (/usr/bin/time -v).
#   scale     the same (without the whole-installation copy) at 50,000,
#             100,000, 200,000 and 400,000 users (USER_COUNTS), the other
#             dimensions at the revision's scale: time against bytes changed.
#   bases     from "1.10 A11", 10 users and 1,000 / 2,000 / 4,000 / 20,000
#             message bases (BASE_COUNTS), no file bases; 10 users and 4,000
#             message + 1,000 file bases against the yardstick; 2,000,000
#             users with 2 + 2 bases (BIG_USERS): time and memory per base
#             and per user.
#   verify    the board of the `bases` memory row (BIG_USERS users, 2 + 2
#             bases) upgraded from "1.10 A11", then RUNS rounds of `--check`
#             on it (which verifies every file at 1.12 A40) against `cat` of
#             all its files to /dev/null, each from an even start: medians,
#             the ratio and the check's peak memory.
#   syscalls  count the system calls of a run (strace -c -f) at the
#             revision's scale, per changed file; then at a small base scale
#             with users, bases and records per base each doubled, to show
#             what the count grows with.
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
#   RUNS       timed rounds per row (default 5; 3 with SCALE=small)
#   SCALE_RUNS, BASES_RUNS  rounds per row of `scale` and `bases` (default 3)
#   REVISIONS  revisions to start from (default "A11 A37")
#   SEED       make-installation seed (default 1)
#   SCAN_FILES 0 to make installations without scan files (default 1)
#   A11_USERS A11_MBASES A11_FBASES A11_FILES A11_LASTREADS   "1.10 A11" scale
#   A37_USERS A37_MBASES A37_FBASES A37_FILES A37_LASTREADS   "1.12 A37" scale
#   USER_COUNTS  users of the `scale` rows (default "50000 100000 200000 400000")
#   BASE_COUNTS  message bases of the `bases` rows (default "1000 2000 4000 20000")
#   BIG_USERS    users of the memory row of `bases` (default 2000000; 0 skips it)
#   BASELINE   a second build directory: its orvane-update is timed in every
#              round too, in the same rotation, and the rows give both
#   EVEN_START 0 to time each item in the memory the last one left; by
#              default (as root) the page cache is emptied before every timed
#              item and the files it reads are read once, warm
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

# run_tool ROOT LOG [PROGRAM]: runs the tool (or PROGRAM) in ROOT under
# /usr/bin/time -v; prints the seconds it took and its peak resident set in kB.
run_tool() {
  local root=$1 log=$2 program=${3:-$tool} start end
  start=$(now)
  (cd "$root" && /usr/bin/time -v -o "$log.time" "$program" >"$log" 2>&1)
  end=$(now)
  echo "$(elapsed "$start" "$end") $(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log.time")"
}

# changed_files PRISTINE RESULT LIST: writes to LIST (NUL-separated paths
# relative to RESULT) every regular file of RESULT that PRISTINE does not
# hold or holds with other bytes; prints their count and total bytes.
changed_files() {
  perl -MFile::Find -MFile::Compare -e '
    my ($pristine, $result, $list) = @ARGV;
    open(my $out, ">", $list) or die "$list: $!";
    my ($count, $bytes) = (0, 0);
    find({ no_chdir => 1, wanted => sub {
      return unless -f $_ && !-l $_;
      my $relative = substr($_, length($result) + 1);
      my $old = "$pristine/$relative";
      return if -f $old && -s $old == -s $_ && compare($old, $_) == 0;
      print $out "$relative\0";
      $count++; $bytes += -s $_;
    } }, $result);
    print "$count $bytes\n";' "$1" "$2" "$3"
}

# yardstick_copy SOURCE LIST DEST: `cp -a` of the files of LIST (relative to
# SOURCE) into DEST, in the same folders, then `sync`; prints the seconds.
yardstick_copy() {
  local source=$1 list=$2 dest=$3 start
  rm -rf "$dest"; sync
  even_start "$list" "$source"
  start=$(now)
  mkdir "$dest"
  (cd "$source" && xargs -0 -r cp -a --parents -t "$dest" <"$list")
  sync
  elapsed "$start" "$(now)"
}

# whole_copy SOURCE DEST: `cp -a` of the whole installation, then `sync`.
# even_start LIST ROOT [WHOLE]: puts every timed item in the same memory
# before it starts: the page cache emptied (so that no item finds the pages
# another one just freed, and none has to reclaim what another left), then
# the files it reads read once, so that it reads them warm. LIST holds
# paths relative to ROOT; with WHOLE=1 every file of ROOT is read instead.
# EVEN_START=0 leaves the memory as the last item left it.
even_start() {
  [ "${EVEN_START:-1}" = 1 ] && [ -w /proc/sys/vm/drop_caches ] || return 0
  local list=$1 root=$2 whole=${3:-0}
  sync; echo 3 >/proc/sys/vm/drop_caches
  if [ "$whole" = 1 ]; then
    find "$root" -type f -print0 | xargs -0 -r cat >/dev/null
  else
    (cd "$root" && xargs -0 -r cat <"$list" >/dev/null 2>&1) || true
  fi
}

whole_copy() {
  local source=$1 dest=$2 start
  rm -rf "$dest"; sync
  even_start "" "$source" 1
  start=$(now)
  cp -a "$source" "$dest" && sync
  elapsed "$start" "$(now)"
}

mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v t="$1" -v c="$2" 'BEGIN { if (c > 0) printf "%.2f", t / c; else print "-" }'; }

# measure LABEL PREFIX ROUNDS WHOLE [scale...]: one row. Makes the
# installation, learns the changed files from one untimed run, then ROUNDS
# rounds of: the tool on a fresh copy (+ a timed sync after it), the
# yardstick copy and, when WHOLE is 1, the copy of the whole installation;
# the order rotates from round to round. Prints a RESULT line.
measure() {
  local label=$1 prefix=$2 rounds=$3 whole=$4; shift 4
  local root=$WORK/board changed=$WORK/changed list=$WORK/changed.list
  echo "== $label: $(full_revision "$prefix") $(scale_of "$prefix" "$@")"
  make_pristine "$prefix" "$root" "$@"
  local bytes files
  bytes=$(du -sb "$root.pristine" | cut -f1)
  files=$(find "$root.pristine" -type f | wc -l)
  echo "installation: $files files, $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.2f GB", b / 1e9 }'))"
  fresh_copy "$root"
  local first; first=$(run_tool "$root" "$WORK/tool.log")
  sed 's/^/    | /' "$WORK/tool.log"
  local count changed_bytes
  read -r count changed_bytes < <(changed_files "$root.pristine" "$root" "$list")
  echo "changed or new: $count files, $changed_bytes bytes"
  # The yardstick copies the tool's own result; only the changed files are kept.
  rm -rf "$changed"; mkdir "$changed"
  (cd "$root" && xargs -0 -r cp -a --parents -t "$changed" <"$list")
  # ext4 without a journal passes over inodes freed in the last minute when it
  # makes a file, so removing the copies of one round would slow the next
  # round's file creation: below KEEP_BELOW bytes each round's copies stay
  # until the row is done.
  local keep=0; (( bytes < ${KEEP_BELOW:-3000000000} )) && keep=1
  if [ "$keep" = 1 ]; then mv "$root" "$WORK/round0.tool"; else rm -rf "$root"; fi
  sync
  local tool_times="" synced_times="" yard_times="" whole_times="" peak=${first#* }
  local items="tool yard"; [ "$whole" = 1 ] && items="tool yard whole"
  local base_times="" base_peak=0
  [ -n "${BASELINE:-}" ] && items="$items base"
  for round in $(seq 1 "$rounds"); do
    # Rotate the order: round 1 starts with the tool, round 2 with the next...
    local order; order=$(echo $items | awk -v r="$round" '{ for (i = 0; i < NF; i++) printf "%s ", $((i + r - 1) % NF + 1) }')
    for item in $order; do
      case $item in
        tool)
          fresh_copy "$root"; even_start "$list" "$root" "$keep"
          local result seconds rss start synced
          result=$(run_tool "$root" "$WORK/tool.log")
          seconds=${result% *}; rss=${result#* }
          start=$(now); sync
          synced=$(awk -v t="$seconds" -v s="$(elapsed "$start" "$(now)")" 'BEGIN { printf "%.3f", t + s }')
          tool_times+=" $seconds"; synced_times+=" $synced"
          if (( rss > peak )); then peak=$rss; fi
          echo "round $round: orvane-update ${seconds}s (+sync ${synced}s), peak ${rss} kB"
          if [ "$keep" = 1 ]; then mv "$root" "$WORK/round$round.tool"; else rm -rf "$root"; fi ;;
        base)
          fresh_copy "$root"; even_start "$list" "$root" "$keep"
          local result seconds rss start synced
          result=$(run_tool "$root" "$WORK/base.log" "$BASELINE/orvane-update")
          seconds=${result% *}; rss=${result#* }
          start=$(now); sync
          synced=$(awk -v t="$seconds" -v s="$(elapsed "$start" "$(now)")" 'BEGIN { printf "%.3f", t + s }')
          base_times+=" $synced"
          if (( rss > base_peak )); then base_peak=$rss; fi
          echo "round $round: baseline orvane-update ${seconds}s (+sync ${synced}s), peak ${rss} kB"
          if [ "$keep" = 1 ]; then mv "$root" "$WORK/round$round.base"; else rm -rf "$root"; fi ;;
        yard)
          local t; t=$(yardstick_copy "$changed" "$list" "$WORK/round$round.yard")
          yard_times+=" $t"; echo "round $round: cp -a of the changed files + sync ${t}s"
          [ "$keep" = 1 ] || rm -rf "$WORK/round$round.yard" ;;
        whole)
          local t; t=$(whole_copy "$root.pristine" "$WORK/round$round.whole")
          whole_times+=" $t"; echo "round $round: cp -a of everything + sync ${t}s"
          [ "$keep" = 1 ] || rm -rf "$WORK/round$round.whole" ;;
      esac
    done
  done
  local tool_median synced_median yard_median whole_median
  tool_median=$(echo "$tool_times" | median)
  synced_median=$(echo "$synced_times" | median)
  yard_median=$(echo "$yard_times" | median)
  local line="RESULT $label: $files files, $changed_bytes of $bytes bytes in $count changed files;"
  line+=" orvane-update ${tool_median}s (+sync ${synced_median}s, range $(echo "$synced_times" | tr ' ' '\n' | grep -v '^$' | sort -g | sed -n '1p;$p' | paste -sd-)),"
  line+=" yardstick ${yard_median}s, ratio $(ratio "$synced_median" "$yard_median")"
  if [ "$whole" = 1 ]; then
    whole_median=$(echo "$whole_times" | median)
    line+=", cp -a of everything ${whole_median}s, ratio $(ratio "$synced_median" "$whole_median")"
  fi
  line+=", peak memory $(mb "$peak") MB"
  if [ -n "${BASELINE:-}" ]; then
    local base_median; base_median=$(echo "$base_times" | median)
    line+="; baseline ${base_median}s (range $(echo "$base_times" | tr ' ' '\n' | grep -v '^$' | sort -g | sed -n '1p;$p' | paste -sd-)),"
    line+=" ratio $(ratio "$base_median" "$yard_median"), peak memory $(mb "$base_peak") MB"
  fi
  echo "$line"
  rm -rf "$root" "$root.pristine" "$changed" "$list" "$WORK"/round*
  settle "$((files + count))"
}

# settle FILES: after a row that removed many files, waits out the minute in
# which their inodes are passed over, so the next row does not pay for them.
settle() {
  if (( $1 > ${SETTLE_FROM:-2000} )); then sync; sleep "${SETTLE_SECONDS:-61}"; fi
}

time_revision() {
  measure "$(full_revision "$1")" "$1" "$RUNS" 1
}

# scale_revision PREFIX: the revision's scale with the users of USER_COUNTS.
scale_revision() {
  local prefix=$1 users
  for users in ${USER_COUNTS:-50000 100000 200000 400000}; do
    measure "$(full_revision "$prefix"), $users users" "$prefix" "${SCALE_RUNS:-3}" 0 "$users"
  done
}

# bases_rows: the cost per base and per user, from "1.10 A11" (REVISIONS is
# not used); the lists and lastread files are of a few hundred bytes.
bases_rows() {
  local mbases
  for mbases in ${BASE_COUNTS:-1000 2000 4000 20000}; do
    # The largest rows once: they take minutes while the cost grows with the square.
    local rounds=${BASES_RUNS:-3}; (( mbases < 10000 )) || rounds=1
    measure "10 users, $mbases message bases" A11 "$rounds" 0 10 "$mbases" 0 20 20
  done
  measure "10 users, 4000 + 1000 bases" A11 "$RUNS" 0 10 4000 1000 20 20
  local big=${BIG_USERS:-2000000}
  if [ "$big" != 0 ]; then
    measure "$big users, 2 + 2 bases" A11 1 0 "$big" 2 2 20 20
  fi
}

verify_rows() {
  local big=${BIG_USERS:-2000000} root=$WORK/board
  echo "== --check at 1.12 A40 on $big users, 2 + 2 bases, upgraded from 1.10 A11"
  make_pristine A11 "$root" "$big" 2 2 20 20 >/dev/null
  rm -rf "$root"; mv "$root.pristine" "$root"
  (cd "$root" && "$tool" >/dev/null)
  printf '#!/bin/sh\nexec "%s" --check\n' "$tool" >"$WORK/verify.sh"; chmod +x "$WORK/verify.sh"
  local check_times="" cat_times="" peak=0 result start round
  for ((round = 1; round <= RUNS; round++)); do
    even_start "" "$root" 1
    result=$(run_tool "$root" "$WORK/verify.log" "$WORK/verify.sh")
    check_times+=" ${result% *}"; (( ${result#* } > peak )) && peak=${result#* }
    tail -1 "$WORK/verify.log" | grep -q '^No problems found' || { echo "not consistent:"; tail -5 "$WORK/verify.log"; status=1; }
    even_start "" "$root" 1
    start=$(now)
    find "$root" -type f -print0 | xargs -0 -r cat >/dev/null
    cat_times+=" $(elapsed "$start" "$(now)")"
  done
  local check_median cat_median
  check_median=$(echo "$check_times" | median); cat_median=$(echo "$cat_times" | median)
  echo "RESULT check $check_median s, cat $cat_median s, ratio $(ratio "$check_median" "$cat_median"), peak $(mb "$peak") MB ($(du -sh "$root" | cut -f1) of files)"
  rm -rf "$root"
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

# syscalls_per_file PREFIX: one strace -c -f run at the revision's scale;
# every system call's count, failures and count per changed file.
syscalls_per_file() {
  local prefix=$1 root=$WORK/board list=$WORK/changed.list
  echo "== system calls per changed file, $(full_revision "$prefix") $(scale_of "$prefix")"
  make_pristine "$prefix" "$root" >/dev/null
  fresh_copy "$root"
  (cd "$root" && strace -c -f -o "$WORK/strace.txt" "$tool" >/dev/null 2>&1)
  local count bytes
  read -r count bytes < <(changed_files "$root.pristine" "$root" "$list")
  echo "changed or new: $count files, $bytes bytes"
  echo "| system call | calls | failed | per changed file |"
  echo "|---|---|---|---|"
  # strace -c: % time, seconds, usecs/call, calls, [errors,] syscall.
  awk -v n="$count" '
    /^-+/ { dashes++; next }
    dashes == 1 && NF >= 5 {
      errors = (NF == 6) ? $5 : 0
      printf "| %s | %d | %d | %.2f |\n", $NF, $4, errors, $4 / n
    }
    dashes == 2 && $NF == "total" {
      errors = (NF == 6) ? $5 : 0
      printf "| all | %d | %d | %.2f |\n", $4, errors, $4 / n
    }' "$WORK/strace.txt" | sort -t'|' -k3 -g -r
  rm -rf "$root" "$root.pristine" "$list"
}

syscalls_revision() {
  local prefix=$1
  # A base scale small enough for strace, then each dimension doubled.
  local u m f n l
  read -r u m f n l <<<"${SYSCALL_SCALE:-2000 20 20 500 100}"
  syscalls_per_file "$prefix"
  echo "== system calls of a run from $(full_revision "$prefix") (strace -c -f), dimensions doubled"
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
if [ "$mode" = bases ]; then
  bases_rows
  exit $status
fi
if [ "$mode" = verify ]; then
  verify_rows
  exit $status
fi
for revision in $REVISIONS; do
  case $mode in
    time) time_revision "$revision" ;;
    scale) scale_revision "$revision" ;;
    syscalls) syscalls_revision "$revision" ;;
    profile) profile_revision "$revision" ;;
    check) check_revision "$revision" ;;
    *) echo "unknown mode $mode (time, scale, bases, verify, syscalls, profile or check)" >&2; exit 1 ;;
  esac
done
exit $status

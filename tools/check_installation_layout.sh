#!/usr/bin/env bash
# Makes a tiny installation at every revision of the chain and checks that
# orvane.dat carries the revision and every file holds whole records of the
# layout that revision uses. Usage: check_installation_layout.sh MAKER WORKDIR
set -euo pipefail
maker=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

users=7
scale=(--users $users --message-bases 3 --file-bases 2 --files-per-base 5 --lastreads-per-base 4
       --groups 2 --themes 2 --events 3 --servers 2 --seed 42)
failures=0

fail() { echo "FAIL [$revision] $*"; failures=$((failures + 1)); }
size() { stat -c %s "$1"; }

# whole FILE RECORD_SIZE [EXPECTED_RECORDS]
whole() {
  local file=$1 record=$2 expected=${3:-}
  [ -f "$file" ] || { fail "$file missing"; return; }
  local bytes; bytes=$(size "$file")
  (( bytes % record == 0 )) || fail "$file: $bytes bytes is not whole $record-byte records"
  if [ -n "$expected" ] && (( bytes != record * expected )); then
    fail "$file: $bytes bytes, expected $expected records of $record"
  fi
}

for revision in "1.10 A11" "1.12 A3" "1.12 A19" "1.12 A37" "1.12 A39" "1.12 A40"; do
  root="$work/${revision// /_}"
  "$maker" --root "$root" --revision "$revision" "${scale[@]}" >/dev/null
  data="$root/DATA"
  rank=0
  for r in "1.10 A11" "1.12 A3" "1.12 A19" "1.12 A37" "1.12 A39" "1.12 A40"; do
    [ "$r" = "$revision" ] && break
    rank=$((rank + 1))
  done

  whole "$root/orvane.dat" 5282 1
  stamp=$(head -c $((1 + ${#revision})) "$root/orvane.dat" | tail -c ${#revision})
  length=$(head -c 1 "$root/orvane.dat" | od -An -tu1 | tr -d ' ')
  [ "$stamp" = "$revision" ] && [ "$length" = "${#revision}" ] || fail "orvane.dat names \"$stamp\""

  whole "$data/users.dat" 1536 $users
  if (( rank >= 4 )); then
    whole "$data/mbases.dat" 768 3; whole "$data/fbases.dat" 640 2
    whole "$data/event.dat" 640 3; whole "$data/servers.dat" 384 2
  else
    whole "$data/mbases.dat" 640 3; whole "$data/fbases.dat" 495 2
    whole "$data/event.dat" 412 3; whole "$data/servers.dat" 128 2
  fi
  group=$(( rank >= 1 ? 67 : 63 )); theme=$(( rank >= 2 ? 576 : 768 ))
  whole "$data/groups_g.dat" $group 2; whole "$data/groups_f.dat" $group 2
  whole "$data/theme.dat" $theme 2

  message_scan=$(( rank >= 3 ? 6 : 2 )); file_scan=$(( rank >= 3 ? 9 : 5 ))
  [ "$(ls "$root/MSGS"/*.jlr | wc -l)" = 3 ] || fail "expected 3 lastread files"
  for jlr in "$root/MSGS"/*.jlr; do
    whole "$jlr" 16 4
    whole "${jlr%.jlr}.scn" $message_scan $users
  done
  [ "$(ls "$data"/*.dir | wc -l)" = 2 ] || fail "expected 2 file lists"
  for dir in "$data"/*.dir; do
    whole "$dir" 121 5
    whole "${dir%.dir}.scn" $file_scan $users
    if (( rank >= 1 )); then whole "${dir%.dir}.dfx" 8 5
    elif [ -e "${dir%.dir}.dfx" ]; then fail "${dir%.dir}.dfx exists before 1.12 A3"; fi
  done

  # The files name each other by absolute path: remake at the same place.
  mv "$root" "$root.first"
  "$maker" --root "$root" --revision "$revision" "${scale[@]}" >/dev/null
  diff -r "$root.first" "$root" >/dev/null || fail "the same seed gave different bytes"
done

if (( failures )); then echo "$failures failed"; exit 1; fi
echo "make-installation layouts: all revisions OK"

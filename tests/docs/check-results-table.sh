#!/usr/bin/env bash
# The result table of the docs against the headers and the contracts:
#   check-results-table.sh TABLE CC "INCLUDE_DIRS" IDL...
# Every row's code, compiled as C against winerror.h, olectl.h and the
# package's headers, must have the row's value; every method of every
# interface in the IDL files must have a row.
set -u
table=$1 cc=$2 includes=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# Rows: | Class | Interface::Method | Code | Value | Meaning |
awk -F'|' '/^\| *[^ -]/ && NR > 1 && $4 !~ /^ *Code *$/ {
    for (i = 2; i <= 5; i++) gsub(/^ +| +$/, "", $i)
    print $3 "\t" $4 "\t" $5
  }' "$table" >"$work/rows"
[ -s "$work/rows" ] || { echo "FAIL: no rows in $table"; exit 1; }

{
  echo '#include <windows.h>'
  echo '#include <olectl.h>'
  echo '#include "ResultCodes.h"'
  echo '#include "CtrEvtBrdcstr.h"'
  echo '#include "CtrEvtScript.h"'
  echo '#include "CtrEvtPage.h"'
  line=0
  while IFS=$'\t' read -r method code value; do
    line=$((line + 1))
    case "$value" in
      0x[0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]) ;;
      *) echo "#error \"row $line ($method): '$value' is no 8-digit hexadecimal HRESULT\"" ;;
    esac
    echo "_Static_assert((HRESULT)($code) == (HRESULT)${value}UL, \"row $line: $method $code is not $value\");"
  done <"$work/rows"
} >"$work/check.c"
include_flags=()
for dir in $includes; do include_flags+=(-I "$dir"); done
if ! "$cc" -fsyntax-only -std=c11 "${include_flags[@]}" "$work/check.c" >"$work/cc.log" 2>&1; then
  echo "FAIL: codes of $table that differ from the headers:"
  grep -E 'error' "$work/cc.log" | sed 's/^[^:]*:[0-9]*:[0-9]*: //'
  status=1
fi

# Methods of the contracts: interface name, and the vtable name of each
# method (get_/put_/putref_ for properties).
for idl in "$@"; do
  awk '
    /^interface [A-Za-z0-9_]+/ { iface = $2; sub(/[^A-Za-z0-9_].*/, "", iface) }
    /^}/ { iface = "" }
    iface != "" && /HRESULT [A-Za-z0-9_]+\(/ {
      attrs = ($0 ~ /^[ \t]*\[/) ? $0 : prev " " $0
      name = $0; sub(/.*HRESULT /, "", name); sub(/\(.*/, "", name)
      prefix = ""
      if (attrs ~ /propputref/) prefix = "putref_"
      else if (attrs ~ /propput/) prefix = "put_"
      else if (attrs ~ /propget/) prefix = "get_"
      print iface "::" prefix name
    }
    { prev = $0 }' "$idl"
done | sort -u >"$work/methods"
[ -s "$work/methods" ] || { echo "FAIL: no methods found in $*"; status=1; }
cut -f1 "$work/rows" | sort -u >"$work/covered"
missing=$(comm -23 "$work/methods" "$work/covered")
if [ -n "$missing" ]; then
  echo "FAIL: methods without a row in $table:"
  echo "$missing"
  status=1
fi
[ "$status" -eq 0 ] && echo "PASS: $(wc -l <"$work/rows") rows, $(wc -l <"$work/methods") contract methods"
exit "$status"

#!/usr/bin/env bash
# The notices check that `make product` runs (scripts/notices check), on link maps made up here
# from the archives the tree's notices file names, found where the compiler finds them: it
# passes a link of exactly those (and of the project's own archives), and fails a link that
# takes code from an archive no notice names, compiled-in code whose notice is missing, and a
# notice whose version is not the linked package's.
#   notices_test.sh <scripts/notices> <THIRD_PARTY_NOTICES.txt>
set -uo pipefail

notices=$1
file=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build"

# A map line for each archive the file names, as the linker writes it: "<archive>(<member>)".
archives=$(sed -n 's/^Linked from: //p' "$file" | tr ' ' '\n' | grep -v '^third_party/')
[ -n "$archives" ] || { echo "no archives named in $file" >&2; exit 1; }
for a in $archives; do
  echo "$("${CXX:-c++}" -print-file-name="$a")(member.o)"
done >"$work/named.map"
cat >>"$work/named.map" <<'EOF'
third_party/cjson/libcjson.a(cJSON.c.o)
kp_common_utility/libkp_common_utility.a(text.cpp.o)
EOF
{ cat "$work/named.map"; echo "$work/elsewhere/libextra.a(extra.o)"; } >"$work/extra.map"

# The file without cJSON's section; the file with zlib's version changed.
awk -v head="$(printf '=%.0s' {1..80})" '
  $0 == head { skip = 0 }
  $0 == "Library: cJSON" { skip = 1 }
  { lines[NR] = $0; skipped[NR] = skip }
  END {
    for (i = 1; i <= NR; i++) {
      if (skipped[i + 1] && lines[i] == head) continue
      if (!skipped[i]) print lines[i]
    }
  }' "$file" >"$work/no_cjson.txt"
sed '/^Library: zlib$/,/^Version: /s/^Version: .*/Version: 0.0/' "$file" >"$work/stale_zlib.txt"

failed=0
# case name | notices file | map | expected status | text expected in the output
while IFS='|' read -r name notice_file map expected text; do
  out=$("$notices" check "$notice_file" "$map" "$work/build" 2>&1)
  status=$?
  if [ "$status" -ne "$expected" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL $name: status $status (expected $expected), output:" >&2
    echo "$out" >&2
    failed=1
  else
    echo "ok   $name"
  fi
done <<EOF
every linked library named|$file|$work/named.map|0|names all
an archive no notice names|$file|$work/extra.map|1|libextra.a ($work/elsewhere/libextra.a) is linked into the product, but no notice
compiled-in code without its notice|$work/no_cjson.txt|$work/named.map|1|third_party/cjson (third_party/cjson/libcjson.a) is linked into the product, but no notice
a notice of another version|$work/stale_zlib.txt|$work/named.map|1|the notice of zlib names version 0.0, the product links
no notices file|$work/missing.txt|$work/named.map|1|no notices file
EOF
exit $failed

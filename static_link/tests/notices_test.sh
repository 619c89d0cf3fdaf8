#!/usr/bin/env bash
# The notices check that `make product` runs (scripts/notices check), on link maps made up here
# from the archives the tree's notices file names, found where the compiler finds them: it
# passes a link of exactly those (and of the project's own archives), and fails a link that
# takes code from an archive no notice names, compiled-in code whose notice is missing, and a
# notice whose version is not the linked package's. It passes the product's own map too, and
# fails a map that would leave it nothing to check: none, unreadable, empty, not a map, or one
# without the archives every link of the product takes code from.
#   notices_test.sh <scripts/notices> <THIRD_PARTY_NOTICES.txt> <product's link map> <its build folder>
set -uo pipefail

notices=$1
file=$2
product_map=$3
product_build=$4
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

# The product's map, less the sanitizer's runtime that a checked build links and `make product`
# does not.
[ -f "$product_map" ] || { echo "no link map $product_map" >&2; exit 1; }
grep -v '/libclang_rt\.' "$product_map" >"$work/product.map"
# Maps with nothing to check: empty; bytes of no map; the archives the link loaded, without the
# members it took (another linker's format); and the made-up map without one of the archives
# every link of the product takes code from.
: >"$work/empty.map"
printf '\177ELF\2\1\1\0garbage\0\377\n' >"$work/garbage.map"
sed 's/^\(.*\.a\)(.*)$/LOAD \1/' "$work/named.map" >"$work/load_lines.map"
for a in libstdc++.a libgcc_eh.a libc_nonshared.a; do
  grep -vF "/$a(" "$work/named.map" >"$work/without_$a.map"
done

failed=0
# case name | notices file | map | build folder | expected status | text expected in the output
while IFS='|' read -r name notice_file map build expected text; do
  out=$("$notices" check "$notice_file" "$map" "$build" 2>&1)
  status=$?
  if [ "$status" -ne "$expected" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL $name: status $status (expected $expected), output:" >&2
    echo "$out" >&2
    failed=1
  else
    echo "ok   $name"
  fi
done <<EOF
every linked library named|$file|$work/named.map|$work/build|0|names all
the product's own link|$file|$work/product.map|$product_build|0|names all
an archive no notice names|$file|$work/extra.map|$work/build|1|libextra.a ($work/elsewhere/libextra.a) is linked into the product, but no notice
compiled-in code without its notice|$work/no_cjson.txt|$work/named.map|$work/build|1|third_party/cjson (third_party/cjson/libcjson.a) is linked into the product, but no notice
a notice of another version|$work/stale_zlib.txt|$work/named.map|$work/build|1|the notice of zlib names version 0.0, the product links
no notices file|$work/missing.txt|$work/named.map|$work/build|1|no notices file
no link map|$file|$work/missing.map|$work/build|1|$work/missing.map: no link map
a map whose read fails (at offset 0 of the reader's own memory)|$file|/proc/self/mem|$work/build|1|/proc/self/mem: the link map cannot be read
an empty map|$file|$work/empty.map|$work/build|1|$work/empty.map records no archive the link took code from
bytes of no map|$file|$work/garbage.map|$work/build|1|$work/garbage.map records no archive the link took code from
the archives loaded, not the members taken|$file|$work/load_lines.map|$work/build|1|$work/load_lines.map records no archive the link took code from
a map without the C++ runtime|$file|$work/without_libstdc++.a.map|$work/build|1|records no code taken from libstdc++.a, which every link of the product
a map without the unwinder|$file|$work/without_libgcc_eh.a.map|$work/build|1|records no code taken from libgcc_eh.a, which every link of the product
a map without the C library's static part|$file|$work/without_libc_nonshared.a.map|$work/build|1|records no code taken from libc_nonshared.a, which every link of the product
EOF
exit $failed

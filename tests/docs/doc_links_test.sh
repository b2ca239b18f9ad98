#!/usr/bin/env bash
# Every relative link in the project's documents leads to a file, and every
# #anchor to a heading of the page it names (as GitHub makes heading ids:
# lower case, punctuation dropped, blanks as hyphens).
#   doc_links_test.sh SOURCE_DIR
set -euo pipefail
root=$1
failures=0
checked=0

headings() {
  grep -E '^#{1,6} ' "$1" | sed -E 's/^#+ +//' | tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

for page in "$root/README.md" "$root"/docs/*.md "$root/bench/README.md"; do
  name=${page#"$root"/}
  while IFS= read -r link; do
    case $link in http://* | https://* | mailto:*) continue ;; esac
    checked=$((checked + 1))
    target=${link%%#*}
    file=$page
    [ -z "$target" ] || file=$(dirname "$page")/$target
    if [ ! -e "$file" ]; then
      echo "FAIL: $name links to $link: no such file"
      failures=$((failures + 1))
    elif [ "$target" != "$link" ] && ! headings "$file" | grep -qxF -- "${link#*#}"; then
      echo "FAIL: $name links to $link: no such heading in ${file#"$root"/}"
      failures=$((failures + 1))
    fi
  done < <(grep -oE '\]\([^) ]+\)' "$page" | sed -E 's/^\]\(//; s/\)$//')
done

echo "$checked links checked"
[ "$checked" -gt 0 ] || { echo "FAIL: no links found"; exit 1; }
[ "$failures" -eq 0 ] || { echo "$failures broken link(s)"; exit 1; }

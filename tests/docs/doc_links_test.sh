#!/usr/bin/env bash
# Every relative link in the project's documents leads to a file, and every
# #anchor to a heading of the page it names (as GitHub makes heading ids:
# lower case, punctuation dropped, blanks as hyphens). And every source path
# written in backticks (`read/read_main.cpp`, `linekit/cycle_rules.{h,cpp}`,
# `tests/support`) is there, so the map of the code follows the code.
#   doc_links_test.sh SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/../support/checks.sh"
root=$1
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
      fail "$name links to $link: no such file"
    elif [ "$target" != "$link" ] && ! headings "$file" | grep -qxF -- "${link#*#}"; then
      fail "$name links to $link: no such heading in ${file#"$root"/}"
    fi
  done < <(grep -oE '\]\([^) ]+\)' "$page" | sed -E 's/^\]\(//; s/\)$//')
done

# A path in backticks names a file from the project's root unless it is
# where something is installed (bin/, lib/, share/ under a prefix) or built.
paths=0
for page in "$root/README.md" "$root"/docs/*.md "$root/bench/README.md"; do
  name=${page#"$root"/}
  while IFS= read -r path; do
    case $path in bin/* | lib/* | share/* | usr/* | etc/* | var/* | run/* | dev/* | build*) continue ;; esac
    # A level in capitals is a placeholder, as in the MQTT topic BASE/card or norq/NAME: no file.
    [[ /$path/ =~ /[A-Z]+/ ]] && continue
    paths=$((paths + 1))
    # linekit/cycle_rules.{h,cpp}: each of the braces' names.
    files=$path
    if [[ $path =~ ^(.*)\{([^}]*)\}(.*)$ ]]; then
      files=
      IFS=, read -ra names <<<"${BASH_REMATCH[2]}"
      for each in "${names[@]}"; do files+="${BASH_REMATCH[1]}$each${BASH_REMATCH[3]} "; done
    fi
    for file in $files; do
      if [ ! -e "$root/$file" ]; then
        fail "$name names \`$file\`: no such file or folder"
      fi
    done
  done < <(grep -oE '`[^`]+`' "$page" | tr -d '`' | grep -E '^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.@{},-]*)+$' || true)
done

echo "$checked links and $paths source paths checked"
[ "$checked" -gt 0 ] || { echo "FAIL: no links found"; exit 1; }
[ "$paths" -gt 0 ] || { echo "FAIL: no source paths found"; exit 1; }
[ "$failures" -eq 0 ] || { echo "$failures broken link(s) or path(s)"; exit 1; }

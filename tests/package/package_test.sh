#!/usr/bin/env bash
# Builds the .deb with CPack from an already built tree and checks its file
# list, its dependencies, that the entry, the icon and the metadata fit
# together and pass their validators, that norq-read links no Qt and its unit
# runs the installed program, that the versions and the manual pages agree
# with the programs, and that lintian finds no error and no warning.
#   package_test.sh BUILD/CPackConfig.cmake
set -euo pipefail
config=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/norq-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cpack --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/norq-demo_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single norq-demo_*_amd64.deb"; ls "$work/out"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Files and links, without the directories.
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort >"$work/files"
cat >"$work/expected" <<'LIST'
/usr/bin/norq-demo
/usr/bin/norq-read
/usr/bin/norq-reader-sim
/usr/lib/systemd/system/norq-read@.service
/usr/share/applications/norq-demo.desktop
/usr/share/doc/norq-demo/changelog.gz
/usr/share/doc/norq-demo/copyright
/usr/share/icons/hicolor/scalable/apps/norq-demo.svg
/usr/share/man/man1/norq-demo.1.gz
/usr/share/man/man1/norq-read.1.gz
/usr/share/man/man1/norq-reader-sim.1.gz
/usr/share/metainfo/de.norq.demo.metainfo.xml
LIST
diff -u "$work/expected" "$work/files" >"$work/files.diff" || { fail "file list"; cat "$work/files.diff"; }

[ "$(dpkg-deb -f "$deb" Package)" = norq-demo ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# From dpkg-shlibdeps, with versions; and the two that no library names.
for want in 'libc6 (>= ' 'libstdc++6 (>= ' 'libqt6core6 (>= ' 'libqt6gui6 (>= ' 'libqt6widgets6 (>= ' \
            'fonts-liberation' 'libqt6svg6'; do
  case ", $depends," in
    *", $want"*) ;;
    *) fail "Depends lacks $want" ;;
  esac
done
for unwanted in gtest libqt6serialport libqt6test; do
  case "$depends" in *"$unwanted"*) fail "Depends names $unwanted" ;; esac
done
recommends=$(dpkg-deb -f "$deb" Recommends)
case ", $recommends," in *", qt6-wayland,"*) ;; *) fail "Recommends lacks qt6-wayland: $recommends" ;; esac

dpkg-deb -x "$deb" "$work/root"
programs=(norq-demo norq-read norq-reader-sim)
for program in "${programs[@]}"; do
  [ -x "$work/root/usr/bin/$program" ] || fail "$program is not executable"
  readelf -S "$work/root/usr/bin/$program" | grep -q '\.symtab' && fail "$program is not stripped"
done
# The reader for scripts runs where no Qt is installed.
readelf -d "$work/root/usr/bin/norq-read" | grep NEEDED | grep -qi 'libqt' && fail "norq-read links Qt"
unit=$work/root/usr/lib/systemd/system/norq-read@.service
grep -qx 'ExecStart=/usr/bin/norq-read --device /dev/%I' "$unit" || fail "the unit does not run /usr/bin/norq-read: $(grep ExecStart "$unit")"
desktop=$work/root/usr/share/applications/norq-demo.desktop
grep -qx 'Exec=norq-demo' "$desktop" || fail "Exec is not norq-demo"
grep -qx 'Icon=norq-demo' "$desktop" || fail "Icon is not norq-demo"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
fi
metainfo=$work/root/usr/share/metainfo/de.norq.demo.metainfo.xml
grep -q '<launchable type="desktop-id">norq-demo.desktop</launchable>' "$metainfo" || fail "metainfo launchable"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"

# One version: the programs', the changelog's newest entry and the metadata's newest release.
version=$(dpkg-deb -f "$deb" Version)
for program in "${programs[@]}"; do
  said=$("$work/root/usr/bin/$program" --version) || fail "$program --version failed"
  [ "$said" = "$program $version" ] || fail "$program --version says \"$said\", the package is $version"
done
changelog_top=$(zcat "$work/root/usr/share/doc/norq-demo/changelog.gz" | head -n 1)
case "$changelog_top" in "norq-demo ($version) "*) ;; *) fail "changelog begins \"$changelog_top\", not version $version" ;; esac
release=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1)
[ "$release" = "<release version=\"$version\"" ] || fail "metainfo's newest release is $release, not $version"

# Every option a program's --help lists has an entry of its own in its manual
# page: it is named in the tag line after a .TP.
for program in "${programs[@]}"; do
  tags=$(zcat "$work/root/usr/share/man/man1/$program.1.gz" | sed 's/\\-/-/g' | awk 'previous == ".TP" { print } { previous = $1 }')
  for option in $("$work/root/usr/bin/$program" --help | grep -oE '(^| )--?[a-z][a-z-]*' | sort -u); do
    grep -qE -- "(^|[ \"])$option([ \"]|\$)" <<<"$tags" || fail "$program(1) has no entry for $option"
  done
done

# Debian's own checks; any error or warning fails (information tags do not).
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 || fail "lintian"
sed '/running with root privileges/d' "$work/lintian.log"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"

#!/usr/bin/env bash
# Builds the two .deb packages with CPack from an already built tree and
# checks each one's file list and dependencies: norq-read (the reader on the
# command line) without Qt, not even among the packages its dependencies
# pull in; norq-demo (the window and the simulator) with its desktop entry,
# icon and metadata, which must fit together and pass their validators. Then
# that norq-read's unit runs the installed program, that the versions and
# the manual pages agree with the programs, and that lintian finds no error
# and no warning in either. On a throwaway machine (as root with CI set, as
# on a fresh root) it also installs each package with apt and runs it, and
# plays docs/norq-read.md's steps for a broker that wants a password.
#   package_test.sh BUILD/CPackConfig.cmake [docs/norq-read.md]
set -euo pipefail
source "$(dirname "$0")/../support/checks.sh"
config=$1
docs=${2:-$(dirname "$0")/../../docs/norq-read.md}
make_work package-test

cpack --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
declare -A deb
for package in norq-read norq-demo; do
  debs=("$work"/out/"$package"_*_amd64.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] ||
    { echo "FAIL: no single ${package}_*_amd64.deb"; ls "$work/out"; exit 1; }
  deb[$package]=${debs[0]}
  echo "package: $(basename "${deb[$package]}")"
  [ "$(dpkg-deb -f "${deb[$package]}" Package)" = "$package" ] || fail "$package: package name"
  [ "$(dpkg-deb -f "${deb[$package]}" Architecture)" = amd64 ] || fail "$package: architecture"
  [ "$(dpkg-deb -f "${deb[$package]}" Source)" = norq-demo ] || fail "$package: not from the source norq-demo"
  dpkg-deb -x "${deb[$package]}" "$work/root-$package"
done
others=$(find "$work/out" -maxdepth 1 -name '*.deb' | wc -l)
[ "$others" -eq 2 ] || fail "cpack made $others packages, not two: $(ls "$work/out")"
version=$(dpkg-deb -f "${deb[norq-read]}" Version)
[ "$(dpkg-deb -f "${deb[norq-demo]}" Version)" = "$version" ] || fail "the two packages' versions differ"

# Files and links, without the directories.
check_files() {
  dpkg-deb --fsys-tarfile "${deb[$1]}" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort >"$work/files-$1"
  diff -u - "$work/files-$1" >"$work/files.diff" || { fail "$1: file list"; cat "$work/files.diff"; }
}
check_files norq-read <<'LIST'
/usr/bin/norq-read
/usr/lib/systemd/system/norq-read@.service
/usr/share/doc/norq-read/changelog.gz
/usr/share/doc/norq-read/copyright
/usr/share/doc/norq-read/examples/70-norq-read.rules
/usr/share/doc/norq-read/examples/stop-when-unplugged.conf
/usr/share/man/man1/norq-read.1.gz
LIST
check_files norq-demo <<'LIST'
/usr/bin/norq-demo
/usr/bin/norq-reader-sim
/usr/share/applications/norq-demo.desktop
/usr/share/doc/norq-demo/changelog.gz
/usr/share/doc/norq-demo/copyright
/usr/share/icons/hicolor/scalable/apps/norq-demo.svg
/usr/share/man/man1/norq-demo.1.gz
/usr/share/man/man1/norq-reader-sim.1.gz
/usr/share/metainfo/de.norq.demo.metainfo.xml
LIST

# The folder an instance's options and password go in, for the administrator to
# fill (grep reads the whole list: with -q, dpkg-deb would end on a broken pipe).
dpkg-deb -c "${deb[norq-read]}" | grep -E '^drwxr-xr-x root/root .* \./etc/norq-read/$' >/dev/null ||
  fail "norq-read makes no /etc/norq-read (root's, mode 755)"

# has_all FIELD_TEXT WHAT ITEM...: every item begins an entry of the field.
has_all() {
  local text=$1 what=$2
  shift 2
  for want in "$@"; do
    case ", $text," in *", $want"*) ;; *) fail "$what lacks $want: $text" ;; esac
  done
}
read_depends=$(dpkg-deb -f "${deb[norq-read]}" Depends)
demo_depends=$(dpkg-deb -f "${deb[norq-demo]}" Depends)
echo "norq-read Depends: $read_depends"
echo "norq-demo Depends: $demo_depends"
# From dpkg-shlibdeps, with versions; and for the window the two that no library names.
has_all "$read_depends" "norq-read's Depends" 'libc6 (>= ' 'libstdc++6 (>= '
has_all "$demo_depends" "norq-demo's Depends" 'libc6 (>= ' 'libstdc++6 (>= ' 'libqt6core6 (>= ' 'libqt6gui6 (>= ' \
  'libqt6widgets6 (>= ' 'fonts-liberation' 'libqt6svg6'
case "$read_depends" in *qt* | *fonts*) fail "norq-read depends on the window's packages: $read_depends" ;; esac
for unwanted in gtest libqt6serialport libqt6test; do
  case "$read_depends $demo_depends" in *"$unwanted"*) fail "a package depends on $unwanted" ;; esac
done
has_all "$(dpkg-deb -f "${deb[norq-demo]}" Recommends)" "norq-demo's Recommends" 'qt6-wayland' 'norq-read'
# An upgrade from a norq-demo that still held norq-read hands its files over.
for field in Breaks Replaces; do
  [ "$(dpkg-deb -f "${deb[norq-read]}" "$field")" = "norq-demo (<< 1.1~)" ] ||
    fail "norq-read's $field: $(dpkg-deb -f "${deb[norq-read]}" "$field")"
done
# Nor any package that norq-read's dependencies pull in, as apt would resolve them.
names=$(sed 's/([^)]*)//g; s/|/,/g; s/,/ /g' <<<"$read_depends")
# shellcheck disable=SC2086
if closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances $names 2>/dev/null | grep -v '^ ' | sort -u) && [ -n "$closure" ]; then
  echo "norq-read pulls in: $(tr '\n' ' ' <<<"$closure")"
  grep -qiE 'qt|libx11|wayland' <<<"$closure" && fail "norq-read's dependencies pull in a window system"
else
  fail "apt-cache cannot resolve norq-read's dependencies ($names)"
fi

# program_root PROGRAM: the root of the package that holds it.
program_root() { [ "$1" = norq-read ] && echo "$work/root-norq-read" || echo "$work/root-norq-demo"; }
programs=(norq-demo norq-read norq-reader-sim)
for program in "${programs[@]}"; do
  binary=$(program_root "$program")/usr/bin/$program
  [ -x "$binary" ] || fail "$program is not executable"
  readelf -S "$binary" | grep -q '\.symtab' && fail "$program is not stripped"
done
# The reader for scripts runs where no Qt is installed.
readelf -d "$work/root-norq-read/usr/bin/norq-read" | grep NEEDED | grep -qi 'libqt' && fail "norq-read links Qt"
unit=$work/root-norq-read/usr/lib/systemd/system/norq-read@.service
grep -qx 'ExecStart=/usr/bin/norq-read --device /dev/%I $NORQ_READ_OPTIONS' "$unit" ||
  fail "the unit does not run /usr/bin/norq-read: $(grep ExecStart "$unit")"
desktop=$work/root-norq-demo/usr/share/applications/norq-demo.desktop
grep -qx 'Exec=norq-demo' "$desktop" || fail "Exec is not norq-demo"
grep -qx 'Icon=norq-demo' "$desktop" || fail "Icon is not norq-demo"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
fi
metainfo=$work/root-norq-demo/usr/share/metainfo/de.norq.demo.metainfo.xml
grep -q '<launchable type="desktop-id">norq-demo.desktop</launchable>' "$metainfo" || fail "metainfo launchable"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"

# One version: the programs', each changelog's newest entry and the metadata's newest release.
for program in "${programs[@]}"; do
  said=$("$(program_root "$program")/usr/bin/$program" --version) || fail "$program --version failed"
  [ "$said" = "$program $version" ] || fail "$program --version says \"$said\", the package is $version"
done
for package in norq-read norq-demo; do
  changelog_top=$(zcat "$work/root-$package/usr/share/doc/$package/changelog.gz" | head -n 1)
  case "$changelog_top" in
    "norq-demo ($version) "*) ;;
    *) fail "$package's changelog begins \"$changelog_top\", not version $version" ;;
  esac
done
release=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1)
[ "$release" = "<release version=\"$version\"" ] || fail "metainfo's newest release is $release, not $version"

# Every option a program's --help lists has an entry of its own in its manual
# page, in the same package: it is named in the tag line after a .TP.
for program in "${programs[@]}"; do
  root=$(program_root "$program")
  tags=$(zcat "$root/usr/share/man/man1/$program.1.gz" | sed 's/\\-/-/g' | awk 'previous == ".TP" { print } { previous = $1 }')
  for option in $("$root/usr/bin/$program" --help | grep -oE '(^| )--?[a-z][a-z-]*' | sort -u); do
    grep -qE -- "(^|[ \"])$option([ \"]|\$)" <<<"$tags" || fail "$program(1) has no entry for $option"
  done
done

# Debian's own checks; any error or warning fails (information tags do not).
for package in norq-read norq-demo; do
  lintian --fail-on error,warning --display-info "${deb[$package]}" >"$work/lintian.log" 2>&1 || fail "lintian $package"
  sed '/running with root privileges/d' "$work/lintian.log"
done

# Installed with apt, each on its own, and run: norq-read reads a card from
# the installed simulator, and the installed window holds the same reader.
# Only where the machine is thrown away afterwards, and neither is installed.
install_and_run() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${deb[norq-read]}" >"$work/apt.log" 2>&1 ||
    { fail "apt-get install norq-read"; cat "$work/apt.log"; return; }
  [ "$(/usr/bin/norq-read --version)" = "norq-read $version" ] || fail "the installed norq-read does not run"
  dpkg-query -W -f '${Depends}\n' norq-read | grep -qi qt && fail "the installed norq-read depends on Qt"
  apt-get install -y -qq --no-install-recommends "${deb[norq-demo]}" >"$work/apt.log" 2>&1 ||
    { fail "apt-get install norq-demo"; cat "$work/apt.log"; return; }

  /usr/bin/norq-reader-sim --link "$work/reader" --mode valid --data 12:34:56:78:9A >/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -L "$work/reader" ] && break; sleep 0.05; done
  line=$(timeout 20 /usr/bin/norq-read --device "$work/reader" --count 1 2>"$work/read.err") ||
    fail "the installed norq-read read no card: $(cat "$work/read.err")"
  case "$line" in *" 12 34 56 78 9A") echo "installed norq-read: $line" ;; *) fail "norq-read wrote \"$line\"" ;; esac

  play_broker_steps

  mkdir "$work/window"
  printf '[Value]\nPort=2\n[Ports]\nCOM2=%s\n' "$work/reader" >"$work/window/norq.ini"
  (cd "$work/window" && exec env QT_QPA_PLATFORM=offscreen /usr/bin/norq-demo 2>"$work/window.err") &
  local window=$!
  pids+=("$window")
  # Once the window has the device open, norq-read must find it held.
  local device held=0
  device=$(readlink -f "$work/reader")
  for _ in $(seq 100); do
    sleep 0.1
    kill -0 "$window" 2>/dev/null || break
    if ls -l "/proc/$window/fd" 2>/dev/null | grep -q -- "-> $device\$"; then
      if ! /usr/bin/norq-read --device "$work/reader" --count 1 >/dev/null 2>"$work/read.err" &&
        grep -q 'in use' "$work/read.err"; then
        held=1
      fi
      break
    fi
  done
  [ "$held" -eq 1 ] || fail "the installed norq-demo did not hold the reader: $(cat "$work/window.err")"
  kill -TERM "$window" 2>/dev/null || true
  local status=0
  wait "$window" || status=$?
  [ "$status" -eq 0 ] || fail "the installed norq-demo ended with $status after SIGTERM: $(cat "$work/window.err")"
  [ "$held" -eq 1 ] && [ "$status" -eq 0 ] && echo "installed norq-demo: held the reader, ended with 0 on SIGTERM"
  apt-get purge -y -qq norq-demo norq-read >"$work/apt.log" 2>&1 || fail "apt-get purge"
}
# docs/norq-read.md's steps for a broker that wants a user name and a
# password, played as root (so without sudo) where the package is installed,
# then the installed unit's ExecStart for norq-read@ttyUSB0 run as systemd
# runs it: the options from its environment file, its password file as the
# credential, a state directory of its own. systemd is not the init here, so
# the test does those parts itself; the broker is a mosquitto of the test's
# own on a free port in place of broker.site, the device the simulator's in
# place of /dev/ttyUSB0.
play_broker_steps() {
  local broker
  broker=$(PATH=$PATH:/usr/sbin command -v mosquitto || true)
  if [ -z "$broker" ] || ! command -v mosquitto_sub >/dev/null || ! command -v mosquitto_passwd >/dev/null; then
    echo "broker steps: left out, mosquitto or mosquitto-clients is not installed"
    return
  fi
  [ -d /etc/norq-read ] || { fail "the installed package made no /etc/norq-read"; return; }
  # The block that follows the sentence that introduces it.
  local steps
  steps=$(awk '/^For a broker that wants a user name and a password/ { found = 1 }
    found && /^    / { print substr($0, 5); block = 1; next }
    block { exit }' "$docs" | sed -E 's/(^|[ |])sudo /\1/g' | grep -v '^systemctl ' || true)
  [ -n "$steps" ] || { fail "no steps for a broker with a password in $docs"; return; }
  echo "broker steps from $(basename "$docs"):"
  sed 's/^/  /' <<<"$steps"
  local password=door1-s3cret
  bash -euo pipefail -c "$steps" <<<"$password" >"$work/steps.log" 2>&1 ||
    { fail "the broker steps failed: $(cat "$work/steps.log")"; return; }
  local file=/etc/norq-read/ttyUSB0.password
  [ "$(stat -c '%a %U' "$file")" = "600 root" ] || fail "$file is not root's alone: $(stat -c '%a %U' "$file")"
  [ "$(cat "$file")" = "$password" ] || fail "$file does not hold the password typed"

  local port
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mosquitto_passwd -c -b "$work/passwords" door1 "$password" >/dev/null
  # As root mosquitto would become the user mosquitto, who may not read the test's files.
  printf 'listener %s 127.0.0.1\nallow_anonymous false\npassword_file %s\nuser root\nlog_dest stderr\nlog_type all\n' \
    "$port" "$work/passwords" >"$work/broker.conf"
  "$broker" -c "$work/broker.conf" >"$work/broker.log" 2>&1 &
  pids+=($!)
  local subscribe=(mosquitto_sub -h 127.0.0.1 -p "$port" -u door1 -P "$password")
  for _ in $(seq 200); do "${subscribe[@]}" -t norq/probe -E 2>/dev/null && break; sleep 0.05; done

  local exec_start options command argv
  exec_start=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/norq-read@.service)
  options=$(sed -n 's/^NORQ_READ_OPTIONS=//p' /etc/norq-read/ttyUSB0.conf)
  options=${options//broker.site/127.0.0.1:$port}
  command=${exec_start//\/dev\/%I/$work/reader}
  command=${command//\$NORQ_READ_OPTIONS/$options}
  read -ra argv <<<"$command"
  mkdir -p "$work/credentials" "$work/state"
  cp "$file" "$work/credentials/mqtt-password"
  local unit_env=(env CREDENTIALS_DIRECTORY="$work/credentials" STATE_DIRECTORY="$work/state")

  "${subscribe[@]}" -t site/door1/card -C 1 -W 30 >"$work/card" &
  local subscriber=$!
  for _ in $(seq 200); do grep -q 'Received SUBSCRIBE' "$work/broker.log" && break; sleep 0.05; done
  "${unit_env[@]}" "${argv[@]}" >/dev/null 2>"$work/unit.err" &
  local unit=$!
  pids+=("$unit")
  local status=0
  wait "$subscriber" || status=$?
  kill -TERM "$unit" 2>/dev/null || true
  wait "$unit" || true
  if [ "$status" -eq 0 ] && grep -q '"data": "12 34 56 78 9A"' "$work/card"; then
    echo "broker steps: the card reached the broker as door1: $(cat "$work/card")"
  else
    fail "no card reached the broker as door1 (mosquitto_sub $status): $(cat "$work/unit.err")"
  fi

  # Without the password file the credential is the unit's fallback, one newline.
  rm "$file"
  printf '\n' >"$work/credentials/mqtt-password"
  status=0
  timeout 30 "${unit_env[@]}" "${argv[@]}" >/dev/null 2>"$work/unit.err" || status=$?
  [ "$status" -eq 1 ] && grep -q 'refused the connection: .*(user door1 and no password given' "$work/unit.err" ||
    fail "without the password file: status $status, $(cat "$work/unit.err")"
  rm -f /etc/norq-read/ttyUSB0.conf
}
if [ "$(id -u)" -eq 0 ] && [ -n "${CI:-}" ]; then
  if dpkg-query -W -f '${Status}\n' norq-read norq-demo 2>/dev/null | grep -q 'ok installed'; then
    echo "install and run: left out, norq-read or norq-demo is installed here already"
  else
    install_and_run
  fi
else
  echo "install and run: left out (only as root on a throwaway machine with CI set, e.g. the fresh root)"
fi

end_checks "package checks passed"

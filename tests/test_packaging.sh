#!/bin/bash
# Builds the Debian package from a build tree with cpack and checks it from
# the outside: control fields, file list and modes, the start command, the
# desktop entry, AppStream data and udev rule, and the installed program
# (extracted into a scratch root) on the command line and on an X server.
#
# test_packaging.sh <build dir> <version> <app id> <package prefix> <install dir>
#                   <SANE backend dir below the prefix, or - when it is not built>
#                   <yes when the network scanner service is built, else ->
set -uo pipefail
build=$1 version=$2 app_id=$3 prefix=$4 install_dir=$5 sane_dir=${6:--} escl=${7:--}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=support/xserver.sh
. "$here/support/xserver.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
# check <what> <command...>: the command's status decides.
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }

work="$(mktemp -d "${TMPDIR:-/tmp}/pelorin-package.XXXXXX")"
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- build the package --------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" </dev/null >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
deb="$work/out/pelorin_${version}_amd64.deb"
if [ ! -f "$deb" ]; then
  ls -l "$work/out"
  echo "FAIL: cpack did not write $(basename "$deb")"
  exit 1
fi
ok "cpack wrote $(basename "$deb")"

# --- control fields -----------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is pelorin" [ "$(field Package)" = pelorin ]
check "Version is $version" [ "$(field Version)" = "$version" ]
check "Architecture is amd64" [ "$(field Architecture)" = amd64 ]
check "Section is graphics" [ "$(field Section)" = graphics ]
depends="$(field Depends)"
# depends_on <package>: the package is one of the Depends entries (or an alternative in one).
depends_on() { tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/[[:space:]]//g' | grep -qx "$1"; }
check "Depends on qt5-image-formats-plugins" depends_on qt5-image-formats-plugins
# bash (the control script) is essential: naming it without a version is a
# lintian error.
check "Depends does not name the essential bash" \
  bash -c '! tr ",|" "\n\n" <<<"$1" | sed "s/(.*)//; s/[[:space:]]//g" | grep -qx bash' _ "$depends"
check "Depends on adduser (the service's system user)" depends_on adduser
if [ "$escl" != - ]; then
  check "Recommends avahi-daemon (the service's announcement)" \
    bash -c 'tr "," "\n" <<<"$1" | sed "s/(.*)//; s/[[:space:]]//g" | grep -qx avahi-daemon' _ "$(field Recommends)"
fi

# --- file list ----------------------------------------------------------
dpkg-deb -c "$deb" >"$work/list"
app="./${prefix#/}/$install_dir"
{
  echo "-rwxr-xr-x ./${prefix#/}/bin/pelorin"
  echo "-rwxr-xr-x $app/pelorin"
  echo "-rwxr-xr-x $app/getctrl.sh"
  echo "-rwxr-xr-x $app/pelorin-mtp"
  echo "lrwxrwxrwx ./${prefix#/}/bin/pelorin-mtp"
  echo "-rw-r--r-- ./${prefix#/}/lib/udev/rules.d/70-pelorin.rules"
  echo "-rw-r--r-- ./${prefix#/}/share/applications/$app_id.desktop"
  echo "-rw-r--r-- ./${prefix#/}/share/metainfo/$app_id.metainfo.xml"
  echo "-rw-r--r-- ./${prefix#/}/share/icons/hicolor/scalable/apps/$app_id.svg"
  echo "-rw-r--r-- ./${prefix#/}/share/doc/pelorin/copyright"
  echo "-rw-r--r-- ./${prefix#/}/share/doc/pelorin/changelog.gz"
  echo "-rw-r--r-- ./${prefix#/}/share/lintian/overrides/pelorin"
  echo "-rw-r--r-- ./${prefix#/}/share/man/man1/pelorin.1.gz"
  echo "-rw-r--r-- ./${prefix#/}/share/man/man1/pelorin-mtp.1.gz"
  echo "-rw-r--r-- ./${prefix#/}/share/man/man5/sane-pelorin.5.gz"
  echo "-rw-r--r-- ./${prefix#/}/share/man/man8/pelorin-escl.8.gz"
  if [ "$sane_dir" != - ]; then
    echo "-rw-r--r-- ./${prefix#/}/$sane_dir/libsane-pelorin.so.1"
    echo "-rwxr-xr-x $app/pelorin-scan-session"
    echo "-rw-r--r-- ./etc/sane.d/pelorin.conf"
  fi
  if [ "$escl" != - ]; then
    echo "-rwxr-xr-x ./${prefix#/}/sbin/pelorin-escl"
    echo "-rw-r--r-- ./${prefix#/}/lib/systemd/system/pelorin-escl.service"
    echo "-rw-r--r-- ./${prefix#/}/share/pelorin-escl/sane/dll.conf"
    echo "-rw-r--r-- ./etc/pelorin/escl.conf"
  fi
} | sort >"$work/expected"
awk '$1 !~ /^d/ { print $1, $6 }' "$work/list" | sort >"$work/actual"
if diff -u "$work/expected" "$work/actual"; then
  ok "the package holds exactly the expected files with their modes"
else
  fail "file list differs (- expected, + in the package)"
fi
check "every entry belongs to root" [ -z "$(awk '$2 != "root/root"' "$work/list")" ]
check "the private lib/ directory is there and empty" \
  [ "$(awk -v p="$app/lib/" 'index($6, p) == 1 { print $1, $6 }' "$work/list")" = "drwxr-xr-x $app/lib/" ]

dpkg-deb -e "$deb" "$work/control"
check "postinst is an executable, valid shell script" \
  bash -c '[ -x "$1" ] && sh -n "$1"' _ "$work/control/postinst"
check "prerm is an executable, valid shell script" \
  bash -c '[ -x "$1" ] && sh -n "$1"' _ "$work/control/prerm"
check "postrm is an executable, valid shell script" \
  bash -c '[ -x "$1" ] && sh -n "$1"' _ "$work/control/postrm"
check "no maintainer script stops or starts a unit with systemctl" \
  bash -c '! grep -hE "systemctl +(stop|start|restart)" "$@"' _ "$work/control/postinst" "$work/control/prerm" "$work/control/postrm"
check "purging removes the service's user" grep -q "deluser --quiet --system pelorin-escl" "$work/control/postrm"
if command -v lintian >/dev/null 2>&1; then
  # Pedantic and informational tags included; what is meant is overridden,
  # with the reason, in packaging/lintian-overrides.
  out="$(lintian --pedantic -I --tag-display-limit 0 "$deb" 2>&1 | grep -E "^[EWIP]: ")"
  check "lintian --pedantic finds nothing${out:+: $out}" [ -z "$out" ]
fi

# --- the installed files, extracted into a scratch root -----------------
root="$work/root"
dpkg -x "$deb" "$root"
exe="$root/${prefix#/}/$install_dir/pelorin"

backend="$root/${prefix#/}/$sane_dir/libsane-pelorin.so.1"

# Every library the programs need must come from a package in Depends.
escl_exe="$root/${prefix#/}/sbin/pelorin-escl"
helper="$root/${prefix#/}/$install_dir/pelorin-scan-session"
for elf in "$exe" "$root/${prefix#/}/$install_dir/pelorin-mtp" "$backend" "$helper" "$escl_exe"; do
  [ -f "$elf" ] || continue
  for soname in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    pkgs="$(dpkg -S "*/$soname" 2>/dev/null | sed 's/:.*//; s/,/\n/g' | sed 's/[[:space:]]//g' | sort -u)"
    found=no
    for p in $pkgs; do depends_on "$p" && found=yes; done
    check "$(basename "$elf") needs $soname: its package ($(echo $pkgs)) is in Depends" [ $found = yes ]
  done
done
check "the executable looks for private libraries in \$ORIGIN/lib only" \
  [ "$(readelf -d "$exe" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')" = '$ORIGIN/lib' ]

# --- SANE backend -------------------------------------------------------
if [ "$sane_dir" != - ]; then
  check "pelorin.conf is a conffile, the dll.d entry none (dpkg would keep it after removal)" \
    bash -c 'grep -qx /etc/sane.d/pelorin.conf "$1" && ! grep -q dll.d "$1"' _ "$work/control/conffiles"
  check "postinst makes the dll.d entry naming the backend" \
    grep -q "echo pelorin > /etc/sane.d/dll.d/pelorin" "$work/control/postinst"
  # postrm run for real on a scratch /etc/sane.d (root: a mount namespace of
  # its own): removal takes an unchanged entry, keeps one the administrator changed.
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1; then
    mkdir -p "$work/etc-sane/dll.d"
    for entry in pelorin "pelorin # mine"; do
      printf '%s\n' "$entry" >"$work/etc-sane/dll.d/pelorin"
      unshare -m -- sh -c 'mount --bind "$0" /etc/sane.d && "$1" remove' "$work/etc-sane" "$work/control/postrm" >/dev/null 2>&1
      if [ "$entry" = pelorin ]; then
        check "postrm remove takes the unchanged dll.d entry" [ ! -e "$work/etc-sane/dll.d/pelorin" ]
      else
        check "postrm remove keeps a dll.d entry the administrator changed" [ -e "$work/etc-sane/dll.d/pelorin" ]
      fi
    done
  fi
  mkdir -p "$root/etc/sane.d/dll.d" && echo pelorin >"$root/etc/sane.d/dll.d/pelorin" # as postinst does
  script="$(sed -n 's/^control-script //p' "$root/etc/sane.d/pelorin.conf")"
  check "pelorin.conf runs the packaged control script ($script)" \
    [ "$script" = "$prefix/$install_dir/getctrl.sh" -a -x "$root$script" ]
  check "the backend's soname is libsane-pelorin.so.1" \
    [ "$(readelf -d "$backend" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = libsane-pelorin.so.1 ]
  needed="$(readelf -d "$backend" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
  check "the backend links neither Qt nor libsane ($needed)" bash -c '! grep -qE "Qt|libsane" <<<"$1"' _ "$needed"
  check "the backend does not link the MTP library; its helper does" \
    bash -c '! grep -q libmtp <<<"$1" && readelf -d "$2" | grep -q "NEEDED.*libmtp"' _ "$needed" "$helper"
  check "the backend looks for its helper where the package puts it" \
    bash -c 'grep -qaF "$1" "$2" && [ -x "$3" ]' _ "$prefix/$install_dir/pelorin-scan-session" "$backend" "$helper"
  # The backend never pulls in libsane; the network scanner service is a SANE
  # front end and does.
  if [ "$escl" = - ]; then
    check "the package does not depend on libsane" bash -c '! grep -q libsane <<<"$1"' _ "$depends"
  else
    check "the package depends on libsane1 for the network scanner service" depends_on libsane1
  fi
  exported="$(nm -D --defined-only "$backend" | awk '{ print $3 }' | grep -v '^sane_pelorin_' | tr '\n' ' ')"
  check "the backend exports only sane_pelorin_* ${exported:+(also: $exported)}" [ -z "$exported" ]
  # SANE's dll backend finds it through the registration in dll.d.
  out="$(SANE_CONFIG_DIR="$root/etc/sane.d" LD_LIBRARY_PATH="$root/${prefix#/}/$sane_dir" SANE_DEBUG_DLL=4 \
    timeout 60 scanimage -L </dev/null 2>&1)"; rc=$?
  check "scanimage loads the installed backend through dll.d" \
    bash -c '[ "$1" = 0 ] && grep -q "dlopen.*libsane-pelorin.so.1" <<<"$2" && ! grep -q "dlopen() failed" <<<"$2"' _ "$rc" "$out"
fi

# --- network scanner service ----------------------------------------------
if [ "$escl" != - ]; then
  unit="$root/${prefix#/}/lib/systemd/system/pelorin-escl.service"
  check "escl.conf is a conffile" grep -qx /etc/pelorin/escl.conf "$work/control/conffiles"
  out="$(timeout 20 "$escl_exe" --version </dev/null 2>&1)"; rc=$?
  check "pelorin-escl answers --version" [ "$rc:$out" = "0:pelorin-escl $version" ]
  check "the installed escl.conf sets nothing: loopback only until the administrator says" \
    [ -z "$(grep -v '^[[:space:]]*\(#\|$\)' "$root/etc/pelorin/escl.conf")" ]
  check "the service's SANE configuration has an empty dll.d of its own" \
    bash -c '[ -d "$1" ] && [ -z "$(ls -A "$1")" ]' _ "$root/${prefix#/}/share/pelorin-escl/sane/dll.d"
  unit_key() { sed -n "s/^$1=//p" "$unit"; }
  check "the unit starts the packaged daemon" [ "$(unit_key ExecStart)" = "$prefix/sbin/pelorin-escl" ]
  check "the unit runs it as the system user pelorin-escl" [ "$(unit_key User)" = pelorin-escl ]
  check "postinst makes that user and puts it into the group scanner" \
    bash -c 'grep -q "adduser --quiet --system --group --no-create-home --home /nonexistent pelorin-escl" "$1" &&
      grep -q "adduser --quiet pelorin-escl scanner" "$1"' _ "$work/control/postinst"
  check "the unit adds the group that may use the printer (scanner)" [ "$(unit_key SupplementaryGroups)" = scanner ]
  for key in NoNewPrivileges=yes PrivateTmp=yes ProtectSystem=strict ProtectHome=yes CapabilityBoundingSet= \
             RestrictSUIDSGID=yes DevicePolicy=closed ReadWritePaths=/run/lock; do
    check "the unit has $key" grep -qx "$key" "$unit"
  done
  sane_config="$(unit_key Environment | sed -n 's/^SANE_CONFIG_DIR=//p')"
  check "the unit's SANE configuration comes first, then /etc/sane.d" \
    [ "$sane_config" = "$prefix/share/pelorin-escl/sane:/etc/sane.d" ]
  if command -v systemd-analyze >/dev/null 2>&1; then
    out="$(cd "$work" && systemd-analyze verify --man=no "$unit" 2>&1 |
      grep -v -e 'pelorin-escl.*is not executable' -e 'Command /usr/sbin/pelorin-escl' )"
    check "systemd-analyze finds nothing wrong in the unit${out:+: $out}" [ -z "$out" ]
  fi
  # The service's SANE configuration loads the pelorin backend and no other:
  # never net or airscan, which could offer the service back to itself.
  if [ "$sane_dir" != - ]; then
    mkdir -p "$work/escl-etc/dll.d"
    cp "$root/etc/sane.d/pelorin.conf" "$work/escl-etc/"
    echo airscan >"$work/escl-etc/dll.d/airscan"
    printf 'net\nairscan\n' >"$work/escl-etc/dll.conf"
    out="$(SANE_CONFIG_DIR="$root/${prefix#/}/share/pelorin-escl/sane:$work/escl-etc" \
      LD_LIBRARY_PATH="$root/${prefix#/}/$sane_dir" SANE_DEBUG_DLL=4 timeout 60 scanimage -L </dev/null 2>&1)"
    loaded="$(grep -o "adding backend .[a-z0-9_]*'" <<<"$out" | sort -u | tr '\n' ' ')"
    check "the service's SANE loads only the pelorin backend (${loaded})" \
      [ "$loaded" = "adding backend \`pelorin' " ]
  fi
fi

version_line="Version:$version for Linux(x86); Generated at 08:35 on October 30, 2021."
out="$(timeout 20 "$exe" --version </dev/null 2>&1)"; rc=$?
check "the installed executable answers --version" [ "$rc:$out" = "0:$version_line" ]

# The start command must run the program by the path it is installed at.
launcher="$root/${prefix#/}/bin/pelorin"
real_exec="$prefix/$install_dir/pelorin"
check "the start command runs $real_exec with all arguments" \
  [ "$(grep -v '^#' "$launcher")" = "exec \"$real_exec\" \"\$@\"" ]
check "the start command is a valid shell script" sh -n "$launcher"
# Run it against the scratch root, started by its bare name as a menu does.
mkdir -p "$work/bin" "$work/link"
sed "s|\"$real_exec\"|\"$root$real_exec\"|" "$launcher" >"$work/bin/pelorin"
chmod 755 "$work/bin/pelorin"
out="$(PATH="$work/bin:$PATH" timeout 20 bash -c 'pelorin --version' </dev/null 2>&1)"; rc=$?
check "the start command, called by its bare name, starts the program" [ "$rc:$out" = "0:$version_line" ]
out="$(PATH="$work/bin:$PATH" timeout 20 bash -c 'pelorin --version more' </dev/null 2>&1)"; rc=$?
check "the start command passes every argument on" \
  [ "$rc:$out" = "255:Unrecognized command format." ]
# A plain symbolic link would not do: the program sees argv[0] "pelorin".
ln -s "$exe" "$work/link/pelorin"
out="$(PATH="$work/link:$PATH" timeout 20 bash -c 'pelorin --version' </dev/null 2>&1)"; rc=$?
check "a bare-name start without the start command is refused by the name check" \
  [ "$rc:$out" = "255:The program name is incorrect and cannot be executed normally." ]

# The console tool on PATH: a relative link to the real file, whose private
# lib/ it still uses (the simulated printer-scanner put there answers).
tool_link="$root/${prefix#/}/bin/pelorin-mtp"
check "bin/pelorin-mtp links to the installed console tool" \
  [ "$(readlink -f "$tool_link")" = "$(readlink -f "$root/${prefix#/}/$install_dir/pelorin-mtp")" ]
out="$(timeout 20 "$tool_link" --help </dev/null 2>&1)"; rc=$?
check "pelorin-mtp --help lists the tools" [ "$rc:$(grep -c '^  files ' <<<"$out")" = 0:1 ]
cp "$build/testing/mtpsim/lib/libmtp.so.9" "$root/${prefix#/}/$install_dir/lib/"
printf 'device 2a5c:6200\nfile /scan/page.txt abc\n' >"$work/scenario.txt"
out="$(PELORIN_MTPSIM_SCENARIO="$work/scenario.txt" timeout 20 "$tool_link" files </dev/null 2>/dev/null)"; rc=$?
check "started by the link, the tool loads the libraries in lib/ beside the real file" \
  [ "$rc:$out" = "$(printf '0:1\t0\t-\t/scan\n2\t1\t3\t/scan/page.txt')" ]
rm -f "$root/${prefix#/}/$install_dir/lib/libmtp.so.9"

# --- desktop entry, icon, AppStream data --------------------------------
desktop="$root/${prefix#/}/share/applications/$app_id.desktop"
metainfo="$root/${prefix#/}/share/metainfo/$app_id.metainfo.xml"
out="$(desktop-file-validate "$desktop" 2>&1)"; rc=$?
check "desktop-file-validate finds nothing${out:+: $out}" [ "$rc:$out" = "0:" ]
entry() { sed -n "s/^$1=//p" "$desktop"; }
check "the entry starts the packaged start command" [ "$(entry Exec)" = pelorin -a -x "$root/${prefix#/}/bin/pelorin" ]
check "the entry's icon is in the package" \
  [ -f "$root/${prefix#/}/share/icons/hicolor/scalable/apps/$(entry Icon).svg" ]
check "the entry has a Chinese name" [ -n "$(entry 'Name\[zh_CN\]')" ]
out="$(appstreamcli validate --no-net "$metainfo" 2>&1)"; rc=$?
[ "$rc" = 0 ] || echo "$out"
check "appstreamcli validate passes" [ "$rc" = 0 ]
check "the AppStream data launches the desktop entry" \
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo"
check "the AppStream data names this release" grep -q "<release version=\"$version\"" "$metainfo"

# --- udev rule ----------------------------------------------------------
rules="$root/${prefix#/}/lib/udev/rules.d/70-pelorin.rules"
# The uaccess tag only works when set before 73-seat-late.rules runs.
check "the rule sorts before 73-seat-late.rules" \
  [ "$(printf '%s\n' 70-pelorin.rules 73-seat-late.rules | LC_ALL=C sort | head -1)" = 70-pelorin.rules ]
if udevadm verify --help >/dev/null 2>&1; then
  check "udevadm verify accepts the rule" udevadm verify "$rules"
fi
out="$(awk -v dev= -f "$here/packaging_udev.awk" "$rules" | grep '^error')"
check "the rule's fields parse${out:+: $out}" [ -z "$out" ]
# udev's own parser, fed only this file, in a private mount namespace (needs
# the right to make one; skipped where that is refused).
mkdir -p "$work/udev/none" "$work/udev/ours"
cp "$rules" "$work/udev/ours/"
out="$(unshare -m sh -c '
  mount --bind "$1/none" /usr/lib/udev/rules.d && mount --bind "$1/ours" /etc/udev/rules.d &&
    mount -t tmpfs tmpfs /run || exit 99
  exec udevadm test --action=add /sys/devices/virtual/net/lo' _ "$work/udev" 2>&1)"; rc=$?
if [ "$rc" = 0 ]; then
  check "udev reads the rule" grep -q "Reading rules file: /etc/udev/rules.d/70-pelorin.rules" <<<"$out"
  bad="$(grep '70-pelorin.rules:' <<<"$out")"
  check "udev finds nothing wrong in the rule${bad:+: $bad}" [ -z "$bad" ]
else
  echo "note: udev's own parser not run here (no private mount namespace or no test device): $(tail -1 <<<"$out")"
fi
# What the rule does: expected tags for each device.
usbdev='SUBSYSTEM=usb;ENV{DEVTYPE}=usb_device'
while IFS='|' read -r expect what props; do
  tags="$(awk -v dev="$props" -f "$here/packaging_udev.awk" "$rules" | sed -n 's/^tags://p')"
  if grep -qw uaccess <<<"$tags"; then got=uaccess; else got=none; fi
  check "udev rule: $what gets $expect" [ "$got" = "$expect" ]
done <<EOF
uaccess|2a5c:6200 plugged in|ACTION=add;$usbdev;ATTR{idVendor}=2a5c;ATTR{idProduct}=6200
uaccess|2a5c:6210 plugged in|ACTION=add;$usbdev;ATTR{idVendor}=2a5c;ATTR{idProduct}=6210
uaccess|2a5c:6210 retriggered|ACTION=change;$usbdev;ATTR{idVendor}=2a5c;ATTR{idProduct}=6210
none|another product of the vendor|ACTION=add;$usbdev;ATTR{idVendor}=2a5c;ATTR{idProduct}=6201
none|another vendor's 6200|ACTION=add;$usbdev;ATTR{idVendor}=2a5d;ATTR{idProduct}=6200
none|an interface of the printer|ACTION=add;SUBSYSTEM=usb;ENV{DEVTYPE}=usb_interface;ATTR{idVendor}=2a5c;ATTR{idProduct}=6200
none|the printer unplugged|ACTION=remove;$usbdev;ATTR{idVendor}=2a5c;ATTR{idProduct}=6200
EOF
# The printer belongs to the group scanner and starts the network scanner service.
while IFS='|' read -r expect what props; do
  out="$(awk -v dev="$props" -f "$here/packaging_udev.awk" "$rules")"
  got="$(grep -E '^(group|mode|env:SYSTEMD_WANTS)' <<<"$out" | sort | tr '\n' ' ')"
  check "udev rule: $what: ${expect:-nothing}" [ "$got" = "$expect" ]
done <<EOF
env:SYSTEMD_WANTS=pelorin-escl.service group:scanner mode:0660 |2a5c:6200 plugged in|ACTION=add;$usbdev;ATTR{idVendor}=2a5c;ATTR{idProduct}=6200
env:SYSTEMD_WANTS=pelorin-escl.service group:scanner mode:0660 |2a5c:6210 plugged in|ACTION=add;$usbdev;ATTR{idVendor}=2a5c;ATTR{idProduct}=6210
|another product of the vendor|ACTION=add;$usbdev;ATTR{idVendor}=2a5c;ATTR{idProduct}=6201
|the printer unplugged|ACTION=remove;$usbdev;ATTR{idVendor}=2a5c;ATTR{idProduct}=6200
EOF

# --- the installed program opens its window on an X server ---------------
if ! start_xserver "$work"; then
  cat "$work/xvfb.log"
  fail "Xvfb did not start"
else
  started+=("$XSERVER_PID")
  (cd "$work" && exec env -u QT_QPA_PLATFORM "$exe" >"$work/app.log" 2>&1 </dev/null) &
  app_pid=$!
  started+=("$app_pid")
  win=""
  for _ in $(seq 150); do
    win="$(xdotool search --all --onlyvisible --pid "$app_pid" --name '^Pelorin$' 2>/dev/null | head -1)"
    [ -n "$win" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.2
  done
  if [ -z "$win" ]; then
    cat "$work/app.log"
    fail "the installed program showed no window titled Pelorin"
  else
    ok "the installed program shows its window"
    info="$(xwininfo -id "$win")"
    check "the window is viewable" grep -q 'Map State: IsViewable' <<<"$info"
    check "the window is 970 x 710" \
      bash -c 'grep -q "Width: 970$" <<<"$1" && grep -q "Height: 710$" <<<"$1"' _ "$info"
    # Docks match the window to the menu entry by its class.
    class="$(xprop -id "$win" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)"$/\1/p')"
    check "the window's class ($class) is the entry's StartupWMClass" [ "$class" = "$(entry StartupWMClass)" ]
  fi
  kill -TERM "$app_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  check "the program ends when killed" bash -c '! kill -0 "$1" 2>/dev/null' _ "$app_pid"
fi

echo
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"

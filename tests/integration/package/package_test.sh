#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg in a private mount
# namespace with overlays on /usr, /var and /etc (nothing reaches the host),
# checks what it installed, and runs the installed service against the local
# stack as the package's user.
#
#   package_test.sh BUILD_DIR DEB_FILE PREFIX
#
# PREFIX is the build's install prefix (/usr unless the build was configured
# otherwise; `make package` always builds with /usr).
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${1:-}" != --inner ]; then
  [ "${TARNVALE_SANDBOX:-}" = 1 ] || fail "run inside scripts/sandbox with the stack up"
  build_dir=$1 deb=$2 prefix=$3
  cmake --build "$build_dir" --target tarnvale tarnvalectl tarnvale-share-guard tarnvale_man_page >/dev/null
  (cd "$build_dir" && cpack >/dev/null)
  [ -f "$deb" ] || fail "no package at $deb"
  echo "== lintian"
  # Errors fail the test; the warnings kept are listed in deploy/debian/lintian-kept.
  lintian_out=$(lintian --no-tag-display-limit "$deb" 2>&1 || true)
  echo "$lintian_out"
  if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian errors"; fi
  exec unshare --mount --propagation private -- "$0" --inner "$deb" "$prefix"
fi
deb=$2 prefix=$3
binary=$prefix/sbin/tarnvale
ctl=$prefix/sbin/tarnvalectl
guard=$prefix/lib/tarnvale/tarnvale_share_guard.so
doc=$prefix/share/doc/tarnvale

scratch=$(mktemp -d "$TARNVALE_SANDBOX_DIR/package-test.XXXXXX")
for dir in /usr /var /etc; do
  name=${dir#/}
  mkdir -p "$scratch/$name.upper" "$scratch/$name.work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$scratch/$name.upper,workdir=$scratch/$name.work" "$dir"
done
rm -f /etc/tarnvale.json

echo "== dpkg -i"
dpkg -i "$deb"
dpkg -s tarnvale | grep -q '^Status: install ok installed' || fail "package not installed"

echo "== dpkg -L"
listing=$(dpkg -L tarnvale)
for path in "$binary" "$ctl" /lib/systemd/system/tarnvale.service "$prefix/share/man/man8/tarnvale.8.gz" \
  "$prefix/share/man/man8/tarnvalectl.8.gz" "$doc/copyright" "$doc/changelog.Debian.gz" \
  "$doc/README.md" "$doc/schema.sql" "$doc/tarnvale.json.example" "$doc/operations.md" "$doc/protocol.md" \
  "$doc/scaling.md" "$doc/mosquitto-acl" "$doc/mosquitto-tarnvale.conf" "$guard"; do
  grep -qx "$path" <<<"$listing" || fail "dpkg -L lacks $path"
  [ -e "$path" ] || fail "$path not on disk"
done
grep -qx "ExecStart=$binary" /lib/systemd/system/tarnvale.service || fail "unit runs another binary"
"$ctl" --help | grep -q 'device add' || fail "tarnvalectl does not run"

echo "== the broker plugin"
# The shipped settings name the installed file (they are written for /usr).
[ "$prefix" != /usr ] || grep -qx "plugin $guard" "$doc/mosquitto-tarnvale.conf" ||
  fail "mosquitto-tarnvale.conf loads another plugin than $guard"
# The stripped plugin still loads into mosquitto and takes its option.
mq=$scratch/mosquitto
mkdir -p "$mq"
printf 'listener 1887 127.0.0.1\nallow_anonymous false\npassword_file %s/passwd\nacl_file %s/acl\nplugin %s\nplugin_opt_share_accounts svc\nuser root\npersistence false\n' \
  "$mq" "$mq" "$guard" >"$mq/mosquitto.conf"
: >"$mq/passwd"
: >"$mq/acl"
mosquitto -c "$mq/mosquitto.conf" >"$mq/log" 2>&1 &
broker=$!
for _ in $(seq 100); do grep -q 'Opening ipv4 listen socket' "$mq/log" && break; sleep 0.1; done
kill "$broker" 2>/dev/null || true
wait "$broker" 2>/dev/null || true
grep -q 'tarnvale share guard: shared subscriptions only for svc$' "$mq/log" ||
  fail "mosquitto did not load the installed plugin: $(cat "$mq/log")"

echo "== user and configuration"
shell=$(getent passwd tarnvale | cut -d: -f7)
[ "$shell" = /usr/sbin/nologin ] || fail "user tarnvale has shell '$shell'"
[ ! -e /etc/tarnvale.json ] || fail "the package wrote /etc/tarnvale.json"

echo "== man tarnvale"
MANWIDTH=80 man -P cat tarnvale 2>/dev/null | grep -q 'management back end' || fail "man tarnvale shows no page"
MANWIDTH=80 man -P cat tarnvalectl 2>/dev/null | grep -q 'Grants:' || fail "man tarnvalectl shows no page"

echo "== enabled by the package"
[ -L /etc/systemd/system/multi-user.target.wants/tarnvale.service ] || fail "unit not enabled on install"

echo "== systemd-analyze security"
analysis=$(systemd-analyze security --offline=yes /lib/systemd/system/tarnvale.service 2>&1 || true)
score=$(sed -n 's/.*Overall exposure level for tarnvale.service: \([0-9.]*\).*/\1/p' <<<"$analysis")
[ -n "$score" ] || fail "no exposure score: $analysis"
echo "exposure $score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure $score above 2.0"

echo "== installed service against the stack"
umask 077
cat >/etc/tarnvale.json <<JSON
{"logLevel":4,
 "mqtt":{"host":"127.0.0.1","port":1883,"username":"$TARNVALE_TEST_MQTT_USER","password":"$TARNVALE_TEST_MQTT_PASS"},
 "mail":{"username":"$TARNVALE_TEST_MAIL_USER","password":"$TARNVALE_TEST_MAIL_PASS"},
 "db":{"username":"$TARNVALE_TEST_DB_USER","password":"$TARNVALE_TEST_DB_PASS"},
 "metrics":{"port":9464}}
JSON
chown root:tarnvale /etc/tarnvale.json
chmod 0640 /etc/tarnvale.json
log=$scratch/service.log
setpriv --reuid=tarnvale --regid=tarnvale --init-groups "$binary" 2>"$log" >/dev/null &
service=$!
stop_service() { kill -TERM "$service" 2>/dev/null || true; }
trap stop_service EXIT

await() {  # await PATTERN FILE: the file holds the pattern within 30 s
  for _ in $(seq 300); do grep -q -- "$1" "$2" && return 0; sleep 0.1; done
  return 1
}
await '^ info .* Connected$' "$log" || fail "the installed service did not connect: $(cat "$log")"

reply=$scratch/reply
mosquitto_sub -h 127.0.0.1 -u "$TARNVALE_TEST_DEVICE_USER" -P "$TARNVALE_TEST_DEVICE_PASS" -q 2 -C 1 -W 30 \
  -t 'pkg/devid/PKG1/notify/boot/reply' >"$reply" &
sub=$!
# The subscription is in place once the broker has it; publish until answered.
for _ in $(seq 60); do
  mosquitto_pub -h 127.0.0.1 -u "$TARNVALE_TEST_DEVICE_USER" -P "$TARNVALE_TEST_DEVICE_PASS" -q 2 \
    -t 'pkg/devid/PKG1/notify/boot' \
    -m '{"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","timestamp":0,"role":"device","cmd":"dev_boot"}'
  [ -s "$reply" ] && break
  sleep 0.5
done
wait "$sub" || true
grep -q '"data":{"code":2}' "$reply" || fail "no boot reply: $(cat "$reply")"

metrics=$(python3 -c 'import urllib.request; print(urllib.request.urlopen("http://127.0.0.1:9464/metrics", timeout=20).read().decode())')
grep -q '^tarnvale_broker_connected 1$' <<<"$metrics" || fail "metrics: broker not connected"
grep -q '^tarnvale_boot_replies_total{code="2"} [1-9]' <<<"$metrics" || fail "metrics: no boot reply counted"

kill -TERM "$service"
trap - EXIT
status=0
wait "$service" || status=$?
[ "$status" -eq 0 ] || fail "service exit status $status: $(cat "$log")"
grep -q 'tarnvale exit$' "$log" || fail "no exit line"
if grep -q -- "$TARNVALE_TEST_DB_PASS" "$log"; then fail "a password reached the log"; fi
if grep -E -q 'ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$log"; then
  fail "sanitizer report from the installed service: $(cat "$log")"
fi

echo "== dpkg -i again (upgrade in place)"
dpkg -i "$deb"
[ -L /etc/systemd/system/multi-user.target.wants/tarnvale.service ] || fail "unit not enabled after upgrade"

echo "== dpkg -r"
dpkg -r tarnvale
[ ! -e "$binary" ] || fail "binary left after removal"
[ ! -e "$ctl" ] || fail "tarnvalectl left after removal"
[ ! -e "$guard" ] || fail "broker plugin left after removal"
[ ! -e /lib/systemd/system/tarnvale.service ] || fail "unit left after removal"
[ -e /etc/tarnvale.json ] || fail "removal took the operator's configuration"
getent passwd tarnvale >/dev/null || fail "removal (without purge) took the user"
[ "$(readlink /etc/systemd/system/tarnvale.service 2>/dev/null)" = /dev/null ] || fail "removal did not mask the unit"

echo "== dpkg -i after removal"
dpkg -i "$deb"
[ ! -e /etc/systemd/system/tarnvale.service ] && [ ! -L /etc/systemd/system/tarnvale.service ] ||
  fail "reinstall left the unit masked"
[ -L /etc/systemd/system/multi-user.target.wants/tarnvale.service ] || fail "unit not enabled after reinstall"
old_gid=$(getent group tarnvale | cut -d: -f3)
chgrp tarnvale /etc/tarnvale.json
dpkg -r tarnvale

echo "== dpkg --purge"
dpkg --purge tarnvale
[ ! -L /etc/systemd/system/tarnvale.service ] || fail "purge left the unit masked"
if getent passwd tarnvale >/dev/null; then fail "purge left the user tarnvale"; fi
if getent group tarnvale >/dev/null; then fail "purge left the group tarnvale"; fi
[ ! -e /etc/systemd/system/multi-user.target.wants/tarnvale.service ] || fail "purge left the unit enabled"
[ ! -e /var/lib/systemd/deb-systemd-helper-enabled/tarnvale.service.dsh-also ] || fail "purge left the enable state"
[ -e /etc/tarnvale.json ] || fail "purge took the operator's configuration"

echo "== dpkg -i after purge, the old group id taken"
groupadd --system --gid "$old_gid" tarnvale-squatter
dpkg -i "$deb"
[ "$(stat -c %G /etc/tarnvale.json)" = tarnvale ] || fail "the kept configuration's group is $(stat -c %G /etc/tarnvale.json)"
[ ! -L /etc/systemd/system/tarnvale.service ] || fail "reinstall after purge left the unit masked"
[ -L /etc/systemd/system/multi-user.target.wants/tarnvale.service ] || fail "unit not enabled after purge and reinstall"
dpkg --purge tarnvale
groupdel tarnvale-squatter
echo "package test passed"

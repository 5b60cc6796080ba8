#!/usr/bin/env bash
# Checks what `cmake --install` puts in place for running the bridge as a service.
#
#   install_test.sh files BUILD_DIR OUT_DIR   # installs BUILD_DIR into OUT_DIR/prefix and checks it
#   install_test.sh verify OUT_DIR            # systemd-analyze verify on the unit installed there
#
# Exit 0: passed; 1: failed, each problem on standard output; 77 (CTest's "skipped"): verify
# without systemd-analyze on this machine.
set -uo pipefail
mode=${1:?usage: install_test.sh files BUILD_DIR OUT_DIR | verify OUT_DIR}

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

unit_rel=lib/systemd/system/opqbridge.service
env_rel=share/opqbridge/opqbridge.env

if [ "$mode" = verify ]; then
  out=${2:?usage: install_test.sh verify OUT_DIR}
  unit=$out/prefix/$unit_rel
  [ -f "$unit" ] || { echo "FAILED: no installed unit at $unit"; exit 1; }
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIPPED: systemd-analyze is not installed, so the unit is not verified"
    exit 77
  fi
  report=$(systemd-analyze verify "$unit" 2>&1)
  status=$?
  echo "$report"
  # Lines about the unit itself are its faults (a bad key or value is only a warning there);
  # anything else is about this machine.
  [ $status -eq 0 ] || fail "systemd-analyze verify exited with $status"
  if grep -q "opqbridge.service" <<<"$report"; then fail "systemd-analyze verify found problems"; fi
  [ $failures -eq 0 ] && echo "the unit passes systemd-analyze verify"
  exit $((failures > 0))
fi

[ "$mode" = files ] || { echo "unknown mode $mode"; exit 2; }
build=${2:?usage: install_test.sh files BUILD_DIR OUT_DIR}
out=${3:?usage: install_test.sh files BUILD_DIR OUT_DIR}
rm -rf "$out"
mkdir -p "$out"
prefix=$out/prefix

if ! cmake --install "$build" --prefix "$prefix" >"$out/install.log" 2>&1; then
  cat "$out/install.log"
  echo "FAILED: cmake --install"
  exit 1
fi

[ -x "$prefix/bin/opqbridge" ] || fail "no program at bin/opqbridge"
[ -f "$prefix/$unit_rel" ] || fail "no unit at $unit_rel"
[ -f "$prefix/$env_rel" ] || fail "no example settings at $env_rel"
[ $failures -eq 0 ] || exit 1

"$prefix/bin/opqbridge" --version </dev/null >"$out/version.txt" 2>&1 ||
  fail "the installed program does not run: $(cat "$out/version.txt")"

unit=$prefix/$unit_rel
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "${exec_start%% *}" = "$prefix/bin/opqbridge" ] ||
  fail "ExecStart runs '${exec_start%% *}', not the installed $prefix/bin/opqbridge"
grep -q -- "--no-stdin" <<<"$exec_start" || fail "ExecStart lacks --no-stdin"
grep -q '@' "$unit" && fail "the unit keeps a placeholder: $(grep '@' "$unit")"
grep -qx "StateDirectory=opqbridge" "$unit" || fail "no StateDirectory=opqbridge"
grep -qx "WorkingDirectory=/var/lib/opqbridge" "$unit" ||
  fail "the working directory is not the state directory"
grep -qE "^(DynamicUser=yes|User=.+)$" "$unit" || fail "no user of its own"
grep -qE "^After=.*opq\.service" "$unit" || fail "no After= for OPQ's unit"
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ "$env_file" = /etc/opqbridge/opqbridge.env ] || fail "EnvironmentFile is '$env_file'"

# Every variable ExecStart uses is set by the example, and the example sets nothing else.
used=$(grep -oE '\$\{?[A-Z_]+' <<<"$exec_start" | tr -d '${' | sort -u)
set_names=$(sed -n 's/^\([A-Z_][A-Z_0-9]*\)=.*/\1/p' "$prefix/$env_rel" | sort -u)
[ "$used" = "$set_names" ] ||
  fail "ExecStart uses [$(echo $used)], the example sets [$(echo $set_names)]"

# A staged install (DESTDIR, as packages are built) still names the final path.
stage=$out/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >"$out/stage.log" 2>&1 ||
  fail "cmake --install with DESTDIR: $(cat "$out/stage.log")"
staged=$(sed -n 's/^ExecStart=//p' "$stage/usr/local/$unit_rel" 2>/dev/null)
[ "${staged%% *}" = /usr/local/bin/opqbridge ] ||
  fail "a DESTDIR install runs '${staged%% *}', not /usr/local/bin/opqbridge"
[ -x "$stage/usr/local/bin/opqbridge" ] || fail "a DESTDIR install has no program"

[ $failures -eq 0 ] && echo "installed: bin/opqbridge, $unit_rel, $env_rel"
exit $((failures > 0))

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
example_rel=share/opqbridge/bridge.toml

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
[ -f "$prefix/$example_rel" ] || fail "no example configuration at $example_rel"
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
grep -q "EnvironmentFile=" "$unit" && fail "the unit still reads an EnvironmentFile"
grep -qx "RuntimeDirectory=opqbridge" "$unit" || fail "no RuntimeDirectory=opqbridge"
grep -qx "Environment=XDG_RUNTIME_DIR=/run/opqbridge" "$unit" ||
  fail "the account lock's directory is not /run/opqbridge"

# The service reads /etc/opqbridge/bridge.toml through systemd's copy of it, which only its
# own user can read: --config names that copy, and the copy is of that file.
grep -qx "LoadCredential=bridge.toml:/etc/opqbridge/bridge.toml" "$unit" ||
  fail "the unit does not load /etc/opqbridge/bridge.toml as its credential bridge.toml"
config_arg=$(sed -n 's/.*--config \([^ ]*\).*/\1/p' <<<"$exec_start")
[ "$config_arg" = '${CREDENTIALS_DIRECTORY}/bridge.toml' ] ||
  fail "ExecStart reads '--config $config_arg', not the credential bridge.toml"

# The example is a configuration the installed program takes as it is, given as ExecStart
# gives it: the unit's command line, with a credentials directory holding a copy of the
# example, and --check added.
credentials=$out/credentials
mkdir -p "$credentials"
cp "$prefix/$example_rel" "$credentials/bridge.toml"
read -r -a command <<<"${exec_start//'${CREDENTIALS_DIRECTORY}'/$credentials}"
if ! (cd "$out" && env -u OPQBRIDGE_ACCESS_TOKEN "${command[@]}" --check </dev/null \
  >"$out/check.txt" 2>&1); then
  fail "the installed program refuses the example as ExecStart gives it: $(cat "$out/check.txt")"
elif ! grep -q '^\[opq\]$' "$out/check.txt"; then
  fail "--check on the example printed no settings: $(cat "$out/check.txt")"
fi

# A staged install (DESTDIR, as packages are built) still names the final path.
stage=$out/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >"$out/stage.log" 2>&1 ||
  fail "cmake --install with DESTDIR: $(cat "$out/stage.log")"
staged=$(sed -n 's/^ExecStart=//p' "$stage/usr/local/$unit_rel" 2>/dev/null)
[ "${staged%% *}" = /usr/local/bin/opqbridge ] ||
  fail "a DESTDIR install runs '${staged%% *}', not /usr/local/bin/opqbridge"
[ -x "$stage/usr/local/bin/opqbridge" ] || fail "a DESTDIR install has no program"

[ $failures -eq 0 ] && echo "installed: bin/opqbridge, $unit_rel, $example_rel"
exit $((failures > 0))

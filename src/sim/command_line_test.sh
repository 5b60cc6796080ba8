#!/bin/sh
# opq-sim's command line: --help prints the usage on standard output and exits 0; a command line
# it cannot use exits 2 with a line naming the problem, then the usage, on standard error.
#   sh command_line_test.sh OPQ_SIM
sim=$1
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
passed=0
failed=0

# expect CODE STREAM TEXT ARGS...: exit code CODE, and TEXT found in STREAM (out or err).
expect() {
  code=$1 stream=$2 text=$3
  shift 3
  "$sim" "$@" >"$out" 2>"$err" </dev/null
  got=$?
  if [ "$stream" = out ]; then where=$out; else where=$err; fi
  if [ "$got" -eq "$code" ] && grep -qF -- "$text" "$where"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: opq-sim $*: exit $got (wanted $code), wanted \"$text\" on std$stream"
    sed 's/^/  stdout: /' "$out"
    sed 's/^/  stderr: /' "$err"
  fi
}

expect 0 out "usage: opq-sim --port PORT" --help
expect 0 out "--onebot-url URL" --help
expect 0 out "usage: opq-sim" --port 0 --help
expect 0 out "usage: opq-sim" -h
expect 2 err "unknown argument --bogus" --bogus
expect 2 err "usage: opq-sim" --bogus
expect 2 err "unknown argument extra" --port 0 extra
expect 2 err "--port PORT is required"
expect 2 err "--port PORT is required" --world w.json
expect 2 err "--port needs a value" --port
expect 2 err "--port 70000: a number from 0 to 65535" --port 70000
expect 2 err "--port 12ab: a number from 0 to 65535" --port 12ab
expect 2 err "--port : a number from 0 to 65535" --port ""
expect 2 err "--onebot-url needs a value" --port 0 --onebot-url
expect 2 err "--onebot-url http://127.0.0.1:8080/: not a ws:// or wss:// address" --port 0 --onebot-url http://127.0.0.1:8080/
expect 2 err "--onebot-url ws://127.0.0.1:0/: the port is not a number from 1 to 65535" --port 0 --onebot-url ws://127.0.0.1:0/

# The usage goes to standard output only when it was asked for.
"$sim" --help 2>"$err" >/dev/null
if [ -s "$err" ]; then failed=$((failed + 1)); echo "FAILED: --help wrote to standard error"; else passed=$((passed + 1)); fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# Two runs of scripts/install-deps at once on a machine that lacks packages (scripts/run beside scripts/test
# on a fresh machine): both must succeed and install once. Stand-in dpkg-query, apt-get and sudo: the
# packages count as installed once the stand-in apt-get has installed them, and apt-get fails at once while
# another apt-get holds its lock, as the real one does. The apt-get that holds the lock keeps it until both
# runs have looked for what is missing, so that the two runs always overlap.
set -uo pipefail
script="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/state"
export CALLS="$scratch/calls" STATE="$scratch/state" TMPDIR="$scratch"
: > "$CALLS"

cat > "$scratch/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
echo "check $RUN" >> "$CALLS"
[ -e "$STATE/installed" ] && printf 'install ok installed' || printf 'unknown ok not-installed'
STUB
cat > "$scratch/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
if ! mkdir "$STATE/lock" 2>/dev/null; then
	echo "E: Could not get lock /var/lib/apt/lists/lock (stand-in)" >&2
	exit 100
fi
for _ in $(seq 600); do
	grep -q "^check 1$" "$CALLS" && grep -q "^check 2$" "$CALLS" && break
	sleep 0.1
done
echo "apt-get $RUN $*" >> "$CALLS"
case " $* " in *" install "*) touch "$STATE/installed" ;; esac
rmdir "$STATE/lock"
STUB
printf '#!/bin/sh\nexec "$@"\n' > "$scratch/bin/sudo"
chmod +x "$scratch/bin/"*
export PATH="$scratch/bin:$PATH"

RUN=1 "$script" > "$scratch/out1" 2>&1 &
one=$!
RUN=2 "$script" > "$scratch/out2" 2>&1 &
two=$!
failures=0
wait $one || { echo "FAILED: the first run exited $?:"; cat "$scratch/out1"; failures=$((failures + 1)); }
wait $two || { echo "FAILED: the second run exited $?:"; cat "$scratch/out2"; failures=$((failures + 1)); }
installs=$(grep -cE "^apt-get [12] (.* )?install " "$CALLS")
[ "$installs" -eq 1 ] || { echo "FAILED: apt-get install ran $installs times, not once"; failures=$((failures + 1)); }
# Once everything is installed, a run returns at once without apt-get.
: > "$CALLS"
RUN=3 "$script" > "$scratch/out3" 2>&1 || { echo "FAILED: a run with nothing missing exited $?"; failures=$((failures + 1)); }
! grep -q "^apt-get" "$CALLS" || { echo "FAILED: apt-get ran with nothing missing"; failures=$((failures + 1)); }
[ $failures -eq 0 ] && echo "install-deps: 2 of 2 cases passed"
exit $((failures > 0))

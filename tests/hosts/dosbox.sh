# Sourced by the tests that run programs inside DOS: DOSBox with no window,
# no sound and no state outside the given folder.
#   run_dosbox <folder> <log> <command>...
# runs each command as one line of DOSBox's start-up batch, then leaves. The
# commands mount the drives they need.
#   status_lines <file>
# prints the batch-file lines that write the last program's exit status to
# <file> (a DOS name), and
#   read_status <file>
# prints the status such lines wrote (the same file, seen from this machine),
# or nothing when there is none.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/require_command.sh"
require_command dosbox

run_dosbox() {
  local home=$1 log=$2
  shift 2
  cat > "$home/dosbox.conf" <<'CONF'
[sdl]
fullscreen=false
output=surface
[mixer]
nosound=true
[speaker]
pcspeaker=false
[cpu]
cycles=max
CONF
  local commands=()
  for line in "$@"; do commands+=(-c "$line"); done
  HOME="$home" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    timeout 120 dosbox -conf "$home/dosbox.conf" "${commands[@]}" -c exit \
    > "$log" 2>&1 || true
}

# IF ERRORLEVEL n holds for a status of n or more, so the last one that
# holds sets it. (The shell opens a line's redirection even where IF does
# not hold, so nothing is redirected inside the IFs.)
status_lines() {
  for status in $(seq 0 255); do
    printf 'IF ERRORLEVEL %d SET STATUS=%d\r\n' "$status" "$status"
  done
  printf 'ECHO %%STATUS%% >%s\r\n' "$1"
}

read_status() {
  tr -dc 0-9 < "$1" 2>/dev/null || true
}

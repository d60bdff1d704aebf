# Sourced by the tests that run programs inside DOS: DOSBox with no window,
# no sound and no state outside the given folder.
#   run_dosbox <folder> <log> <command>...
# runs each command as one line of DOSBox's start-up batch, then leaves. The
# commands mount the drives they need.
source "$(dirname "${BASH_SOURCE[0]}")/require_command.sh"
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

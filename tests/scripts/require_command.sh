# Sourced by the shell tests: a tool that a test needs but a newcomer's
# machine may lack skips the test (ctest's skip status 77), except in CI,
# which installs it, so that a missing install step fails there.
require_command() {
  command -v "$1" >/dev/null && return 0
  if [ "${CI:-}" = true ]; then
    echo "$1 is not installed"
    exit 1
  fi
  echo "skipped: $1 is not installed (apt-get install $1)"
  exit 77
}

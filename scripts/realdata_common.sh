# Sourced by the real-data scripts, run from the repository's root.
#
#   brand_game_version              # prints the game version of the brand record
#   realdata_fresh OUTPUT SCRIPT    # succeeds when SCRIPT need not build OUTPUT again
#
# The stand-in jar and the registry dump are built from one game version,
# the one the server's brand record names (core/src/branding.cpp,
# "minecraft"): a jar of another version holds blocks the dump does not know,
# and those would keep the jar's first variants as their defaults.
brand_game_version() {
  local game
  game=$(sed -n 's/.*\\"minecraft\\": \\"\([0-9][0-9.]*\)\\".*/\1/p' core/src/branding.cpp)
  if [ -z "$game" ]; then
    echo "$(basename "$0" .sh): the brand record in core/src/branding.cpp names no game version" >&2
    return 1
  fi
  echo "$game"
}

# An output is built again when the script that builds it, these helpers or
# the brand record (a new game version) changed since; delete it to force a
# rebuild.
realdata_fresh() {
  local output=$1 script=$2 source
  [ -f "$output" ] || return 1
  for source in "$script" scripts/realdata_common.sh scripts/npm_pinned.sh core/src/branding.cpp; do
    [ "$output" -nt "$source" ] || return 1
  done
}

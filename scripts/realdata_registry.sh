#!/usr/bin/env bash
# Writes a registry dump ("brindlex-registry", version 1) with the game's
# block properties and default states, for users without the game and for
# the tests: a jar only says which variants a block has, not which state the
# game places by default (oak_log: the jar's first variant is axis=x, the
# game's default axis=y).
#
# Source: the npm package minecraft-data, version pinned below, checked
# against its published sha512 integrity, fetched with `npm pack` into
# build/cache/npm/. Its blocks.json for the game version that the server's
# brand record names (core/src/branding.cpp, "minecraft"; 1.21.1) lists each
# block with its states and the id of its default state. When the package
# has no block data for that version, the closest version it has is taken
# (the newest one below it, else the oldest one above it) and a warning says
# so. The dump's "source" (a key the server does not read) names the package
# and the data folder used.
#
# A block's state ids run from minStateId to maxStateId through every
# combination of its properties in listed order, the last property changing
# fastest; a boolean's values are "true" then "false", as the game lists them.
# So the default state's offset, read in that mixed radix, gives the default
# of each property.
#
# Output (stable; the tests rely on it):
#   build/realdata/registry.json    in the repository, or $BRINDLEX_REALDATA_REGISTRY when set.
# The script prints the dump's path as its last line. It does nothing when the
# dump is newer than this script, its helpers and the brand record; delete it
# to force a rebuild.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/realdata_common.sh
. scripts/npm_pinned.sh

package=minecraft-data
version=3.117.0
integrity='sha512-glKv0EEmVwKvJwdNAKAal2P7gi/nijU9rEMp8gJmqYYRVswS6hA0q9566lcGHH07Ocmpqw5bMRbARC25pR13gA=='

out=${BRINDLEX_REALDATA_REGISTRY:-$root/build/realdata/registry.json}
cache=$root/build/cache/npm

if realdata_fresh "$out" scripts/realdata_registry.sh; then
  echo "$out"
  exit 0
fi

game=$(brand_game_version)
tarball=$(npm_pinned "$package" "$version" "$integrity" "$cache")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work" package/minecraft-data/data/dataPaths.json
data=$work/package/minecraft-data/data
folder=$(python3 - "$data/dataPaths.json" "$game" <<'EOF'
import json, re, sys

paths, game = json.load(open(sys.argv[1]))["pc"], sys.argv[2]


def key(v):
    return [int(p) for p in v.split(".")]


# Release versions with block data; snapshots and other names are left out.
have = sorted((v for v, p in paths.items() if re.fullmatch(r"\d+(\.\d+)+", v) and "blocks" in p), key=key)
if not have:
    sys.exit("realdata_registry: the package lists no block data")
if game in have:
    chosen = game
else:
    below = [v for v in have if key(v) < key(game)]
    chosen = below[-1] if below else have[0]
    print("realdata_registry: warning: %s has no block data for %s; using the closest, %s" % (
        "the package", game, chosen), file=sys.stderr)
print(paths[chosen]["blocks"])
EOF
)
tar -xzf "$tarball" -C "$work" "package/minecraft-data/data/$folder/blocks.json"

mkdir -p "$(dirname "$out")"
python3 - "$data/$folder/blocks.json" "$out.tmp" "$package $version data $folder" <<'EOF'
import json, sys

src, out, origin = sys.argv[1], sys.argv[2], sys.argv[3]


def values_of(state):
    if state["type"] == "bool":
        return ["true", "false"]
    values = state.get("values")
    if values is None or len(values) != state["num_values"]:
        sys.exit("realdata_registry: %s lists no values for %s" % (src, state["name"]))
    return [str(v) for v in values]


dump = []
for block in json.load(open(src, encoding="utf-8")):
    states = block.get("states", [])
    lists = [values_of(s) for s in states]
    offset = block["defaultState"] - block["minStateId"]
    count = 1
    for values in lists:
        count *= len(values)
    if count != block["maxStateId"] - block["minStateId"] + 1 or not 0 <= offset < count:
        sys.exit("realdata_registry: the state ids of %s do not match its states" % block["name"])
    defaults = [None] * len(lists)
    for i in reversed(range(len(lists))):
        offset, index = divmod(offset, len(lists[i]))
        defaults[i] = lists[i][index]
    dump.append({"id": "minecraft:" + block["name"],
                 "properties": [{"name": s["name"], "values": v, "default": d}
                                for s, v, d in zip(states, lists, defaults)]})
dump.sort(key=lambda b: b["id"])

# The game's own defaults, checked here so that a change of layout in the
# package cannot pass unnoticed.
by_id = {b["id"]: {p["name"]: p["default"] for p in b["properties"]} for b in dump}
for id, expected in [("minecraft:oak_log", {"axis": "y"}),
                     ("minecraft:oak_stairs", {"facing": "north", "half": "bottom", "shape": "straight",
                                               "waterlogged": "false"}),
                     ("minecraft:stone", {})]:
    if by_id.get(id) != expected:
        sys.exit("realdata_registry: %s defaults to %r, not %r" % (id, by_id.get(id), expected))

with open(out, "w", encoding="utf-8") as f:
    json.dump({"format": "brindlex-registry", "format_version": 1, "source": origin, "blocks": dump}, f,
              separators=(",", ":"))
EOF
mv "$out.tmp" "$out"
echo "$out"

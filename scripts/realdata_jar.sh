#!/usr/bin/env bash
# Builds a stand-in for the game's client jar from real game data, for the
# tests, benchmarks and manual runs that want real blockstates, models and
# textures (the real client jar cannot be downloaded here).
#
# Source: the npm package minecraft-assets, version pinned below, checked
# against its published sha512 integrity, fetched with `npm pack` into
# build/cache/npm/. The data is that of the game version the server's brand
# record names (core/src/branding.cpp, "minecraft"; 1.21.1), the version
# scripts/realdata_registry.sh writes the registry dump for, so that every
# block of the jar has the dump's default state. The package's index.js says
# where a version's blockstates and models are; its textures lie in the
# version's data folder. The jar is laid out as a client jar lays out its
# assets:
#   blocks_states.json              -> assets/minecraft/blockstates/<block>.json (one file per key)
#   blocks_models.json              -> assets/minecraft/models/block/<model>.json (one file per key)
#   data/<ver>/blocks/*             -> assets/minecraft/textures/block/*  (.png and .png.mcmeta)
#   data/<ver>/items/*              -> assets/minecraft/textures/item/*
#   data/<ver>/<dir>/* (entity, colormap, gui, ...) -> assets/minecraft/textures/<dir>/*
# plus META-INF/MANIFEST.MF, whose Created-By names the package and the data
# version. A package without that version, or whose data for it is not
# whole (a blockstate naming a model it lacks, a model naming a texture it
# lacks), builds nothing: a jar of another version would give its extra
# blocks the jar's first variants as defaults, without a word.
#
# Output (stable; other tests and the application's manual runs rely on it):
#   build/realdata/client.jar       in the repository, or $BRINDLEX_REALDATA_JAR when set.
# The script prints the jar's path as its last line. It does nothing when the
# jar is newer than this script, its helpers and the brand record; delete the
# jar to force a rebuild.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/realdata_common.sh
. scripts/npm_pinned.sh

package=minecraft-assets
version=1.19.0
integrity='sha512-OZswwMV6LTfVo67KttRLAxTAmD2pMH14WNHUt1NXAikGkKkeogqbRFUKs7CcoZee576rrB6YlQJTuutYlLbOaA=='

jar=${BRINDLEX_REALDATA_JAR:-$root/build/realdata/client.jar}
cache=$root/build/cache/npm

if realdata_fresh "$jar" scripts/realdata_jar.sh; then
  echo "$jar"
  exit 0
fi

game=$(brand_game_version)
tarball=$(npm_pinned "$package" "$version" "$integrity" "$cache")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work" package/index.js
# The version's blockstates and models as index.js requires them, and its
# data folder, relative to package/, one a line.
parts=$(python3 - "$work/package/index.js" "$game" <<'PY'
import re, sys

source, game = open(sys.argv[1], encoding="utf-8").read(), sys.argv[2]
# An entry of the data table: '1.21.1': { blocksStates: require('./...'), ... }
entry = re.search(r"^\s*(?:'%s'|%s)\s*:\s*\{(.*?)\}" % (re.escape(game), re.escape(game)), source, re.M | re.S)
if entry is None:
    sys.exit("realdata_jar: minecraft-assets has no data for %s, the brand record's game version" % game)
paths = dict(re.findall(r"(\w+)\s*:\s*require\('\./([^']+)'\)", entry.group(1)))
for key in ("blocksStates", "blocksModels"):
    if key not in paths:
        sys.exit("realdata_jar: minecraft-assets names no %s for %s" % (key, game))
print(paths["blocksStates"] + ".json")
print(paths["blocksModels"] + ".json")
print("minecraft-assets/data/" + game)
PY
)
mapfile -t parts <<<"$parts"
members=()
for part in "${parts[@]}"; do members+=("package/$part"); done
if ! tar -xzf "$tarball" -C "$work" "${members[@]}" 2>/dev/null; then
  echo "realdata_jar: $package $version lacks some of ${parts[*]}" >&2
  exit 1
fi

mkdir -p "$(dirname "$jar")"
python3 - "$work/package/${parts[0]}" "$work/package/${parts[1]}" "$work/package/${parts[2]}" "$jar.tmp" \
  "$package $version data $game" <<'PY'
import json, os, sys, zipfile

states_file, models_file, textures, out, origin = sys.argv[1:]
texture_dirs = {"blocks": "block", "items": "item"}
with open(states_file, encoding="utf-8") as f:
    states = json.load(f)
with open(models_file, encoding="utf-8") as f:
    models = json.load(f)


def name_of(ref):
    return ref.split(":", 1)[1] if ":" in ref else ref


# The data must be whole: every model a blockstate names, every parent and
# every texture a model names, is there.
present = set()
for top in os.listdir(textures):
    for dirpath, _, filenames in os.walk(os.path.join(textures, top)):
        rel = os.path.relpath(dirpath, textures).replace(os.sep, "/").split("/", 1)
        folder = "/".join([texture_dirs.get(rel[0], rel[0])] + rel[1:])
        present.update("%s/%s" % (folder, f[:-4]) for f in filenames if f.endswith(".png"))
missing = set()
for block, variants in states.items():
    if not isinstance(variants, dict):
        missing.add("blockstate " + block)
        continue
    applied = list(variants.get("variants", {}).values()) + [p["apply"] for p in variants.get("multipart", [])]
    for choice in applied:
        for model in choice if isinstance(choice, list) else [choice]:
            if name_of(model["model"]).removeprefix("block/") not in models:
                missing.add("model " + model["model"])
for model in models.values():
    if "parent" in model and name_of(model["parent"]).removeprefix("block/") not in models:
        missing.add("model " + model["parent"])
    for texture in model.get("textures", {}).values():
        if not texture.startswith("#") and name_of(texture) not in present:
            missing.add("texture " + texture)
if missing:
    sys.exit("realdata_jar: the data of %s is not whole; it lacks %d files, such as %s" % (
        origin, len(missing), ", ".join(sorted(missing)[:5])))

with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as jar:
    jar.writestr("META-INF/MANIFEST.MF", f"Manifest-Version: 1.0\nCreated-By: {origin}\n")
    for entries, folder in ((states, "blockstates"), (models, "models/block")):
        for name in sorted(entries):
            text = json.dumps(entries[name], indent=2, sort_keys=False)
            jar.writestr(f"assets/minecraft/{folder}/{name}.json", text)
    for top in sorted(os.listdir(textures)):
        path = os.path.join(textures, top)
        if not os.path.isdir(path):
            continue
        target = texture_dirs.get(top, top)
        for dirpath, dirnames, filenames in os.walk(path):
            dirnames.sort()
            for name in sorted(filenames):
                if not (name.endswith(".png") or name.endswith(".png.mcmeta")):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), path).replace(os.sep, "/")
                jar.write(os.path.join(dirpath, name), f"assets/minecraft/textures/{target}/{rel}")
PY
mv "$jar.tmp" "$jar"
echo "$jar"

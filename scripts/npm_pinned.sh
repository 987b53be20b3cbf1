# Sourced by the real-data scripts: fetches one npm package at a pinned
# version with `npm pack` into a cache folder, once, and checks it against
# its published sha512 integrity before anything reads it.
#
#   npm_pinned PACKAGE VERSION INTEGRITY CACHE   # prints the tarball's path
npm_pinned() {
  local package=$1 version=$2 integrity=$3 cache=$4
  local tarball=$cache/$package-$version.tgz
  mkdir -p "$cache"
  if ! npm_pinned_matches "$tarball" "$integrity"; then
    rm -f "$tarball"
    (cd "$cache" && npm pack --silent "$package@$version" >/dev/null)
    if ! npm_pinned_matches "$tarball" "$integrity"; then
      echo "$tarball does not match the pinned integrity" >&2
      return 1
    fi
  fi
  echo "$tarball"
}

npm_pinned_matches() {
  [ -f "$1" ] && [ "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)" = "$2" ]
}

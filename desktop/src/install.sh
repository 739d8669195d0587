#!/bin/sh
# Installs or updates lanternfield from the release download server and puts lanternfield and
# r52 in ~/.local/bin. With arguments it then runs `lanternfield up` against the cloud that
# served this script:
#
#   curl -fsSL __CLOUD__/install.sh | sh -s -- --code KXQRT-MWPLD
#
# Running it again installs nothing new unless there is a newer release. It checks the download
# and the release's own lanternfield, which then installs the release as `lanternfield update`
# does, checking the rest.
set -eu
cloud='__CLOUD__'
downloads='@LANTERNFIELD_DOWNLOADS_ORIGIN@/lanternfield'
# This team signs the releases for macOS.
team='@LANTERNFIELD_TEAM@'

fail() {
    printf '%s\n' "lanternfield install: $*" >&2
    exit 1
}

# The client link goes under HOME, so without it no install can finish: stop before downloading.
[ -n "${HOME:-}" ] || fail "HOME is not set or empty"

case "$(uname -s) $(uname -m)" in
'Darwin arm64')
    target=aarch64-apple-darwin
    root="$HOME/Library/Application Support/lanternfield"
    ;;
'Linux x86_64')
    target=x86_64-unknown-linux-gnu
    case ${XDG_DATA_HOME:-} in
    /*) root="$XDG_DATA_HOME/lanternfield" ;;
    *) root="$HOME/.local/share/lanternfield" ;;
    esac
    ;;
*)
    fail "there is no release for $(uname -s) $(uname -m)"
    ;;
esac

# The catalog carries the archive's digest, so whoever serves it chooses what is installed: every
# request and every redirect is https.
fetch() {
    curl -fsSL --proto =https --proto-redir =https "$@"
}

catalog=$(fetch "$downloads/channels/stable.json") ||
    fail "cannot read $downloads/channels/stable.json"

version=$(printf '%s\n' "$catalog" | sed -n 's/^  "version": "\(.*\)",$/\1/p')

# Only numbers and dots, since it names a directory.
case "$version" in
'' | *[!0123456789.]* | .* | *. | *..*)
    fail "the release catalog names no version"
    ;;
esac

# The catalog lists each asset's name, size, sha256 and url, in that order.
asset=$(printf '%s\n' "$catalog" | awk -v name="lanternfield-$target.zip" '
    index($0, "\"name\": \"" name "\"") { found = 1 }
    found && index($0, "\"sha256\":") { split($0, part, "\""); sha = part[4] }
    found && index($0, "\"url\":") { split($0, part, "\""); print sha " " part[4]; exit }
')
[ -n "$asset" ] || fail "release $version has no build for $target"
sha=${asset%% *}
url=${asset#* }

lanternfield="$root/versions/$version/lanternfield"
work=

if [ ! -x "$lanternfield" ]; then
    echo "Installing lanternfield $version..."
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT

    fetch -o "$work/release.zip" "$url" || fail "cannot download $url"

    actual=$({ sha256sum "$work/release.zip" 2>/dev/null ||
        shasum -a 256 "$work/release.zip"; } | cut -d' ' -f1)
    # An empty digest (no sha256 line before the url, or no digest tool) never matches.
    [ -n "$sha" ] && [ "$actual" = "$sha" ] ||
        fail "the download does not match the catalog's checksum"

    unzip -q "$work/release.zip" lanternfield -d "$work" ||
        fail "cannot unpack the release; is unzip installed?"

    if [ "$target" = aarch64-apple-darwin ]; then
        codesign --verify --strict \
            -R="anchor apple generic and certificate leaf[subject.OU] = \"$team\"" \
            "$work/lanternfield" ||
            fail "lanternfield is not signed by lanternfield's developer"
    fi

    lanternfield=$("$work/lanternfield" install "$work/release.zip") ||
        fail "cannot install the release"
else
    "$lanternfield" install >/dev/null || fail "cannot put lanternfield on the PATH"
fi

case ":$PATH:" in
*":$HOME/.local/bin:"*) ;;
*) echo "Add ~/.local/bin to your PATH to run lanternfield and r52 by name." ;;
esac

if [ "$#" -gt 0 ]; then
    # The exit trap does not run once the client replaces the shell.
    rm -rf "${work:-}"
    exec "$lanternfield" up --cloud "$cloud" "$@"
fi

echo "lanternfield $version is installed. To add this computer: lanternfield up --cloud $cloud --code <code>"

#!/bin/sh
# Runs the compiled-in install script from a terminal against a loopback release server that
# serves the stand-in client, into a throw-away HOME, then asks the installed client for its
# status, and removes it all. Arguments go to the script, as in `sh -s -- --code KXQRT-MWPLD`.
#
#   platform/client/demo.sh [build folder] [-- script arguments]
set -eu
build=build/default
if [ "$#" -gt 0 ] && [ "$1" != -- ]; then
    build=$1
    shift
fi
[ "${1:-}" = -- ] && shift
build=$(cd "$build" && pwd)

demo=$(mktemp -d)
"$build/platform/client/lanternfield-release-server" "$demo" \
    "$build/platform/client/lanternfield" >"$demo/downloads" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" || true; rm -rf "$demo"' EXIT
while [ ! -s "$demo/downloads" ]; do
    kill -0 "$server" 2>/dev/null || exit 1
    sleep 0.1
done

# The built script with its release server pointed at the loopback one.
sed "s|^downloads='.*'\$|downloads='$(cat "$demo/downloads")'|" "$build/desktop/install.sh" |
    sed "s|__CLOUD__|https://cloud.lanternfield.example|g" >"$demo/install.sh"

mkdir "$demo/home"
export HOME="$demo/home" CURL_CA_BUNDLE="$demo/release-server-ca.pem"
unset XDG_DATA_HOME
sh -s -- "$@" <"$demo/install.sh"
echo "--- $HOME/.local/bin/lanternfield status --json"
"$HOME/.local/bin/lanternfield" status --json

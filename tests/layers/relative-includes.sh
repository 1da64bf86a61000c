#!/usr/bin/env bash
# relative-includes.sh SOURCE_DIR - fail when a file of the module's layers
# includes a header by a relative path ("../relay/relay.h"): such a path
# passes by the layers' include paths (cmake/layers.cmake).
set -uo pipefail
cd "${1:?usage: relative-includes.sh SOURCE_DIR}" || exit 2
hits=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"\.\.?/' \
       support/* tcpip/* resources/* module/* controls/* ui/* config/* smtp/* relay/* \
       2>/dev/null)
if [ -n "$hits" ]; then
    echo "includes by a relative path (name the header from the source root):"
    echo "$hits"
    exit 1
fi
echo "no relative includes in the layers"

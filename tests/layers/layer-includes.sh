#!/usr/bin/env bash
# layer-includes.sh SOURCE_DIR - fail when a file of a layer's folder
# includes a header in a way the layers' include paths (cmake/layers.cmake)
# do not check:
#   - by a relative path ("../relay/relay.h"), which passes by them;
#   - by a bare name ("exports.h"), which the compiler finds beside the
#     file whatever layer that folder is;
#   - a header of a folder higher up the order below, named with its folder.
# The order, bottom first; a folder may include its own headers and those
# of the folders before it. host/ and tests/ sit above all of them.
set -uo pipefail
cd "${1:?usage: layer-includes.sh SOURCE_DIR}" || exit 2
order=(support oauth tcpip resources module controls ui config token smtp relay entry)
# generated headers the build puts on the include path of its own
generated='^(version\.h|eventmsg\.h)$'

bad=0
for ((i = 0; i < ${#order[@]}; i++)); do
    folder=${order[i]}
    allowed=" ${order[*]:0:i+1} "
    for f in "$folder"/*.cpp "$folder"/*.h; do
        [ -e "$f" ] || continue
        while IFS= read -r hit; do
            line=${hit%%:*}
            name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"${hit#*:}")
            why=
            if [[ $name == ../* || $name == ./* ]]; then
                why="a relative path"
            elif [[ $name != */* ]]; then
                [[ $name =~ $generated ]] || why="a bare name (name it with its folder)"
            else
                top=${name%%/*}
                if [[ " ${order[*]} " == *" $top "* && $allowed != *" $top "* ]]; then
                    why="a layer above $folder"
                fi
            fi
            if [ -n "$why" ]; then
                echo "$f:$line: #include \"$name\": $why"
                bad=1
            fi
        done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f")
    done
done
if [ "$bad" = 1 ]; then
    echo "includes the layers do not check (see above)"
    exit 1
fi
echo "every include of the layers names its folder, and none runs up the order"

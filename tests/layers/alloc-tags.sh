#!/usr/bin/env bash
# alloc-tags.sh SOURCE_DIR - every allocation tag of the module is named in
# support/alloc_tags.h and nowhere else: no file gives a tag a number of
# its own, and no allocation passes a bare number, so two owners can never
# share a tag unnoticed (the unfreed-memory report names blocks by tag).
set -uo pipefail
cd "${1:?usage: alloc-tags.sh SOURCE_DIR}" || exit 2
layers="support oauth tcpip resources module controls ui config token smtp relay entry"
defs=$(grep -rnE '\bTAG_[A-Z0-9_]+[[:space:]]*=[[:space:]]*[0-9]+' $layers 2>/dev/null |
       grep -v '^support/alloc_tags.h:')
bare=$(grep -rnE '(tracked_(alloc|calloc|strdup)|list_(append|insert[a-z_]*))\([^;]*,[[:space:]]*[0-9]+[[:space:]]*\)' \
       $layers 2>/dev/null)
status=0
if [ -n "$defs" ]; then
    echo "allocation tags numbered outside support/alloc_tags.h:"
    echo "$defs"
    status=1
fi
if [ -n "$bare" ]; then
    echo "allocations with a bare tag number (name it in support/alloc_tags.h):"
    echo "$bare"
    status=1
fi
[ "$status" = 0 ] && echo "every allocation tag comes from support/alloc_tags.h"
exit "$status"

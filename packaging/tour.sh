#!/bin/sh
# The tour of the Container and the Map (tour.tn, beside this script), from
# any folder: it runs in a new folder of its own under the temporary folder
# (TMPDIR, else /tmp), with a copy of the example files, since it saves two
# small files in the current folder and loads the example files by their
# paths from there (examples/files/...). The folder stays, for the commands
# at the tour's end. tnmap is the one of this package, bin/tnmap beside
# share/ (TNMAP, when set, names another).
set -eu
examples=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)
tnmap=${TNMAP:-$examples/../../../../bin/tnmap}
work=$(mktemp -d "${TMPDIR:-/tmp}/tn_map-tour.XXXXXX")
mkdir "$work/examples"
cp -R "$examples/tour.tn" "$examples/files" "$work/examples/"
chmod -R u+w "$work/examples"  # copies of an installed, read-only tree
cd "$work"
status=0
"$tnmap" run --echo examples/tour.tn || status=$?
echo
echo "The tour ran in $work; its files are there: cd to it for the commands above."
exit "$status"

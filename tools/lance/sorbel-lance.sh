#!/bin/sh
# The Lance helper program's launcher, placed beside the runner by the build: it runs the Node
# program in the lance folder next to it, whose modules lie beside it.
here=$(dirname "$(readlink -f "$0")")
if [ ! -d "$here/lance/node_modules/@lancedb/lancedb" ]; then
  echo "the Lance helper's modules are not installed in $here/lance/node_modules (run scripts/setup.sh)" >&2
  exit 1
fi
exec node "$here/lance/sorbel-lance.mjs" "$@"

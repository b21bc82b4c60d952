#!/usr/bin/env bash
# Builds kelvane and runs the main job on the example node: a fresh copy of
# example/node is made in build/example-node, the binary is placed in it
# (its program directory is the node directory), and kelvane runs there.
# Extra arguments replace the default command words.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The program only: the tests are built by the test command.
bash scripts/build.sh release kelvane
node=build/example-node
rm -rf "$node"
cp -r example/node "$node"
cp build/release/kelvane "$node/kelvane"
cd "$node"
if [ $# -gt 0 ]; then args=("$@"); else args=(IN); fi
set +e
./kelvane "${args[@]}"
status=$?
set -e
echo
echo "kelvane exited with status $status"
if [ -f kelvane.log ]; then
  echo "--- kelvane.log"
  tr -d '\r' < kelvane.log
fi
exit $status

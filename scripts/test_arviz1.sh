#!/usr/bin/env bash
# Runs the ArviZ export tests against real ArviZ 1.x, which needs Python >= 3.12:
# builds the extension for that Python in its own build tree and runs
# tests/python/sampling/test_arviz.py in a virtual environment holding arviz==1.3.0.
# With --find it only prints the interpreter it would use (status 1 when there is none).
# ARVIZ1_PYTHON names the interpreter; otherwise the first of python3.14, python3.13,
# python3.12 and python3 that runs and is at least 3.12. Without one it skips cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc)}

recent_enough() { "$1" -c 'import sys; sys.exit(sys.version_info < (3, 12))' >/dev/null 2>&1; }

python=""
for candidate in ${ARVIZ1_PYTHON:-} python3.14 python3.13 python3.12 python3; do
  if recent_enough "$candidate"; then python=$candidate; break; fi
done

if [ "${1:-}" = "--find" ]; then
  [ -n "$python" ] || exit 1
  echo "$python"
  exit 0
fi
if [ -z "$python" ]; then
  echo "test-arviz1: skipped, no Python >= 3.12 found (ArviZ 1.x needs one; set ARVIZ1_PYTHON to name it)"
  exit 0
fi

tree=$PWD/$BUILD/arviz1
venv=$tree/venv
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check \
  numpy scipy pytest pybind11==3.1.0 arviz==1.3.0
cmake -S . -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNAK_BUILD_TESTS=OFF \
  -DPython_EXECUTABLE="$venv/bin/python" \
  -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$tree/build" -j "$JOBS" --target _vornak
PYTHONPATH="$tree/build/python" "$venv/bin/python" -m pytest -q tests/python/sampling/test_arviz.py

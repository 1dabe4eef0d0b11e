#!/usr/bin/env bash
# Installs what building and testing vornak needs and is not yet on the machine:
# C++ libraries from Debian's packages, Python packages from PyPI.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
debs=(g++ make ninja-build pkg-config libeigen3-dev libtbb-dev libboost-dev libfmt-dev
      libgtest-dev libbenchmark-dev
      # The second toolchain CI builds the core library with (scripts/check_toolchains.sh).
      clang-16 libc++-16-dev libc++abi-16-dev)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v "$PYTHON" >/dev/null 2>&1; then
  missing+=(python3 python3-dev python3-pip)
else
  # The extension needs the interpreter's headers and pip; Debian ships both separately.
  include=$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  [ -f "$include/Python.h" ] || missing+=(python3-dev)
  "$PYTHON" -m pip --version >/dev/null 2>&1 || missing+=(python3-pip)
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Debian's own python3 refuses pip installs into the system; fall back to the
# flag that allows it only when that is the refusal.
pip_install() {
  if ! out=$("$PYTHON" -m pip install -q --disable-pip-version-check "$@" 2>&1); then
    if grep -q externally-managed <<<"$out"; then
      "$PYTHON" -m pip install -q --disable-pip-version-check --break-system-packages "$@"
    else
      echo "$out" >&2
      return 1
    fi
  fi
}
if ! "$PYTHON" - <<'PY' 2>/dev/null
import importlib.metadata as md, re, sys
for line in open("requirements-dev.txt"):
    line = line.split("#")[0].strip()
    if not line:
        continue
    name = re.split(r"[<>=!~ ]", line, 1)[0]
    version = line[len(name):].strip()
    have = md.version(name)
    if version.startswith("==") and have != version[2:]:
        sys.exit(1)
PY
then
  echo "setup: installing Python requirements"
  pip_install -r requirements-dev.txt
fi

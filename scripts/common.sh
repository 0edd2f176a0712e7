# Shared by the scripts: installs what a brand-new machine lacks and
# configures + builds one build tree. Idempotent.
set -euo pipefail

MAVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MAVO_VENV="$MAVO_ROOT/build/venv"

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libgdal-dev libproj-dev gdal-bin python3-gdal python3-venv python3-numpy
  libgtest-dev googletest libtiff-tools geotiff-bin clang-format
  clang-19 libclang-rt-19-dev libfuzzer-19-dev libblosc-dev
)

log() { printf '==> %s\n' "$*" >&2; }

source "$MAVO_ROOT/scripts/source_gdal.sh"

ensure_debian_packages() {
  local missing=()
  for p in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing Debian packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      sudo=(sudo -n)
    else
      echo "missing Debian packages (install them, then re-run): ${missing[*]}" >&2
      exit 1
    fi
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

ensure_cargo() {
  # The pinned C sources of OpenZL, zstd and LZ4 are fetched by cargo at
  # configure time (extern/deps/Cargo.lock).
  if ! command -v cargo >/dev/null; then
    [ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
  fi
  command -v cargo >/dev/null || { echo "cargo (Rust 1.78 or later) is required" >&2; exit 1; }
}

ensure_python() {
  # Debian's interpreter, for its GDAL bindings, with our test packages.
  if [ ! -x "$MAVO_VENV/bin/python" ]; then
    log "creating $MAVO_VENV"
    mkdir -p "$(dirname "$MAVO_VENV")"
    /usr/bin/python3 -m venv --system-site-packages "$MAVO_VENV"
  fi
  if ! "$MAVO_VENV/bin/python" - "$MAVO_ROOT/tests/py/requirements.txt" <<'PY' 2>/dev/null; then
import sys
from importlib.metadata import version
import numpy, pytest, tifffile  # noqa: F401
assert tuple(int(x) for x in version("numpy").split(".")[:2]) >= (2, 1)
PY
    log "installing Python test packages"
    "$MAVO_VENV/bin/pip" install -q --disable-pip-version-check -r "$MAVO_ROOT/tests/py/requirements.txt"
  fi
}

ensure_all() {
  ensure_debian_packages
  ensure_cargo
  ensure_python
}

# build_tree <dir> [cmake args...]
build_tree() {
  local dir="$1"; shift
  cmake -S "$MAVO_ROOT" -B "$dir" -G Ninja -DMAVO_PYTHON="$MAVO_VENV/bin/python" "$@" >/dev/null
  cmake --build "$dir"
}

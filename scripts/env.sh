# Shared set-up of the build scripts: the compiler cache is keyed on paths relative to the checkout,
# so that a fresh clone in another folder (as CI makes) reuses what an earlier build compiled.
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
jobs="$(nproc)"

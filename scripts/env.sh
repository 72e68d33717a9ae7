# Shared set-up of the build scripts: the compiler cache is keyed on paths relative to the checkout,
# so that a fresh clone in another folder (as CI makes) reuses what an earlier build compiled.
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Precompiled headers are cacheable only when ccache trusts their time stamps and defines.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
jobs="$(nproc)"

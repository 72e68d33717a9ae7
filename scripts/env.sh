# Shared set-up of the build scripts. The compiler cache serves rebuilds of this checkout and, through its
# preprocessed mode with paths below the base folder made relative, a clone in another folder of the same
# machine (the unity files include every source by its absolute path, so its direct mode misses there). A
# machine with an empty cache, as CI starts, compiles everything (about half an hour on two cores).
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# On a miss, compile the preprocessed text that ccache has already made for its hash instead of running the
# preprocessor again on the source: on an empty cache 3–8 % less compile CPU than ccache's default (measured
# on ten clang and eight GCC sources of this tree), about what the cache costs a cold build.
export CCACHE_NOCPP2=1
# Precompiled headers are cacheable only when ccache trusts their time stamps and defines.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
# The cores this process may use; nproc would otherwise follow OMP_NUM_THREADS and OMP_THREAD_LIMIT, which
# set the OpenMP threads of the programs, not how many compilers the machine can run.
jobs="$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)"

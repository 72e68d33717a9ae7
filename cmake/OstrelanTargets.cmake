# A library's sources compile in the larger batches of OSTRELAN_LIBRARY_UNITY_BATCH_SIZE (unity builds only).
function(ostrelan_library_batches target)
	if(OSTRELAN_LIBRARY_UNITY_BATCH_SIZE)
		set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${OSTRELAN_LIBRARY_UNITY_BATCH_SIZE})
	endif()
endfunction()

# One shared library per host layer, built from every source file in its folder (and sub-folders).
# Shared, so that the process-wide registries of the host exist once, whether the plug-in or the
# command-line host reaches them. A layer without sources yet is skipped. An UNLISTED layer stays out of
# the list that every test program and benchmark links (the GUI layer: only GUI programs load Qt's widgets).
function(ostrelan_add_layer target dir)
	cmake_parse_arguments(ARG "UNLISTED" "" "DEPENDS;PRIVATE_DEPENDS" ${ARGN})
	file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
	if(NOT sources)
		return()
	endif()
	set(deps "")
	foreach(d ${ARG_DEPENDS})
		if(TARGET ${d} OR NOT d MATCHES "^Ostrelan")
			list(APPEND deps ${d})
		endif()
	endforeach()
	add_library(${target} SHARED ${sources})
	ostrelan_library_batches(${target})
	target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
	target_link_libraries(${target} PUBLIC ${deps} PRIVATE ${ARG_PRIVATE_DEPENDS})
	if(NOT ARG_UNLISTED)
		set_property(GLOBAL APPEND PROPERTY OSTRELAN_LAYERS ${target})
	endif()
endfunction()

# Precompiled headers: the standard, Eigen and host headers that most sources of a target include are
# parsed once per target instead of once per source file (about 1.5 s each under the sanitizers).
# Off by default: GCC's precompiled header records the folder it was made in, so with it on, ccache misses
# every source of a clone in another folder, which is how CI builds (a fresh clone with a shared cache,
# where the cache saves far more than the headers' parse). On a machine without a cache,
# -DOSTRELAN_PCH=ON saves 10-20 % of a typical source (figures in docs/performance.md).
option(OSTRELAN_PCH "Precompile the headers that most sources include" OFF)
set(OSTRELAN_COMMON_PCH <algorithm> <cmath> <functional> <memory> <string> <vector> <Eigen/Core>
	"${PROJECT_SOURCE_DIR}/host/core/Log.h")
# The plug-in's sources also share the image model and the expression engine. The tests do not get
# them: a test that opens both namespaces (`using namespace Ostrelan; using namespace Ostrelan::CT;`)
# would find the host's `Utils` beside the plug-in's.
set(OSTRELAN_ENGINE_PCH "${PROJECT_SOURCE_DIR}/host/lib/SharedImageSet.h"
	"${PROJECT_SOURCE_DIR}/host/imagemath/ImageMath.h")

# Gives `target` the common precompiled header plus `ARGN`, or reuses the one of `REUSE_FROM`, whose
# compile flags and definitions must be the same.
function(ostrelan_precompile target)
	cmake_parse_arguments(ARG "" "REUSE_FROM" "" ${ARGN})
	# The ThreadSanitizer build compiles the core tests only, which see neither Eigen nor the engine.
	if(NOT OSTRELAN_PCH OR OSTRELAN_TSAN)
		return()
	endif()
	if(ARG_REUSE_FROM)
		target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
	else()
		target_precompile_headers(${target} PRIVATE ${OSTRELAN_COMMON_PCH} ${ARG_UNPARSED_ARGUMENTS})
	endif()
endfunction()

# The sanitised test build compiles at -O0. A source whose loops take most of some test programs' time there
# is optimised in that build, still instrumented by the sanitizers: outside the unity batch that would carry
# its flag to its neighbours, and without the common headers precompiled at -O0 (clang refuses a header
# precompiled with other optimisation). Elsewhere the sources compile as every other.
function(ostrelan_optimise_when_sanitised)
	if(OSTRELAN_SANITIZE)
		set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON
			COMPILE_OPTIONS -O2)
	endif()
endfunction()

# One shared library per host layer, built from every source file in its folder (and sub-folders).
# Shared, so that the process-wide registries of the host exist once, whether the plug-in or the
# command-line host reaches them.
function(ostrelan_add_layer target dir)
	cmake_parse_arguments(ARG "" "" "DEPENDS;PRIVATE_DEPENDS" ${ARGN})
	file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
	add_library(${target} SHARED ${sources})
	target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
	target_link_libraries(${target} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
	set_property(GLOBAL APPEND PROPERTY OSTRELAN_LAYERS ${target})
endfunction()

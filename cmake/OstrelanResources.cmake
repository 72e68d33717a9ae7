# Embedded, enciphered resources.
#
# ostrelan_pack_resources(<out_cpp> SYMBOL <name> BASE_DIR <dir> FILES <files...>)
#   Generates <out_cpp> at build time with the ostrelan-pack tool: every file enciphered with
#   ${OSTRELAN_RESOURCE_KEY} (XChaCha20-Poly1305, the layout of Cryptography::MonoCypher::decrypt)
#   and a table `const Ostrelan::Resource::PackedTable <name>` (host/core/PackedResources.h) of
#   {entry name, bytes, size} in the order of FILES. The entry name is the file's path relative to
#   BASE_DIR with "/" separators ("Legacy/ConeBeamForward.frag"). Relative FILES are taken relative
#   to the current source folder. <name> may carry a namespace ("Ostrelan::CT::shaderTable").
#   The source is regenerated when a file, the key or the tool changes. Add <out_cpp> to a target's
#   sources; reach the table from C++ with `extern const Ostrelan::Resource::PackedTable <name>;`.
#
# ostrelan_target_resource_key(<target> [PRIVATE|PUBLIC|INTERFACE])
#   Gives the target the compile definition OSTRELAN_RESOURCE_KEY_HEX="<64 hex digits>", which
#   Cryptography::parseKeyHex turns into the key (PRIVATE when no scope is given).

# The first default key had 33 bytes; build folders configured with it are moved to the corrected
# default, which every fresh configuration uses anyway.
set(_ostrelan_faulty_default_key "4f7374726c616e2d43542d7265736f757263652d6b65792d303030303030303031")
if(OSTRELAN_RESOURCE_KEY STREQUAL _ostrelan_faulty_default_key)
	set(OSTRELAN_RESOURCE_KEY "4f7374726c616e2d43542d7265736f757263652d6b65792d3030303030303030"
		CACHE STRING "32-byte key (64 hex digits) that enciphers embedded resources" FORCE)
	message(STATUS "OSTRELAN_RESOURCE_KEY: replaced the earlier 33-byte default with the corrected 32-byte default")
endif()
if(NOT OSTRELAN_RESOURCE_KEY MATCHES "^[0-9a-fA-F]+$")
	message(FATAL_ERROR "OSTRELAN_RESOURCE_KEY must be 64 hexadecimal digits (32 bytes); it contains other characters")
endif()
string(LENGTH "${OSTRELAN_RESOURCE_KEY}" _ostrelan_key_length)
if(NOT _ostrelan_key_length EQUAL 64)
	message(FATAL_ERROR "OSTRELAN_RESOURCE_KEY must be 64 hexadecimal digits (32 bytes); it has ${_ostrelan_key_length}")
endif()

function(ostrelan_pack_resources out_cpp)
	cmake_parse_arguments(ARG "" "SYMBOL;BASE_DIR" "FILES" ${ARGN})
	if(NOT ARG_SYMBOL)
		message(FATAL_ERROR "ostrelan_pack_resources(${out_cpp}): SYMBOL is required")
	endif()
	if(NOT ARG_BASE_DIR)
		message(FATAL_ERROR "ostrelan_pack_resources(${out_cpp}): BASE_DIR is required")
	endif()
	if(ARG_UNPARSED_ARGUMENTS)
		message(FATAL_ERROR "ostrelan_pack_resources(${out_cpp}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
	endif()
	get_filename_component(base "${ARG_BASE_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
	get_filename_component(out "${out_cpp}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")

	set(pairs "")
	set(files "")
	foreach(f IN LISTS ARG_FILES)
		get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
		file(RELATIVE_PATH name "${base}" "${abs}")
		if(name MATCHES "^\\.\\./" OR IS_ABSOLUTE "${name}")
			message(FATAL_ERROR "ostrelan_pack_resources(${out_cpp}): ${abs} is not inside BASE_DIR ${base}")
		endif()
		list(APPEND pairs "${name}" "${abs}")
		list(APPEND files "${abs}")
	endforeach()
	list(LENGTH files count)

	# Leak reports of a sanitizer build would fail the build step for nothing the tool's output depends on.
	add_custom_command(OUTPUT "${out}"
		COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
			$<TARGET_FILE:ostrelan-pack> "${OSTRELAN_RESOURCE_KEY}" "${out}" "${ARG_SYMBOL}" ${pairs}
		DEPENDS ostrelan-pack ${files}
		COMMENT "Packing ${count} resource file(s) into ${out}"
		VERBATIM)
	# Every packed file names its tables alike: each compiles on its own, outside the unity batches.
	set_source_files_properties("${out}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

function(ostrelan_target_resource_key target)
	set(scope PRIVATE)
	if(ARGC GREATER 1)
		set(scope ${ARGV1})
	endif()
	target_compile_definitions(${target} ${scope} OSTRELAN_RESOURCE_KEY_HEX="${OSTRELAN_RESOURCE_KEY}")
endfunction()

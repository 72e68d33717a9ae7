# Every dependency comes from Debian's packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# X-ray physics data (attenuation, line energies) for the build-time table generator.
pkg_check_modules(XRL REQUIRED IMPORTED_TARGET libxrl)
# The embedded Python interpreter of the host's Python layer (Debian's python3, numpy at run time).
pkg_check_modules(PYTHON3_EMBED REQUIRED IMPORTED_TARGET python3-embed)
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
find_package(ZLIB REQUIRED)
# NLopt's C interface (libnlopt-dev, pulled in by libnlopt-cxx-dev): the host's non-linear optimiser.
find_package(NLopt CONFIG REQUIRED)
# DCMTK through its CMake package (its pkg-config file names a missing dependency).
find_package(DCMTK CONFIG REQUIRED)
# libtorch (libtorch-dev) runs TorchScript models on the CPU in the engine library host/ml-torch; its
# headers stay in that library's one source, since they cost about 10 s per source.
find_package(Torch CONFIG REQUIRED)
# Under clang with libstdc++ 12, libtorch's headers do not compile as C++20 (the standard's constexpr
# std::vector is instantiated on c10::IValue while that type is still incomplete); its two sources keep
# to C++17 there, which is all they use.
function(ostrelan_torch_language target)
	if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
		set_target_properties(${target} PROPERTIES CXX_STANDARD 17)
	endif()
endfunction()
if(OSTRELAN_BUILD_TESTS)
	find_package(GTest REQUIRED)
endif()
if(OSTRELAN_BUILD_BENCHMARKS)
	find_package(benchmark REQUIRED)
endif()
# OpenCV's image processing (binary morphology of masks). Debian's per-module development packages ship
# no CMake package, so the two libraries are found directly.
find_path(OSTRELAN_OPENCV_INCLUDE_DIR opencv2/imgproc.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OSTRELAN_OPENCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(OSTRELAN_OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
add_library(Ostrelan::OpenCVImgproc INTERFACE IMPORTED)
target_include_directories(Ostrelan::OpenCVImgproc SYSTEM INTERFACE ${OSTRELAN_OPENCV_INCLUDE_DIR})
target_link_libraries(Ostrelan::OpenCVImgproc INTERFACE ${OSTRELAN_OPENCV_IMGPROC_LIBRARY} ${OSTRELAN_OPENCV_CORE_LIBRARY})
# OpenCV's photo module (inpainting of the grid correction's frames), part of the image-processing target.
find_library(OSTRELAN_OPENCV_PHOTO_LIBRARY opencv_photo REQUIRED)
target_link_libraries(Ostrelan::OpenCVImgproc INTERFACE ${OSTRELAN_OPENCV_PHOTO_LIBRARY})
# OpenCV's camera calibration module (pose from point correspondences), found like the two above.
find_library(OSTRELAN_OPENCV_CALIB3D_LIBRARY opencv_calib3d REQUIRED)
add_library(Ostrelan::OpenCVCalib3d INTERFACE IMPORTED)
target_include_directories(Ostrelan::OpenCVCalib3d SYSTEM INTERFACE ${OSTRELAN_OPENCV_INCLUDE_DIR})
target_link_libraries(Ostrelan::OpenCVCalib3d INTERFACE ${OSTRELAN_OPENCV_CALIB3D_LIBRARY} Ostrelan::OpenCVImgproc)
# OpenCV's video module (the enhanced-correlation image alignment of the template registration), found like
# the ones above.
find_library(OSTRELAN_OPENCV_VIDEO_LIBRARY opencv_video REQUIRED)
add_library(Ostrelan::OpenCVVideo INTERFACE IMPORTED)
target_include_directories(Ostrelan::OpenCVVideo SYSTEM INTERFACE ${OSTRELAN_OPENCV_INCLUDE_DIR})
target_link_libraries(Ostrelan::OpenCVVideo INTERFACE ${OSTRELAN_OPENCV_VIDEO_LIBRARY} Ostrelan::OpenCVImgproc)
# SuiteSparse (libsuitesparse-dev ships no CMake package): the fill-reducing ordering (COLAMD's symamd)
# and the sparse LDLᵀ factorisation of the bundle adjustment.
find_path(OSTRELAN_SUITESPARSE_INCLUDE_DIR ldl.h PATH_SUFFIXES suitesparse REQUIRED)
find_library(OSTRELAN_COLAMD_LIBRARY colamd REQUIRED)
find_library(OSTRELAN_LDL_LIBRARY ldl REQUIRED)
find_library(OSTRELAN_SUITESPARSECONFIG_LIBRARY suitesparseconfig REQUIRED)
add_library(Ostrelan::SuiteSparse INTERFACE IMPORTED)
target_include_directories(Ostrelan::SuiteSparse SYSTEM INTERFACE ${OSTRELAN_SUITESPARSE_INCLUDE_DIR})
target_link_libraries(Ostrelan::SuiteSparse INTERFACE ${OSTRELAN_COLAMD_LIBRARY} ${OSTRELAN_LDL_LIBRARY}
	${OSTRELAN_SUITESPARSECONFIG_LIBRARY})

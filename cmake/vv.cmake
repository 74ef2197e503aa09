# Each subsystem area is a static library vv_<area> built from every .cpp under
# src/<area>/ (files ending in _windows.cpp only on Windows, _linux.cpp only
# elsewhere). The areas are layers: src/LAYERS lists them lowest first, and an
# area depends only on areas on lower lines (siblings on one line never on each
# other). vv_area() refuses a dependency that runs up or sideways, so the
# libraries form a directed acyclic graph and link in plain dependency order.

# vv_read_layers(): VV_LAYER_<area> is the line of <area> in src/LAYERS (from 0),
# VV_LAYER_AREAS every area in order.
macro(vv_read_layers)
  file(STRINGS ${CMAKE_SOURCE_DIR}/src/LAYERS _vv_lines)
  set(VV_LAYER_AREAS)
  set(_vv_rank 0)
  foreach(_vv_line IN LISTS _vv_lines)
    string(REGEX REPLACE "#.*" "" _vv_line "${_vv_line}")
    string(STRIP "${_vv_line}" _vv_line)
    if(NOT _vv_line STREQUAL "")
      string(REGEX REPLACE "[ \t]+" ";" _vv_names "${_vv_line}")
      foreach(_vv_n IN LISTS _vv_names)
        if(DEFINED VV_LAYER_${_vv_n})
          message(FATAL_ERROR "src/LAYERS: area '${_vv_n}' is listed twice")
        endif()
        set(VV_LAYER_${_vv_n} ${_vv_rank})
        list(APPEND VV_LAYER_AREAS ${_vv_n})
      endforeach()
      math(EXPR _vv_rank "${_vv_rank} + 1")
    endif()
  endforeach()
endmacro()

# vv_area(<name> [DEPS <areas...>] [LIBS <imported targets...>])
# DEPS are the areas the area's files include, each on a lower line of src/LAYERS.
function(vv_area name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  if(NOT DEFINED VV_LAYER_${name})
    message(FATAL_ERROR "src/${name}: the area has no place in src/LAYERS; add it on the line of its layer")
  endif()
  foreach(_d ${A_DEPS})
    if(NOT DEFINED VV_LAYER_${_d})
      message(FATAL_ERROR "src/${name}/CMakeLists.txt: DEPS names '${_d}', which is not in src/LAYERS")
    endif()
    if(NOT VV_LAYER_${_d} LESS VV_LAYER_${name})
      message(FATAL_ERROR "src/${name}/CMakeLists.txt: '${name}' (layer ${VV_LAYER_${name}}) may not depend on "
                          "'${_d}' (layer ${VV_LAYER_${_d}}): an area depends only on areas below it in src/LAYERS")
    endif()
  endforeach()
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    list(FILTER _src EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER _src EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  if(NOT _src)
    # An area that has no sources yet still gets a library so others can name it.
    set(_src ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(vv_${name} STATIC ${_src})
  target_include_directories(vv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set(_deps)
  foreach(_d ${A_DEPS})
    list(APPEND _deps vv_${_d})
  endforeach()
  target_link_libraries(vv_${name} PUBLIC ${_deps} ${A_LIBS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VV_AREAS ${name})
endfunction()

# vv_link_areas(<target> <areas...>): links the areas (and, through them, what they depend on).
function(vv_link_areas target)
  set(_libs)
  foreach(_a ${ARGN})
    list(APPEND _libs vv_${_a})
  endforeach()
  target_link_libraries(${target} PRIVATE ${_libs})
endfunction()

# vv_tests(<name> DEPS <areas...> [LIBS ...]): every .cpp directly in
# tests/<name>/ (not in its subfolders) becomes the GoogleTest program test_<name>, registered with CTest.
function(vv_tests name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${_src})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  vv_link_areas(test_${name} ${A_DEPS})
  target_link_libraries(test_${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    VV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 ENVIRONMENT
    "VV_SOURCE_DIR=${CMAKE_SOURCE_DIR};VV_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Each subsystem area is a static library vv_<area> built from every .cpp under
# src/<area>/ (files ending in _windows.cpp only on Windows, _linux.cpp only
# elsewhere). Areas may depend on each other in cycles (a neighbour's service
# lives in its owner's area); test programs link their areas inside a
# LINK_GROUP so the linker rescans them.

function(_vv_dep_targets out)
  set(_r)
  foreach(_d ${ARGN})
    if(_d MATCHES "::" OR _d MATCHES "^-")
      list(APPEND _r ${_d})
    else()
      list(APPEND _r vv_${_d})
    endif()
  endforeach()
  set(${out} ${_r} PARENT_SCOPE)
endfunction()

# vv_area(<name> [DEPS <areas...>] [LIBS <imported targets...>])
function(vv_area name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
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
  target_link_libraries(vv_${name} PUBLIC ${A_LIBS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  set_property(TARGET vv_${name} PROPERTY VV_AREA_DEPS ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY VV_AREAS ${name})
endfunction()

# The areas a target needs: the named ones and everything they depend on.
function(_vv_closure out)
  set(_todo ${ARGN})
  set(_seen)
  while(_todo)
    list(POP_FRONT _todo _a)
    if(_a IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_a})
    if(TARGET vv_${_a})
      get_property(_deps TARGET vv_${_a} PROPERTY VV_AREA_DEPS)
      list(APPEND _todo ${_deps})
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# vv_link_areas(<target> <areas...>): links the areas and their dependencies.
function(vv_link_areas target)
  _vv_closure(_areas ${ARGN})
  set(_libs)
  foreach(_a ${_areas})
    list(APPEND _libs vv_${_a})
  endforeach()
  string(REPLACE ";" "," _group "${_libs}")
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${_group}>")
  foreach(_l ${_libs})
    # Usage requirements (include dirs, imported libraries) of each area.
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${_l},INTERFACE_INCLUDE_DIRECTORIES>)
    target_link_libraries(${target} PRIVATE $<TARGET_PROPERTY:${_l},INTERFACE_LINK_LIBRARIES>)
  endforeach()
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

# Helpers shared by every folder of the tree.

# Usage requirements of all library code: include roots, warnings, sanitizers.
add_library(orblib_base INTERFACE)
target_include_directories(orblib_base INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_compile_options(orblib_base INTERFACE -Wall -Wextra -Wno-unused-parameter
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)  # clang has no -Wshadow=local
if(ORBLIB_WERROR)
  target_compile_options(orblib_base INTERFACE -Werror)
endif()
target_compile_definitions(orblib_base INTERFACE ORBLIB_BUILDING=1)

if(ORBLIB_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ORBLIB_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(ORBLIB_SANITIZE STREQUAL "fuzzer")
  # Everything is instrumented for coverage; only the fuzz targets link the
  # libFuzzer driver (-fsanitize=fuzzer, see fuzz/).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT ORBLIB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORBLIB_SANITIZE must be empty, address, thread or fuzzer")
endif()

# orblib_component(NAME SOURCES ... DEPS ...)
# A static, position-independent piece of liborblib. Tests link components
# directly, so they can reach internal classes that the shared library hides.
function(orblib_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orblib_${name} STATIC ${A_SOURCES})
  target_link_libraries(orblib_${name} PUBLIC orblib_base ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY ORBLIB_COMPONENT_TARGETS orblib_${name})
endfunction()

# Objects that go only into the shared library (the attach hook).
function(orblib_shared_only_sources)
  set_property(GLOBAL APPEND PROPERTY ORBLIB_SHARED_ONLY_SOURCES ${ARGN})
endfunction()

function(orblib_add_shared_library)
  get_property(components GLOBAL PROPERTY ORBLIB_COMPONENT_TARGETS)
  get_property(extra GLOBAL PROPERTY ORBLIB_SHARED_ONLY_SOURCES)
  if(NOT components)
    return()
  endif()
  add_library(orblib SHARED ${extra})
  set_target_properties(orblib PROPERTIES
    OUTPUT_NAME orblib
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  # Every object of every component goes in whole; the archives linked
  # after them add no object again and bring their dependencies (libsodium,
  # threads). Whole-archive linking of the archives themselves clashes with
  # the components' own links to each other.
  foreach(component IN LISTS components)
    target_sources(orblib PRIVATE $<TARGET_OBJECTS:${component}>)
  endforeach()
  target_link_libraries(orblib PRIVATE orblib_base ${components})
  target_link_options(orblib PRIVATE -Wl,--no-undefined)
  target_include_directories(orblib INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:include>)
  add_library(orblib::orblib ALIAS orblib)
endfunction()

# orblib_test(NAME SOURCES ... LIBS ...)
# One GoogleTest executable, registered test by test with CTest.
function(orblib_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} orblib_test_support GTest::gmock)
  # The library's attach runs before main() in programs that load
  # liborblib.so: point it at a scratch store and the C locale, never at the
  # settings and language of the person running the tests.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300
    ENVIRONMENT "ORBLIB_CONFIG_DIR=${PROJECT_BINARY_DIR}/test-home;LC_ALL=C")
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt,
# unless its name is in ORBLIB_SKIP. Each such folder is one area's own.
function(orblib_add_area_subdirectories)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS dirs)
    get_filename_component(name ${dir} NAME)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt AND NOT name IN_LIST ORBLIB_SKIP)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

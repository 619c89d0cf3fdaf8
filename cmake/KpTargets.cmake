# Project-wide target helpers: one library per folder, tests beside the code, fuzz targets.

add_library(kp_warnings INTERFACE)
target_compile_options(kp_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wformat=2
  -Wformat-security -Wnull-dereference -Wold-style-cast -Wcast-qual -Wnon-virtual-dtor
  -Woverloaded-virtual -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ counts a designated initialiser that leaves a member to its default as missing.
  target_compile_options(kp_warnings INTERFACE -Wno-missing-field-initializers)
endif()
if(KP_WERROR)
  target_compile_options(kp_warnings INTERFACE -Werror)
endif()

add_library(kp_build_flags INTERFACE)
if(KP_RELEASE_BEHAVIOUR)
  target_compile_definitions(kp_build_flags INTERFACE KP_RELEASE_BEHAVIOUR=1)
else()
  target_compile_definitions(kp_build_flags INTERFACE KP_RELEASE_BEHAVIOUR=0)
endif()

if(KP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
if(KP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KP_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Targets that must never reach a test or fuzz executable (they touch the real machine).
set_property(GLOBAL PROPERTY KP_REAL_PLATFORM_TARGETS "")
set_property(GLOBAL PROPERTY KP_TEST_TARGETS "")
set_property(GLOBAL PROPERTY KP_FUZZ_TARGETS "")
# Targets that each define the functions of kp_lockdown_mgr's controller_bindings.h (the real
# management-controller side, the scripted fake): an executable links at most one of them.
set_property(GLOBAL PROPERTY KP_BINDINGS_TARGETS "")

# kp_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#            [TEST_PREFIX <p>] [LABELS <ctest labels>...] [REAL_PLATFORM] [CONTROLLER_BINDINGS])
# Sources: src/*.cpp (recursive). Tests: tests/*_test.cpp in one executable <name>_tests.
# Fuzz targets: fuzz/*_fuzz.cpp, each one executable fuzz.<stem>, seeds in fuzz/<stem>/.
function(kp_library name)
  cmake_parse_arguments(ARG "REAL_PLATFORM;CONTROLLER_BINDINGS" "TEST_PREFIX"
    "DEPS;PRIVATE_DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} kp_build_flags PRIVATE kp_warnings ${ARG_PRIVATE_DEPS})
  else()
    # Headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} kp_build_flags)
  endif()
  if(ARG_REAL_PLATFORM)
    set_property(GLOBAL APPEND PROPERTY KP_REAL_PLATFORM_TARGETS ${name})
  endif()
  if(ARG_CONTROLLER_BINDINGS)
    set_property(GLOBAL APPEND PROPERTY KP_BINDINGS_TARGETS ${name})
  endif()
  if(NOT ARG_TEST_PREFIX)
    set(ARG_TEST_PREFIX ${name})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests AND KP_BUILD_TESTS)
    kp_test_executable(${name}_tests PREFIX ${ARG_TEST_PREFIX} SOURCES ${tests}
      DEPS ${name} ${ARG_TEST_DEPS} LABELS ${ARG_LABELS})
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  if(fuzzers AND KP_FUZZ)
    foreach(f IN LISTS fuzzers)
      get_filename_component(stem ${f} NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" stem ${stem})
      kp_fuzz_target(${stem} SOURCES ${f} DEPS ${name} ${ARG_TEST_DEPS}
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${stem})
    endforeach()
  endif()
endfunction()

# kp_test_executable(<exe> PREFIX <p> SOURCES ... DEPS ... [LABELS ...]): a GoogleTest executable
# with the project's forbidding test main; every test is registered with CTest as
# <p>.<Suite>.<Test>.
function(kp_test_executable exe)
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} testsupport_main testsupport kp_warnings)
  set(props TIMEOUT 120)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${exe} TEST_PREFIX "${ARG_PREFIX}." DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  set_property(GLOBAL APPEND PROPERTY KP_TEST_TARGETS ${exe})
endfunction()

# kp_fuzz_target(<stem> SOURCES ... DEPS ... [SEEDS dir] [DICT file]): <seeds>.dict is the
# dictionary when no other is named; <seeds>.options, where it exists, holds further libFuzzer
# flags for the target, one a line (lines starting with "#" are comments).
function(kp_fuzz_target stem)
  cmake_parse_arguments(ARG "" "SEEDS;DICT" "SOURCES;DEPS" ${ARGN})
  set(exe fuzz.${stem})
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} testsupport kp_warnings)
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT ARG_DICT AND EXISTS ${ARG_SEEDS}.dict)
    set(ARG_DICT ${ARG_SEEDS}.dict)
  endif()
  set(options "")
  if(EXISTS ${ARG_SEEDS}.options)
    set(options ${ARG_SEEDS}.options)
  endif()
  set_property(GLOBAL APPEND PROPERTY KP_FUZZ_TARGETS "${exe}|${ARG_SEEDS}|${ARG_DICT}|${options}")
  set_property(GLOBAL APPEND PROPERTY KP_TEST_TARGETS ${exe})
endfunction()

function(kp_write_fuzz_manifest)
  get_property(entries GLOBAL PROPERTY KP_FUZZ_TARGETS)
  set(text "")
  foreach(e IN LISTS entries)
    string(APPEND text "${e}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${text}")
endfunction()

# Configure-time guard: no test or fuzz executable may link a real-platform target, directly or
# through another library.
function(_kp_collect_links target out)
  set(seen ${${out}})
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(ilibs ${target} INTERFACE_LINK_LIBRARIES)
  foreach(l IN LISTS libs ilibs)
    if(TARGET ${l} AND NOT l IN_LIST seen)
      list(APPEND seen ${l})
      _kp_collect_links(${l} seen)
    endif()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(kp_check_test_isolation)
  get_property(real GLOBAL PROPERTY KP_REAL_PLATFORM_TARGETS)
  get_property(tests GLOBAL PROPERTY KP_TEST_TARGETS)
  foreach(t IN LISTS tests)
    set(links "")
    _kp_collect_links(${t} links)
    foreach(r IN LISTS real)
      if(r IN_LIST links)
        message(FATAL_ERROR "${t} links ${r}: real platform bindings are for the product only")
      endif()
    endforeach()
  endforeach()
endfunction()

# Configure-time guard: the HTTP library is loaded at run time and never linked. Any target of
# the tree that names it among its link items fails the configuration.
function(_kp_all_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subdirs)
    _kp_all_targets(${s} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Fails the configuration when any target of the tree names, among its link items, a library
# that must only ever be loaded at run time (`pattern` matches its link items).
function(kp_check_never_linked pattern what)
  _kp_all_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    set(items "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(items ${t} LINK_LIBRARIES)
    endif()
    get_target_property(iitems ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS items iitems)
      if(l MATCHES "${pattern}")
        message(FATAL_ERROR "${t} links ${what} (${l}): it is loaded at run time only")
      endif()
    endforeach()
  endforeach()
endfunction()

function(kp_check_no_libcurl)
  kp_check_never_linked(
    "(^|[^A-Za-z0-9_])(-l)?curl($|[^A-Za-z0-9_-])|libcurl|CURL::|PkgConfig::[A-Z_]*CURL"
    "the HTTP library")
endfunction()

# Configure-time guard: two definitions of the controller bindings in one executable would not
# clash at link time (the linker takes the first archive that defines a symbol and never looks
# at the other), so an executable would silently run the wrong side. Every executable of the
# build may link at most one bindings target, directly or through another library.
function(kp_check_single_bindings)
  get_property(bindings GLOBAL PROPERTY KP_BINDINGS_TARGETS)
  _kp_all_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "SHARED_LIBRARY")
      continue()
    endif()
    set(links "")
    _kp_collect_links(${t} links)
    set(linked "")
    foreach(b IN LISTS bindings)
      if(b IN_LIST links)
        list(APPEND linked ${b})
      endif()
    endforeach()
    list(LENGTH linked count)
    if(count GREATER 1)
      list(JOIN linked " and " both)
      message(FATAL_ERROR "${t} links both ${both}: each defines the controller bindings, "
        "an executable takes one")
    endif()
  endforeach()
endfunction()

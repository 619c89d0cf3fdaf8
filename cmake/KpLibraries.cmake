# Third-party libraries, and how they reach each executable.
#
# Tests and tools link Debian's shared libraries (fast links, one copy of each library on the
# machine). The product executables link the same libraries from Debian's static archives and
# the C++ runtime statically, so that a package built here starts on a server of another
# distribution with nothing but its C library (see kp_static_product below).
#
# Each library is one switch target `kp_ext_<name>`: the executable that is finally linked
# decides, through its KP_STATIC_RUNTIME property, whether the shared library or the archive
# lands on its link line. The libraries of the tree link the switch targets only.

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_package(Threads REQUIRED)

# kp_static_archive(<target> <archive file name> [DEPS <link items>...]): an imported target
# for one of Debian's static archives.
function(kp_static_archive target file)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  find_library(KP_ARCHIVE_${target} NAMES ${file} NO_CACHE)
  if(NOT KP_ARCHIVE_${target})
    message(FATAL_ERROR "${file} not found: the product links it statically "
      "(scripts/install-deps installs the package that holds it)")
  endif()
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${KP_ARCHIVE_${target}}
    INTERFACE_LINK_LIBRARIES "${ARG_DEPS}")
endfunction()

kp_static_archive(kp_static_zlib libz.a)
kp_static_archive(kp_static_bzip2 libbz2.a)
kp_static_archive(kp_static_zstd libzstd.a DEPS Threads::Threads)
kp_static_archive(kp_static_uuid libuuid.a)
kp_static_archive(kp_static_lzma liblzma.a DEPS Threads::Threads)
# ICU's case and character properties are compiled into libicuuc itself; only its data archive
# (31 MB of locale, converter and collation data that nothing here reads) is left out, replaced
# by an empty table of contents (static_link/icu_data_stub.c).
kp_static_archive(kp_static_icuuc libicuuc.a
  DEPS kp_icu_data_stub Threads::Threads ${CMAKE_DL_LIBS} m)
# libxml2's own dependencies: ICU's converters (behind iconv, which it tries first), liblzma and
# zlib for compressed input.
kp_static_archive(kp_static_libxml2 libxml2.a
  DEPS kp_static_icuuc kp_static_lzma kp_static_zlib Threads::Threads ${CMAKE_DL_LIBS} m)

# kp_external(<switch target> <shared target> <static target>)
function(kp_external name shared static)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:KP_STATIC_RUNTIME>>,${static},${shared}>")
  # Compiling a library of the tree always sees the shared side: take the headers from it.
  get_target_property(includes ${shared} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${name} SYSTEM INTERFACE ${includes})
  endif()
endfunction()

kp_external(kp_ext_libxml2 PkgConfig::LIBXML2 kp_static_libxml2)
kp_external(kp_ext_icuuc PkgConfig::ICU_UC kp_static_icuuc)
kp_external(kp_ext_zlib ZLIB::ZLIB kp_static_zlib)
kp_external(kp_ext_bzip2 BZip2::BZip2 kp_static_bzip2)
kp_external(kp_ext_zstd PkgConfig::ZSTD kp_static_zstd)
kp_external(kp_ext_uuid PkgConfig::UUID kp_static_uuid)

# kp_static_product(<executable>): links the executable the way the product is shipped: the
# libraries above from their archives, the C++ runtime and libgcc statically. What is left is
# the C library, no newer than its 2.34 interface (the floor Debian 12's start files set);
# static_link/glibc_floor.c stands in for the two newer functions the static runtime calls.
# The linker's map lands beside the executable as <executable>.map: scripts/check-product reads
# from it which archives the link took code from, each of which the notices file must name.
function(kp_static_product target)
  set_target_properties(${target} PROPERTIES KP_STATIC_RUNTIME ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
    LINKER:--wrap=_dl_find_object LINKER:--wrap=arc4random
    "LINKER:-Map=$<TARGET_FILE:${target}>.map")
  # Objects, not an archive: the references to the stand-ins come from libgcc and libstdc++,
  # which the compiler driver puts after every archive of the link line.
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:kp_glibc_floor>)
endfunction()

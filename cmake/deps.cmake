# Third-party libraries, all from Debian: their archives when the libraries are linked
# statically (TAVO_LINK=static, where Debian ships one), else their shared objects.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The libraries found are cached (a build may also name its own OpenSSL, TAVO_OPENSSL_ROOT
# below); a build tree configured again with the other TAVO_LINK looks them up afresh instead
# of linking what the first configure found.
if(DEFINED CACHE{_TAVO_LINK_FOUND} AND NOT _TAVO_LINK_FOUND STREQUAL TAVO_STATIC_DEPS)
  foreach(_dep dep_re2 dep_yaml dep_utf8proc dep_crypto dep_ssl dep_fmt)
    unset(_lib_${_dep} CACHE)
  endforeach()
endif()
set(_TAVO_LINK_FOUND ${TAVO_STATIC_DEPS} CACHE INTERNAL "TAVO_STATIC_DEPS of the cached library paths")

# TAVO_OPENSSL_ROOT: an OpenSSL of its own instead of the system's, built static into
# ROOT/lib/libcrypto.a and ROOT/lib/libssl.a with its headers in ROOT/include (router builds,
# scripts/cross.sh, link one trimmed to what the product uses).
set(TAVO_OPENSSL_ROOT "" CACHE PATH "an OpenSSL built static into this prefix instead of the system's (lib/libcrypto.a, lib/libssl.a, include/)")

function(tavo_import name header)
  cmake_parse_arguments(A "" "FILE;INCLUDE" "STATIC;SHARED;DEPS" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(_lib "")
  if(A_FILE)
    if(NOT EXISTS ${A_FILE})
      message(FATAL_ERROR "${A_FILE} is missing")
    endif()
    set(_lib_${name} ${A_FILE})
    set(_lib_${name} ${A_FILE} PARENT_SCOPE)
    set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${A_INCLUDE})
  elseif(TAVO_STATIC_DEPS AND A_STATIC)
    find_library(_lib_${name} NAMES ${A_STATIC} REQUIRED)
  else()
    find_library(_lib_${name} NAMES ${A_SHARED} REQUIRED)
  endif()
  set_target_properties(${name} PROPERTIES INTERFACE_LINK_LIBRARIES "${_lib_${name}};${A_DEPS}")
endfunction()

tavo_import(dep_re2 re2/re2.h STATIC libre2.a SHARED re2 DEPS Threads::Threads)
tavo_import(dep_yaml yaml.h STATIC libyaml.a SHARED yaml)
tavo_import(dep_utf8proc utf8proc.h STATIC libutf8proc.a SHARED utf8proc)
set(_own_crypto "")
set(_own_ssl "")
if(TAVO_OPENSSL_ROOT)
  set(_own_crypto FILE ${TAVO_OPENSSL_ROOT}/lib/libcrypto.a INCLUDE ${TAVO_OPENSSL_ROOT}/include)
  set(_own_ssl FILE ${TAVO_OPENSSL_ROOT}/lib/libssl.a INCLUDE ${TAVO_OPENSSL_ROOT}/include)
endif()
tavo_import(dep_crypto openssl/evp.h STATIC libcrypto.a SHARED crypto DEPS ${CMAKE_DL_LIBS};Threads::Threads ${_own_crypto})
# libssl needs libcrypto after it on the link line, whatever came before: named again.
tavo_import(dep_ssl openssl/ssl.h STATIC libssl.a SHARED ssl DEPS ${_lib_dep_crypto};dep_crypto ${_own_ssl})
# fmt: header-only in a static build (no archive to link), the shared object otherwise, for
# every target that includes it.
if(NOT TAVO_STATIC_DEPS)
  tavo_import(dep_fmt fmt/format.h SHARED fmt)
  link_libraries(dep_fmt)
endif()

# Pinned npm packages that carry native libraries: fetched with the ordinary npm client (normally already by
# scripts/setup), checked against their SHA-256, and only the files the build needs extracted. Nothing
# downloaded is committed; the tarballs live in a cache folder outside the repository.
include_guard(GLOBAL)

if(DEFINED ENV{MURMELO_NPM_CACHE})
  set(_murmelo_npm_cache_default "$ENV{MURMELO_NPM_CACHE}")
else()
  set(_murmelo_npm_cache_default "$ENV{HOME}/.cache/murmelo-npm")
endif()
set(NPM_TARBALL_CACHE "${_murmelo_npm_cache_default}" CACHE PATH "Where pinned npm tarballs are kept between builds")

# Sets out_var to the verified tarball of name@version, fetching it when the cache lacks a good copy.
function(npm_fetch_tarball name version sha256 out_var)
  set(tgz "${NPM_TARBALL_CACHE}/${name}-${version}.tgz")
  if(EXISTS "${tgz}")
    file(SHA256 "${tgz}" have)
    if(NOT have STREQUAL sha256)
      message(WARNING "${tgz}: SHA-256 ${have} != pinned ${sha256}; fetching again")
      file(REMOVE "${tgz}")
    endif()
  endif()
  if(NOT EXISTS "${tgz}")
    find_program(NPM_EXECUTABLE npm REQUIRED)
    file(MAKE_DIRECTORY "${NPM_TARBALL_CACHE}")
    message(STATUS "npm pack ${name}@${version}")
    execute_process(COMMAND "${NPM_EXECUTABLE}" pack "${name}@${version}" --pack-destination "${NPM_TARBALL_CACHE}" --silent
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${tgz}")
      message(FATAL_ERROR "npm pack ${name}@${version} failed (${rc}): ${err}")
    endif()
    file(SHA256 "${tgz}" have)
    if(NOT have STREQUAL sha256)
      file(REMOVE "${tgz}")
      message(FATAL_ERROR "${name}@${version}: SHA-256 ${have} does not match the pinned ${sha256}")
    endif()
  endif()
  set(${out_var} "${tgz}" PARENT_SCOPE)
endfunction()

# Extracts the files matching the PATTERNS given after `stamp` from `tgz` into `dest`, once: `stamp` names
# the marker file that records a finished extraction (put the version in it).
function(npm_extract tgz dest stamp)
  if(NOT EXISTS "${dest}/${stamp}")
    file(REMOVE_RECURSE "${dest}")
    file(ARCHIVE_EXTRACT INPUT "${tgz}" DESTINATION "${dest}" PATTERNS ${ARGN})
    file(TOUCH "${dest}/${stamp}")
  endif()
endfunction()

# The pinned version and SHA-256 of `name` from scripts/npm-pins, the one place the pins are written.
function(npm_pin name out_version out_sha256)
  file(STRINGS "${PROJECT_SOURCE_DIR}/scripts/npm-pins" _lines REGEX "^${name} ")
  list(LENGTH _lines _count)
  if(NOT _count EQUAL 1)
    message(FATAL_ERROR "scripts/npm-pins has no single line for ${name}")
  endif()
  string(REPLACE " " ";" _fields "${_lines}")
  list(GET _fields 1 _version)
  list(GET _fields 2 _sha)
  set(${out_version} "${_version}" PARENT_SCOPE)
  set(${out_sha256} "${_sha}" PARENT_SCOPE)
endfunction()

# The web UI in ui/ is part of the program: the build bundles it (type check, lint, bundle, policy check:
# `npm run build`) whenever its sources, its lock file or its configuration changed, and the shell embeds the
# result. Sets MURMELO_WEB_ROOT (the folder the shell packs) and MURMELO_WEB_ROOT_DEPENDS (what packing it
# waits for). With MURMELO_UI_STANDIN=ON the shell's own small page stands in and no Node.js is needed.
include_guard(GLOBAL)

option(MURMELO_UI_STANDIN "Embed the shell's stand-in page instead of the web UI (no Node.js needed)" OFF)

if(MURMELO_UI_STANDIN)
  set(MURMELO_WEB_ROOT "${PROJECT_SOURCE_DIR}/src/shell/page")
  file(GLOB_RECURSE MURMELO_WEB_ROOT_DEPENDS CONFIGURE_DEPENDS "${MURMELO_WEB_ROOT}/*")
  message(STATUS "Web UI: the shell's stand-in page (MURMELO_UI_STANDIN=ON)")
  return()
endif()

set(_ui_dir "${PROJECT_SOURCE_DIR}/ui")
set(_ui_missing_hint "run scripts/setup, which installs them, or configure with -DMURMELO_UI_STANDIN=ON to \
embed the shell's stand-in page instead")

# The pinned Node.js that scripts/setup unpacks where the machine's own is too old (scripts/node-path).
file(STRINGS "${PROJECT_SOURCE_DIR}/scripts/node-path" _node_version_line REGEX "^MURMELO_NODE_VERSION=")
string(REPLACE "MURMELO_NODE_VERSION=" "" _node_version "${_node_version_line}")
include(NpmDeps)
# Only what PATH (as scripts/node-path sets it) or the pinned copy offers: the Node.js the scripts use.
find_program(MURMELO_NODE node HINTS "${NPM_TARBALL_CACHE}/node-${_node_version}/bin" NO_CACHE NO_CMAKE_SYSTEM_PATH)
find_program(MURMELO_NPM npm NO_CACHE NO_CMAKE_SYSTEM_PATH)
set(_node_ok FALSE)
if(MURMELO_NODE AND MURMELO_NPM)
  execute_process(COMMAND "${MURMELO_NODE}" --version OUTPUT_VARIABLE _node_seen
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _node_rc)
  string(REGEX REPLACE "^v" "" _node_seen "${_node_seen}")
  if(_node_rc EQUAL 0 AND _node_seen VERSION_GREATER_EQUAL 20.19)
    set(_node_ok TRUE)
  endif()
endif()
if(NOT _node_ok)
  message(FATAL_ERROR "Building the web UI needs Node.js 20.19 or later and npm, and none was found: "
                      "${_ui_missing_hint}.")
endif()
if(NOT EXISTS "${_ui_dir}/node_modules/.bin/vite")
  message(FATAL_ERROR "The web UI's packages are not installed in ui/node_modules: ${_ui_missing_hint}.")
endif()
message(STATUS "Web UI: bundled from ui/ with Node.js ${_node_seen}")

file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS "${_ui_dir}/src/*" "${_ui_dir}/public/*" "${_ui_dir}/tools/*")
file(GLOB _ui_config CONFIGURE_DEPENDS "${_ui_dir}/*.json" "${_ui_dir}/*.ts" "${_ui_dir}/*.js" "${_ui_dir}/*.mjs"
     "${_ui_dir}/.prettierrc*" "${_ui_dir}/.prettierignore")
# The page frame's output is rewritten by every bundling, so it stands for the whole of ui/dist.
set(MURMELO_WEB_ROOT "${_ui_dir}/dist")
set(MURMELO_WEB_ROOT_DEPENDS "${MURMELO_WEB_ROOT}/index.html")
get_filename_component(_node_bin "${MURMELO_NODE}" DIRECTORY)
add_custom_command(
  OUTPUT "${MURMELO_WEB_ROOT}/index.html"
  COMMAND "${CMAKE_COMMAND}" -E env "PATH=${_node_bin}:$ENV{PATH}" "${MURMELO_NPM}" run --silent build
  WORKING_DIRECTORY "${_ui_dir}"
  DEPENDS ${_ui_sources} "${_ui_dir}/index.html" ${_ui_config}
  COMMENT "Bundling the web UI"
  VERBATIM)
add_custom_target(murmelo_web_ui DEPENDS "${MURMELO_WEB_ROOT}/index.html")

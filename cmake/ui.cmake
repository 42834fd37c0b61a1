# vantrel_ui_assets(<var>)
#   Builds frontend/ with `npm run build` whenever its files change and turns
#   the result into a C++ table (cmake/embed_ui.py); <var> names the generated
#   source. Without Node >= 20.19 (or before `npm ci`) the build warns and the
#   program keeps its placeholder page.
set(VANTREL_USAGE_URL "" CACHE STRING "Address that receives the UI's usage events (empty: none are sent)")
set(VANTREL_SITE_ICON_URL "" CACHE STRING "Site-icon service for the UI, {host} and {size} replaced (empty: globe icons)")
set(VANTREL_WEBSITE_URL "" CACHE STRING "Product web site linked from Help > About (empty: no link)")
set(VANTREL_PRIVACY_URL "" CACHE STRING "Privacy policy linked from Settings > Privacy (empty: no link)")

function(vantrel_ui_assets out_var)
  set(fe ${PROJECT_SOURCE_DIR}/frontend)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/ui_assets.cpp)
  set(dist ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
  find_package(Python3 COMPONENTS Interpreter)
  find_program(VANTREL_NODE node)
  find_program(VANTREL_NPM npm)
  set(reason "")
  if(NOT EXISTS ${fe}/package.json)
    set(reason "no frontend/package.json")
  elseif(NOT Python3_Interpreter_FOUND)
    set(reason "python3 not found")
  elseif(NOT VANTREL_NODE OR NOT VANTREL_NPM)
    set(reason "node and npm not found")
  else()
    execute_process(COMMAND ${VANTREL_NODE} --version OUTPUT_VARIABLE node_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE "^v" "" node_version "${node_version}")
    if(node_version VERSION_LESS 20.19)
      set(reason "Node ${node_version} is older than 20.19")
    elseif(NOT EXISTS ${fe}/node_modules/.bin/vite)
      set(reason "frontend/node_modules is missing (run scripts/setup.sh)")
    endif()
  endif()

  if(reason STREQUAL "")
    file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${fe}/src/* ${fe}/public/*)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E env "VITE_USAGE_URL=${VANTREL_USAGE_URL}" "VITE_SITE_ICON_URL=${VANTREL_SITE_ICON_URL}"
              "VITE_WEBSITE_URL=${VANTREL_WEBSITE_URL}" "VITE_PRIVACY_URL=${VANTREL_PRIVACY_URL}"
              ${VANTREL_NPM} run --silent build -- --outDir ${dist} --emptyOutDir --logLevel warn
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/embed_ui.py ${dist} ${out}
      WORKING_DIRECTORY ${fe}
      DEPENDS ${ui_sources} ${fe}/index.html ${fe}/package.json ${fe}/package-lock.json
              ${fe}/vite.config.ts ${fe}/tsconfig.json ${PROJECT_SOURCE_DIR}/cmake/embed_ui.py
      COMMENT "Building the web UI"
      VERBATIM)
  else()
    message(WARNING "web UI not built (${reason}): the program serves its placeholder page")
    set(stub "// No web UI in this build: the placeholder page is served.\n#include <span>\n\n#include \"app/ui.h\"\n\nnamespace vantrel::app {\nstd::span<const Asset> GeneratedUI() { return {}; }\n}  // namespace vantrel::app\n")
    if(EXISTS ${out})
      file(READ ${out} old)
    else()
      set(old "")
    endif()
    if(NOT old STREQUAL stub)
      file(WRITE ${out} "${stub}")
    endif()
  endif()
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# The npm side of a web build: the packages of a package.json and its
# committed package-lock.json, installed once per build folder.
#
#   kestova_npm_ci(<stamp-var> SOURCE <folder with package.json> APP <build copy>)
#
# copies package.json and package-lock.json into APP and runs `npm ci` there
# (redone only when either file changes); <stamp-var> names the file that
# the install touches, for the DEPENDS of the build commands. Needs
# KESTOVA_NPM (find_program). --prefer-offline takes what npm's cache
# already holds without asking the registry, so a machine that has built
# once installs in seconds.
include_guard(GLOBAL)

function(kestova_npm_ci stamp_var)
  cmake_parse_arguments(ARG "" "SOURCE;APP" "" ${ARGN})
  set(stamp ${ARG_APP}/node_modules/.kestova-npm-ci)
  file(MAKE_DIRECTORY ${ARG_APP})
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ARG_SOURCE}/package.json ${ARG_SOURCE}/package-lock.json ${ARG_APP}
    COMMAND ${KESTOVA_NPM} ci --prefer-offline --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${ARG_APP}
    DEPENDS ${ARG_SOURCE}/package.json ${ARG_SOURCE}/package-lock.json
    COMMENT "Installing the packages of ${ARG_SOURCE} (npm ci)"
    VERBATIM)
  set(${stamp_var} ${stamp} PARENT_SCOPE)
endfunction()

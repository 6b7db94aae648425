# The package's changelog must name the version it is built as, the project's: its top entry is
# "kavex-palisto-eventry (<version>) ...". packaging/next-version.sh changes both in one step.
# Included by packaging/CMakeLists.txt, or run on its own (the tests):
#   cmake -DKAVEX_CHANGELOG=FILE -DKAVEX_VERSION=VERSION -P packaging/ChangelogVersion.cmake
function(kavex_check_changelog_version changelog version)
  file(STRINGS ${changelog} changelog_top LIMIT_COUNT 1)
  string(REPLACE "." "\\." escaped "${version}")
  if(NOT changelog_top MATCHES "^kavex-palisto-eventry \\(${escaped}\\) ")
    message(FATAL_ERROR "packaging/files/changelog begins with '${changelog_top}', not with version ${version}: "
            "make the next version with bash packaging/next-version.sh ${version} 'what changed'")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  kavex_check_changelog_version(${KAVEX_CHANGELOG} ${KAVEX_VERSION})
endif()

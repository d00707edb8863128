# cpack -G DEB into PACKAGE_DIR, from nothing: a package left by an earlier
# run must not pass for this one.
file(REMOVE_RECURSE "${PACKAGE_DIR}")
file(MAKE_DIRECTORY "${PACKAGE_DIR}/tmp")
# dpkg-shlibdeps and its helpers write their scratch files here, not in /tmp.
set(ENV{TMPDIR} "${PACKAGE_DIR}/tmp")
execute_process(COMMAND "${CPACK}" -G DEB -B "${PACKAGE_DIR}" --config "${CONFIG}" RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${PACKAGE_DIR}/tmp")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${rc}")
endif()
if(NOT EXISTS "${PACKAGE_FILE}")
  message(FATAL_ERROR "cpack made no ${PACKAGE_FILE}")
endif()

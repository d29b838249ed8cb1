# Installs the front end's npm packages from the lock file, but only when node_modules was not installed
# from exactly this lock file before (its hash is kept inside node_modules). Writes STAMP afterwards.
# Inputs: NPM, WEB_DIR, STAMP.
file(SHA256 "${WEB_DIR}/package-lock.json" lock_hash)
set(marker "${WEB_DIR}/node_modules/.orvello-lock-sha256")
set(installed "")
if(EXISTS "${marker}")
  file(READ "${marker}" installed)
  string(STRIP "${installed}" installed)
endif()
if(NOT installed STREQUAL lock_hash)
  message(STATUS "web: npm ci (package-lock.json changed or node_modules missing)")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${WEB_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web: npm ci failed (${rc})")
  endif()
  file(WRITE "${marker}" "${lock_hash}\n")
endif()
file(TOUCH "${STAMP}")

# cmake -DNPM=<npm> -DDIR=<console folder> -P npm_ci.cmake
# Runs `npm ci` in DIR unless its node_modules was installed from the
# current lock file (npm writes node_modules/.package-lock.json on install).
set(installed ${DIR}/node_modules/.package-lock.json)
if(EXISTS ${installed} AND ${installed} IS_NEWER_THAN ${DIR}/package-lock.json)
  return()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DIR} (exit ${rc}): the web console's packages could not be installed.")
endif()

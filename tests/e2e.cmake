# End-to-end tests (label e2e): real P2PTunnelServer and
# P2PTunnelAgent processes with real clients (curl, iperf3, sockets), all on
# loopback. Each test takes ports from a range of its own (base + index), so
# they may run in parallel; a port found in use is skipped.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND OR NOT TARGET P2PTunnelServer OR NOT TARGET P2PTunnelAgent)
  return()
endif()

set(QX_E2E_DIR ${CMAKE_CURRENT_LIST_DIR}/e2e)
set(QX_E2E_WORK ${CMAKE_BINARY_DIR}/e2e)
set(QX_E2E_INDEX 0)
# Build directories get port ranges of their own (from a hash of the path),
# so two builds' suites can run at once; all below the ephemeral range.
string(MD5 QX_E2E_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${QX_E2E_HASH}" 0 4 QX_E2E_HASH)
math(EXPR QX_E2E_BASE "21000 + (0x${QX_E2E_HASH} % 25) * 440")

# qx_e2e(<name> <script> [LABEL l] [TIMEOUT s] [ARGS ...])
function(qx_e2e name script)
  cmake_parse_arguments(E "" "LABEL;TIMEOUT" "ARGS" ${ARGN})
  if(NOT E_LABEL)
    set(E_LABEL e2e)
  endif()
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 120)
  endif()
  math(EXPR base "${QX_E2E_BASE} + ${QX_E2E_INDEX} * 40")
  math(EXPR next "${QX_E2E_INDEX} + 1")
  set(QX_E2E_INDEX ${next} PARENT_SCOPE)
  add_test(NAME e2e_${name}
    COMMAND ${Python3_EXECUTABLE} ${QX_E2E_DIR}/${script} ${E_ARGS}
            --bin $<TARGET_FILE_DIR:P2PTunnelServer> --work ${QX_E2E_WORK} --port-base ${base})
  set_tests_properties(e2e_${name} PROPERTIES LABELS ${E_LABEL} TIMEOUT ${E_TIMEOUT}
    SKIP_RETURN_CODE 77 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endfunction()

qx_e2e(download test_download.py)
qx_e2e(many_clients test_many_clients.py)
qx_e2e(server_restart test_server_restart.py ARGS --down 3)
qx_e2e(auth_penalty test_auth_penalty.py)
qx_e2e(refused_target test_refused_target.py)
qx_e2e(iperf test_iperf.py)
qx_e2e(config_devices test_config_devices.py)
qx_e2e(client_limit test_client_limit.py)
qx_e2e(client_keys test_client_keys.py)
if(QX_SANITIZE STREQUAL "address")
  set(QX_E2E_SANITIZE "address,undefined")
else()
  set(QX_E2E_SANITIZE "${QX_SANITIZE}")
endif()
qx_e2e(install test_install.py ARGS --build ${CMAKE_BINARY_DIR} "--sanitize=${QX_E2E_SANITIZE}")
# About 65 s, most of it the outage itself; under ~90 s it stays in e2e.
qx_e2e(server_down_60s test_server_restart.py ARGS --down 60 TIMEOUT 200)

# The README's first command, as a new user runs it (--check), then kept up
# until Ctrl-C (test_quickstart.py): the last 3 ports of the build's range
# (the test before it, index 10, uses the first few of its 40); the ports it
# holds to see them replaced are replaced from the script's 7100-7199.
math(EXPR qs "${QX_E2E_BASE} + 437")
math(EXPR qs1 "${qs} + 1")
math(EXPR qs2 "${qs} + 2")
add_test(NAME e2e_quickstart
  COMMAND ${Python3_EXECUTABLE} ${QX_E2E_DIR}/test_quickstart.py ${CMAKE_SOURCE_DIR}/scripts/quickstart.sh)
set_tests_properties(e2e_quickstart PROPERTIES LABELS e2e TIMEOUT 300
  ENVIRONMENT "QX_BUILD_DIR=${CMAKE_BINARY_DIR};QS_WEB_PORT=${qs};QS_P2P_PORT=${qs1};QS_LOCAL_PORT=${qs2};PYTHONDONTWRITEBYTECODE=1")

# The server's own rules without processes (label unit).
add_executable(server_units_test
  ${CMAKE_CURRENT_LIST_DIR}/programs/server_units_test.cpp
  ${CMAKE_SOURCE_DIR}/server/server_config.cpp
  ${CMAKE_SOURCE_DIR}/server/auth_penalty.cpp)
target_compile_definitions(server_units_test PRIVATE TOML_EXCEPTIONS=1)
target_include_directories(server_units_test PRIVATE ${CMAKE_SOURCE_DIR}/server)
# qx_core_static: the allow-list's targets (target_allow.h).
target_link_libraries(server_units_test PRIVATE qx_app_support qx_core_static OpenSSL::Crypto
  GTest::gtest_main qx_warnings)
gtest_discover_tests(server_units_test PROPERTIES LABELS unit TIMEOUT 60 DISCOVERY_TIMEOUT 60)

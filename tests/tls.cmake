# Encryption and device-authentication proofs (label e2e): the real
# P2PTunnelServer and P2PTunnelAgent with proxies of the tests' own between
# them (recording, tampering, a man in the middle, impostor devices), all
# on loopback. Ports: a range of 20 per test below the end-to-end tests'
# (19000-20999, from a hash of the build directory), so both suites and
# several builds may run at once.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND OR NOT TARGET P2PTunnelServer OR NOT TARGET P2PTunnelAgent)
  return()
endif()

set(QX_TLS_DIR ${CMAKE_CURRENT_LIST_DIR}/tls)
string(MD5 QX_TLS_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${QX_TLS_HASH}" 0 4 QX_TLS_HASH)
math(EXPR QX_TLS_BASE "19000 + (0x${QX_TLS_HASH} % 20) * 100")
set(QX_TLS_INDEX 0)
foreach(t recording refusals tamper preauth_limits replay)
  math(EXPR base "${QX_TLS_BASE} + ${QX_TLS_INDEX} * 20")
  math(EXPR QX_TLS_INDEX "${QX_TLS_INDEX} + 1")
  add_test(NAME tls_${t}
    COMMAND ${Python3_EXECUTABLE} ${QX_TLS_DIR}/test_${t}.py
            --bin $<TARGET_FILE_DIR:P2PTunnelServer> --work ${CMAKE_BINARY_DIR}/tls --port-base ${base})
  set_tests_properties(tls_${t} PROPERTIES LABELS e2e TIMEOUT 120
    SKIP_RETURN_CODE 77 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endforeach()

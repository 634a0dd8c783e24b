# Reliability and hostile-input suite (labels: reliability for the sizes CI
# runs, reliability-long for the larger ones). The long set is registered
# when QX_RELIABILITY_LONG is ON or the environment has QX_RELIABILITY_LONG=1
# at configure time; `ctest -L reliability-long` runs it.
#
# Process tests: real P2PTunnelServer / P2PTunnelAgent processes on loopback
# (or in network namespaces of their own), ports 41000-45999. Fuzz targets:
# see scripts/fuzz.sh; their seeds and kept crash inputs run here as normal
# tests (labels unit and reliability, so they also run under ASan+UBSan).
option(QX_RELIABILITY_LONG "Register the long reliability runs" OFF)
if(DEFINED ENV{QX_RELIABILITY_LONG} AND "$ENV{QX_RELIABILITY_LONG}" STREQUAL "1")
  set(QX_RELIABILITY_LONG ON)
endif()
set(QX_REL_DIR ${CMAKE_CURRENT_LIST_DIR}/reliability)

# ---- fuzz regression runners and the hostile peer (in-process, fake transport)
set(QX_FUZZ_TARGET_DIR ${QX_REL_DIR}/fuzz)
# qx_fuzz_harness(<name> SOURCES ... [LIBS ...] [FUZZ_SOURCES ...] [FUZZ_LIBS ...]
#                  [INCLUDES ...] [DEFS ...] [NOFUZZ])
# regress_<name>: the harness with a plain main (every build; linked with
# LIBS). fuzz_<name> (QX_FUZZ only): the harness with the code under test
# compiled in from FUZZ_SOURCES, all of it instrumented for libFuzzer.
function(qx_fuzz_harness name)
  cmake_parse_arguments(F "NOFUZZ" "" "SOURCES;LIBS;FUZZ_SOURCES;FUZZ_LIBS;INCLUDES;DEFS" ${ARGN})
  add_executable(regress_${name} ${F_SOURCES} ${QX_FUZZ_TARGET_DIR}/regress_main.cpp)
  target_include_directories(regress_${name} PRIVATE ${QX_FUZZ_TARGET_DIR}
    ${CMAKE_CURRENT_LIST_DIR} ${F_INCLUDES})
  target_compile_definitions(regress_${name} PRIVATE ${F_DEFS})
  target_link_libraries(regress_${name} PRIVATE ${F_LIBS} Threads::Threads qx_warnings)
  add_test(NAME reliability_fuzz_regress_${name}
    COMMAND regress_${name} ${QX_REL_DIR}/corpus/${name})
  set_tests_properties(reliability_fuzz_regress_${name} PROPERTIES
    LABELS "unit;reliability" TIMEOUT 120)
  if(QX_FUZZ AND NOT F_NOFUZZ)
    add_executable(fuzz_${name} ${F_SOURCES} ${F_FUZZ_SOURCES})
    target_include_directories(fuzz_${name} PRIVATE ${QX_FUZZ_TARGET_DIR}
      ${CMAKE_CURRENT_LIST_DIR} ${F_INCLUDES})
    target_compile_definitions(fuzz_${name} PRIVATE ${F_DEFS})
    target_link_libraries(fuzz_${name} PRIVATE ${F_FUZZ_LIBS} Threads::Threads)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined
      -fno-sanitize-recover=undefined)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  endif()
endfunction()

# The agent's core and the fake transport, compiled into a fuzz target.
set(QX_FUZZ_CORE_INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/Common/Src
  ${CMAKE_SOURCE_DIR}/Common/Src/platform ${CMAKE_SOURCE_DIR}/Src
  ${CMAKE_CURRENT_LIST_DIR}/fake_transport)

# cmd_reader: the command reader; agent_handshake: the agent's half of the
# handshake.
foreach(t cmd_reader agent_handshake)
  qx_fuzz_harness(${t}
    SOURCES ${QX_FUZZ_TARGET_DIR}/fuzz_${t}.cpp
    LIBS PeerLink_fake qx_core_static
    FUZZ_SOURCES ${QX_CORE_SOURCES} ${FAKE_SOURCES}
    FUZZ_LIBS OpenSSL::Crypto
    INCLUDES ${QX_FUZZ_CORE_INCLUDES})
endforeach()

if(TARGET qx_app_support)
  qx_fuzz_harness(server_handshake
    SOURCES ${QX_FUZZ_TARGET_DIR}/fuzz_server_handshake.cpp
            ${CMAKE_SOURCE_DIR}/server/tunnel_server.cpp
            ${CMAKE_SOURCE_DIR}/server/server_config.cpp
            ${CMAKE_SOURCE_DIR}/server/auth_penalty.cpp
    INCLUDES ${CMAKE_SOURCE_DIR}/server ${CMAKE_SOURCE_DIR}/apps/common
      ${CMAKE_SOURCE_DIR}/Common/Src/P2PTunnel_Proto ${QX_FUZZ_CORE_INCLUDES}
    DEFS QX_SERVER_VERSION_WORD=${QX_VERSION_WORD}u QX_VERSION_TEXT="${PROJECT_VERSION}"
      TOML_EXCEPTIONS=1
    LIBS PeerLink_fake qx_core_static qx_app_support
    FUZZ_SOURCES ${QX_CORE_SOURCES} ${FAKE_SOURCES} ${CMAKE_SOURCE_DIR}/apps/common/app_support.cpp
      ${CMAKE_SOURCE_DIR}/apps/common/app_cli.cpp
      ${CMAKE_SOURCE_DIR}/apps/common/identity.cpp ${CMAKE_SOURCE_DIR}/apps/common/app_os_posix.cpp
      ${CMAKE_SOURCE_DIR}/apps/common/app_log.cpp ${CMAKE_SOURCE_DIR}/apps/common/app_os_log_posix.cpp
    FUZZ_LIBS OpenSSL::Crypto)
endif()

# The transport's frame parser: its own fuzz target fuzz_frames
# (tests/transport.cmake builds it when QX_FUZZ is on), given the seed hook
# here once that file has been read.
qx_fuzz_harness(frames NOFUZZ
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport/fuzz_frames.cpp
          ${QX_FUZZ_TARGET_DIR}/frames_seeds.cpp
          ${CMAKE_SOURCE_DIR}/transport/src/pl_frame.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/transport/src)
function(qx_rel_seed_fuzz_frames)
  if(TARGET fuzz_frames)
    target_sources(fuzz_frames PRIVATE ${QX_FUZZ_TARGET_DIR}/frames_seeds.cpp)
  endif()
endfunction()
if(QX_FUZZ)
  cmake_language(DEFER CALL qx_rel_seed_fuzz_frames)
endif()

qx_core_test(reliability_hostile_peer
  SOURCES ${QX_REL_DIR}/hostile_peer_test.cpp
  LIBS OpenSSL::Crypto LABELS unit reliability)

# ---- process tests ------------------------------------------------------------
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND OR NOT TARGET P2PTunnelServer OR NOT TARGET P2PTunnelAgent)
  return()
endif()
set(QX_REL_WORK ${CMAKE_BINARY_DIR}/reliability)
set(QX_REL_INDEX 0)

# qx_rel(<name> <script> [LONG] [SERIAL] [TIMEOUT s] [ARGS ...])
# SERIAL: the row measures the machine itself (CPU use), so no other test
# may run beside it.
function(qx_rel name script)
  cmake_parse_arguments(R "LONG;SERIAL" "TIMEOUT" "ARGS" ${ARGN})
  math(EXPR base "41000 + ${QX_REL_INDEX} * 100")
  math(EXPR next "${QX_REL_INDEX} + 1")
  set(QX_REL_INDEX ${next} PARENT_SCOPE)
  if(R_LONG AND NOT QX_RELIABILITY_LONG)
    return()
  endif()
  set(label reliability)
  if(R_LONG)
    set(label reliability-long)
  endif()
  if(NOT R_TIMEOUT)
    set(R_TIMEOUT 300)
  endif()
  add_test(NAME reliability_${name}
    COMMAND ${Python3_EXECUTABLE} ${QX_REL_DIR}/${script} ${R_ARGS}
            --bin $<TARGET_FILE_DIR:P2PTunnelServer> --work ${QX_REL_WORK} --port-base ${base})
  set_tests_properties(reliability_${name} PROPERTIES LABELS ${label} TIMEOUT ${R_TIMEOUT}
    SKIP_RETURN_CODE 77 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  if(R_SERIAL)
    set_tests_properties(reliability_${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

qx_rel(integrity test_integrity.py ARGS --mib 4)
qx_rel(restarts test_restarts.py ARGS --kills 5)
qx_rel(half_open test_half_open.py)
qx_rel(netns test_netns.py)
qx_rel(slow_client test_slow_clients.py)
qx_rel(stuck_client test_slow_clients.py ARGS --stuck)
qx_rel(churn test_churn.py ARGS --wires 2000)
qx_rel(idle test_idle.py SERIAL)
qx_rel(rss_flood test_flood.py)
# A flood of 6000 connections: it loads the machine, and it times the agent.
qx_rel(rss_pending_handshakes test_pending_handshakes.py SERIAL TIMEOUT 240)
qx_rel(integrity_16mib test_integrity.py LONG TIMEOUT 900 ARGS --mib 16)
qx_rel(churn_10000 test_churn.py LONG TIMEOUT 1800 ARGS --wires 10000)
qx_rel(restarts_8 test_restarts.py LONG ARGS --kills 8)

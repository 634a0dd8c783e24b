# AES helpers, wire table and tunnel messages.
set(CWP ${CMAKE_CURRENT_SOURCE_DIR}/cipher_wire_proto)
set(CWP_PLATFORM ${CMAKE_SOURCE_DIR}/Common/Src/platform/qx_platform_${QX_PLATFORM}.cpp)

# The exported AES helpers and the self-test, checked against libcrypto's EVP.
qx_agent_test(aes_helpers_test SOURCES ${CWP}/aes_helpers_test.cpp ${CWP}/evp_ref.cpp
  LIBS OpenSSL::Crypto)

if(NOT WIN32)
# libcrypto's four-argument AES_ecb_encrypt and the library's three-argument
# one in one process. libcrypto comes first on the link line, so the
# program's own reference is libcrypto's; the library's is reached through
# dlvsym. Not qx_agent_test: that puts the agent library first.
add_executable(aes_symbols_test ${CWP}/aes_symbols_test.cpp ${CWP}/aes_symbols_agent.cpp)
target_include_directories(aes_symbols_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(aes_symbols_test PRIVATE
  QX_AGENT_LIBRARY_PATH="$<TARGET_FILE:QX_P2PTunnelAgent>")
target_link_libraries(aes_symbols_test PRIVATE OpenSSL::Crypto QX_P2PTunnelAgent
  ${CMAKE_DL_LIBS} GTest::gtest GTest::gtest_main Threads::Threads qx_warnings)
gtest_discover_tests(aes_symbols_test PROPERTIES LABELS unit TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endif()

# The wire table, built into the test with its internal interface.
qx_agent_test(wire_table_test SOURCES ${CWP}/wire_table_test.cpp
  ${CMAKE_SOURCE_DIR}/Common/Src/P2PTunnel_Common/wire_table.cpp
  ${CMAKE_SOURCE_DIR}/Common/Src/P2PTunnel_Common/session_runtime.cpp ${CWP_PLATFORM})

# The exported senders over the fake transport, and the payload codecs.
qx_agent_test(tunnel_proto_test SOURCES ${CWP}/tunnel_proto_test.cpp ${CWP}/evp_ref.cpp
  LIBS OpenSSL::Crypto)

# The credential block helpers (internal), built into the test.
qx_agent_test(tunnel_auth_test SOURCES ${CWP}/tunnel_auth_test.cpp ${CWP}/evp_ref.cpp
  ${CMAKE_SOURCE_DIR}/Common/Src/P2PTunnel_Proto/tunnel_proto.cpp LIBS OpenSSL::Crypto)
if(WIN32)
  # Defined in the test itself, not imported from the DLL.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/Common/Src/P2PTunnel_Proto/tunnel_proto.cpp
    TARGET_DIRECTORY tunnel_auth_test PROPERTIES COMPILE_DEFINITIONS QX_P2PTUNNELAGENT_STATIC)
endif()

# The handshake's two halves over channel 0 kept in memory (internal).
qx_core_test(tunnel_handshake_test SOURCES ${CWP}/tunnel_handshake_test.cpp ${CWP}/evp_ref.cpp
  LIBS OpenSSL::Crypto)


# pl_rendezvous: the rendezvous over a NATS broker cluster (pl_rendezvous.*,
# with the TURN credential grants of pl_turn.*)
# and the signed offer/answer codec it carries (pl_signal.*). A static
# library (position-independent, linked into the transport later). Needs
# libnats (pkg-config libnats) and nlohmann-json (header-only); without
# them the part is skipped with a status line.
#
# It calls the transport's platform layer (pl::os::FileOwnerOnly, from
# pl_os_posix.cpp) and leaves that symbol to whoever links it: the
# transport library, or a test program that compiles pl_os_posix.cpp.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PL_NATS QUIET IMPORTED_TARGET libnats)
endif()
find_package(nlohmann_json 3 QUIET)
if(NOT PL_NATS_FOUND OR NOT nlohmann_json_FOUND)
  message(STATUS "rendezvous: libnats or nlohmann-json not found: pl_rendezvous is not built")
  return()
endif()
add_library(pl_rendezvous STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pl_signal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pl_rendezvous.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pl_turn.cpp)
set_target_properties(pl_rendezvous PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(pl_rendezvous PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(pl_rendezvous PUBLIC PkgConfig::PL_NATS OpenSSL::Crypto Threads::Threads
  PRIVATE nlohmann_json::nlohmann_json qx_warnings)

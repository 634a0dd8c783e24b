# pl_quic: QUIC sessions (ngtcp2 1.x with its GnuTLS crypto helper) over a
# DatagramPath, and UdpPath, a DatagramPath over a UDP socket.
#
# ngtcp2 1.x is not a bookworm package: scripts/deps-ngtcp2.sh builds it
# from Debian's source package into a cache and prints its prefix, which
# scripts/test.sh hands over as QX_NGTCP2_PREFIX. Without that variable the
# newest complete build in the cache is taken. No ngtcp2 or no GnuTLS: the
# part is skipped (its tests and benchmark with it), the configure goes on.
set(QX_NGTCP2_PREFIX "" CACHE PATH "Install prefix of ngtcp2 1.x (scripts/deps-ngtcp2.sh)")

set(_qx_ngtcp2 "${QX_NGTCP2_PREFIX}")
if(NOT _qx_ngtcp2)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_qx_cache "$ENV{XDG_CACHE_HOME}/qx")
  else()
    set(_qx_cache "$ENV{HOME}/.cache/qx")
  endif()
  file(GLOB _qx_found LIST_DIRECTORIES true "${_qx_cache}/ngtcp2-1.*")
  list(SORT _qx_found COMPARE NATURAL ORDER DESCENDING)
  foreach(d IN LISTS _qx_found)
    if(EXISTS "${d}/.complete")
      set(_qx_ngtcp2 "${d}")
      break()
    endif()
  endforeach()
endif()

if(NOT _qx_ngtcp2 OR NOT EXISTS "${_qx_ngtcp2}/lib/libngtcp2.a"
   OR NOT EXISTS "${_qx_ngtcp2}/lib/libngtcp2_crypto_gnutls.a")
  message(STATUS "QUIC sessions: no ngtcp2 1.x (run scripts/deps-ngtcp2.sh): skipped")
  return()
endif()

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(QX_GNUTLS QUIET IMPORTED_TARGET gnutls>=3.7.3)
endif()
if(NOT QX_GNUTLS_FOUND)
  message(STATUS "QUIC sessions: no GnuTLS >= 3.7.3 (libgnutls28-dev): skipped")
  return()
endif()

add_library(qx_ngtcp2 INTERFACE)
target_include_directories(qx_ngtcp2 SYSTEM INTERFACE "${_qx_ngtcp2}/include")
target_link_libraries(qx_ngtcp2 INTERFACE "${_qx_ngtcp2}/lib/libngtcp2_crypto_gnutls.a"
  "${_qx_ngtcp2}/lib/libngtcp2.a" PkgConfig::QX_GNUTLS)

add_library(pl_quic STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pl_quic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pl_udp_posix.cpp)
set_target_properties(pl_quic PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(pl_quic PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/../../../include)
target_link_libraries(pl_quic PUBLIC qx_ngtcp2 Threads::Threads qx_thread_safety PRIVATE qx_warnings)
message(STATUS "QUIC sessions: ngtcp2 in ${_qx_ngtcp2}")

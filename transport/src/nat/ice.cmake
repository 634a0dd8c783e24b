# pl_ice: ICE (libnice) for the peer-to-peer path: the GLib loop thread the
# transport owns, the agent, and the ICE stream as a DatagramPath. Skipped,
# with a status line, when libnice or GLib is missing.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(QX_NICE QUIET IMPORTED_TARGET nice glib-2.0 gio-2.0 gobject-2.0)
endif()
if(NOT QX_NICE_FOUND)
  message(STATUS "pl_ice: libnice / GLib not found (pkg-config nice glib-2.0 gio-2.0): ICE not built")
  return()
endif()
add_library(pl_ice STATIC ${CMAKE_CURRENT_LIST_DIR}/pl_ice.cpp)
set_target_properties(pl_ice PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(pl_ice PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/../../../include)
target_link_libraries(pl_ice PUBLIC PkgConfig::QX_NICE Threads::Threads qx_thread_safety PRIVATE qx_warnings)

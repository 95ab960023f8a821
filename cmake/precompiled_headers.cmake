# Precompiled headers for the heavy third-party headers (asio, nlohmann/json, spdlog/fmt,
# GLib, GTK/WebKitGTK) and the common standard ones, for product code, only with
# -DORVEX_PCH=ON: measured on two cores they did not pay (see the top CMakeLists.txt). Test
# code has none.
#
# GCC takes a precompiled header only when the macros its headers look at are the same
# (ASIO_*, SPDLOG_*, FMT_SHARED, GTEST_HAS_PTHREAD, and _REENTRANT from -pthread). So there
# is one precompiled header per such set of flags: a small owner target, linked like the
# targets of the set, compiles it once and every target of the set reuses it.
#   orvex_precompiled_headers(<target> <set>)
# Sets: core (links orvex_runtime), desktop (orvex_framework: GLib, -pthread), gtk (the
# WebKitGTK host), settings (json and fmt only).

set(orvex_pch_std <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <string> <string_view> <thread> <vector>)
set(orvex_pch_core ${orvex_pch_std} <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/io_context.hpp> <asio/post.hpp>
    <asio/use_awaitable.hpp>)
set(orvex_pch_settings ${orvex_pch_std} <fmt/format.h> <nlohmann/json.hpp>)

# The owner of each set: its headers, and the usage requirements that give it the flags of
# the set. Owners do not link product libraries (those reuse the header: a cycle), they take
# orvex_runtime's definitions instead.
set(orvex_pch_sets core desktop gtk settings)
set(orvex_pch_runtime_links spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
set(orvex_pch_core_headers ${orvex_pch_core})
set(orvex_pch_core_links ${orvex_pch_runtime_links})
set(orvex_pch_desktop_headers ${orvex_pch_core} <glib.h> <gio/gio.h>)
set(orvex_pch_desktop_links ${orvex_pch_runtime_links} PkgConfig::GLIB)
set(orvex_pch_gtk_headers ${orvex_pch_desktop_headers} <gtk/gtk.h> <webkit2/webkit2.h>)
set(orvex_pch_gtk_links ${orvex_pch_desktop_links} PkgConfig::WEBKITGTK)
set(orvex_pch_settings_headers ${orvex_pch_settings})
set(orvex_pch_settings_links nlohmann_json::nlohmann_json fmt::fmt)
set(orvex_pch_with_runtime core desktop gtk)

function(orvex_precompiled_headers target set)
  if(NOT set IN_LIST orvex_pch_sets)
    message(FATAL_ERROR "orvex_precompiled_headers: no set '${set}'")
  endif()
  if(NOT ORVEX_PCH)
    return()
  endif()
  set(owner orvex_pch_${set})
  if(NOT TARGET ${owner})
    set(source ${PROJECT_BINARY_DIR}/pch/${set}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Compiles the precompiled header of the set '${set}'.\n")
    add_library(${owner} OBJECT ${source})
    target_link_libraries(${owner} PRIVATE ${orvex_pch_${set}_links})
    if(set IN_LIST orvex_pch_with_runtime)
      target_compile_definitions(${owner}
        PRIVATE $<TARGET_PROPERTY:orvex_runtime,INTERFACE_COMPILE_DEFINITIONS>)
    endif()
    target_precompile_headers(${owner} PRIVATE ${orvex_pch_${set}_headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

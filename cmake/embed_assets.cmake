# Embeds the files of a folder into a target as a brotli-compressed table:
#   orvex_embed_assets(<target> DIR <folder> FUNCTION <name> NAMESPACE <c++ namespace>)
# defines `std::span<const orvex::runtime::EmbeddedAsset> <namespace>::<name>()`.
# Hidden files (a leading ".") are left out. With MANIFEST <file>, the files embedded are
# the ones the manifest joins from the folder's parts (see tools/embed_tool.cpp).

add_executable(orvex_embed ${PROJECT_SOURCE_DIR}/tools/embed_tool.cpp)
target_link_libraries(orvex_embed PRIVATE PkgConfig::BROTLI)

function(orvex_embed_assets target)
  cmake_parse_arguments(E "" "DIR;FUNCTION;NAMESPACE;MANIFEST" "" ${ARGN})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${E_DIR}/*")
  set(files "")
  foreach(f IN LISTS found)
    file(RELATIVE_PATH rel "${E_DIR}" "${f}")
    if(NOT rel MATCHES "(^|/)\\.")
      list(APPEND files "${f}")
    endif()
  endforeach()
  list(SORT files)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_${E_FUNCTION}.cpp")
  if(E_MANIFEST)
    set(inputs --manifest "${E_MANIFEST}")
  else()
    set(inputs ${files})
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND orvex_embed "${out}" "${E_NAMESPACE}" "${E_FUNCTION}" "${E_DIR}" ${inputs}
    DEPENDS orvex_embed ${files}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

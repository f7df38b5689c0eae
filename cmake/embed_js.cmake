# brisendal_embed_js(TARGET NAMESPACE FILES...): compiles each .js file into the binary as a
# std::string_view named after the file (web_apis_init.js -> k_web_apis_init_js), plus a lookup table.
function(brisendal_embed_js target ns)
  set(out_hpp "${CMAKE_CURRENT_BINARY_DIR}/embedded_js.hpp")
  set(out_cpp "${CMAKE_CURRENT_BINARY_DIR}/embedded_js.cpp")
  set(abs_files "")
  foreach(f ${ARGN})
    if(IS_ABSOLUTE "${f}")
      list(APPEND abs_files "${f}")
    else()
      list(APPEND abs_files "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${out_hpp} ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT_HPP=${out_hpp} -DOUT_CPP=${out_cpp} -DNS=${ns}
            "-DFILES=${abs_files}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_js_run.cmake
    DEPENDS ${abs_files} ${CMAKE_SOURCE_DIR}/cmake/embed_js_run.cmake
    COMMENT "Embedding JavaScript sources" VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp} ${out_hpp})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

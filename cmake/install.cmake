# Where `cmake --install` puts things, split into two components so that packaging can
# ship them apart:
#   runtime  the plug-in, the host library it links and the sample settings and rule files
#   tools    the bench host and the meter simulator
# Every run path is relative ($ORIGIN), so an installed tree works wherever it is
# unpacked: under the prefix, in a package's staging root, or in a scratch root.

set(QM412C_PLUGIN_DIR "" CACHE PATH
    "Directory, relative to the install prefix or absolute, that the host scans for plug-ins (empty: <libdir>/smd/plugins)")
# Left empty, it follows CMAKE_INSTALL_LIBDIR on every configure, so a later change of the
# library directory (a multiarch one, say) moves the plug-in along with the host library.
set(qm412c_plugin_dir "${QM412C_PLUGIN_DIR}")
if(qm412c_plugin_dir STREQUAL "")
  set(qm412c_plugin_dir "${CMAKE_INSTALL_LIBDIR}/smd/plugins")
endif()
set(QM412C_SAMPLE_DIR "${CMAKE_INSTALL_DATADIR}/halvik_presk_qm412c")

# qm412c_install_relative(OUT FROM_DIR TO_DIR): the path from one install directory to
# another; each is relative to the prefix or absolute.
function(qm412c_install_relative out from_dir to_dir)
  set(full "")
  foreach(d IN ITEMS "${from_dir}" "${to_dir}")
    if(NOT IS_ABSOLUTE "${d}")
      set(d "${CMAKE_INSTALL_PREFIX}/${d}")
    endif()
    list(APPEND full "${d}")
  endforeach()
  list(GET full 0 from)
  list(GET full 1 to)
  file(RELATIVE_PATH rel "${from}" "${to}")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# qm412c_origin_rpath(OUT FROM_DIR): the run path that leads from an installed file in
# FROM_DIR to the installed host library.
function(qm412c_origin_rpath out from_dir)
  qm412c_install_relative(rel "${from_dir}" "${CMAKE_INSTALL_LIBDIR}")
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# qm412c_relative_run_path(TARGET BUILD_DIR DESTINATION COMPONENT INSTALL_RPATH): the
# target's run path, in the build tree and installed, without an empty element. CMake's own
# way (a build run path padded with ':' for an in-place rewrite at install) leaves an empty
# element, which the loader takes for the current directory: a library planted there would
# be loaded. So the build tree gets its own $ORIGIN path at link time, and the installed
# file is given its run path by patchelf, which may make it longer.
find_program(QM412C_PATCHELF patchelf)
set(QM412C_BUILD_HOST_DIR "${PROJECT_BINARY_DIR}/host")  # where smd_host is built
function(qm412c_relative_run_path target build_dir destination component install_rpath)
  file(RELATIVE_PATH rel "${build_dir}" "${QM412C_BUILD_HOST_DIR}")
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                                             INSTALL_RPATH "$ORIGIN/${rel}")
  if(IS_ABSOLUTE "${destination}")
    set(dest "${destination}")
  else()
    set(dest "\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  install(CODE "
    if(NOT EXISTS \"${QM412C_PATCHELF}\")
      message(FATAL_ERROR \"patchelf is needed to give $<TARGET_FILE_NAME:${target}> its run path\")
    endif()
    execute_process(COMMAND \"${QM412C_PATCHELF}\" --set-rpath \"${install_rpath}\"
                    \"\$ENV{DESTDIR}${dest}/$<TARGET_FILE_NAME:${target}>\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"patchelf could not set the run path of $<TARGET_FILE_NAME:${target}>\")
    endif()" COMPONENT ${component})
endfunction()

qm412c_origin_rpath(QM412C_PLUGIN_RPATH "${qm412c_plugin_dir}")
install(TARGETS halvik_presk_qm412c LIBRARY DESTINATION "${qm412c_plugin_dir}" COMPONENT runtime)
qm412c_relative_run_path(halvik_presk_qm412c "${PROJECT_BINARY_DIR}/plugin" "${qm412c_plugin_dir}"
                         runtime "${QM412C_PLUGIN_RPATH}")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/share/" DESTINATION "${QM412C_SAMPLE_DIR}"
        COMPONENT runtime)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/halvik-presk-qm412c"
        COMPONENT runtime)

# The tools, when this tree builds them; they find the host library beside the plug-in's.
qm412c_origin_rpath(QM412C_TOOL_RPATH "${CMAKE_INSTALL_BINDIR}")
foreach(tool IN ITEMS qm412c-host qm412c-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)
    qm412c_relative_run_path(${tool} "${PROJECT_BINARY_DIR}/tools" "${CMAKE_INSTALL_BINDIR}" tools
                             "${QM412C_TOOL_RPATH}")
  endif()
endforeach()

# The gateway's service unit, beside the host it runs.
if(TARGET qm412c-host)
  install(FILES "${PROJECT_SOURCE_DIR}/tools/host/qm412c-gateway.service"
          DESTINATION lib/systemd/system COMPONENT tools)
endif()

# Installed, the host's default plug-in is the one in the plug-in directory. The plug-in
# loader lives in the host's parts library, so the definition goes there.
if(TARGET qm412c_host_parts)
  qm412c_install_relative(host_rel "${CMAKE_INSTALL_BINDIR}" "${qm412c_plugin_dir}")
  target_compile_definitions(qm412c_host_parts PRIVATE
    QM412C_INSTALLED_PLUGIN="${host_rel}/halvik_presk_qm412c.so")
endif()

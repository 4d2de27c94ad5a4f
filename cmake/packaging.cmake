# Debian packages of the installed components (cmake/install.cmake), one package each:
#   halvik-presk-qm412c        the plug-in, libsmd_host.so.1, sample settings and rule files
#   halvik-presk-qm412c-tools  qm412c-host and qm412c-sim
# `cpack -G DEB` in a tree configured with CMAKE_INSTALL_PREFIX=/usr builds them; a tree
# configured with the ARM toolchain file builds the armhf ones.

# The package architecture: the build machine's own, or the target's when cross-building.
set(QM412C_DEB_ARCH_BY_TRIPLET
    "arm-linux-gnueabihf=armhf" "aarch64-linux-gnu=arm64" "x86_64-linux-gnu=amd64"
    "i386-linux-gnu=i386")
set(qm412c_deb_arch "")
if(CMAKE_CROSSCOMPILING)
  foreach(pair IN LISTS QM412C_DEB_ARCH_BY_TRIPLET)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 triplet)
    list(GET pair 1 arch)
    if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL triplet OR CMAKE_CXX_COMPILER_TARGET STREQUAL triplet
       OR CMAKE_CXX_COMPILER MATCHES "/${triplet}-[^/]*$")
      set(qm412c_deb_arch "${arch}")
    endif()
  endforeach()
else()
  find_program(QM412C_DPKG dpkg)
  if(QM412C_DPKG)
    execute_process(COMMAND "${QM412C_DPKG}" --print-architecture
                    OUTPUT_VARIABLE qm412c_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
set(QM412C_DEB_ARCH "${qm412c_deb_arch}" CACHE STRING
    "Debian architecture of the packages (empty: none could be told; packaging is then off)")

if(QM412C_DEB_ARCH STREQUAL "")
  message(STATUS "Debian architecture unknown: no packages in this tree")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvik-presk-qm412c)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "halvik")
set(CPACK_PACKAGE_CONTACT "QM412C plug-in maintainers <qm412c@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device-driver plug-in for the QM412C power meter")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime)
if(TARGET qm412c-host OR TARGET qm412c-sim)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${QM412C_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Run-time dependencies, one per library that the packaged binaries name as NEEDED besides
# their own (readelf -d), with the C library version their symbols ask for (readelf -V);
# the package test checks both against the binaries. The tools also depend on
# libjs-chart.js, whose chart.min.js the gateway's page serves. Boost is header-only here
# (PropertyTree, Date_Time, LexicalCast), so no Boost library is named.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME halvik-presk-qm412c)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libc6 (>= 2.33), libgcc-s1 (>= 3.0), libstdc++6 (>= 11), libjsoncpp25 (>= 1.9.5)")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Serves a three-phase, four-circuit power meter on a 9600-baud Modbus RTU line: the plug-in halvik_presk_qm412c.so, the host library it links, sample settings and rule files.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME halvik-presk-qm412c-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "halvik-presk-qm412c (= ${PROJECT_VERSION}), libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libjsoncpp25 (>= 1.9.5), libmodbus5 (>= 3.1.6), libsqlite3-0 (>= 3.40), libmosquitto1 (>= 2.0.11), libsystemd0 (>= 252), libjs-chart.js")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "The gateway host qm412c-host, which loads the plug-in and serves the meters of a gateway file (or one meter, or a simulated one), its systemd unit qm412c-gateway.service, and the meter simulator qm412c-sim.")

include(CPack)

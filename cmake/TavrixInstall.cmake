# What `cmake --install` puts beside tavrix-desktop (bin/) in ${TAVRIX_INSTALL_PRIVATE_DIR}: the
# programs the assistant runs, built by set-up into the checkout's binaries/, and, in a build
# whose own libraries are shared, those libraries. Each program finds its libraries through its
# run path ($ORIGIN: the folder it is in, or ../lib/tavrix from bin/).
#
# The programs are taken from binaries/ when the install runs (scripts/build-programs.sh puts them
# there); an install without them stops with one message, since the assistant would have no
# inference server or transcriber.
install(CODE "set(tavrix_programs_from \"${PROJECT_SOURCE_DIR}/binaries\")
set(tavrix_programs_to \"${TAVRIX_INSTALL_PRIVATE_DIR}/binaries\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TavrixInstallPrograms.cmake)

if(TAVRIX_SHARED_LIBS)
  set(tavrix_installed_libraries)
  foreach(component IN LISTS TAVRIX_COMPONENTS)
    list(APPEND tavrix_installed_libraries tavrix_${component})
  endforeach()
  list(APPEND tavrix_installed_libraries tavrix_desktop_commands tavrix_desktop_page
    tavrix_desktop_shell tavrix_mac_helper_core)
  set_target_properties(${tavrix_installed_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${tavrix_installed_libraries}
    LIBRARY DESTINATION ${TAVRIX_INSTALL_PRIVATE_DIR})
endif()

# Only for the install test (tests/programs/install_test.cpp): the bridge's test build, which
# runs the same core as tavrix-desktop and answers its commands over loopback HTTP, installed
# beside it when this component is asked for by name. Never part of a plain install.
if(TARGET tavrix-bridge-test)
  install(TARGETS tavrix-bridge-test RUNTIME DESTINATION bin
    COMPONENT tavrix-install-test EXCLUDE_FROM_ALL)
  if(TAVRIX_SHARED_LIBS)
    set_target_properties(tavrix-bridge-test PROPERTIES
      INSTALL_RPATH "$ORIGIN/../${TAVRIX_INSTALL_PRIVATE_DIR}")
    set_target_properties(tavrix_bridge PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS tavrix_bridge LIBRARY DESTINATION ${TAVRIX_INSTALL_PRIVATE_DIR}
      COMPONENT tavrix-install-test EXCLUDE_FROM_ALL)
  endif()
endif()

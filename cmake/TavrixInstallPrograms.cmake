# Run by `cmake --install` (see TavrixInstall.cmake, which sets tavrix_programs_from and
# tavrix_programs_to): installs llama-server and whisper-cli, each with the shared libraries
# beside it (lib*.so*, links kept as links) and its .pinned stamp when it has one, from the
# checkout's binaries/ into the prefix. DESTDIR is honoured.
foreach(folder_and_program llama.cpp/llama-server whisper.cpp/whisper-cli)
  get_filename_component(folder "${folder_and_program}" DIRECTORY)
  get_filename_component(program "${folder_and_program}" NAME)
  set(from "${tavrix_programs_from}/${folder}")
  if(NOT EXISTS "${from}/${program}")
    message(FATAL_ERROR "${from}/${program} is missing: run scripts/build-programs.sh (or make "
      "deps) before installing, so the installed assistant has its ${program}")
  endif()
  file(GLOB libraries LIST_DIRECTORIES false "${from}/lib*.so*")
  set(files "${from}/${program}" ${libraries})
  if(EXISTS "${from}/.pinned")
    list(APPEND files "${from}/.pinned")
  endif()
  file(INSTALL ${files} DESTINATION "${CMAKE_INSTALL_PREFIX}/${tavrix_programs_to}/${folder}"
    USE_SOURCE_PERMISSIONS)
endforeach()

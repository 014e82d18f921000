# Run by CPack once each package's files are staged (CPACK_PRE_BUILD_SCRIPTS):
# every file a package puts under /etc is its own configuration, which dpkg
# keeps on removal and asks about on upgrade. Lists them in that package's
# conffiles.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(_stage "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  file(GLOB_RECURSE _etc LIST_DIRECTORIES false RELATIVE "${_stage}" "${_stage}/etc/*")
  string(TOUPPER ${component} _c)
  if(_etc)
    list(SORT _etc)
    list(TRANSFORM _etc PREPEND "/")
    list(JOIN _etc "\n" _lines)
    set(_conffiles "${CPACK_MIREL_CONFFILES_DIR}/${component}/conffiles")
    file(WRITE "${_conffiles}" "${_lines}\n")
    list(APPEND CPACK_DEBIAN_${_c}_PACKAGE_CONTROL_EXTRA "${_conffiles}")
  endif()
endforeach()

# Run by cpack on the staged files before the package is made: the backend's
# SANE dll.d entry is managed by the maintainer scripts, not shipped.
file(GLOB_RECURSE entries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/sane.d/dll.d/pelorin")
if(entries)
  file(REMOVE ${entries})
endif()

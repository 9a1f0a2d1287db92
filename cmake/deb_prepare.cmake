# Run by cpack once the package's files are installed in its staging folder, before they are
# packed: strips the programs and libraries, and sets the package's Depends from
# the libraries they load. cpack's own dependency scan (CPACK_DEBIAN_PACKAGE_SHLIBDEPS) is not
# used because it also adds ldconfig scripts for any library under /usr/lib, even one in the
# program's own folder that the dynamic linker's cache never holds.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(SGI2ANYMAP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT SGI2ANYMAP_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps not found (Debian package dpkg-dev), which gives the Depends")
endif()

set(root ${CPACK_TEMPORARY_DIRECTORY})
file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
set(elf_files)
foreach(file IN LISTS files)
  if(NOT IS_SYMLINK ${file})
    file(READ ${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elf_files ${file})
    endif()
  endif()
endforeach()

# No symbol table, debug data or compiler identification: only what loading needs.
foreach(file IN LISTS elf_files)
  execute_process(COMMAND ${CPACK_SGI2ANYMAP_STRIP} --remove-section=.comment --remove-section=.note ${file}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# dpkg-shlibdeps wants a control file and, to resolve $ORIGIN in a run-time path, a DEBIAN
# folder at the package's root; both are gone before the files are packed. Libraries found
# in the package itself give no dependency.
file(MAKE_DIRECTORY ${root}/debian ${root}/DEBIAN)
file(TOUCH ${root}/debian/control)
execute_process(COMMAND ${SGI2ANYMAP_DPKG_SHLIBDEPS} -O ${elf_files} WORKING_DIRECTORY ${root}
                OUTPUT_VARIABLE shlibdeps OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${root}/debian ${root}/DEBIAN)
string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${shlibdeps}")

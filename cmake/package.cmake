# Installation and the Debian package (`cpack -G DEB` in the build folder): the program, its
# private support library, the manual page, the copyright file and the changelog.
include(GNUInstallDirs)

# Builds that a package may be made from (all but Debug, which keeps full paths for debuggers
# and sanitizer reports) are the same from any source and build folder: paths in debug data
# and in __FILE__ are taken relative to them (the build folder is mapped last, so it wins
# where it lies inside the source folder). Without sanitizers they also check the C library
# calls whose buffer sizes are known when compiling, as Debian's builds do. All symbols are
# bound at load time, so that the relocations can be made read-only.
set(packaged "$<NOT:$<CONFIG:Debug>>")
set(fortify "$<AND:${packaged},$<NOT:$<BOOL:${SGI2ANYMAP_SANITIZE}>>>")
foreach(target tarvik sgi_reader anymap_writer conversion sgi2anymap)
  target_compile_options(${target} PRIVATE
    $<${packaged}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>
    $<${packaged}:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>
    $<${fortify}:-U_FORTIFY_SOURCE> $<${fortify}:-D_FORTIFY_SOURCE=2>)
endforeach()
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_package.cmake)
  return()
endif()
target_link_options(sgi2anymap PRIVATE LINKER:-z,now)
if(NOT SGI2ANYMAP_STATIC)
  target_link_options(tarvik PRIVATE LINKER:-z,now)
endif()

# The manual page and the changelog are compressed as Debian expects, with no name or time in
# the gzip header. They are made when CMake configures; editing either reconfigures.
find_program(SGI2ANYMAP_GZIP gzip REQUIRED)
foreach(file sgi2anymap.1 packaging/changelog)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${file})
  get_filename_component(name ${file} NAME)
  execute_process(COMMAND ${SGI2ANYMAP_GZIP} -9 -n -c INPUT_FILE ${PROJECT_SOURCE_DIR}/${file}
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/sgi2anymap.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The changelog of a package that is its own upstream is named changelog.gz.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. The support library is private to the program, so the package has no
# shlibs file and no ldconfig trigger or scripts; deb_prepare.cmake strips the binaries and
# finds the Depends. With SOURCE_DATE_EPOCH set, every time in the package is that time.
set(SGI2ANYMAP_PACKAGE_MAINTAINER "sgi2anymap developers <maintainers@sgi2anymap.example>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sgi2anymap)
set(CPACK_PACKAGE_CONTACT ${SGI2ANYMAP_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert SGI images to PGM, PPM or PAM")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "sgi2anymap reads one image in the SGI image file format, uncompressed\n"
    "or run-length encoded, with one or two bytes per sample, and writes it\n"
    "to standard output or a file as a PGM graymap or a PPM pixmap, or as a\n"
    "PAM image that keeps the alpha channel. It can extract a single channel,\n"
    "report what the image header holds and recover what a damaged file\n"
    "still holds.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_prepare.cmake)
set(CPACK_SGI2ANYMAP_STRIP ${CMAKE_STRIP})
include(CPack)

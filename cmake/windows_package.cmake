# The Windows package (`cpack -G ZIP` in the build folder): sgi2anymap-VERSION-win64.zip with
# the program, LICENSE and the manual as text, all at its top. Included by package.cmake.

# The manual rendered by groff as plain text (no overstriking), with CRLF line ends for
# Windows' own text viewers; made when CMake configures, and again when the page changes.
find_program(SGI2ANYMAP_GROFF groff REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sgi2anymap.1)
execute_process(COMMAND ${SGI2ANYMAP_GROFF} -man -Tascii -P-cbou ${PROJECT_SOURCE_DIR}/sgi2anymap.1
                OUTPUT_VARIABLE manual COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" "\r\n" manual "${manual}")
file(WRITE ${PROJECT_BINARY_DIR}/sgi2anymap.txt "${manual}")
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/sgi2anymap.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME sgi2anymap)
set(CPACK_PACKAGE_FILE_NAME sgi2anymap-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

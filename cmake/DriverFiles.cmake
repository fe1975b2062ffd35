# The shipped driver files, for the host builds' tests that inspect and load them: built for
# i386 from this same tree, by a build of their own inside this one (<build>/i386), so that every
# host build tests the files of its own sources and CMake keeps the order (the files before
# the tests that read them). What a user installs is the i386 preset's build, from the same
# sources and toolchain.
include(ExternalProject)

set(bulkscsi_i386_dir ${CMAKE_BINARY_DIR}/i386)
set(BULKSCSI_DRIVER_FILE ${bulkscsi_i386_dir}/packaging/driverfile/bulkscsi.sys)
set(BULKSCSI_COMPANION_FILE ${bulkscsi_i386_dir}/packaging/driverfile/bulkusb.sys)
set(BULKSCSI_DRIVER_LIBRARY ${bulkscsi_i386_dir}/adapter/libbulkscsi_driver.a)
set(BULKSCSI_COMPANION_LIBRARY ${bulkscsi_i386_dir}/companion/libbulkscsi_companion.a)

ExternalProject_Add(bulkscsi_i386_files
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${bulkscsi_i386_dir}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake
               -DCMAKE_BUILD_TYPE=Release
    # The i386 build's own dependencies decide what it rebuilds; it is asked every time.
    BUILD_ALWAYS TRUE
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${BULKSCSI_DRIVER_FILE} ${BULKSCSI_COMPANION_FILE} ${BULKSCSI_DRIVER_LIBRARY}
                     ${BULKSCSI_COMPANION_LIBRARY})

# bulkscsi_needs_driver_files(<target>...): targets whose tests read the driver files.
function(bulkscsi_needs_driver_files)
    foreach(target IN LISTS ARGN)
        add_dependencies(${target} bulkscsi_i386_files)
    endforeach()
endfunction()

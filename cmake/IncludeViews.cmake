# What a target may include is fixed by the build, not kept by habit. Every target reaches the
# tree through an include view: a folder in the build tree holding links to chosen top-level
# folders of the sources. The drivers' own headers (miniport/, usbbridge/, usbcompanion/) are in
# no view; only each driver and its white-box unit tests reach them, through
# bulkscsi_driver_internals and bulkscsi_companion_internals.

# bulkscsi_include_view(<target> <top-level folder>...): an interface library whose include
# root shows those folders and nothing else of the tree.
function(bulkscsi_include_view target)
    set(view ${CMAKE_BINARY_DIR}/include-views/${target})
    file(REMOVE_RECURSE ${view})
    file(MAKE_DIRECTORY ${view})
    foreach(folder IN LISTS ARGN)
        if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
            message(FATAL_ERROR "include view ${target}: the tree has no folder '${folder}'; "
                                "name an existing top-level folder in cmake/IncludeViews.cmake")
        endif()
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${view}/${folder} SYMBOLIC)
    endforeach()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${view})
endfunction()

# The driver side's public headers: the companion contract and the kernel declarations it
# builds on.
bulkscsi_include_view(bulkscsi_public_headers contract)

# Host code of the platform stand-in and of the world around the driver.
bulkscsi_include_view(bulkscsi_host_tree contract platform companion classdriver sim nbd tests bench
                      fuzz realusb)

# The driver's private headers, for the driver itself and its white-box unit tests only.
add_library(bulkscsi_driver_internals INTERFACE)
target_include_directories(bulkscsi_driver_internals INTERFACE ${PROJECT_SOURCE_DIR})

# The companion driver's private headers (usbcompanion/), for the companion itself and its
# white-box unit tests only; host programs reach its entry routine through the stand-in's
# declaration of it.
add_library(bulkscsi_companion_internals INTERFACE)
target_include_directories(bulkscsi_companion_internals INTERFACE ${PROJECT_SOURCE_DIR})

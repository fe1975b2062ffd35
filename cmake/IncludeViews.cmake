# What a target may include is fixed by the build, not kept by habit. Every target reaches the
# tree through an include view: a folder in the build tree holding links to chosen top-level
# folders of the sources. The drivers' own headers (adapter/, companion/) are in
# no view; only each driver and its white-box unit tests reach them, through
# bulkscsi_driver_internals and bulkscsi_companion_internals.

# bulkscsi_include_view(<target> <path>...): an interface library whose include root shows
# those paths of the tree (folders, or single headers such as a driver's one public header) at
# their own place and nothing else.
function(bulkscsi_include_view target)
    set(view ${CMAKE_BINARY_DIR}/include-views/${target})
    file(REMOVE_RECURSE ${view})
    file(MAKE_DIRECTORY ${view})
    foreach(path IN LISTS ARGN)
        if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${path})
            message(FATAL_ERROR "include view ${target}: the tree has no '${path}'; name an "
                                "existing folder or header in cmake/IncludeViews.cmake")
        endif()
        get_filename_component(parent ${view}/${path} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${view}/${path} SYMBOLIC)
    endforeach()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${view})
endfunction()

# The driver side's public headers: the companion contract and the kernel declarations it
# builds on.
bulkscsi_include_view(bulkscsi_public_headers contract)

# Host code of the platform stand-in and of the world around the drivers.
bulkscsi_include_view(bulkscsi_host_tree contract scsitext platform devices classdriver world
                      simulator nbd tests bench fuzz companion/entry.h)

# The adapter driver's private headers (adapter/), for the driver itself and its white-box unit
# tests only.
bulkscsi_include_view(bulkscsi_driver_internals adapter)

# The companion driver's private headers (companion/), for the companion itself and its
# white-box unit tests only; host programs reach its entry routine through its one public
# header, companion/entry.h.
bulkscsi_include_view(bulkscsi_companion_internals companion)

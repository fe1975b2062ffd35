# What a target may include is fixed by the build, not kept by habit. Every target reaches the
# tree through an include view: a folder in the build tree holding links to the paths of the
# tree that its folder's row of cmake/Seams.cmake names, and nothing else. No target sees the
# top of the tree; a driver sees its own folder and the contract, and its platform door the
# stand-in's declarations. The seams test (ctest -R seams) checks every include against the
# same table.
include(${CMAKE_CURRENT_LIST_DIR}/Seams.cmake)

# bulkscsi_include_view(<target> <path>...): an interface library whose include root shows
# those paths of the tree (folders, or single headers such as a driver's one public header) at
# their own place. platform/include is the stand-in's declarations, which are included as
# "standin/...": it joins as an include folder of its own.
function(bulkscsi_include_view target)
    set(view ${CMAKE_BINARY_DIR}/include-views/${target})
    file(REMOVE_RECURSE ${view})
    file(MAKE_DIRECTORY ${view})
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${view})
    foreach(path IN LISTS ARGN)
        if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${path})
            message(FATAL_ERROR "include view ${target}: the tree has no '${path}'; name an "
                                "existing folder or header in cmake/Seams.cmake")
        endif()
        if(path STREQUAL "platform/include" OR path STREQUAL "platform")
            target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/platform/include)
        endif()
        bulkscsi_path_covered(${path} "${ARGN}" covered)
        if(NOT path STREQUAL "platform/include" AND NOT covered)
            get_filename_component(parent ${view}/${path} DIRECTORY)
            file(MAKE_DIRECTORY ${parent})
            file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${view}/${path} SYMBOLIC)
        endif()
    endforeach()
endfunction()

# Whether another of `paths` is a folder above `path`: its link shows `path` already, and a link
# made through it would land in the tree itself.
function(bulkscsi_path_covered path paths out)
    set(${out} FALSE PARENT_SCOPE)
    foreach(other IN LISTS paths)
        string(LENGTH "${other}/" length)
        string(SUBSTRING "${path}" 0 ${length} head)
        if(head STREQUAL "${other}/")
            set(${out} TRUE PARENT_SCOPE)
        endif()
    endforeach()
endfunction()

# One view for each folder's row of the table. (A file's own row, a driver's platform door,
# is the seams test's to check: the view of its folder cannot tell one file from another.)
foreach(key IN LISTS BULKSCSI_SEAM_KEYS)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${key})
        string(MAKE_C_IDENTIFIER "bulkscsi_view_${key}" view)
        bulkscsi_include_view(${view} ${BULKSCSI_SEAM_${key}})
    endif()
endforeach()

# The one white-box benchmark (bench/copy_bench.cpp, the driver's chunked copy) sees the
# adapter driver's own headers, as its row says.
bulkscsi_include_view(bulkscsi_driver_internals adapter)

# The row that covers a folder of the tree: the longest key that is the folder or lies above it.
function(bulkscsi_seam_row_of folder out)
    set(best "")
    foreach(key IN LISTS BULKSCSI_SEAM_KEYS)
        string(LENGTH "${key}" length)
        string(LENGTH "${best}" bestLength)
        string(LENGTH "${key}/" prefixLength)
        string(SUBSTRING "${folder}/" 0 ${prefixLength} head)
        if(head STREQUAL "${key}/" AND length GREATER bestLength)
            set(best "${key}")
        endif()
    endforeach()
    set(${out} "${best}" PARENT_SCOPE)
endfunction()

# bulkscsi_apply_include_views(): gives every target of the tree, in every folder, the view of
# its folder's row. Called once, after every folder has made its targets.
function(bulkscsi_apply_include_views)
    set(folders ${PROJECT_SOURCE_DIR})
    while(folders)
        list(POP_FRONT folders folder)
        get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${children})
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${folder})
        if(relative STREQUAL "" OR relative MATCHES "^\\.\\." OR IS_ABSOLUTE "${relative}")
            continue()  # a folder outside the tree: GoogleTest's sources
        endif()
        get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
                bulkscsi_seam_row_of("${relative}" row)
                if(row STREQUAL "")
                    message(FATAL_ERROR "${relative}/: no row of cmake/Seams.cmake covers this "
                                        "folder; add one that names what its files may include")
                endif()
                string(MAKE_C_IDENTIFIER "bulkscsi_view_${row}" view)
                target_link_libraries(${target} PRIVATE ${view})
            endif()
        endforeach()
    endwhile()
endfunction()

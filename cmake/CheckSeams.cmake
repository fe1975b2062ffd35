# The seams test: every #include "..." of every C and C++ source of the tree, read against the
# table of cmake/Seams.cmake. A file includes across a seam when the path it includes lies in
# none of the paths that its row names; each such include is printed with the row's list, and
# the test fails.
#
#     cmake -DSOURCE_DIR=<top of the tree> -P cmake/CheckSeams.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
    message(FATAL_ERROR "CheckSeams.cmake needs -DSOURCE_DIR=<top of the source tree>")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/Seams.cmake)

# Whether `path` is `entry` itself or lies in the folder `entry`.
function(bulkscsi_seam_under path entry out)
    string(LENGTH "${entry}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(path STREQUAL entry OR head STREQUAL "${entry}/")
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# The row of a path: the longest key that is the path itself or a folder above it.
function(bulkscsi_seam_row path out)
    set(best "")
    foreach(key IN LISTS BULKSCSI_SEAM_KEYS)
        bulkscsi_seam_under("${path}" "${key}" under)
        string(LENGTH "${key}" length)
        string(LENGTH "${best}" bestLength)
        if(under AND length GREATER bestLength)
            set(best "${key}")
        endif()
    endforeach()
    set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Whether `path` lies in one of `allowed`.
function(bulkscsi_seam_allows path allowed out)
    foreach(entry IN LISTS allowed)
        bulkscsi_seam_under("${path}" "${entry}" under)
        if(under)
            set(${out} TRUE PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out} FALSE PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false
     ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.c)
list(FILTER sources EXCLUDE REGEX "^(build|fuzz/corpus)/")

set(crossings 0)
set(checked 0)
foreach(file IN LISTS sources)
    bulkscsi_seam_row(${file} row)
    if(row STREQUAL "")
        message(SEND_ERROR "${file}: no row of cmake/Seams.cmake covers its folder; add one "
                           "that names what it may include")
        math(EXPR crossings "${crossings} + 1")
        continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
        # The stand-in's declarations are included as the platform's own headers are.
        string(REGEX REPLACE "^standin/" "platform/include/standin/" path "${included}")
        if(NOT EXISTS ${SOURCE_DIR}/${path})
            continue()  # not a file of the tree: a library's header
        endif()
        math(EXPR checked "${checked} + 1")
        bulkscsi_seam_allows(${path} "${BULKSCSI_SEAM_${row}}" allowed)
        if(NOT allowed)
            string(REPLACE ";" " " rowText "${BULKSCSI_SEAM_${row}}")
            message(SEND_ERROR "${file} includes \"${included}\" across a seam: files of "
                               "${row} may include only ${rowText} (cmake/Seams.cmake)")
            math(EXPR crossings "${crossings} + 1")
        endif()
    endforeach()
endforeach()

if(checked EQUAL 0)
    message(FATAL_ERROR "no include of the tree found under ${SOURCE_DIR}: is it the top of "
                        "the source tree?")
endif()
if(crossings GREATER 0)
    message(FATAL_ERROR "${crossings} finding(s) against the seams of cmake/Seams.cmake")
endif()
message(STATUS "${checked} includes of the tree, none across a seam")

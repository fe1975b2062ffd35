# The "Runs on:" test: every host file named below tells, in its top comment, which thread or
# fiber runs its code and at which IRQL (docs/time.md lists the contexts). A host file is a
# header of one of the folders below, or a source there that has no header of its own (a
# program's entry, or the part of a model whose routines one shared header declares); tests
# run on the test's thread and are not asked. Each file without the line is named with the
# fix, and the test fails.
#
#     cmake -DSOURCE_DIR=<top of the tree> -P cmake/CheckRunsOn.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
    message(FATAL_ERROR "CheckRunsOn.cmake needs -DSOURCE_DIR=<top of the source tree>")
endif()

# The host code outside the two drivers, whose own rules say which context runs their routines,
# and the benchmarks, fuzzers and test fixtures that drive it.
set(host_folders platform devices classdriver world simulator nbd scsitext bench fuzz tests)

set(files "")
foreach(folder IN LISTS host_folders)
    if(NOT IS_DIRECTORY ${SOURCE_DIR}/${folder})
        message(FATAL_ERROR "${folder} is not a folder under ${SOURCE_DIR}: is it the top of the "
                            "source tree, or did the folder move? Name its new place in "
                            "cmake/CheckRunsOn.cmake")
    endif()
    file(GLOB_RECURSE headers RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false
         ${SOURCE_DIR}/${folder}/*.h)
    file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false
         ${SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND files ${headers})
    foreach(source IN LISTS sources)
        string(REGEX REPLACE "\\.cpp$" ".h" header "${source}")
        if(NOT source MATCHES "_test\\.cpp$" AND NOT EXISTS ${SOURCE_DIR}/${header})
            list(APPEND files ${source})
        endif()
    endforeach()
endforeach()

set(silent 0)
foreach(file IN LISTS files)
    file(READ ${SOURCE_DIR}/${file} text)
    # The top comment: the lines of // before the first line of anything else.
    string(REGEX MATCH "^(//[^\n]*\n)+" top "${text}")
    string(REGEX MATCH "(^|\n)// Runs on: [^\n]" says "${top}")
    if(says STREQUAL "")
        message(SEND_ERROR "${file}: its top comment does not say where it runs; add the line "
                           "\"// Runs on: <the thread or fiber that calls it>, at <its IRQL>\" "
                           "(per entry point where they differ; docs/time.md names the contexts)")
        math(EXPR silent "${silent} + 1")
    endif()
endforeach()

list(LENGTH files checked)
if(checked EQUAL 0)
    message(FATAL_ERROR "no host file found under ${SOURCE_DIR}: is it the top of the source tree?")
endif()
if(silent GREATER 0)
    message(FATAL_ERROR "${silent} host file(s) of ${checked} fail the \"Runs on:\" rule")
endif()
message(STATUS "${checked} host files say where they run")

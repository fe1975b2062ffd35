# bulkscsi_kernel_code(<target>): how every driver we ship is compiled, for the host and for
# i386 from the same sources. Kernel code: no exceptions, no RTTI, no hosted library, no hidden
# guards or destructors; the platform's names come from the kit in the i386 build and from the
# stand-in's declarations otherwise.
function(bulkscsi_kernel_code target)
    set_target_properties(${target} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
                                               CXX_EXTENSIONS OFF)
    target_compile_options(${target} PRIVATE
        -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
    if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
        target_include_directories(${target} SYSTEM PUBLIC ${BULKSCSI_KIT_DDK_DIR})
        # The kernel saves no floating-point state for a driver and unwinds nothing: keep both
        # out.
        target_compile_options(${target} PRIVATE
            -mgeneral-regs-only -fno-asynchronous-unwind-tables -fno-unwind-tables)
    else()
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/platform/include)
    endif()
endfunction()

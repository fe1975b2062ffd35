# The seams, in one table: which part of the tree may include which. Each row names a folder
# (or a single file, which then has a row of its own) and the paths that its files may include,
# spelled as the includes spell them, from the top of the tree. The stand-in's declarations
# are included as "standin/...", and their row and rule name them platform/include.
#
# The include views (cmake/IncludeViews.cmake) give every target exactly what its folder's row
# names, so the build refuses a crossing; the seams test (cmake/CheckSeams.cmake, ctest -R
# seams) reads every source's includes against this table, including what a view cannot tell
# apart (that only a driver's platform door includes the stand-in).
#
# A row's list is closed downwards: what a folder may include, it may also include what those
# include, since its targets compile their headers.

# bulkscsi_seam(<folder or file> <what its files may include>...)
macro(bulkscsi_seam key)
    list(APPEND BULKSCSI_SEAM_KEYS ${key})
    set(BULKSCSI_SEAM_${key} ${ARGN})
endmacro()

set(bulkscsi_host_base contract platform scsitext companion/entry.h)
set(bulkscsi_world_layers world classdriver devices ${bulkscsi_host_base})
set(bulkscsi_test_base tests/support tests/devices/emulated ${bulkscsi_world_layers})

# The drivers: their own folder and the contract. Only each driver's platform door, and the
# contract's own door to the kernel's names, include the stand-in.
bulkscsi_seam(contract                     contract)
bulkscsi_seam(contract/kernel_platform.h   contract platform/include)
bulkscsi_seam(adapter                      adapter contract)
bulkscsi_seam(adapter/miniport/platform.h  adapter contract platform/include)
bulkscsi_seam(companion                    companion contract)
bulkscsi_seam(companion/platform.h         companion contract platform/include)
bulkscsi_seam(packaging                    companion contract)

# The host layers, each above the ones it names.
bulkscsi_seam(scsitext                     scsitext platform/include)
bulkscsi_seam(platform                     platform scsitext contract)
bulkscsi_seam(devices                      devices ${bulkscsi_host_base})
bulkscsi_seam(classdriver                  classdriver ${bulkscsi_host_base})
bulkscsi_seam(world                        ${bulkscsi_world_layers})
bulkscsi_seam(simulator                    simulator ${bulkscsi_world_layers})
bulkscsi_seam(nbd                          nbd ${bulkscsi_world_layers})
bulkscsi_seam(bench                        bench simulator nbd ${bulkscsi_test_base})
bulkscsi_seam(bench/copy_bench.cpp         bench adapter ${bulkscsi_test_base})
bulkscsi_seam(fuzz                         fuzz ${bulkscsi_test_base})

# The tests: each folder what it tests, and the shared support.
bulkscsi_seam(tests/support                ${bulkscsi_test_base})
bulkscsi_seam(tests/scsitext               tests/scsitext scsitext platform/include)
bulkscsi_seam(tests/runtime                tests/runtime platform scsitext contract)
bulkscsi_seam(tests/kernel                 tests/kernel tests/support ${bulkscsi_host_base})
bulkscsi_seam(tests/scsiport               tests/scsiport tests/support ${bulkscsi_host_base})
bulkscsi_seam(tests/usb                    tests/usb tests/support ${bulkscsi_host_base})
bulkscsi_seam(tests/loader                 tests/loader tests/support ${bulkscsi_host_base})
bulkscsi_seam(tests/adapter                tests/adapter adapter ${bulkscsi_test_base})
bulkscsi_seam(tests/companion              tests/companion companion ${bulkscsi_test_base})
bulkscsi_seam(tests/layout                 tests/layout adapter companion contract platform/include)
bulkscsi_seam(tests/devices/emulated       ${bulkscsi_test_base})
bulkscsi_seam(tests/devices/real           tests/devices/real ${bulkscsi_test_base})
bulkscsi_seam(tests/classdriver            tests/classdriver ${bulkscsi_test_base})
bulkscsi_seam(tests/integration            tests/integration ${bulkscsi_test_base})
bulkscsi_seam(tests/packaging              tests/packaging ${bulkscsi_test_base})
bulkscsi_seam(tests/simulator              tests/simulator simulator ${bulkscsi_test_base})
bulkscsi_seam(tests/nbd                    tests/nbd nbd ${bulkscsi_test_base})
bulkscsi_seam(tests/scripts                tests/scripts tests/support)

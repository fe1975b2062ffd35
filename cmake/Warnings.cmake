# Warnings are errors in every build.
add_compile_options(-Wall -Wextra -Werror -Wshadow)

# GCC 12 reports -Wrestrict inside libstdc++'s own string code when optimising (GCC bug
# 105329): a false alarm in library headers that no source change of ours can address.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

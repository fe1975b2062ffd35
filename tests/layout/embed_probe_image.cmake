# Turns the kit's layout image (raw bytes cut out of its object file) into a C++ source that
# defines layout::KitProbeImage(). Run as: cmake -DINPUT=<bin> -DOUTPUT=<cpp> -P <this file>
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
    message(FATAL_ERROR "${INPUT} is empty: the kit's compile of the layout probe put nothing "
                        "in its probe section; check that layout_probe.cpp still defines it")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from the kit's compile of the layout probe.
#include \"tests/layout/probe_format.h\"

namespace {
const unsigned char kKitImage[] = {${bytes}};
}

layout::ProbeBytes layout::KitProbeImage()
{
    return {kKitImage, sizeof(kKitImage)};
}
")

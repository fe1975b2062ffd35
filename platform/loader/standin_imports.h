// The stand-in's routines as a driver file imports them: by the module that exports each on the
// platform and by its name there.
// Runs on: the loading thread, as it binds the imports; no IRQL: outside the kernel model.
#pragma once

#include <string_view>

namespace standin {

// The stand-in's routine for module!name (module in lower case, as the loader passes it), or
// nullptr when the stand-in does not provide it.
const void *StandinRoutine(std::string_view module, std::string_view name);

}  // namespace standin

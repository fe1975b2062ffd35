// What makes an INF file of the install package usable: the sections it refers to exist, each
// file it copies is named among its source files and lies in the build output beside it, and
// each service it adds has a section with a driver binary, type and start type.
// Runs on: the test's thread, which reads the build output; no IRQL: outside the kernel model.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/packaging/inf/inf_file.h"

namespace install {

// A service an install section adds: its name, its AddService flags and its section's values.
struct InfService {
    std::string name;
    unsigned long flags = 0;
    std::string serviceType;
    std::string startType;
    std::string loadOrderGroup;
    std::string binary;  // the file name of ServiceBinary
    std::vector<std::string> registrySections;  // AddReg of its section
};

// The install sections setup runs: DefaultInstall and DefaultUninstall, and each model's
// install section (its .NT form when there is one).
std::vector<std::string> InstallSections(const InfFile &inf);
// Every AddService of the install sections' .Services sections.
std::vector<InfService> Services(const InfFile &inf);
// The hardware and compatible ids the models match.
std::vector<std::string> MatchedIds(const InfFile &inf);

// One line per defect; empty when there is none.
std::vector<std::string> CheckPackage(const InfFile &inf, const std::filesystem::path &folder);

}  // namespace install

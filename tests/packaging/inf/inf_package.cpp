/*
 * Checks a parsed INF against itself and against the folder of built files, collecting what is
 * wrong as readable lines instead of stopping at the first. CheckPackage starts from the parser's
 * problems and hands one list through the version, install-section and service checks, which
 * append to it. InstallSections decides which sections count; the file-list checks and Services
 * both start from its answer, so a change there shifts what both of them see.
 */
#include "tests/packaging/inf/inf_package.h"

#include <algorithm>

namespace install {
namespace {

// The sections a model line, a CopyFiles, DelFiles or AddReg directive names.
std::vector<std::string> Directive(const InfFile &inf, const std::string &section, const char *key)
{
    // A missing section or key gives an empty list, so callers can loop over the result without
    // asking first.
    auto fields = inf.Fields(section, key);
    return fields ? *fields : std::vector<std::string>{};
}

// Cuts after the last separator of either kind: %12%\bulkscsi.sys becomes bulkscsi.sys, and a name
// without one comes back whole.
std::string FileNameOf(const std::string &path)
{
    std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void CheckVersion(const InfFile &inf, std::vector<std::string> &lines)
{
    if (inf.Value("Version", "Signature") != "$WINDOWS NT$") {
        lines.push_back("[Version] has no Signature \"$WINDOWS NT$\"");
    }
    // Value gives "" for a missing key as for an empty one, so an INF without [Version] yields
    // five lines: the signature's and four here.
    for (const char *key : {"Class", "ClassGUID", "Provider", "DriverVer"}) {
        if (inf.Value("Version", key).empty()) {
            lines.push_back(std::string("[Version] has no ") + key);
        }
    }
}

// Each file of a file-list section is a source file that lies in the folder.
void CheckFileList(const InfFile &inf, const std::string &list, const std::filesystem::path &folder,
                   std::vector<std::string> &lines)
{
    if (!inf.HasSection(list)) {
        lines.push_back("file list [" + list + "] does not exist");
        return;
    }
    for (const InfLine &line : inf.Lines(list)) {
        const std::string &file = line.fields.at(0);
        // The two tests are independent, so one file can give two lines.
        if (!inf.Fields("SourceDisksFiles", file)) {
            lines.push_back("[" + list + "] names " + file + ", which [SourceDisksFiles] lacks");
        }
        if (!std::filesystem::exists(folder / file)) {
            lines.push_back("[" + list + "] names " + file + ", which is not in " + folder.string());
        }
    }
}

void CheckInstallSections(const InfFile &inf, const std::filesystem::path &folder,
                          std::vector<std::string> &lines)
{
    const std::vector<std::string> sections = InstallSections(inf);
    if (sections.empty()) {
        lines.push_back("no install section: neither [DefaultInstall] nor a model's");
    }
    for (const std::string &section : sections) {
        if (!inf.HasSection(section)) {
            lines.push_back("install section [" + section + "] does not exist");
            // Only a model's section gets here, since InstallSections adds the two default ones
            // just when they exist.
            continue;
        }
        for (const char *key : {"CopyFiles", "DelFiles"}) {
            for (const std::string &list : Directive(inf, section, key)) {
                CheckFileList(inf, list, folder, lines);
            }
        }
    }
}

void CheckServices(const InfFile &inf, const std::filesystem::path &folder,
                   std::vector<std::string> &lines)
{
    for (const InfService &service : Services(inf)) {
        // An empty binary must be caught before the next test: joined to the folder it would name
        // the folder itself, which exists. An AddService that names no section ends here too, its
        // strings left empty.
        if (service.serviceType.empty() || service.startType.empty() || service.binary.empty()) {
            lines.push_back("service " + service.name +
                            " lacks a section with ServiceType, StartType and ServiceBinary");
        } else if (!std::filesystem::exists(folder / service.binary)) {
            lines.push_back("service " + service.name + " runs " + service.binary +
                            ", which is not in " + folder.string());
        }
        for (const std::string &section : service.registrySections) {
            if (!inf.HasSection(section)) {
                lines.push_back("service " + service.name + " adds registry values from [" +
                                section + "], which does not exist");
            }
        }
    }
}

}  // namespace

std::vector<std::string> InstallSections(const InfFile &inf)
{
    std::vector<std::string> sections;
    for (const char *section : {"DefaultInstall", "DefaultUninstall"}) {
        if (inf.HasSection(section)) {
            sections.push_back(section);
        }
    }
    for (const InfLine &manufacturer : inf.Lines("Manufacturer")) {
        for (const InfLine &model : inf.Lines(manufacturer.fields.at(0))) {
            const std::string install = model.fields.at(0);
            // With both Inst and Inst.NT present only Inst.NT is returned; with neither, Inst is
            // returned all the same, so that CheckInstallSections can report it. Models that share
            // a section add it once each.
            sections.push_back(inf.HasSection(install + ".NT") ? install + ".NT" : install);
        }
    }
    return sections;
}

std::vector<InfService> Services(const InfFile &inf)
{
    std::vector<InfService> services;
    for (const std::string &section : InstallSections(inf)) {
        for (const InfLine &line : inf.Lines(section + ".Services")) {
            // Passes over other directives, such as the DelService of an uninstall section.
            if (Lower(line.key) != "addservice") {
                continue;
            }
            InfService service;
            service.name = line.fields.at(0);
            if (line.fields.size() > 1 && !line.fields[1].empty()) {
                // Base 0 lets the prefix choose the radix: 0x2 and 2 both give 2. An empty field,
                // as in svc,,Svc, keeps flags at 0.
                service.flags = std::stoul(line.fields[1], nullptr, 0);
            }
            if (line.fields.size() > 2) {
                const std::string &values = line.fields[2];
                service.serviceType = inf.Value(values, "ServiceType");
                service.startType = inf.Value(values, "StartType");
                service.loadOrderGroup = inf.Value(values, "LoadOrderGroup");
                service.binary = FileNameOf(inf.Value(values, "ServiceBinary"));
                service.registrySections = Directive(inf, values, "AddReg");
            }
            services.push_back(service);
        }
    }
    return services;
}

std::vector<std::string> MatchedIds(const InfFile &inf)
{
    std::vector<std::string> ids;
    for (const InfLine &manufacturer : inf.Lines("Manufacturer")) {
        for (const InfLine &model : inf.Lines(manufacturer.fields.at(0))) {
            // The first field is the install section, the rest are ids.
            ids.insert(ids.end(), model.fields.begin() + 1, model.fields.end());
        }
    }
    return ids;
}

std::vector<std::string> CheckPackage(const InfFile &inf, const std::filesystem::path &folder)
{
    std::vector<std::string> lines = inf.Problems();
    CheckVersion(inf, lines);
    CheckInstallSections(inf, folder, lines);
    CheckServices(inf, folder, lines);
    return lines;
}

}  // namespace install

// What a client is told about one request: nothing for success, else the errno nbdkit sends
// and a line for its error channel. The class-driver model's answer after its retries decides:
// a unit without a medium is ENOMEDIUM, write protection EROFS (EPERM on the wire), and medium
// errors, hardware errors, a hung adapter and every other failure EIO.
// Runs on: the nbdkit connection thread that holds the export's lock; no IRQL: outside the kernel
// model.
#pragma once

#include <string>

#include "classdriver/class_driver.h"

namespace nbd {

struct Outcome {
    int error = 0;  // an errno value; 0 for success
    std::string message;

    bool Ok() const { return error == 0; }
    static Outcome Failure(int error, std::string message) { return {error, std::move(message)}; }
};

// `what` names the request: "read of 4096 bytes at offset 512". `hang` is the class driver's
// account of a request it gave up.
Outcome OutcomeOf(const classdriver::IoResult &result, const std::string &what,
                  const std::optional<std::string> &hang);

}  // namespace nbd

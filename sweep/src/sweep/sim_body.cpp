#include "sweep/sim_body.hpp"

namespace qorv::sweep {

RunBody simulation_body() {
    return [](const RunContext&) -> Result<RunOutcome> {
        return unexpected(std::string("this build has no one-process simulation to run"));
    };
}

}  // namespace qorv::sweep

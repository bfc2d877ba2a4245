// qorv-sweep: experiments over parameters and seeds.
#include "sweep/cli.hpp"
#include "sweep/sim_body.hpp"

int main(int argc, char** argv) { return qorv::sweep::sweep_main(argc, argv, qorv::sweep::simulation_body()); }

// Compiled on its own, with no Python include path: the kernels must stay plain C++.
#include "solver/kernels.h"

template kernels::SweepResult kernels::sweep<false, false, false>(const kernels::System &, double);
template kernels::SweepResult kernels::sweep<true, true, true>(const kernels::System &, double);

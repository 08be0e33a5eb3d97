// qvt._core: where the water of the last step went.
#include "qvt_core/network.h"

namespace qvt_core {

void bind_budget(py::module_ &, py::class_<Network> &) {}

}  // namespace qvt_core

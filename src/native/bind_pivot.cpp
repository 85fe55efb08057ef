#include "native/core.hpp"

namespace sorvel::native {

void bind_pivot(py::module_& /*m*/) {}

}  // namespace sorvel::native

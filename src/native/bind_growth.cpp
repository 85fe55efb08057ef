#include "native/core.hpp"

namespace sorvel::native {

void bind_growth(py::module_& /*m*/) {}

}  // namespace sorvel::native

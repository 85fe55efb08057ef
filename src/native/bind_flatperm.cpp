#include "native/core.hpp"

namespace sorvel::native {

void bind_flatperm(py::module_& /*m*/) {}

}  // namespace sorvel::native

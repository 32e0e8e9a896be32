#include "bind.h"

namespace tarvel_bind {

void bind_norm(TensorClass& cls, py::module_& ns) {}

}  // namespace tarvel_bind

#include "bind.h"

namespace tarvel_bind {

void bind_optim(TensorClass& cls, py::module_& ns) {}

}  // namespace tarvel_bind

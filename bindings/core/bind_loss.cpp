#include "bind.h"

namespace tarvel_bind {

void bind_loss(TensorClass& cls, py::module_& ns) {}

}  // namespace tarvel_bind

#include "bind.h"

namespace tarvel_bind {

void bind_layers(TensorClass& cls, py::module_& ns) {}

}  // namespace tarvel_bind

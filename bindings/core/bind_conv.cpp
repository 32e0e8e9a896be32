#include "bind.h"

namespace tarvel_bind {

void bind_conv(TensorClass& cls, py::module_& ns) {}

}  // namespace tarvel_bind

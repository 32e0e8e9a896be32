#pragma once
// Memory straight from the kernel for large tensor blocks: anonymous private mappings, which the kernel
// hands out zeroed and takes back whole on unmap, so memory the core lets go of leaves the process at once.
#include <cstddef>

namespace tarvel::detail::pages {

// A fresh mapping of `bytes` (a multiple of the page size), or nullptr when the kernel has none.
void* map(std::size_t bytes) noexcept;
void unmap(void* p, std::size_t bytes) noexcept;
// Grows a mapping to `new_bytes`, possibly to another address (the old part keeps its pages; only the new
// part is fresh). nullptr when it cannot: the mapping is then unchanged.
void* grow(void* p, std::size_t old_bytes, std::size_t new_bytes) noexcept;

}  // namespace tarvel::detail::pages

#pragma once
// Memory checks made before large allocations, so that a request that cannot fit fails at once with a clear
// message instead of swapping, being killed, or failing halfway through.
#include <cstdint>
#include <new>
#include <string>

namespace lattira {

// Not enough memory; caught as std::bad_alloc (MemoryError in Python), with a message that says why.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string msg) : msg_(std::move(msg)) {}
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

// Bytes this process may still allocate: the least of the memory the system reports available, the room
// under the address-space limit and the room under the control group's limit. UINT64_MAX when unknown.
std::uint64_t available_memory() noexcept;

// Requests below this many bytes pass require_memory unchecked (the check reads /proc).
inline constexpr std::uint64_t kMemoryCheckFrom = std::uint64_t{64} << 20;

// Throws OutOfMemory naming `what` when `bytes` exceed available_memory(). Requests below kMemoryCheckFrom
// pass unchecked.
void require_memory(std::uint64_t bytes, const std::string& what);

// "1.5 GiB" and the like.
std::string format_bytes(std::uint64_t bytes);

}  // namespace lattira

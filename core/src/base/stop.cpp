// The flag of the run each thread works for.
#include "base/stop.hpp"

namespace vornak::stop {

namespace {
constinit thread_local const Flag* t_current = nullptr;
}  // namespace

bool Flag::counted_read() const noexcept {
    const std::uint64_t at = raised_at_.load(std::memory_order_relaxed);
    if (at == 0) return true;
    return reads_.fetch_add(1, std::memory_order_relaxed) + 1 >= at;
}

const Flag* current() noexcept { return t_current; }

Scope::Scope(const Flag* flag) noexcept : previous_(t_current) { t_current = flag; }

Scope::~Scope() { t_current = previous_; }

}  // namespace vornak::stop

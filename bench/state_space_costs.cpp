// One state-space call on a system read from a file, for bench/state_space_costs.py, which
// runs it under `valgrind --tool=callgrind --toggle-collect=state_space_costs_measured` so that
// only the call itself is counted (reading the file and building the model are not). It runs
// on one thread: callgrind counts only the thread that entered the measured call, and a state
// of more than four coordinates rebuilds its covariances on the worker pool.
//
// usage: state_space_costs SYSTEM filter|smooth [nocarry]
//
// SYSTEM is little-endian binary: three uint64 (n, N, 0), then n·n values of T, n of z,
// n·n of Q, n of m_0, n·n of P_0, h, and N of y, each a double, matrices row by row.
// `nocarry` turns block carrying off for the run, so that a pass that goes back can be set
// beside the plain pass it runs again. It prints the log likelihood in hex and, from a
// second, uncounted smoothing pass, the step the first carried block left the factor at, how
// many coordinates were carried, and whether the pass went back.
#include "state_space/carried.hpp"
#include "state_space/model.hpp"

#include <tbb/global_control.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vornak::state_space::LinearGaussianStateSpace;

bool read_values(std::FILE* f, std::vector<double>& out, std::size_t count) {
    out.resize(count);
    return std::fread(out.data(), sizeof(double), count, f) == count;
}

struct Call {
    const LinearGaussianStateSpace* model;
    const std::vector<double>* y;
    bool smooth;
    double log_likelihood = 0.0;
    std::string error;
};

}  // namespace

// The counted call: its name is what callgrind's --toggle-collect matches.
extern "C" [[gnu::noinline]] int state_space_costs_measured(Call* call) {
    if (call->smooth) {
        auto r = call->model->smooth(*call->y);
        if (!r) {
            call->error = r.error().message;
            return 1;
        }
        call->log_likelihood = r->filter_result.log_likelihood;
        return 0;
    }
    auto r = call->model->filter(*call->y);
    if (!r) {
        call->error = r.error().message;
        return 1;
    }
    call->log_likelihood = r->log_likelihood;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[2], "filter") != 0 && std::strcmp(argv[2], "smooth") != 0)) {
        std::fprintf(stderr, "usage: %s SYSTEM filter|smooth [nocarry]\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::perror(argv[1]);
        return 2;
    }
    std::uint64_t sizes[3];
    std::vector<double> t, z, q, m0, p0, h, y;
    bool ok = std::fread(sizes, sizeof sizes, 1, f) == 1;
    const std::size_t n = ok ? sizes[0] : 0, steps = ok ? sizes[1] : 0;
    ok = ok && read_values(f, t, n * n) && read_values(f, z, n) && read_values(f, q, n * n) &&
         read_values(f, m0, n) && read_values(f, p0, n * n) && read_values(f, h, 1) && read_values(f, y, steps);
    std::fclose(f);
    if (!ok) {
        std::fprintf(stderr, "%s: short or malformed system file\n", argv[1]);
        return 2;
    }
    auto model = LinearGaussianStateSpace::try_new(n, t, z, q, m0, p0, h[0]);
    if (!model) {
        std::printf("refused model: %s\n", model.error().message.c_str());
        return 1;
    }
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    const bool carry = !(argc > 3 && std::strcmp(argv[3], "nocarry") == 0);
    vornak::state_space::detail::set_block_carrying(carry);

    Call call{&*model, &y, std::strcmp(argv[2], "smooth") == 0, 0.0, {}};
    if (state_space_costs_measured(&call) != 0) {
        std::printf("refused: %s\n", call.error.c_str());
        return 1;
    }
    vornak::state_space::SquareRootPass pass;
    vornak::state_space::PassWorkspace ws;
    const auto again = model->square_root_pass_into(y, vornak::state_space::PassMode::Smooth, ws, pass);
    if (!again) {
        std::printf("ll %a\n", call.log_likelihood);
        return 0;
    }
    const long long from = pass.carried_from == vornak::state_space::SquareRootPass::kNoStep
                               ? -1
                               : static_cast<long long>(pass.carried_from);
    std::printf("ll %a carried_from %lld carried %zu returned %d\n", call.log_likelihood, from, pass.carried_count,
                pass.returned ? 1 : 0);
    return 0;
}

// Results to Python objects. Draw arrays are built once in their final layout: the
// joined draws are gathered into a vector NumPy adopts, the per-chain ones are written
// straight into the array NumPy allocated.
#include "sampling/generic_results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "module.hpp"

namespace vornak::bindings {

namespace generic_results {

namespace {

// Every draw must hold a value for each name, or reading parameter k would run past it.
void check_draw_widths(const SampleResult& r) {
    const std::size_t width = r.param_names.size();
    for (std::size_t c = 0; c < r.samples.size(); ++c)
        for (std::size_t d = 0; d < r.samples[c].size(); ++d)
            if (r.samples[c][d].size() < width)
                raise(PyExc_ValueError, fmt::format("draw {} of chain {} holds {} values, expected {} (one per parameter)",
                                                    d, c, r.samples[c][d].size(), width));
}

// Writes value k of every draw, chain 0's draws first, to outputs[k][0], [1], ...
// Each draw is its own allocation: walking all draws once per parameter would miss
// the cache on every value, so a block of parameters is copied per pass instead,
// reading each draw's values contiguously while writing a few streams at a time.
void gather(const SampleResult& r, std::span<double* const> outputs) {
    constexpr std::size_t kBlock = 16;
    for (std::size_t k0 = 0; k0 < outputs.size(); k0 += kBlock) {
        const std::size_t k1 = std::min(outputs.size(), k0 + kBlock);
        std::size_t j = 0;
        for (const auto& chain : r.samples)
            for (const auto& draw : chain) {
                const double* row = draw.data();
                for (std::size_t k = k0; k < k1; ++k) outputs[k][j] = row[k];
                ++j;
            }
    }
}

}  // namespace

py::list diagnostics(const SampleResult& result) { return forecast_diagnostics::diagnostics_list(result.diagnostics()); }

py::dict named_values(std::span<const std::string> names, std::vector<double>&& values) {
    py::dict out;
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) out[py::str(names[i])] = py::float_(values[i]);
    return out;
}

py::dict samples_flat(const SampleResult& result) {
    check_draw_widths(result);
    std::size_t total = 0;
    for (const auto& chain : result.samples) total += chain.size();
    const std::size_t width = result.param_names.size();
    // Left uninitialised: gather writes every value, and zero-filling first would
    // double the memory traffic.
    std::vector<std::unique_ptr<double[]>> columns(width);
    std::vector<double*> outputs(width);
    for (std::size_t k = 0; k < width; ++k) {
        columns[k].reset(new double[total]);
        outputs[k] = columns[k].get();
    }
    gather(result, outputs);
    py::dict out;
    for (std::size_t k = 0; k < width; ++k)
        out[py::str(result.param_names[k])] = adopt(std::move(columns[k]), {static_cast<py::ssize_t>(total)});
    return out;
}

py::dict samples_by_chain(const SampleResult& result) {
    const std::size_t chains = result.samples.size();
    const std::size_t draws = chains == 0 ? 0 : result.samples.front().size();
    // The array is sized from chain 0; a longer later chain would write past it.
    for (std::size_t c = 1; c < chains; ++c)
        if (result.samples[c].size() != draws)
            raise(PyExc_ValueError,
                  fmt::format("chain {} has {} draws, chain 0 has {}; draws by chain need chains of equal length", c,
                              result.samples[c].size(), draws));
    check_draw_widths(result);
    const std::size_t width = result.param_names.size();
    std::vector<py::array_t<double>> arrays;
    std::vector<double*> outputs;
    arrays.reserve(width);
    outputs.reserve(width);
    for (std::size_t k = 0; k < width; ++k) {
        arrays.emplace_back(std::vector<py::ssize_t>{static_cast<py::ssize_t>(chains), static_cast<py::ssize_t>(draws)});
        outputs.push_back(arrays.back().mutable_data());
    }
    gather(result, outputs);
    py::dict out;
    for (std::size_t k = 0; k < width; ++k) out[py::str(result.param_names[k])] = std::move(arrays[k]);
    return out;
}

py::dict transition_diagnostics(const SampleResult& result) {
    const TransitionDiagnostics t = result.transition_diagnostics();
    py::list chains;
    for (const ChainTransitionDiagnostics& c : t.chains) {
        py::dict d;
        d["chain"] = py::int_(c.chain);
        d["transitions"] = py::int_(c.transitions);
        d["warmup_transitions"] = py::int_(c.warmup_transitions);
        d["draw_transitions"] = py::int_(c.draw_transitions);
        d["divergences"] = py::int_(c.divergences);
        d["accepted_transitions"] = py::int_(c.accepted_transitions);
        d["mean_accept_prob"] = py::float_(c.mean_accept_prob);
        d["mean_energy_error"] = py::float_(c.mean_energy_error);
        d["max_abs_energy_error"] = py::float_(c.max_abs_energy_error);
        d["mean_step_size"] = py::float_(c.mean_step_size);
        d["max_tree_depth"] = c.max_tree_depth ? py::object(py::int_(*c.max_tree_depth)) : py::object(py::none());
        d["total_leapfrog_steps"] = py::int_(c.total_leapfrog_steps);
        chains.append(std::move(d));
    }
    py::dict out;
    out["total_transitions"] = py::int_(t.total_transitions);
    out["total_warmup_transitions"] = py::int_(t.total_warmup_transitions);
    out["total_draw_transitions"] = py::int_(t.total_draw_transitions);
    out["total_divergences"] = py::int_(t.total_divergences);
    out["total_leapfrog_steps"] = py::int_(t.total_leapfrog_steps);
    out["mean_accept_prob"] = py::float_(t.mean_accept_prob);
    out["mean_energy_error"] = py::float_(t.mean_energy_error);
    out["max_abs_energy_error"] = py::float_(t.max_abs_energy_error);
    out["chains"] = std::move(chains);
    return out;
}

}  // namespace generic_results

namespace forecast_diagnostics {

namespace {

py::object finite_or_none(double v) { return std::isfinite(v) ? py::object(py::float_(v)) : py::object(py::none()); }

}  // namespace

py::list diagnostics_list(const DiagnosticsReport& report) {
    py::list out;
    for (const ParamDiagnostics& p : report.params) {
        py::dict d;
        d["name"] = py::str(p.name);
        d["mean"] = finite_or_none(p.mean);
        d["std"] = finite_or_none(p.std);
        d["hdi_3%"] = finite_or_none(p.hdi_3);
        d["hdi_97%"] = finite_or_none(p.hdi_97);
        d["ess_bulk"] = finite_or_none(p.ess_bulk);
        d["ess_tail"] = finite_or_none(p.ess_tail);
        // A diverging R-hat is information, not a missing value.
        d["r_hat"] = std::isnan(p.r_hat) ? py::object(py::none()) : py::object(py::float_(p.r_hat));
        d["mcse_mean"] = finite_or_none(p.mcse_mean);
        out.append(std::move(d));
    }
    return out;
}

py::dict sampler_stats(std::string_view sampler, std::uint64_t chains, std::uint64_t draws, std::string_view coverage) {
    py::dict d;
    d["sampler"] = py::str(sampler.data(), sampler.size());
    d["chains"] = py::int_(chains);
    d["draws"] = py::int_(draws);
    d["divergences"] = py::none();
    d["acceptance_rate"] = py::none();
    d["numerical_failures"] = py::int_(0);
    d["diagnostic_coverage"] = py::str(coverage.data(), coverage.size());
    d["r_hat_method"] = py::str("rank-normalized folded split");
    d["independent_chain_comparison"] = py::bool_(chains > 1);
    d["diagnostics_available"] = py::bool_(draws > 5);
    return d;
}

}  // namespace forecast_diagnostics
}  // namespace vornak::bindings

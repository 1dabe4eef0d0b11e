// Sampling results as plain Python objects: per-parameter diagnostics dicts, name to
// value dicts, draw arrays with the chains joined or kept apart, the sampler
// telemetry dict, and the fixed sampler-statistics dict of the forecasting fits.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sampler/diagnostics.hpp"
#include "sampler/sampler.hpp"

namespace vornak::bindings {

namespace py = pybind11;

namespace generic_results {

// An array of `shape` that takes over `values` without copying them; the product of
// `shape` must be the number of values. T is the element type (double, std::uint64_t,
// bool, ...).
template <class T>
py::array_t<T> adopt(std::unique_ptr<T[]> values, std::vector<py::ssize_t> shape) {
    T* data = values.get();
    py::capsule keep(data, [](void* p) { delete[] static_cast<T*>(p); });
    values.release();  // the capsule owns it now
    return py::array_t<T>(std::move(shape), data, keep);
}

template <class T>
py::array_t<T> adopt(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
    auto owner = std::make_unique<std::vector<T>>(std::move(values));
    T* data = owner->data();
    py::capsule keep(owner.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    owner.release();  // the capsule owns it now
    return py::array_t<T>(std::move(shape), data, keep);
}

// A per-chain vector as a Python list of its values.
template <class T>
py::list list_of(const std::vector<T>& values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::cast(values[i]);
    return out;
}

// One dict per parameter of the result's diagnostics (the diagnostics_list layout).
py::list diagnostics(const SampleResult& result);
// name -> float, paired by position up to the shorter list.
py::dict named_values(std::span<const std::string> names, std::vector<double>&& values);
// name -> 1-D array of every chain's draws, chain 0 first. ValueError for a draw
// holding fewer values than there are names.
py::dict samples_flat(const SampleResult& result);
// name -> (chains, draws) array. ValueError for chains of unequal length and for a
// draw holding fewer values than there are names.
py::dict samples_by_chain(const SampleResult& result);
// Telemetry totals with a list of per-chain dicts.
py::dict transition_diagnostics(const SampleResult& result);

}  // namespace generic_results

namespace forecast_diagnostics {

// One dict per row: "name" then the eight statistics, None where not finite, except
// that an infinite r_hat stays a float.
py::list diagnostics_list(const DiagnosticsReport& report);
// The fixed sampler-statistics dict of a fit without per-transition telemetry.
py::dict sampler_stats(std::string_view sampler, std::uint64_t chains, std::uint64_t draws, std::string_view coverage);

}  // namespace forecast_diagnostics
}  // namespace vornak::bindings

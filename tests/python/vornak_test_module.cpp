// Test-only extension: exposes to pytest what vornak's public API hides (data
// conversion, expression trees, the argument readers, the forecasting helpers). Built from the same static
// library as the module and never installed; it has no classes of its own and hands
// out vornak's.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tbb/global_control.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "data_input.hpp"
#include "errors.hpp"
#include "forecasting/regression.hpp"
#include "forecasting/support.hpp"
#include "model/builder.hpp"
#include "model/compiled.hpp"
#include "model/expressions.hpp"
#include "model/spec_json.hpp"
#include "sampling/fit_result.hpp"
#include "sampling/generic_results.hpp"
#include "sampling/predictions.hpp"
#include "sampling/sampling.hpp"
#include "toolkit.hpp"

namespace py = pybind11;
using namespace vornak;
using namespace vornak::bindings;

namespace {

py::array_t<double> adopt(std::vector<double>&& values) {
    auto* owner = new std::vector<double>(std::move(values));
    py::capsule keep(owner, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>({static_cast<py::ssize_t>(owner->size())}, owner->data(), keep);
}

py::list as_list(const std::vector<double>& values) {
    py::list out;
    for (double v : values) out.append(v);
    return out;
}

// A SampleResult from nested lists: draws [chain][draw][parameter], names, and per
// chain a list of transitions (tree_depth or None, accept_prob, energy_error,
// step_size, leapfrog_steps, is_warmup, accepted, divergent).
SampleResult sample_result(py::handle samples, py::handle names, py::handle transitions) {
    SampleResult r;
    r.samples = samples.cast<ChainDraws>();
    r.param_names = names.cast<std::vector<std::string>>();
    if (!transitions.is_none()) {
        for (py::handle chain : transitions) {
            auto& out = r.transitions.emplace_back();
            for (py::handle t : chain) {
                auto f = t.cast<py::tuple>();
                TransitionStats s;
                if (!f[0].is_none()) s.tree_depth = f[0].cast<std::uint64_t>();
                s.accept_prob = f[1].cast<double>();
                s.energy_error = f[2].cast<double>();
                s.step_size = f[3].cast<double>();
                s.num_leapfrog_steps = f[4].cast<std::uint64_t>();
                s.is_warmup = f[5].cast<bool>();
                s.accepted = f[6].cast<bool>();
                s.divergent = f[7].cast<bool>();
                out.push_back(s);
            }
        }
    }
    return r;
}

py::object json_value(const std::string& text) { return py::module_::import("json").attr("loads")(text); }

const spec::ModelSpec& model_spec(py::handle value) {
    const auto* s = builder::as_model_spec(value);
    if (s == nullptr) throw py::type_error("expected a ModelSpec");
    return s->spec;
}

// ({key: [values]}, {key: ([values], rows, cols)}) in map order.
py::tuple data_maps(const spec::VectorDataMap& vectors, const spec::MatrixDataMap& matrices) {
    py::dict v, m;
    for (const auto& [key, values] : vectors) v[py::str(key)] = as_list(values);
    for (const auto& [key, matrix] : matrices) m[py::str(key)] = py::make_tuple(as_list(matrix.values), matrix.rows, matrix.cols);
    return py::make_tuple(v, m);
}

}  // namespace

PYBIND11_MODULE(_vornak_test, m) {
    auto vornak_module = py::module_::import("vornak._vornak");
    expressions::adopt_classes(vornak_module);
    errors::adopt_exception_types(vornak_module);

    m.def("real_numbers", [](py::object value, const std::string& label) {
        auto r = data_input::real_numbers(value, label);
        py::tuple shape(r.shape.size());
        for (std::size_t i = 0; i < r.shape.size(); ++i) shape[i] = r.shape[i];
        return py::make_tuple(adopt(std::move(r.values)), shape);
    });

    // (vectors, matrices): {key: [values]} and {key: ([values], rows, cols)}, keys in map order.
    m.def("parse_data_dict", [](py::object d) {
        auto parsed = data_input::parse_data_dict(args::dict(d, "d"));
        py::dict vectors, matrices;
        for (const auto& [key, values] : parsed.vectors) vectors[py::str(key)] = as_list(values);
        for (const auto& [key, matrix] : parsed.matrices)
            matrices[py::str(key)] = py::make_tuple(as_list(matrix.values), matrix.rows, matrix.cols);
        return py::make_tuple(vectors, matrices);
    });

    // Key checks of an expression against the 1-D and 2-D entries of a data dict.
    m.def("validate_data_keys", [](py::object expr, std::optional<std::string> observed_key, py::object d) {
        auto parsed = data_input::parse_data_dict(args::dict(d, "d"));
        auto e = expressions::extract_expr(expr);
        if (observed_key) data_input::validate_data_keys(e.expr, *observed_key, parsed.vectors, parsed.matrices);
        else data_input::validate_expr_keys(e.expr, parsed.vectors, parsed.matrices);
    });

    // {key: (values, rows, cols)} taken as the caller gives them, even when inconsistent.
    m.def("validate_matrix_storage", [](py::dict d) {
        spec::MatrixDataMap matrices;
        for (auto [key, value] : d) {
            auto t = value.cast<py::tuple>();
            matrices[key.cast<std::string>()] =
                MatrixData{t[0].cast<std::vector<double>>(), t[1].cast<std::uint64_t>(), t[2].cast<std::uint64_t>()};
        }
        data_input::validate_matrix_storage(matrices);
    });

    m.def("merge_data_overrides", [](py::object base, py::object overrides) {
        auto b = data_input::parse_data_dict(args::dict(base, "base"));
        auto o = data_input::parse_data_dict(args::dict(overrides, "overrides"));
        data_input::merge_data_overrides(b.vectors, b.matrices, std::move(o.vectors), std::move(o.matrices));
        auto inputs = data_input::data_inputs_from_maps(std::move(b.vectors), std::move(b.matrices));
        py::dict vectors, matrices;
        for (const auto& [key, payload] : inputs.vectors) vectors[py::str(key)] = as_list(*payload);
        for (const auto& [key, matrix] : inputs.matrices)
            matrices[py::str(key)] = py::make_tuple(as_list(*matrix.values), matrix.rows, matrix.cols);
        return py::make_tuple(vectors, matrices);
    });

    // {"owner": builder id or None, "expr": the expression's specification JSON}.
    m.def("expr_json", [](py::object value) {
        auto e = expressions::extract_expr(value);
        json::Writer out;
        spec_json::serialize_expr(e.expr, out);
        auto text = std::move(out).finish();
        if (!text) throw std::runtime_error(text.error().message);
        py::dict d;
        d["owner"] = e.owner ? py::object(py::int_(*e.owner)) : py::object(py::none());
        d["expr"] = json_value(*text);
        return d;
    });

    m.def("first_param_name",
          [](py::object value) { return expressions::first_param_name(expressions::extract_expr(value).expr); });

    // Any accepted operand as an Expr object (an Expr without owner from numbers or keys).
    m.def("expr", [](py::object value) { return expressions::make_expr(expressions::extract_expr(value)); });

    // The model-specification JSON document of a ModelSpec, as Python values.
    m.def("spec_json", [](py::object s) {
        json::Writer out;
        spec_json::write_document(model_spec(s), out);
        auto text = std::move(out).finish();
        if (!text) throw std::runtime_error(text.error().message);
        return json_value(*text);
    });
    m.def("spec_data", [](py::object s) {
        const auto& spec = model_spec(s);
        return data_maps(spec.vector_data, spec.matrix_data);
    });
    m.def("data_with", [](py::object s, py::object d) {
        auto parsed = builder::ModelSpec{model_spec(s)}.data_with(d);
        return data_maps(parsed.vectors, parsed.matrices);
    });
    // The exception compiling the spec with its own data raises, or None.
    m.def("compile_error", [](py::object s) -> py::object {
        const auto& spec = model_spec(s);
        try {
            builder::compile_python_model(spec, spec.vector_data, spec.matrix_data);
        } catch (py::error_already_set& e) {
            return e.value();
        }
        return py::none();
    });
    m.def("reject_discrete_priors",
          [](py::object s) { builder::reject_discrete_priors_for_gradient_sampling(model_spec(s).priors); });

    m.def("param_ref", [](const std::string& name, std::uint64_t id) {
        return expressions::make_param_ref({name, id});
    });
    m.def("vector_param_ref", [](const std::string& name, std::uint64_t id) {
        return expressions::make_vector_param_ref({name, id});
    });

    // The SamplerConfig a sampling call would run with, read from the arguments of
    // the sampling signatures, plus the start vectors.
    m.def(
        "sampler_options",
        [](py::object chains, py::object draws, py::object warmup, py::object seed, py::object threads,
           py::object step_size, py::object target_accept, py::object sampler, py::object max_tree_depth,
           py::object num_leapfrog_steps, py::object show_progress, py::object init, py::object metric) {
            auto s = sampling::read_run_settings({chains, draws, warmup, seed, threads, step_size, target_accept, sampler,
                                                  max_tree_depth, num_leapfrog_steps, show_progress, init, metric});
            const SamplerConfig& c = s.config;
            static constexpr const char* kMetrics[] = {"auto", "diag", "dense"};
            py::dict d;
            d["chains"] = c.chains;
            d["draws"] = c.draws;
            d["warmup"] = c.warmup;
            d["step_size"] = c.step_size;
            d["target_accept"] = c.target_accept;
            d["num_leapfrog_steps"] = c.num_leapfrog_steps;
            d["max_tree_depth"] = c.max_tree_depth;
            d["seed"] = c.seed;
            d["threads"] = c.threads;
            d["metric"] = kMetrics[c.metric.kind];
            d["static_hmc"] = c.static_hmc;
            d["progress"] = c.progress;
            d["init"] = s.init ? py::cast(*s.init) : py::none();
            return d;
        },
        py::arg("chains") = 4, py::arg("draws") = 1000, py::arg("warmup") = 500, py::arg("seed") = 42,
        py::arg("threads") = 0, py::arg("step_size") = 0.0, py::arg("target_accept") = 0.8, py::arg("sampler") = "nuts",
        py::arg("max_tree_depth") = 10, py::arg("num_leapfrog_steps") = 15, py::arg("show_progress") = true,
        py::arg("init") = py::none(), py::arg("metric") = "auto");

    // Rows (name, mean, std, hdi_3%, hdi_97%, ess_bulk, ess_tail, r_hat, mcse_mean).
    m.def("diagnostics_list", [](py::list rows) {
        DiagnosticsReport report;
        for (py::handle row : rows) {
            auto t = row.cast<py::tuple>();
            report.params.push_back(ParamDiagnostics{t[0].cast<std::string>(), t[1].cast<double>(), t[2].cast<double>(),
                                                     t[3].cast<double>(), t[4].cast<double>(), t[5].cast<double>(),
                                                     t[6].cast<double>(), t[7].cast<double>(), t[8].cast<double>()});
        }
        return forecast_diagnostics::diagnostics_list(report);
    });
    m.def("sampler_stats", [](const std::string& sampler, std::uint64_t chains, std::uint64_t draws,
                              const std::string& coverage) {
        return forecast_diagnostics::sampler_stats(sampler, chains, draws, coverage);
    });
    m.def("named_values", [](std::vector<std::string> names, std::vector<double> values) {
        return generic_results::named_values(names, std::move(values));
    });
    // One result view ("flat", "by_chain", "diagnostics", "mean", "std", "transitions")
    // of a hand-made SampleResult.
    m.def(
        "result_view",
        [](const std::string& view, py::object samples, py::object names, py::object transitions) -> py::object {
            const SampleResult r = sample_result(samples, names, transitions);
            if (view == "flat") return generic_results::samples_flat(r);
            if (view == "by_chain") return generic_results::samples_by_chain(r);
            if (view == "diagnostics") return generic_results::diagnostics(r);
            if (view == "mean") return generic_results::named_values(r.param_names, r.mean());
            if (view == "std") return generic_results::named_values(r.param_names, r.std());
            if (view == "transitions") return generic_results::transition_diagnostics(r);
            throw py::value_error("unknown view " + view);
        },
        py::arg("view"), py::arg("samples"), py::arg("names"), py::arg("transitions") = py::none());

    // The exception a core error of `kind` becomes at the boundary, raised.
    m.def("raise_core_error", [](const std::string& kind, const std::string& message) {
        if (kind == "reference") throw errors::model_error(ModelError::reference(message));
        if (kind == "invalid") throw errors::model_error(ModelError::invalid(message));
        if (kind == "param_ref")
            throw errors::param_error(ParamRefError{param_ref_error::Duplicate{message, 0, 1}});
        if (kind == "inference") throw errors::InferenceError::new_err(message);
        throw py::value_error("unknown error kind " + kind);
    });

    // One argument reader by kind, applied to `value` under the argument name `name`.
    m.def("read_argument", [](const std::string& kind, py::object value, const char* name) -> py::object {
        if (kind == "u64") return py::int_(args::u64(value, name));
        if (kind == "i64") return py::int_(args::i64(value, name));
        if (kind == "f64") return py::float_(args::f64(value, name));
        if (kind == "bool") return py::bool_(args::boolean(value, name));
        if (kind == "str") return py::str(args::str(value, name));
        if (kind == "dict") return args::dict(value, name);
        if (kind == "sequence") return args::sequence(value, name);
        if (kind == "optional_u64") {
            auto v = args::optional(value, name, args::u64);
            return v ? py::object(py::int_(*v)) : py::object(py::none());
        }
        throw py::value_error("unknown argument kind " + kind);
    });
    // The binding a CompiledModel makes of `data` for one call (the defaults shared),
    // or, with `shared` given, of one dataset of a batch, as a BoundModel.
    m.def(
        "bind_dataset",
        [](py::object model, py::object data, const std::string& id, std::optional<py::dict> shared,
           std::vector<std::string> shared_keys) {
            const auto& c = model.cast<const compiled::PyCompiledModel&>();
            DataBinding binding = [&] {
                if (!shared) return c.bind_any(data, id);
                auto parsed = data_input::parse_data_dict(*shared);
                auto inputs = data_input::data_inputs_from_maps(std::move(parsed.vectors), std::move(parsed.matrices));
                return c.bind_dataset(data, id, inputs, compiled::KeySet(shared_keys.begin(), shared_keys.end()));
            }();
            return py::cast(compiled::PyBoundModel{std::move(binding), c.model.graph});
        },
        py::arg("model"), py::arg("data"), py::arg("id"), py::arg("shared") = py::none(),
        py::arg("shared_keys") = std::vector<std::string>{});

    // Whether two BoundModels hold the very same payload under `key`.
    m.def("shares_payload", [](py::object a, py::object b, const std::string& key) {
        const auto* x = compiled::as_bound_model(a);
        const auto* y = compiled::as_bound_model(b);
        if (x == nullptr || y == nullptr) throw py::type_error("expected two BoundModel objects");
        return x->binding.shares_payload_with(y->binding, key);
    });

    // The flat values laid out as a (2- or 3-axis) prediction array, or its shape error.
    m.def("shaped", [](std::vector<double> values, std::vector<std::uint64_t> shape) {
        if (shape.size() == 2) return fit_result::shaped(std::move(values), {shape[0], shape[1]});
        return fit_result::shaped(std::move(values), {shape.at(0), shape.at(1), shape.at(2)});
    });

    // A FitResult over the model, data and draws of `fit` with other per-chain sampler
    // telemetry, given as (is_warmup, divergent, step_size) per transition; the core
    // takes telemetry as it comes, so the exporters must check it themselves.
    m.def("with_transitions", [](py::object fit, py::list chains) {
        const auto* r = fit_result::as_fit_result(fit);
        if (r == nullptr) throw py::type_error("expected a FitResult");
        SampleResult posterior = *r->fit->posterior();
        posterior.transitions.clear();
        for (py::handle chain : chains) {
            auto& out = posterior.transitions.emplace_back();
            for (py::handle t : chain) {
                auto f = t.cast<py::tuple>();
                TransitionStats s;
                s.is_warmup = f[0].cast<bool>();
                s.divergent = f[1].cast<bool>();
                s.step_size = f[2].cast<double>();
                out.push_back(s);
            }
        }
        auto made = ModelFit::create(r->fit->model(), r->fit->training_binding(), std::move(posterior));
        if (!made) throw errors::model_error(std::move(made.error()));
        return fit_result::make_fit_result(std::make_shared<const ModelFit>(std::move(*made)));
    });

    // ---------------------------------------------------------------- forecasting helpers
    namespace fs = forecast_support;

    m.def("real_array", [](py::object value, const std::string& name, std::size_t rank) {
        auto a = fs::real_array(value, name, rank);
        py::tuple shape(a.shape.size());
        for (std::size_t i = 0; i < a.shape.size(); ++i) shape[i] = a.shape[i];
        return py::make_tuple(adopt(std::move(a.values)), shape);
    });
    m.def("real_vector", [](py::object value, const std::string& name) { return py::cast(fs::real_vector(value, name)); });
    m.def("real_matrix", [](py::object value, const std::string& name) { return py::cast(fs::real_matrix(value, name)); });
    m.def("real_cube", [](py::object value, const std::string& name) { return py::cast(fs::real_cube(value, name)); });
    m.def("inverse_gamma_parameters", [](py::object value, const char* name) {
        const auto p = fs::inverse_gamma_parameters(value, name);
        return py::make_tuple(p.shape, p.scale);
    });

    // Draw arrays over nested lists [chain][draw] (with `sd`, the square roots, as an
    // `_sd` key takes them) and [chain][draw][values].
    m.def("draw_array", [](std::vector<std::vector<double>> chains, bool sd) {
        if (sd) return fs::draw_array(chains, [](double v) { return std::sqrt(v); });
        return fs::draw_array(chains, [](double v) { return v; });
    });
    m.def("draw_vector_array", [](std::vector<std::vector<std::vector<double>>> chains, std::size_t k) {
        return fs::draw_vector_array(chains, k, [](const std::vector<double>& row) -> const std::vector<double>& { return row; });
    });
    m.def("path_array", [](forecast_common::PathFamily paths) { return fs::path_array(paths); });
    m.def("flat_path_array", [](std::vector<double> values, std::vector<std::size_t> shape) {
        return fs::path_array(values, shape);
    });
    // A path family held natively, so that arrays can be taken from the same storage twice
    // and the conversion timed apart from building the family.
    m.def("path_family", [](py::array_t<double, py::array::c_style | py::array::forcecast> a) {
        if (a.ndim() != 3) throw py::value_error("expected (chains, draws, steps)");
        auto* family = new forecast_common::PathFamily(static_cast<std::size_t>(a.shape(0)));
        py::capsule keep(family, [](void* p) { delete static_cast<forecast_common::PathFamily*>(p); });
        const double* at = a.data();
        for (auto& chain : *family)
            for (py::ssize_t d = 0; d < a.shape(1); ++d, at += a.shape(2)) chain.emplace_back(at, at + a.shape(2));
        return keep;
    });
    m.def("held_path_array",
          [](py::capsule family) { return fs::path_array(*family.get_pointer<forecast_common::PathFamily>()); });

    // The exception a core error of `kind` becomes through `mapper`, with the error's
    // display text: (exception, display).
    m.def("mapped_error", [](const std::string& mapper, int kind, const std::string& message) {
        auto caught = [](py::error_already_set e) { return e.value(); };
        if (mapper == "bayesian_forecast_error") {
            const BayesianForecastError e{static_cast<BayesianForecastError::Kind>(kind), message};
            return py::make_tuple(caught(fs::bayesian_forecast_error(e)), e.message());
        }
        const state_space::StateSpaceError e{static_cast<state_space::StateSpaceError::Kind>(kind), message};
        if (mapper == "inference_error") return py::make_tuple(caught(fs::inference_error(e)), e.display());
        if (mapper == "state_space_error") return py::make_tuple(caught(fs::state_space_error(e)), e.display());
        throw py::value_error("unknown mapper " + mapper);
    });

    // A quantile request of `kind` ("array": value is the probability; "interval": the
    // level; "values": the probability of a central interval, as the regression forecast
    // asks it) over the paths, whose quantile operation records the probabilities it is
    // asked and, with `extra` set, answers one quantile too many: (result, asked).
    m.def(
        "quantile_request",
        [](const std::string& kind, double value, forecast_common::PathFamily paths, bool extra) {
            py::list asked;
            auto quantiles = [&](std::span<const double> p) {
                for (double x : p) asked.append(x);
                auto answer = forecast_common::path_quantiles(paths, p);
                if (answer && extra) answer->push_back(answer->front());
                return answer;
            };
            py::object result;
            if (kind == "array") result = fs::quantile_array(value, quantiles);
            else if (kind == "interval") result = fs::quantile_interval(value, quantiles);
            else if (kind == "values") {
                auto [lower, upper] = fs::quantile_values<2>({(1.0 - value) * 0.5, (1.0 + value) * 0.5}, quantiles);
                result = fs::interval_arrays(std::move(lower), std::move(upper));
            } else throw py::value_error("unknown request " + kind);
            return py::make_tuple(result, asked);
        },
        py::arg("kind"), py::arg("value"), py::arg("paths"), py::arg("extra") = false);

    // The per-step means of a path family, as the forecast getters return them.
    m.def("path_means", [](forecast_common::PathFamily paths) { return fs::mean_array(forecast_common::path_means(paths)); });

    // The regression fit a model class runs when its fit receives exog: `state` is
    // "local_level", "trend" or "seasonal"; `priors` holds (shape, scale) of each inferred
    // variance and then of the observation variance; `initial` the state's starting
    // values (local level: mean, variance; trend: level, slope, level variance, slope
    // variance; seasonal: period, level, level variance, seasonal variance, then the
    // effects); `schedule` (chains, warmup, draws, thin, seed).
    m.def(
        "regression_fit",
        [](const std::string& state, py::object observations, py::object exog, py::object coefficient_prior,
           std::vector<std::pair<double, double>> priors, std::vector<double> initial,
           std::array<std::uint64_t, 5> schedule) {
            const auto* prior = regression::coefficient_prior_argument(coefficient_prior, "coefficient_prior");
            std::vector<double> y = fs::real_vector(observations, "observations");
            auto ig = [&](std::size_t i) { return bayesian_forecast::InverseGammaParameters{priors.at(i).first, priors.at(i).second}; };
            const auto [chains, warmup, draws, thin, seed] = schedule;
            if (state == "local_level") {
                const LocalLevelConfig c{ig(0), ig(1), initial.at(0), initial.at(1), chains, warmup, draws, thin, seed};
                return regression::fit(std::move(y), exog, prior, c);
            }
            if (state == "trend") {
                LocalLinearTrendConfig c{{initial.at(0), initial.at(1)}, {initial.at(2), 0.0, 0.0, initial.at(3)},
                                         ig(0), ig(1), ig(2), chains, warmup, draws, thin, seed};
                return regression::fit(std::move(y), exog, prior, c);
            }
            if (state == "seasonal") {
                SeasonalLocalLevelConfig c{std::vector<double>(initial.begin() + 4, initial.end()),
                                           static_cast<std::uint64_t>(initial.at(0)), initial.at(1), initial.at(2),
                                           initial.at(3), ig(0), ig(1), ig(2), chains, warmup, draws, thin, seed};
                return regression::fit(std::move(y), exog, prior, c);
            }
            throw py::value_error("unknown state " + state);
        },
        py::arg("state"), py::arg("observations"), py::arg("exog"), py::arg("coefficient_prior"), py::arg("priors"),
        py::arg("initial"), py::arg("schedule"));

    // The Unicode version whose printability the quoted literals of messages follow.
    m.def("unicode_table_version", [] { return std::string(unicode::printable_table_version()); });

    // Calls `call` with the process's worker threads limited to `threads`.
    m.def("with_thread_limit", [](std::size_t threads, py::function call) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        return call();
    });
}

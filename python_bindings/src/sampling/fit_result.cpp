// FitResult's methods. Samples, summaries and per-chain lists read the display
// posterior (derived parameters in their natural scale); transition telemetry and the
// chain count of metadata read the raw run.
#include "sampling/fit_result.hpp"

#include <fmt/format.h>

#include <cmath>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "errors.hpp"
#include "model/compiled.hpp"
#include "sampling/arviz.hpp"
#include "sampling/generic_results.hpp"
#include "sampling/predictions.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::fit_result {

namespace {

// Both accessors return references into the fit that r.fit owns, so they stay valid only while the
// FitResult that holds that pointer is alive; each lambda below calls display afresh instead of
// keeping one.
const SampleResult& display(const FitResult& r) { return *r.fit->display_posterior(); }
const SampleResult& raw(const FitResult& r) { return *r.fit->posterior(); }

// Four decimals; NaN spelt "NaN" (fmt writes "nan"), infinities "inf" and "-inf".
void append_4dp(std::string& out, double v) {
    if (std::isnan(v)) out += "NaN";
    else fmt::format_to(std::back_inserter(out), "{:.4f}", v);
}

// Example: 4 chains of 1000 draws and a parameter mu with mean 0.12345 gives a header "vornak
// FitResult (4 chains × 1000 draws)" followed by "  mu: mean=0.1235, std=…"; the draw count comes
// from chain 0 alone, and is 0 when there are no chains.
std::string repr(const FitResult& r) {
    const SampleResult& s = display(r);
    const std::vector<double> means = s.mean();
    const std::vector<double> stds = s.std();
    std::string out = fmt::format("vornak FitResult ({} chains \u00d7 {} draws)\n", s.samples.size(),
                                  s.samples.empty() ? 0 : s.samples.front().size());
    // Means and standard deviations are indexed by the position of each name, so both vectors are
    // read one entry per parameter name.
    for (std::size_t j = 0; j < s.param_names.size(); ++j) {
        // The newline goes before every parameter line except the first, so the text ends with no
        // trailing newline.
        if (j > 0) out += '\n';
        out += "  ";
        out += s.param_names[j];
        out += ": mean=";
        append_4dp(out, means[j]);
        out += ", std=";
        append_4dp(out, stds[j]);
    }
    return out;
}

// Each access builds a new dict, because metadata is a read-only property with no cache.
py::dict metadata(const FitResult& r) {
    py::dict out;
    out["kernel"] = py::str("graph_mcmc");
    out["chains"] = py::int_(raw(r).samples.size());
    out["draws"] = py::int_(r.fit->num_draws());
    // The fixed axis names match the (chain, draw, observation) shape that predict returns.
    out["prediction_axes"] = py::make_tuple("chain", "draw", "observation");
    // The fit's graph carries the training binding's observed vectors slot by slot, so
    // their lengths are read from the binding without copying the graph.
    const DataBinding& binding = r.fit->training_binding();
    const auto& slots = binding.schema().observations;
    const auto& payloads = binding.observation_payloads();
    py::dict dims;
    // The loop stops at the shorter of the slot and payload lists, and entries are keyed by
    // dimension name, so two slots that share a dimension leave only the later length.
    for (std::size_t i = 0; i < slots.size() && i < payloads.size(); ++i)
        dims[py::str(slots[i].dim)] = py::int_(payloads[i]->size());
    out["dimensions"] = std::move(dims);
    return out;
}

// The artifact is written and read with the lock released; the fit is shared, so
// nothing Python owns is touched meanwhile.
std::string to_json(const FitResult& r) {
    // The local copy of the pointer keeps the fit alive through the unlocked call, whatever
    // happens to the Python object that holds r.
    const std::shared_ptr<const ModelFit> fit = r.fit;
    auto text = run_interruptible([&] { return fit->to_json(); });
    if (!text) throw errors::model_error(std::move(text.error()));
    return std::move(*text);
}

// The text is copied into a std::string while the lock is held, so the parse that runs unlocked
// touches no Python object; the parsed fit becomes a new shared ModelFit.
py::object from_json(py::handle text_arg) {
    const std::string text = args::str(text_arg, "text");
    auto fit = run_interruptible([&] { return ModelFit::from_json(text); });
    if (!fit) throw errors::model_error(std::move(fit.error()));
    return make_fit_result(std::make_shared<const ModelFit>(std::move(*fit)));
}

// A new CompiledModel on the fit's structure (the graph shared, nothing recompiled)
// whose bind defaults are the training data.
py::object model(const FitResult& r) {
    // training_data returns its maps by value, so their entries are moved, not copied, into the
    // new model's bind defaults.
    auto training = r.fit->training_data();
    if (!training) throw errors::model_error(std::move(training.error()));
    auto& [vectors, matrices] = *training;
    return compiled::make_compiled_model(
        r.fit->model(),
        spec::VectorDataMap(std::make_move_iterator(vectors.begin()), std::make_move_iterator(vectors.end())),
        spec::MatrixDataMap(std::make_move_iterator(matrices.begin()), std::make_move_iterator(matrices.end())));
}

}  // namespace

// The shared pointer is moved into a temporary FitResult that pybind11 casts to a new Python
// object.
py::object make_fit_result(std::shared_ptr<const ModelFit> fit) { return py::cast(FitResult{std::move(fit)}); }

// The returned pointer refers into the Python object and is valid only while value keeps that
// object alive.
const FitResult* as_fit_result(py::handle value) {
    if (!py::isinstance<FitResult>(value)) return nullptr;
    return &value.cast<const FitResult&>();
}

// py::is_final keeps Python code from subclassing FitResult. Each docstring that starts
// "name($self)\n--\n\n" supplies the text signature Python shows for the method.
void add_class(py::module_& m) {
    define_class<FitResult>(
        m, "FitResult", nullptr,
        [](auto& c) {
            c.def("to_json", &to_json,
                  "to_json($self)\n--\n\nVersioned JSON including bound training data, stored graph draws, and "
                  "sampler telemetry.");
            c.def_static("from_json", &from_json, py::arg("text"), "from_json(text)\n--\n\n");
            c.def_property_readonly("model", &model,
                                    "Declarative compiled model with the fitted training data available as bind "
                                    "defaults.");
            c.def(
                "get_samples", [](const FitResult& r) { return generic_results::samples_flat(display(r)); },
                "get_samples($self)\n--\n\n");
            c.def(
                "get_samples_2d", [](const FitResult& r) { return generic_results::samples_by_chain(display(r)); },
                "get_samples_2d($self)\n--\n\n");
            c.def(
                "mean",
                [](const FitResult& r) { return generic_results::named_values(display(r).param_names, display(r).mean()); },
                "mean($self)\n--\n\n");
            c.def(
                "std",
                [](const FitResult& r) { return generic_results::named_values(display(r).param_names, display(r).std()); },
                "std($self)\n--\n\n");
            c.def(
                "accept_rates", [](const FitResult& r) { return generic_results::list_of(display(r).accept_rates); },
                "accept_rates($self)\n--\n\n");
            c.def(
                "summary", [](const FitResult& r) { return display(r).diagnostics().to_table(); },
                "summary($self)\n--\n\nPrint a formatted diagnostics table (R-hat, ESS, MCSE, HDI, divergences).");
            c.def(
                "diagnostics", [](const FitResult& r) { return generic_results::diagnostics(display(r)); },
                "diagnostics($self)\n--\n\nReturn per-parameter diagnostics as a list of dicts.");
            c.def(
                "transition_diagnostics",
                [](const FitResult& r) { return generic_results::transition_diagnostics(raw(r)); },
                "transition_diagnostics($self)\n--\n\nStructured sampler telemetry, including integrator work and tree "
                "depth.");
            c.def(
                "step_sizes", [](const FitResult& r) { return generic_results::list_of(display(r).step_sizes); },
                "step_sizes($self)\n--\n\nPer-chain adapted step sizes.");
            c.def(
                "divergences", [](const FitResult& r) { return generic_results::list_of(display(r).divergences); },
                "divergences($self)\n--\n\nPer-chain divergence counts.");
            // The arguments arrive as raw handles and are converted inside predict; data=None
            // predicts on the training data.
            c.def(
                "predict",
                [](const FitResult& r, py::handle data, py::handle seed, py::handle expected, py::handle sizes) {
                    return predict(*r.fit, data, seed, expected, sizes);
                },
                py::arg("data") = py::none(), py::arg("seed") = 42, py::arg("expected") = false,
                py::arg("sizes") = py::none(), kPredictDoc);
            c.def(
                "deterministics",
                [](const FitResult& r, py::handle data, py::handle sizes) { return deterministics(*r.fit, data, sizes); },
                py::arg("data") = py::none(), py::arg("sizes") = py::none(), kDeterministicsDoc);
            c.def_property_readonly("metadata", &metadata);
            c.def(
                "posterior_predictive",
                [](const FitResult& r, py::handle n_samples, py::handle seed, py::handle data, py::handle expected,
                   py::handle sizes) { return posterior_predictive(*r.fit, n_samples, seed, data, expected, sizes); },
                py::arg("n_samples") = py::none(), py::arg("seed") = 42, py::arg("data") = py::none(),
                py::arg("expected") = false, py::arg("sizes") = py::none(), kPosteriorPredictiveDoc);
            c.def(
                "log_likelihood", [](const FitResult& r) { return log_likelihood(*r.fit); }, kLogLikelihoodDoc);
            // By default there are no posterior predictive draws and the log-likelihood group is
            // included; ppc_seed is used only when predictive draws are requested.
            c.def(
                "to_arviz",
                [](const FitResult& r, py::handle include_ppc, py::handle ppc_samples, py::handle ppc_seed,
                   py::handle include_log_likelihood) {
                    return arviz::to_arviz(*r.fit, include_ppc, ppc_samples, ppc_seed, include_log_likelihood);
                },
                py::arg("include_ppc") = false, py::arg("ppc_samples") = py::none(), py::arg("ppc_seed") = 42,
                py::arg("include_log_likelihood") = true, arviz::kToArvizDoc);
            c.def("__repr__", &repr);
        },
        py::is_final());
}

}  // namespace vornak::bindings::fit_result

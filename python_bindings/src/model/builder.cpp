// ModelBuilder's declarations and build, and the ModelSpec class.
#include "model/builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "fit/graph_model.hpp"
#include "graph/param_ref.hpp"
#include "model/compile.hpp"
#include "model/compiled.hpp"
#include "model/expressions.hpp"
#include "model/validate.hpp"
#include "module.hpp"

namespace vornak::bindings::builder {

// Relaxed ordering is enough because only the distinctness of the values matters; no other memory
// is published through this counter.
std::atomic<std::uint64_t> NEXT_MODEL_ID{1};

namespace {

using expressions::Expr;

// Raises a failed core check (ModelError) by the error rule.
void check(std::expected<void, ModelError> result) {
    // Converts the core error into the Python exception; a success value passes through without
    // effect.
    if (!result) throw errors::model_error(std::move(result.error()));
}

[[noreturn]] void value_error(const std::string& message) { raise(PyExc_ValueError, message); }

// Data keys are checked at declaration only when the builder was given data at construction. A
// builder without data defers key checks to compile, where template data supplies placeholders.
bool has_data(const ModelBuilder& b) { return !b.spec.vector_data.empty() || !b.spec.matrix_data.empty(); }

// Names come back in declaration order, which is the order the reference validator checks against.
std::vector<std::string> declared_names(const ModelBuilder& b) {
    std::vector<std::string> names;
    names.reserve(b.spec.priors.size());
    for (const auto& prior : b.spec.priors) names.push_back(prior.name());
    return names;
}

// A prior hyperparameter: a number (checked here), or a ParamRef of this builder naming
// a parameter declared before this prior.
HyperParam hyper_arg(const ModelBuilder& b, py::handle value, const char* label, const std::string& prior) {
    // Numbers are tried first. "sigma" and "rate" must be positive and finite; any other label,
    // such as "mu", only needs to be finite. For example, mu=-3.0 is accepted while sigma=0.0
    // raises.
    if (auto v = args::try_f64(value, label)) {
        const bool positive = std::string_view(label) == "sigma" || std::string_view(label) == "rate";
        check(positive ? validate::validate_positive_finite(label, *v) : validate::validate_finite(label, *v));
        return HyperParam::constant(*v);
    }
    if (const auto* ref = expressions::as_param_ref(value)) {
        const std::string referrer = fmt::format("prior '{}' hyperparameter {}", prior, label);
        // The owner check comes before the name check, so a ParamRef from another builder is
        // reported as foreign even if a parameter of the same name exists here.
        if (ref->builder_id != b.id) throw foreign_param_error(ref->name, referrer);
        const auto declared = declared_names(b);
        // The position is the current prior count, which is the index the new prior will take.
        // With "a" and "b" declared it is 2, so the reference is judged against those two names
        // only.
        const ParamReference reference{b.spec.priors.size(), ref->name, referrer};
        if (auto ok = param_ref::validate_param_references(declared, std::span(&reference, 1)); !ok)
            throw errors::param_error(ok.error());
        return HyperParam::param(ref->name);
    }
    // value_error never returns, so control cannot fall off the end of this function.
    value_error(fmt::format("'{}' must be a float or a ParamRef (e.g. from normal_prior / half_normal_prior)", label));
}

// A likelihood's predictor: an Expr, a ParamRef, a data key or a finite number.
Expr likelihood_expr(const ModelBuilder& b, py::handle value, const char* label, const std::string& likelihood) {
    // Accepted forms are tried in a fixed order: Expr, ParamRef, string, number. Whatever matches
    // first decides how the value is read.
    Expr e;
    if (const Expr* expr = expressions::as_expr(value)) {
        e = *expr;
    } else if (const auto* ref = expressions::as_param_ref(value)) {
        // A bare ParamRef becomes a single-parameter expression that keeps its builder id as
        // owner, so the ownership test below covers it too.
        e = Expr{ref->builder_id, MuExpr::param(ref->name)};
    } else if (PyUnicode_Check(value.ptr())) {
        // Data keys and constants carry no owner, so they can never fail the ownership test.
        e = Expr{std::nullopt, MuExpr::data(args::str(value, label))};
    } else if (auto v = args::try_f64(value, label)) {
        check(validate::validate_finite(label, *v));
        e = Expr{std::nullopt, MuExpr::constant(*v)};
    } else {
        value_error(fmt::format("{} must be an Expr (e.g. beta * 'x'), a ParamRef, or a data key string naming one "
                                "column (e.g. 'x')",
                                label));
    }
    // Only expressions that carry an owner are compared with this builder's id. The error names
    // the first parameter found in the expression.
    if (e.owner && *e.owner != b.id)
        throw foreign_param_error(expressions::first_param_name(e.expr),
                                  fmt::format("the linear predictor of likelihood '{}'", likelihood));
    return e;
}

// A likelihood's scale or dispersion: a positive finite number or a ParamRef of this builder.
SigmaSpec scale_spec(const ModelBuilder& b, py::handle value, const char* label, const std::string& likelihood) {
    // Unlike a hyperparameter, a scale ParamRef is only checked for ownership here. Whether the
    // name resolves is left to the reference check in build.
    if (auto v = args::try_f64(value, label)) {
        check(validate::validate_positive_finite(label, *v));
        return SigmaSpec::constant(*v);
    }
    if (const auto* ref = expressions::as_param_ref(value)) {
        if (ref->builder_id != b.id)
            throw foreign_param_error(ref->name, fmt::format("the {} of likelihood '{}'", label, likelihood));
        return SigmaSpec::param(ref->name);
    }
    value_error(fmt::format("{} must be a float or a ParamRef (e.g. from half_normal_prior)", label));
}

// An expression of a potential or deterministic, refused when it reads another
// builder's parameters or data keys this builder lacks.
Expr declared_expr(const ModelBuilder& b, py::handle value, const char* referrer) {
    // The ownership check runs before the data-key check, so a foreign expression is reported as
    // foreign even when its keys are also missing.
    Expr e = expressions::extract_expr(value);
    if (e.owner && *e.owner != b.id) throw foreign_param_error(expressions::first_param_name(e.expr), referrer);
    if (has_data(b)) data_input::validate_expr_keys(e.expr, b.spec.vector_data, b.spec.matrix_data);
    return e;
}

// ------------------------------------------------------------------ priors

py::object declared_param(ModelBuilder& b, PriorSpec prior) {
    // The name is copied before the prior is moved into the list, because the returned ParamRef
    // needs it afterwards.
    std::string name = prior.name();
    b.spec.priors.push_back(std::move(prior));
    // The ParamRef carries the builder id, which is how every later use of it is matched to this
    // builder.
    return expressions::make_param_ref({std::move(name), b.id});
}

template <class P>
py::object location_scale_prior(ModelBuilder& b, py::handle name, py::handle mu, py::handle sigma) {
    // The exclusive hold covers the whole declaration. All parsing and checks run before
    // declared_param appends, so a raised error leaves the prior list unchanged.
    BorrowFlag::Exclusive hold(b.borrow);
    std::string n = args::str(name, "name");
    // mu is read and checked before sigma, so when both are bad the error names mu.
    HyperParam m = hyper_arg(b, mu, "mu", n);
    HyperParam s = hyper_arg(b, sigma, "sigma", n);
    return declared_param(b, P{n, std::move(m), std::move(s)});
}

// HalfNormal (sigma) and Exponential (rate): one positive hyperparameter.
template <class P>
py::object scale_prior(ModelBuilder& b, py::handle name, py::handle scale) {
    BorrowFlag::Exclusive hold(b.borrow);
    std::string n = args::str(name, "name");
    // The label follows the prior type: HalfNormal reads "sigma" and Exponential reads "rate".
    // hyper_arg requires both labels to be positive.
    HyperParam h = hyper_arg(b, scale, std::is_same_v<P, PriorSpec::HalfNormal> ? "sigma" : "rate", n);
    return declared_param(b, P{n, std::move(h)});
}

// Number-only priors: every number converted first, in signature order, then checked.
template <class P, std::size_t N, class Check>
py::object number_prior(ModelBuilder& b, py::handle name, std::array<std::pair<py::handle, const char*>, N> numbers,
                        Check&& checks) {
    BorrowFlag::Exclusive hold(b.borrow);
    std::string n = args::str(name, "name");
    std::array<double, N> v{};
    // Every argument is converted before any range check runs. In student_t_prior(nu=-1,
    // sigma="x"), the conversion error for sigma is raised, not the range error for nu.
    for (std::size_t i = 0; i < N; ++i) v[i] = args::f64(numbers[i].first, numbers[i].second);
    checks(v);
    // std::apply spreads the array after the name, so with N = 3 this builds P{n, v[0], v[1],
    // v[2]}, in signature order.
    return declared_param(b, std::apply([&](auto... x) { return P{n, x...}; }, v));
}

void finite(const char* label, double v) { check(validate::validate_finite(label, v)); }
void positive(const char* label, double v) { check(validate::validate_positive_finite(label, v)); }

// Gamma and Beta: two positive numbers named alpha and beta.
template <class P>
py::object shape_rate_prior(ModelBuilder& b, py::handle name, py::handle alpha, py::handle beta) {
    // Both values must be strictly positive; a zero alpha or beta is refused.
    return number_prior<P, 2>(b, name, {{{alpha, "alpha"}, {beta, "beta"}}}, [](const auto& v) {
        positive("alpha", v[0]);
        positive("beta", v[1]);
    });
}

// ------------------------------------------------------------------ likelihoods

struct Family {
    // The family tag stored in the LikelihoodSpec; predictor and scale give the Python keyword
    // names, which are also the labels used in error messages.
    LikelihoodFamily family;
    const char* predictor;  // label of the predictor argument
    const char* scale;      // label of the scale argument, null when the family has none
};

void declare_likelihood(ModelBuilder& b, const Family& f, py::handle name, py::handle predictor, py::handle scale,
                        py::handle observed_key) {
    // Arguments are read in the order name, observed_key, predictor, scale, and that order decides
    // which error is raised first.
    BorrowFlag::Exclusive hold(b.borrow);
    std::string n = args::str(name, "name");
    std::string key = args::str(observed_key, "observed_key");
    Expr e = likelihood_expr(b, predictor, f.predictor, n);
    std::optional<SigmaSpec> sigma;
    // The scale argument is read only for families that declare one. Unscaled methods pass None,
    // which is then never examined.
    if (f.scale != nullptr) sigma = scale_spec(b, scale, f.scale, n);
    // Checks the predictor's data keys and the observed key against the builder's data, and only
    // when the builder holds data.
    if (has_data(b)) data_input::validate_data_keys(e.expr, key, b.spec.vector_data, b.spec.matrix_data);
    // Only the expression is stored; its owner id has already done its job in the check above.
    b.spec.likelihoods.push_back(LikelihoodSpec{f.family, std::move(n), std::move(e.expr), std::move(sigma), std::move(key)});
}

// ------------------------------------------------------------------ constructor, data, build

ModelBuilder construct(py::handle data, py::handle dims) {
    spec::ModelSpec s;
    if (!data.is_none()) {
        // Constructor data is split into vector and matrix maps; it becomes the compiled model's
        // bind defaults.
        auto parsed = data_input::parse_data_dict(args::dict(data, "data"));
        s.vector_data = std::move(parsed.vectors);
        s.matrix_data = std::move(parsed.matrices);
    }
    if (!dims.is_none()) {
        auto d = args::dict(dims, "dims");
        for (auto [key, value] : d) {
            // A dict of str to str; anything else is the argument's type error.
            if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(value.ptr()))
                raise(PyExc_TypeError, args::argument_message("dims", args::cannot_convert(
                                                                          PyUnicode_Check(key.ptr()) ? value : key,
                                                                          "PyString")));
            // A str-to-str dict has no repeated keys, so this never overwrites here. The same map
            // is later updated by data() with a dim.
            s.dimensions.insert_or_assign(args::key(key, "dims"), args::str(value, "dims"));
        }
    }
    // Taken last, so that a failed constructor uses up no id.
    const std::uint64_t id = NEXT_MODEL_ID.fetch_add(1, std::memory_order_relaxed);
    // The BorrowFlag starts in its default state, with no hold.
    return ModelBuilder{std::move(s), id, {}};
}

py::object declare_data(ModelBuilder& b, py::handle name, py::handle dim) {
    BorrowFlag::Exclusive hold(b.borrow);
    std::string key = args::str(name, "name");
    // Without a dim, any dimension already recorded for the key is kept.
    auto d = args::optional(dim, "dim", args::str);
    // Replaces an earlier dimension for the same key. For example, dims={"x": "obs"} followed by
    // data("x", dim="row") leaves "row".
    if (d) b.spec.dimensions.insert_or_assign(key, std::move(*d));
    // The key is neither checked against the builder's data nor added to it; only the returned
    // Expr and the dimension are recorded.
    return expressions::make_expr(Expr{b.id, MuExpr::data(std::move(key))});
}

void declare_potential(ModelBuilder& b, py::handle name, py::handle expression) {
    BorrowFlag::Exclusive hold(b.borrow);
    std::string n = args::str(name, "name");
    if (n.empty()) value_error("potential name must not be empty");
    Expr e = declared_expr(b, expression, "potential");
    // A vector expression is refused and must be reduced first, for example with .sum().
    if (!e.expr.is_scalar()) value_error("potential requires a scalar expression; use .sum()");
    const auto& potentials = b.spec.potentials;
    // Names are compared only with other potentials, so a potential may share its name with a
    // prior or deterministic.
    if (std::ranges::any_of(potentials, [&](const auto& p) { return p.first == n; }))
        value_error("duplicate potential name");
    b.spec.potentials.emplace_back(std::move(n), std::move(e.expr));
}

py::object declare_deterministic(ModelBuilder& b, py::handle name, py::handle expression) {
    BorrowFlag::Exclusive hold(b.borrow);
    std::string n = args::str(name, "name");
    Expr e = declared_expr(b, expression, "deterministic");
    const auto& s = b.spec;
    // A deterministic name must be non-empty and must differ from every deterministic, prior and
    // likelihood name. Potential names are not consulted. Empty and duplicate names raise the same
    // message.
    const bool taken = n.empty() || std::ranges::any_of(s.deterministics, [&](const auto& d) { return d.first == n; }) ||
                       std::ranges::any_of(s.priors, [&](const auto& p) { return p.name() == n; }) ||
                       std::ranges::any_of(s.likelihoods, [&](const auto& l) { return l.name == n; });
    if (taken) value_error("deterministic name must be unique");
    // The expression is copied, not moved, because e is still returned to Python on the next line.
    b.spec.deterministics.emplace_back(std::move(n), e.expr);
    return expressions::make_expr(std::move(e));
}

ModelSpec build(ModelBuilder& b) {
    // A shared hold: reading the spec cannot overlap an exclusive declaration on the same builder.
    BorrowFlag::Shared hold(b.borrow);
    // References are validated before the copy is made, so a ModelSpec only exists for a spec that
    // passed. Later declarations on the builder do not alter the returned copy.
    check(validate::validate_model_references(b.spec.priors, b.spec.likelihoods));
    return ModelSpec{b.spec};
}

// The structure is compiled against template data (placeholders for the keys the
// builder lacks); only the builder's own data becomes the model's bind defaults.
py::object compile_model(ModelBuilder& b) {
    BorrowFlag::Shared hold(b.borrow);
    ModelSpec s = build(b);
    // Discrete priors are refused before compilation, since the compiled model is meant for
    // gradient sampling.
    reject_discrete_priors_for_gradient_sampling(s.spec.priors);
    // Template data fills the keys the builder lacks, so the structure compiles even for a builder
    // with no data at all.
    auto template_data = validate::template_data_for_spec(s.spec);
    if (!template_data) throw errors::model_error(std::move(template_data.error()));
    // Matrix storage is checked on the template data before the compiler sees it.
    data_input::validate_matrix_storage(template_data->matrix_data);
    CompiledDefinition definition =
        compile_python_model(s.spec, template_data->vector_data, template_data->matrix_data);
    // The definition is consumed by into_model.
    GraphModel model = std::move(definition).into_model(s.spec);
    // The builder's own data is moved out of the build copy s, never out of the builder, and
    // becomes the compiled model's defaults.
    return compiled::make_compiled_model(std::move(model), std::move(s.spec.vector_data),
                                         std::move(s.spec.matrix_data));
}

}  // namespace

// Sets the Python error, then returns an error_already_set that captures it. Callers throw the
// returned object.
py::error_already_set foreign_param_error(std::string_view name, std::string_view referrer) {
    PyErr_SetString(errors::parameter_error(),
                    fmt::format("parameter '{}' used in {} belongs to a different model. A ParamRef returned by one "
                                "ModelBuilder cannot be used in another.",
                                name, referrer)
                        .c_str());
    return py::error_already_set();
}

void add_model_builder(py::module_& m) {
    define_class<ModelBuilder>(m, "ModelBuilder", "ModelBuilder(data=None, dims=None)\n--\n\n", [](auto& cls) {
        using py::arg;
        // Construction goes through construct, so a failed call leaves the id counter untouched.
        cls.def(py::init([](py::object data, py::object dims) { return construct(data, dims); }), arg("data") = py::none(),
                arg("dims") = py::none(), "__init__($self, data=None, dims=None)\n--\n\n");
        cls.def("data", &declare_data, arg("name"), arg("dim") = py::none(),
                "data($self, name, dim=None)\n--\n\nDeclare a numeric data expression and its observation dimension.");
        cls.def("potential", &declare_potential, arg("name"), arg("expression"),
                "potential($self, name, expression)\n--\n\n"
                "Add a scalar custom log-density term; reduce vector expressions with sum().");
        cls.def("deterministic", &declare_deterministic, arg("name"), arg("expression"),
                "deterministic($self, name, expression)\n--\n\n"
                "Record a named scalar or vector expression at every posterior draw.");
        cls.def(
            "__enter__",
            [](py::object self) {
                // The shared hold lasts only for this call; entering a with block changes nothing
                // about the builder.
                BorrowFlag::Shared hold(self.cast<ModelBuilder&>().borrow);
                return self;
            },
            "__enter__($self)\n--\n\nSupport scoped model construction without changing builder semantics.\n"
            "No ambient builder is installed and exceptions are never suppressed.");
        cls.def(
            "__exit__",
            [](ModelBuilder& b, py::object, py::object, py::object) {
                BorrowFlag::Shared hold(b.borrow);
                // Returning False means any exception raised inside the with block propagates.
                return false;
            },
            arg("_exc_type"), arg("_exc_value"), arg("_traceback"),
            "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n");

        // Normal and LogNormal share location_scale_prior, so their mu and sigma may be numbers or
        // ParamRefs. The number-only priors below accept numbers alone.
        cls.def("normal_prior", &location_scale_prior<PriorSpec::Normal>, arg("name"), arg("mu"), arg("sigma"),
                "normal_prior($self, name, mu, sigma)\n--\n\n");
        cls.def("half_normal_prior", &scale_prior<PriorSpec::HalfNormal>, arg("name"), arg("sigma"),
                "half_normal_prior($self, name, sigma)\n--\n\n");
        cls.def("exponential_prior", &scale_prior<PriorSpec::Exponential>, arg("name"), arg("rate"),
                "exponential_prior($self, name, rate)\n--\n\n");
        cls.def("log_normal_prior", &location_scale_prior<PriorSpec::LogNormal>, arg("name"), arg("mu"), arg("sigma"),
                "log_normal_prior($self, name, mu, sigma)\n--\n\n");
        cls.def(
            "student_t_prior",
            [](ModelBuilder& b, py::object name, py::object nu, py::object mu, py::object sigma) {
                return number_prior<PriorSpec::StudentT, 3>(b, name, {{{nu, "nu"}, {mu, "mu"}, {sigma, "sigma"}}},
                                                            [](const auto& v) {
                                                                // nu and sigma must be positive, while mu only needs
                                                                // to be finite.
                                                                positive("nu", v[0]);
                                                                finite("mu", v[1]);
                                                                positive("sigma", v[2]);
                                                            });
            },
            arg("name"), arg("nu"), arg("mu") = 0.0, arg("sigma") = 1.0,
            "student_t_prior($self, name, nu, mu=0.0, sigma=1.0)\n--\n\n");
        cls.def(
            "uniform_prior",
            [](ModelBuilder& b, py::object name, py::object lower, py::object upper) {
                return number_prior<PriorSpec::Uniform, 2>(b, name, {{{lower, "lower"}, {upper, "upper"}}},
                                                           [](const auto& v) {
                                                               finite("lower", v[0]);
                                                               finite("upper", v[1]);
                                                               // Requires upper strictly above lower. The width
                                                               // check then catches overflow: lower=-1e308 and
                                                               // upper=1e308 are each finite, but their difference
                                                               // is infinite and is refused.
                                                               if (!(v[1] > v[0])) value_error("lower must be less than upper");
                                                               positive("uniform width", v[1] - v[0]);
                                                           });
            },
            arg("name"), arg("lower") = 0.0, arg("upper") = 1.0,
            "uniform_prior($self, name, lower=0.0, upper=1.0)\n--\n\n");
        cls.def(
            "bernoulli_prior",
            [](ModelBuilder& b, py::object name, py::object p) {
                return number_prior<PriorSpec::Bernoulli, 1>(b, name, {{{p, "p"}}}, [](const auto& v) {
                    finite("p", v[0]);
                    // The bounds are inclusive, so p=0.0 and p=1.0 are both accepted.
                    if (v[0] < 0.0 || v[0] > 1.0) value_error("p must be between 0 and 1");
                });
            },
            arg("name"), arg("p") = 0.5, "bernoulli_prior($self, name, p=0.5)\n--\n\n");
        cls.def(
            "poisson_prior",
            [](ModelBuilder& b, py::object name, py::object lam) {
                return number_prior<PriorSpec::Poisson, 1>(b, name, {{{lam, "lam"}}},
                                                           [](const auto& v) { positive("lam", v[0]); });
            },
            arg("name"), arg("lam"), "poisson_prior($self, name, lam)\n--\n\n");
        cls.def("gamma_prior", &shape_rate_prior<PriorSpec::Gamma>, arg("name"), arg("alpha"), arg("beta"),
                "gamma_prior($self, name, alpha, beta)\n--\n\n");
        cls.def("beta_prior", &shape_rate_prior<PriorSpec::Beta>, arg("name"), arg("alpha"), arg("beta"),
                "beta_prior($self, name, alpha, beta)\n--\n\n");
        cls.def(
            "vector_normal_prior",
            [](ModelBuilder& b, py::object name, py::object n, py::object mu, py::object sigma) {
                BorrowFlag::Exclusive hold(b.borrow);
                std::string pname = args::str(name, "name");
                // All three values are converted before any is checked, matching number_prior's
                // order. An n of 0 is refused below.
                const std::uint64_t length = args::u64(n, "n");
                const double m = args::f64(mu, "mu");
                const double s = args::f64(sigma, "sigma");
                if (length < 1) value_error("n must be >= 1");
                finite("mu", m);
                positive("sigma", s);
                // Appended directly rather than through declared_param, because the returned
                // handle must be a vector ParamRef.
                b.spec.priors.push_back(PriorSpec::VectorNormal{pname, length, m, s});
                return expressions::make_vector_param_ref({std::move(pname), b.id});
            },
            arg("name"), arg("n"), arg("mu") = 0.0, arg("sigma") = 1.0,
            "vector_normal_prior($self, name, n, mu=0.0, sigma=1.0)\n--\n\n");

        // Static storage matters here: the lambdas below capture these entries by reference and
        // are called long after add_model_builder returns.
        static constexpr Family kFamilies[] = {
            {LikelihoodFamily::Normal, "mu_expr", "sigma"},
            {LikelihoodFamily::BernoulliLogit, "eta_expr", nullptr},
            {LikelihoodFamily::PoissonLog, "eta_expr", nullptr},
            {LikelihoodFamily::ExponentialLog, "eta_expr", nullptr},
            {LikelihoodFamily::LogNormal, "mu_expr", "sigma"},
            {LikelihoodFamily::NegativeBinomialLog, "eta_expr", "alpha"},
        };
        // Registers a method taking a scale argument, whose keyword name is taken from the family.
        const auto scaled = [&](const char* method, const Family& f, const char* doc) {
            cls.def(
                method,
                [&f](ModelBuilder& b, py::object name, py::object predictor, py::object scale, py::object observed) {
                    declare_likelihood(b, f, name, predictor, scale, observed);
                },
                arg("name"), arg(f.predictor), arg(f.scale), arg("observed_key"), doc);
        };
        const auto unscaled = [&](const char* method, const Family& f, const char* doc) {
            cls.def(
                method,
                [&f](ModelBuilder& b, py::object name, py::object predictor, py::object observed) {
                    // None stands in for the absent scale; declare_likelihood never reads it for
                    // these families.
                    declare_likelihood(b, f, name, predictor, py::none(), observed);
                },
                arg("name"), arg(f.predictor), arg("observed_key"), doc);
        };
        // The kFamilies indices must match the order of the array above; a wrong index pairs a
        // method with another family's tag and keywords.
        scaled("normal_likelihood", kFamilies[0], "normal_likelihood($self, name, mu_expr, sigma, observed_key)\n--\n\n");
        unscaled("bernoulli_logit_likelihood", kFamilies[1],
                 "bernoulli_logit_likelihood($self, name, eta_expr, observed_key)\n--\n\n");
        unscaled("poisson_log_likelihood", kFamilies[2],
                 "poisson_log_likelihood($self, name, eta_expr, observed_key)\n--\n\n");
        unscaled("exponential_likelihood", kFamilies[3],
                 "exponential_likelihood($self, name, eta_expr, observed_key)\n--\n\n");
        scaled("log_normal_likelihood", kFamilies[4],
               "log_normal_likelihood($self, name, mu_expr, sigma, observed_key)\n--\n\n");
        scaled("negative_binomial_likelihood", kFamilies[5],
               "negative_binomial_likelihood($self, name, eta_expr, alpha, observed_key)\n--\n\n");

        cls.def("build", &build,
                "build($self)\n--\n\nFinalise the model. Validates every parameter reference up front so an\n"
                "unresolvable name fails here rather than mid-sample.");
        cls.def("compile", &compile_model,
                "compile($self)\n--\n\nCompile immutable model structure once. Dataset payloads supplied here\n"
                "are used only to establish structural matrix widths and as bind defaults.");
    });
}

void add_model_spec(py::module_& m) {
    // Final: Python code cannot make its objects, so a subclass could have none.
    define_class<ModelSpec>(m, "ModelSpec", nullptr, [](auto&) {}, py::is_final());
}

const ModelSpec* as_model_spec(py::handle value) {
    // The isinstance test comes first, so the cast cannot fail and objects of other types yield
    // null.
    if (!py::isinstance<ModelSpec>(value)) return nullptr;
    return &value.cast<const ModelSpec&>();
}

data_input::ParsedData ModelSpec::data_with(py::handle data, const char* argument) const {
    // Starts from copies of the frozen data, so overrides supplied for one call never change the
    // ModelSpec.
    data_input::ParsedData out{spec.vector_data, spec.matrix_data};
    if (!data.is_none()) {
        auto overrides = data_input::parse_data_dict(data, argument);
        data_input::merge_data_overrides(out.vectors, out.matrices, std::move(overrides.vectors),
                                         std::move(overrides.matrices));
    }
    // Matrix storage is checked after the merge, so an override's matrices are checked too.
    data_input::validate_matrix_storage(out.matrices);
    return out;
}

CompiledDefinition compile_python_model(const spec::ModelSpec& spec, const spec::VectorDataMap& vectors,
                                        const spec::MatrixDataMap& matrices) {
    auto compiled = compile::compile(spec, vectors, matrices);
    // The compiler's error is raised as a Python model error; on success the definition is moved
    // out.
    if (!compiled) throw errors::model_error(std::move(compiled.error()));
    return std::move(*compiled);
}

void reject_discrete_priors_for_gradient_sampling(std::span<const PriorSpec> priors) {
    check(validate::reject_discrete_priors_for_gradient_sampling(priors));
}

}  // namespace vornak::bindings::builder

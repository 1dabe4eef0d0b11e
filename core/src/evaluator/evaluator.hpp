// The evaluator of a graph bound to a dataset: the log density at a point of the
// unconstrained parameter space (forward) and its gradient by one reverse sweep
// (backward), plus the local derivative rules both passes share. This is the hot
// path of every sampler step, so the graph is compiled once into flat instructions
// over preallocated buffers and neither pass allocates.
//
// Observation terms, where the per-observation work of a regression lives, run two
// observations at a time in SSE2 registers with the evaluator's own exp and log1p
// (simd_math.hpp) and keep per observation what the backward pass needs (residuals,
// slopes, rates). A linear predictor read by nothing but its observation term is
// fused with it: the term computes the predictor (a Normal or LogNormal term inside
// the predictor's last pass over the rows), and the backward pass takes the
// predictor's dot products block by block right after writing its adjoints.
//
// Reproducibility: every sum runs in a fixed order that depends only on the sizes,
// so a result never depends on the thread count or the run. Which bits carry over
// between machines depends on the functions used. The per-observation work of the
// observation terms (residuals, the exponentials and log1p of the BernoulliLogit,
// PoissonLog and ExponentialLog terms, slopes and rates) uses only IEEE arithmetic
// and the evaluator's own exp and log1p: the same bits on every machine and with
// either lane pair. Their per-node constants (ln sigma, ln y of LogNormal data,
// ln Gamma(y + 1) of Poisson data), the count log masses, priors and span priors,
// elementwise functions and transforms call the platform's libm, whose exp, log,
// log1p and pow are not correctly rounded and which glibc picks per CPU at run time
// (FMA variants where the CPU has FMA). So a log density or gradient is the same
// bits on machines that share libm and its code path, and may differ in the last
// bits elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/data.hpp"
#include "graph/graph.hpp"

namespace vornak {

namespace autodiff {

namespace detail {
struct Instr;
struct LinearTerm;
struct ObsPlan;
struct MatVecPlan;
struct AffineGatherPlan;
struct ChainStep;
}  // namespace detail

// ln(1 + e^x) in the overflow-free form used by every log density.
double softplus(double x);

// Student-t log density of x with degrees of freedom nu, location mu and scale
// sigma; -inf unless nu and sigma are positive and finite.
double student_t_logp_scalar(double x, double nu, double mu, double sigma);

struct StudentTDerivatives {
    double d_x;      // d/dx (d/dmu is its negative)
    double d_sigma;  // d/dsigma
    double d_nu;     // d/dnu
};
// Derivatives of the Student-t log density; no validity test is made.
StudentTDerivatives student_t_derivatives(double x, double nu, double mu, double sigma);

// psi(x), the derivative of ln Gamma: recurrence up to 8, then the asymptotic
// series; reflection for negative non-integers.
double digamma(double x);

// The value of an elementwise function (b is ignored by one-operand functions).
double elementwise_value(ElementwiseOp f, double a, double b);
// (df/da, df/db).
std::pair<double, double> elementwise_derivatives(ElementwiseOp f, double a, double b);
// The adjoints passed to a and b for an output adjoint `adjoint`; division and
// power rescue results that a direct product would lose to underflow or overflow.
std::pair<double, double> elementwise_adjoints(ElementwiseOp f, double adjoint, double a, double b);

// d/dx of a parameter transform at x.
double transform_derivative(const ParamTransform& t, double x);

// The adjoint passed through the interval map (lower, upper) at v for output adjoint `adjoint`.
double interval_adjoint(double adjoint, double v, double lower, double upper);

}  // namespace autodiff

// Where a node's elements live during evaluation.
struct NodeStorage {
    enum class Kind : std::uint8_t {
        Scalar,  // one value, entry `id` of the scalar values
        Data,    // the bound vector payload of slot `index`, read in place
        Packed,  // entries index .. index + length - 1 of the packed values
    };
    Kind kind = Kind::Scalar;
    std::uint64_t index = 0;
};

class Evaluator {
public:
    // Binds the graph's own data, then builds as `try_with_binding`.
    static std::expected<Evaluator, std::string> try_new(const Graph& graph);
    // Runs the graph and binding checks and lays out the storage; the error is the
    // first failing check's text.
    static std::expected<Evaluator, std::string> try_with_binding(const Graph& graph, DataBinding binding);

    // Cached pointers refer into the evaluator's own buffers: moving keeps them,
    // copying would not, and an evaluator belongs to one chain anyway.
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;
    Evaluator(Evaluator&&) noexcept;
    Evaluator& operator=(Evaluator&&) noexcept;
    ~Evaluator();

    // The log density at x (n_params entries; any other length gives NaN). `graph`
    // must be the graph the evaluator was built for.
    double forward(const Graph& graph, std::span<const double> x);
    // Every node's value at x as forward computes it, except the observation terms,
    // which keep whatever they held (and so does log_density): what a caller reading
    // predictors needs, without the terms' work per observation.
    void predictors_at(const Graph& graph, std::span<const double> x);
    // The gradient at x, which must be the point of the immediately preceding forward.
    void backward(const Graph& graph, std::span<const double> x);

    // Element i of a node after forward; a scalar node gives its value for every i.
    double vec_elem(NodeId node, std::size_t i) const;
    // Where a node's elements are after forward: vec_elem(node, i) is first[i * step],
    // step 0 for a scalar, which every element reads.
    struct Elements {
        const double* first;
        std::size_t step;
    };
    Elements elements(NodeId node) const { return {read_[node], step_[node]}; }

    double log_density() const { return log_density_; }
    std::span<const double> gradient() const { return gradient_; }
    // Per-node scalar values (entries of vector nodes stay 0; read them with vec_elem).
    std::span<const double> values() const { return values_; }
    double value(NodeId node) const { return values_[node]; }
    std::span<const double> adjoints() const { return adjoints_; }
    std::span<const double> packed_adjoints() const { return packed_adjoints_; }
    std::span<const double> scratch() const { return scratch_; }
    std::span<const std::uint64_t> lengths() const { return lengths_; }
    std::uint64_t length(NodeId node) const { return lengths_[node]; }
    const NodeStorage& storage(NodeId node) const { return storage_[node]; }
    // The last Op::Param node reading parameter `index`, if any.
    std::optional<NodeId> param_node(std::uint64_t index) const;
    const DataBinding& binding() const { return binding_; }
    std::uint64_t n_params() const { return n_params_; }

    // The compiled plan, defined in instructions.hpp.
    using Instr = autodiff::detail::Instr;                        // one compiled node
    using LinearTerm = autodiff::detail::LinearTerm;              // one coefficient of a linear predictor
    using ObsPlan = autodiff::detail::ObsPlan;                    // constants and caches of an observation term
    using MatVecPlan = autodiff::detail::MatVecPlan;              // a dense product and its fixed block layout
    using AffineGatherPlan = autodiff::detail::AffineGatherPlan;  // mu + s * x[k] and the steps that follow it
    using ChainStep = autodiff::detail::ChainStep;                // one elementwise step after an affine gather

private:
    explicit Evaluator(DataBinding binding);
    // `building` names the storage being made, for the message of an allocation failure.
    std::optional<std::string> compile(const Graph& graph, const char*& building);
    void run_matvec_forward(Instr& in, const double* x);
    void run_matvec_backward(const Instr& in, const double* x, const double* adj);
    void fuse_affine_gathers(const Graph& graph, const std::vector<std::uint32_t>& readers,
                             const std::vector<std::uint8_t>& reaches);
    void plan_elementwise(Instr& in, const Graph& graph, const std::vector<std::uint8_t>& reaches) const;
    std::optional<ChainStep> chain_step(const Graph& graph, const Instr& t, NodeId value, std::uint64_t n,
                                        const std::vector<std::uint8_t>& reaches) const;
    void affine_forward(const Instr& in, const double* x, bool with_end = true);
    void affine_backward(const Instr& in, double g);
    // The adjoints a one-pass chain's pass writes in full: G's, M's, the shift's and a
    // quotient step's (null without one).
    std::array<double*, 4> one_pass_adjoints(const AffineGatherPlan& p) const;
    // Zero-fills them where the pass does not run.
    void clear_one_pass_chain(const AffineGatherPlan& p);
    void forward_obs(const Instr& in);
    // Rows [r0, r1) of a linear predictor (every row by default), each row with the
    // same operations whatever the range; a term other than NoTerm takes every row.
    template <class Term>
    double run_linear_predictor(const Instr& in, const Term& term, std::size_t r0 = 0,
                                std::size_t r1 = ~std::size_t{0});
    // Rows [r0, r1) of an observation term's fused predictor and of its shift.
    void fused_predictor_rows(const ObsPlan& p, std::size_t r0, std::size_t r1);
    // The adjoints of the predictor a fused observation term writes, or null when
    // nothing upstream wants them.
    double* fused_term_adjoints(const Instr& in, const ObsPlan& p) const;
    // The forward pass of a fused BernoulliLogit term together with its backward at
    // adjoint 1, into pa, in one pass over the rows.
    double bernoulli_sweep(const Instr& in, ObsPlan& p, double* pa);
    // The fused predictor of an observation term, with its shift when it has one.
    template <class Term>
    double run_fused_predictor(const ObsPlan& p, const Term& term);
    const LinearTerm* predictor_terms(const Instr& in) const;
    template <class Term>
    double obs_terms(const ObsPlan& p, NodeId predictor, const double* obs, const Term& term);
    void backward_obs(const Instr& in, double adj);
    template <class Rows>
    void observation_rows(const ObsPlan& p, const Rows& rows);
    void clear_fused_predictor(const ObsPlan& p);

    DataBinding binding_;
    std::vector<std::uint64_t> lengths_;
    std::vector<NodeStorage> storage_;
    std::vector<double> values_;           // one scalar per node
    std::vector<double> packed_;           // elements of vector nodes
    std::vector<double> adjoints_;         // d log density / d scalar value, per node
    std::vector<double> packed_adjoints_;  // d log density / d packed element
    std::vector<double> gradient_;         // d log density / d x
    std::vector<double> scratch_;          // transformed spans of dense products
    std::vector<std::optional<NodeId>> param_nodes_;
    double log_density_ = 0.0;
    std::uint64_t n_params_ = 0;
    bool skip_observation_terms_ = false;  // set by predictors_at for its forward pass

    // Compiled form.
    std::vector<Instr> program_;                      // every node that computes something, in node order
    std::vector<std::uint32_t> sweep_;                // program indices the backward pass visits, last first
    std::vector<NodeId> terms_;                       // log-density terms, in list order
    std::vector<std::pair<std::uint64_t, NodeId>> param_reads_;  // (index, Op::Param node), by index
    std::vector<ParamTransform> transforms_;          // one per parameter
    std::vector<const double*> read_;                 // element 0 of every node
    std::vector<double*> write_;                      // element 0 of every computed node; null for data
    std::vector<std::uint8_t> step_;                  // 1 for vectors, 0 for broadcast scalars
    std::vector<double*> adjoint_;                    // adjoint of element 0; null for data
    std::vector<LinearTerm> linear_terms_;
    std::vector<ObsPlan> obs_plans_;
    std::vector<MatVecPlan> matvec_plans_;
    std::vector<AffineGatherPlan> affine_plans_;
    std::vector<ChainStep> chain_steps_;
    std::vector<std::uint64_t> gather_index_;         // group indices converted once
    std::vector<std::uint32_t> gather_order_;         // one-pass chains: elements entry by entry
    std::vector<std::uint64_t> gather_starts_;        // and where each entry's elements start
    std::vector<double> cache_;                       // per-observation values kept from forward for backward, and
                                                      // per-observation constants of the data
    std::vector<double> obs_work_;                    // one block of intermediates of the vectorised observation terms
    std::vector<double> span_buffer_;                 // transformed gathered spans and their derivatives
    std::vector<double> lane_partials_;               // partial sums of the linear predictors' backward dots
    std::vector<double> fused_sums_;                  // dot products of fused predictors, from their observation terms
    std::vector<std::pair<std::uint64_t, std::uint64_t>> clear_ranges_;  // packed adjoints zero-filled by backward
};

}  // namespace vornak

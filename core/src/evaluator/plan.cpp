// Building the evaluator's instruction plan: the checks of graph and binding, the
// storage layout of every node, one instruction per computing node with its side
// tables, the fusion of linear predictors into their observation terms, and the
// per-observation constants of the bound data.
#include <algorithm>
#include <cmath>
#include <new>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "base/numerics.hpp"
#include "evaluator/evaluator.hpp"
#include "evaluator/kernels.hpp"
#include "evaluator/plan.hpp"
#include "evaluator/rules.hpp"
#include "graph/graph_validation.hpp"
#include "graph/likelihood_family.hpp"

namespace vornak {

using namespace autodiff::detail;
namespace kernels = autodiff::kernels;

std::expected<Evaluator, std::string> Evaluator::try_new(const Graph& graph) {
    try {
        auto binding = DataBinding::from_graph(graph);
        if (!binding) return std::unexpected(binding.error().message());
        return try_with_binding(graph, std::move(*binding));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("evaluator set-up could not allocate the binding of the graph's own data"));
    }
}

std::expected<Evaluator, std::string> Evaluator::try_with_binding(const Graph& graph, DataBinding binding) {
    // Set-up allocates in proportion to the graph and the data; a failure comes back
    // as an error naming what was being built, like any other refusal.
    const char* building = "the checks of graph and binding";
    try {
        if (auto ok = autodiff::validate_slot_coverage(graph, binding); !ok)
            return std::unexpected(std::move(ok.error()));
        building = "the node lengths";
        auto lengths = autodiff::validate_node_lengths(graph, binding);
        if (!lengths) return std::unexpected(std::move(lengths.error()));
        building = "the checks of graph and binding";
        if (auto ok = autodiff::validate_binding_slots(graph, binding); !ok)
            return std::unexpected(std::move(ok.error()));
        Evaluator ev(std::move(binding));
        ev.lengths_ = std::move(*lengths);
        if (auto err = ev.compile(graph, building)) return std::unexpected(std::move(*err));
        return ev;
    } catch (const std::bad_alloc&) {
        return std::unexpected(fmt::format("evaluator set-up could not allocate {} for {} nodes and {} parameters",
                                           building, graph.nodes.size(), graph.n_params));
    }
}

std::optional<std::string> Evaluator::compile(const Graph& graph, const char*& building) {
    const std::size_t n_nodes = graph.nodes.size();
    n_params_ = graph.n_params;

    // Storage: data in place, scalars by id, vectors packed end to end.
    building = "the value and adjoint buffers";
    storage_.resize(n_nodes);
    std::uint64_t packed_len = 0;
    for (std::size_t i = 0; i < n_nodes; ++i) {
        const Op& op = graph.nodes[i].op;
        if (const auto* d = op.as<Op::Data>()) storage_[i] = {NodeStorage::Kind::Data, d->slot};
        else if (lengths_[i] == 0) storage_[i] = {NodeStorage::Kind::Scalar, i};
        else {
            storage_[i] = {NodeStorage::Kind::Packed, packed_len};
            packed_len += lengths_[i];
        }
    }
    values_.assign(n_nodes, 0.0);
    adjoints_.assign(n_nodes, 0.0);
    packed_.assign(packed_len, 0.0);
    packed_adjoints_.assign(packed_len, 0.0);
    gradient_.assign(n_params_, 0.0);
    scratch_.assign(n_params_, 0.0);
    param_nodes_.assign(n_params_, std::nullopt);

    transforms_ = graph.transforms;
    read_.resize(n_nodes);
    write_.resize(n_nodes);
    step_.resize(n_nodes);
    adjoint_.resize(n_nodes);
    for (std::size_t i = 0; i < n_nodes; ++i) {
        const NodeStorage& s = storage_[i];
        switch (s.kind) {
            case NodeStorage::Kind::Scalar:
                read_[i] = write_[i] = &values_[i];
                step_[i] = 0;
                adjoint_[i] = &adjoints_[i];
                break;
            case NodeStorage::Kind::Data:
                read_[i] = binding_.vector_payloads()[s.index]->data();
                write_[i] = nullptr;
                step_[i] = 1;
                adjoint_[i] = nullptr;
                break;
            case NodeStorage::Kind::Packed:
                read_[i] = write_[i] = packed_.data() + s.index;
                step_[i] = 1;
                adjoint_[i] = packed_adjoints_.data() + s.index;
                break;
        }
    }

    const auto& vectors = binding_.vector_payloads();
    const auto& observed = binding_.observation_payloads();
    const auto& matrices = binding_.matrix_payloads();
    std::uint64_t cache_len = 0;
    std::uint64_t span_buffer_len = 0;
    std::uint64_t lane_partials_len = 0;
    auto all_identity = [&](ParamSpan s) {
        for (std::uint64_t j = s.start; j < s.start + s.len; ++j)
            if (graph.transforms[j].kind != ParamTransform::Kind::Identity) return false;
        return true;
    };

    building = "the instruction plan";
    program_.clear();
    program_.reserve(n_nodes);
    for (std::size_t i = 0; i < n_nodes; ++i) {
        const Op& op = graph.nodes[i].op;
        Instr in;
        in.kind = op.kind();
        in.self = static_cast<NodeId>(i);
        in.n = std::max<std::uint64_t>(lengths_[i], 1);
        // Operand nodes in the order visit_dependencies gives them: a, b, c, d.
        NodeId operands[4] = {0, 0, 0, 0};
        int n_operands = 0;
        op.visit_dependencies(
            [&](NodeId d) {
                if (n_operands < 4) operands[n_operands++] = d;
            },
            [](ParamSpan) {});
        in.a = operands[0];
        in.b = operands[1];
        in.c = operands[2];
        in.d = operands[3];
        std::optional<std::string> error;
        const bool emit = std::visit(
            [&](const auto& o) -> bool {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, Op::Const>) {
                    values_[i] = o.value;  // never overwritten
                    return false;
                } else if constexpr (std::is_same_v<T, Op::Data>) {
                    return false;
                } else if constexpr (std::is_same_v<T, Op::Elementwise>) {
                    in.sub = static_cast<std::uint8_t>(o.func);
                    in.has_b = o.b.has_value();
                } else if constexpr (std::is_same_v<T, Op::Gather>) {
                    in.start = o.span.start;
                    in.len = o.span.len;
                    in.identity = all_identity(o.span);
                    in.aux = gather_index_.size();
                    // Indices are bound data: convert them once (truncation, negatives and NaN to 0).
                    const std::vector<double>& idx = *vectors[storage_[o.index].index];
                    in.in_order = true;
                    for (std::uint64_t e = 0; e < lengths_[i]; ++e) {
                        const double v = idx[e];
                        gather_index_.push_back(v > 0.0 ? static_cast<std::uint64_t>(v) : 0);
                        in.in_order = in.in_order && gather_index_.back() == e;
                    }
                    if (!in.identity && o.span.len <= lengths_[i])
                        span_buffer_len = std::max(span_buffer_len, 2 * o.span.len);
                } else if constexpr (std::is_same_v<T, Op::Sum>) {
                    in.len = std::max<std::uint64_t>(lengths_[o.a], 1);
                } else if constexpr (std::is_same_v<T, Op::Param>) {
                    in.start = o.index;
                    param_nodes_[o.index] = static_cast<NodeId>(i);
                    param_reads_.emplace_back(o.index, static_cast<NodeId>(i));
                } else if constexpr (std::is_same_v<T, Op::Interval>) {
                    in.k[0] = o.lower;
                    in.k[1] = o.upper;
                } else if constexpr (std::is_same_v<T, Op::ObsLogp>) {
                    if (family_needs_dispersion(o.family) && !o.dispersion) {
                        const FamilyTraits& t = family_traits(o.family);
                        error = fmt::format("{} obs logp requires {}", t.label, t.dispersion);
                        return false;
                    }
                    in.sub = static_cast<std::uint8_t>(o.family);
                    in.has_b = o.dispersion.has_value();
                    in.aux = obs_plans_.size();
                    const std::vector<double>& y = *observed[o.obs_slot];
                    // Whole groups of eight: the vectorised terms read and write padding lanes too.
                    const std::uint64_t padded = (y.size() + 7) / 8 * 8;
                    ObsPlan plan{y.data(), y.size(), cache_len, 0, kNoInstr};
                    cache_len += padded;
                    if (o.family == LikelihoodFamily::LogNormal || o.family == LikelihoodFamily::PoissonLog ||
                        o.family == LikelihoodFamily::BernoulliLogit) {
                        plan.fixed = cache_len;
                        cache_len += padded;
                    }
                    obs_plans_.push_back(plan);
                } else if constexpr (std::is_same_v<T, Op::LinearPredictor>) {
                    in.has_b = o.intercept.has_value();
                    in.a = o.intercept.value_or(0);
                    in.aux = linear_terms_.size();
                    in.len = o.coefs.size();
                    lane_partials_len = std::max<std::uint64_t>(lane_partials_len, 8 * (in.len + 1) + in.len + 1);
                    for (std::size_t k = 0; k < o.coefs.size(); ++k)
                        linear_terms_.push_back(LinearTerm{o.coefs[k], vectors[o.columns[k]]->data()});
                } else if constexpr (std::is_same_v<T, Op::MatVec>) {
                    in.has_b = o.intercept.has_value();
                    in.a = o.intercept.value_or(0);
                    in.start = o.span.start;
                    in.len = o.span.len;
                    in.identity = all_identity(o.span);
                    in.aux = matvec_plans_.size();
                    const MatrixBinding& mb = matrices[o.matrix_slot];
                    MatVecPlan p{};
                    p.m = mb.values->data();
                    p.rows = mb.rows;
                    p.cols = mb.cols;
                    // Tall matrices, whatever their length, run as the column form of the
                    // same regression does, over a column-major copy shared by every
                    // evaluator of the binding: each row adds its terms in column order
                    // after the intercept, and the backward dot products go in lane_sum's
                    // order, fused with the observation term where the plan allows. One
                    // pass over the rows then serves the product and the term, which a
                    // row-major product on the pool cannot match when the chains already
                    // hold the cores.
                    p.by_columns = mb.cols < kColumnBlockThreshold;
                    p.blocked = !p.by_columns && mb.rows * mb.cols >= kParallelMatVecElements;
                    p.rows_per_block = std::max<std::uint64_t>(1, kBlockElements / p.cols);
                    p.row_blocks = (p.rows + p.rows_per_block - 1) / p.rows_per_block;
                    p.cols_per_block = kColumnsPerBlock;
                    p.col_blocks = (p.cols + kColumnsPerBlock - 1) / kColumnsPerBlock;
                    if (p.by_columns) {
                        const std::vector<double>& copy = mb.column_major();
                        p.terms = linear_terms_.size();
                        for (std::uint64_t c = 0; c < mb.cols; ++c)
                            linear_terms_.push_back(LinearTerm{0, copy.data() + c * mb.rows});
                        lane_partials_len = std::max<std::uint64_t>(lane_partials_len, 8 * (in.len + 1) + in.len + 1);
                    }
                    in.by_columns = p.by_columns;
                    matvec_plans_.push_back(p);
                } else if constexpr (requires { o.span; }) {
                    // The six span kinds.
                    in.start = o.span.start;
                    in.len = o.span.len;
                    if constexpr (std::is_same_v<T, Op::SpanNormalLogp>) {
                        in.k[0] = o.mu;
                        in.k[1] = o.sigma;
                        in.k[2] = -std::log(o.sigma) - kLnSqrt2Pi;
                        in.k[3] = exact_reciprocal(o.sigma);
                    } else if constexpr (std::is_same_v<T, Op::SpanHalfNormalLogp>) {
                        in.valid = valid_scale(o.sigma);
                        in.k[0] = o.sigma;
                        in.k[1] = std::log(o.sigma);
                    } else if constexpr (std::is_same_v<T, Op::SpanStudentTLogp>) {
                        in.k[0] = o.nu;
                        in.k[1] = o.mu;
                        in.k[2] = o.sigma;
                    } else if constexpr (std::is_same_v<T, Op::SpanGammaLogp>) {
                        in.valid = valid_scale(o.shape) && valid_scale(o.rate);
                        in.k[0] = o.shape;
                        in.k[1] = o.rate;
                        in.k[2] = std::log(o.rate);
                        in.k[3] = numerics::ln_gamma(o.shape);
                    } else if constexpr (std::is_same_v<T, Op::SpanBetaLogp>) {
                        in.k[0] = o.alpha;
                        in.k[1] = o.beta;
                        in.k[2] = numerics::ln_gamma(o.alpha + o.beta) - numerics::ln_gamma(o.alpha) -
                                  numerics::ln_gamma(o.beta);
                    } else {
                        static_assert(std::is_same_v<T, Op::SpanIntervalJacobian>);
                        in.valid = o.lower < o.upper && std::isfinite(o.lower) && std::isfinite(o.upper) &&
                                   std::isfinite(o.upper - o.lower);
                    }
                }
                // Every other kind needs only its operand nodes.
                return true;
            },
            op.v);
        if (error) return error;
        if (!emit) continue;
        in.out = write_[i];
        in.adj = adjoint_[i];
        in.packed = storage_[i].kind == NodeStorage::Kind::Packed;
        // A constant scale's logarithm is taken once here instead of at every evaluation.
        const auto scale_operand = [&]() -> std::optional<NodeId> {
            switch (in.kind) {
                case Op::Kind::NormalLogp: return in.c;
                case Op::Kind::HalfNormalLogp: return in.b;
                case Op::Kind::ObsLogp:
                    if (in.has_b) return in.b;
                    return std::nullopt;
                default: return std::nullopt;
            }
        }();
        if (scale_operand) {
            if (const auto* c = graph.nodes[*scale_operand].op.as<Op::Const>()) {
                in.const_scale = true;
                in.k[0] = std::log(c->value);
            }
        }
        program_.push_back(in);
    }
    std::stable_sort(param_reads_.begin(), param_reads_.end(),
                     [](const auto& l, const auto& r) { return l.first < r.first; });

    std::vector<std::uint32_t> readers(n_nodes, 0);
    for (const Node& node : graph.nodes)
        node.op.visit_dependencies([&](NodeId d) { ++readers[d]; }, [](ParamSpan) {});
    // Only nodes that reach a parameter can pass anything on to the gradient: the
    // backward pass visits those alone, and an elementwise node computes the adjoint
    // of an operand only when that operand reaches one. Operands precede their
    // readers, so one pass in node order settles it.
    std::vector<std::uint8_t> reaches(n_nodes, 0);
    for (std::size_t i = 0; i < n_nodes; ++i) {
        const Op& op = graph.nodes[i].op;
        bool r = op.is<Op::Param>();
        op.visit_dependencies([&](NodeId d) { r = r || (d < i && reaches[d]); },
                              [&](ParamSpan s) { r = r || s.len != 0; });
        reaches[i] = r;
    }
    fuse_affine_gathers(graph, readers, reaches);

    // An observation term whose linear predictor nothing else reads computes the
    // predictor itself (for Normal and LogNormal in the predictor's last pass over the
    // rows, so that the term's division overlaps the predictor's products), and in the
    // backward pass takes the predictor's dot products block by block while the
    // adjoints it has just written are in L1. The predictor still adds those sums to
    // its coefficients at its own place in the sweep, so every adjoint receives its
    // contributions in the same order as without fusion.
    //
    // A dense product by columns fuses the same way, also through a shift by a scalar
    // (mu + X beta, as the compiler lowers it) that the term alone reads and the
    // product alone feeds: the term's pass computes the product, stores it, adds the
    // scalar and stores that, and its backward pass writes the product's adjoints
    // (the shift's plus zero) and the sum of them that the shift passes to the scalar.
    std::uint64_t fused_sums_len = 0;
    std::vector<std::uint64_t> instr_of(n_nodes, kNoInstr);
    for (std::size_t k = 0; k < program_.size(); ++k) instr_of[program_[k].self] = k;
    const auto predictor_of = [&](NodeId node, std::uint64_t n) -> std::uint64_t {
        const std::uint64_t k = instr_of[node];
        if (k == kNoInstr || readers[node] != 1 || storage_[node].kind != NodeStorage::Kind::Packed ||
            lengths_[node] != n)
            return kNoInstr;
        const Instr& c = program_[k];
        const bool predictor = c.kind == Op::Kind::LinearPredictor || (c.kind == Op::Kind::MatVec && c.by_columns);
        return predictor ? k : kNoInstr;
    };
    for (const Instr& in : program_) {
        if (in.kind != Op::Kind::ObsLogp || in.affine) continue;
        if (static_cast<LikelihoodFamily>(in.sub) == LikelihoodFamily::NegativeBinomialLog) continue;
        ObsPlan& plan = obs_plans_[in.aux];
        std::uint64_t k = predictor_of(in.a, plan.n);
        const std::uint64_t shift = instr_of[in.a];
        if (k == kNoInstr && shift != kNoInstr && program_[shift].kind == Op::Kind::ShiftVector &&
            !program_[shift].affine && readers[in.a] == 1 && storage_[in.a].kind == NodeStorage::Kind::Packed &&
            lengths_[in.a] == plan.n && storage_[program_[shift].a].kind == NodeStorage::Kind::Scalar) {
            k = predictor_of(program_[shift].b, plan.n);
            if (k != kNoInstr) plan.shift = shift;
        }
        if (k == kNoInstr) continue;
        plan.predictor = k;
        program_[k].fused = true;
        program_[k].sums = fused_sums_len;
        if (plan.shift != kNoInstr) {
            // The shift's sweep visit tests and reads the product's adjoints, which the
            // term writes; the sum of them is the dot products' last entry.
            Instr& sh = program_[plan.shift];
            sh.fused = true;
            sh.adj = program_[k].adj;
            sh.sums = fused_sums_len + program_[k].len;
        }
        fused_sums_len += program_[k].len + 1;
    }
    sweep_.clear();
    for (std::size_t k = program_.size(); k-- > 0;) {
        Instr& in = program_[k];
        if (in.kind == Op::Kind::Elementwise) plan_elementwise(in, graph, reaches);
        // Op::Param passes its adjoint on after the sweep, through param_reads_.
        if (reaches[in.self] && in.kind != Op::Kind::Param) sweep_.push_back(static_cast<std::uint32_t>(k));
    }
    building = "the observation caches and work buffers";
    fused_sums_.assign(fused_sums_len, 0.0);
    // The backward pass zero-fills every packed adjoint except those of fused
    // predictors, which their observation term writes in full, and those of the nodes
    // of one-pass affine chains, which their pass writes in full (and which the pass
    // zero-fills itself when it does not run: clear_one_pass_chain).
    std::vector<std::uint8_t> written_in_full(packed_adjoints_.size() + 1, 0);
    for (const AffineGatherPlan& p : affine_plans_) {
        if (!p.one_pass) continue;
        for (const double* a : one_pass_adjoints(p))
            if (a) written_in_full[static_cast<std::size_t>(a - packed_adjoints_.data())] = 1;
    }
    clear_ranges_.clear();
    for (std::size_t i = 0; i < n_nodes; ++i) {
        if (storage_[i].kind != NodeStorage::Kind::Packed) continue;
        if (instr_of[i] != kNoInstr && program_[instr_of[i]].fused) continue;
        if (written_in_full[storage_[i].index]) continue;
        const std::uint64_t at = storage_[i].index;
        if (!clear_ranges_.empty() && clear_ranges_.back().first + clear_ranges_.back().second == at)
            clear_ranges_.back().second += lengths_[i];
        else
            clear_ranges_.emplace_back(at, lengths_[i]);
    }
    terms_ = graph.logp_terms;
    cache_.assign(cache_len, 0.0);
    obs_work_.assign(obs_plans_.empty() ? 0 : 4 * kernels::kObsBlock, 0.0);
    span_buffer_.assign(span_buffer_len, 0.0);
    lane_partials_.assign(lane_partials_len, 0.0);

    // Per-observation constants of the bound data.
    for (const Instr& in : program_) {
        if (in.kind != Op::Kind::ObsLogp || in.affine) continue;  // an affine chain's Normal term has no constants
        const ObsPlan& p = obs_plans_[in.aux];
        const auto family = static_cast<LikelihoodFamily>(in.sub);
        double* fixed = cache_.data() + p.fixed;
        for (std::uint64_t i = 0; i < p.n; ++i) {
            const double y = p.y[i];
            if (family == LikelihoodFamily::LogNormal) {
                fixed[i] = std::log(y);
            } else if (family == LikelihoodFamily::PoissonLog) {
                // NaN marks a value outside the family's support.
                fixed[i] = family_accepts(family, y) ? numerics::ln_gamma(y + 1.0) : kNaN;
            } else if (family == LikelihoodFamily::BernoulliLogit) {
                // The binding checks admit only 0 and 1: the sign flip taking eta to the argument of -sp.
                fixed[i] = y == 1.0 ? -0.0 : 0.0;
            }
        }
    }
    return std::nullopt;
}

// Which operands of an elementwise instruction want adjoints and, for a plain one,
// its value and adjoint loops with the operand pointers they read.
void Evaluator::plan_elementwise(Instr& in, const Graph& graph, const std::vector<std::uint8_t>& reaches) const {
    in.want_a = reaches[in.a] != 0;
    in.want_b = in.has_b && reaches[in.b] != 0;
    if (in.affine) return;
    const std::size_t sa = step_[in.a], sb = in.has_b ? step_[in.b] : 0, sadj = in.packed ? 1 : 0;
    in.va = read_[in.a];
    in.vb = in.has_b ? read_[in.b] : &kZero;
    in.ga = in.want_a ? adjoint_[in.a] : nullptr;
    in.gb = in.want_b ? adjoint_[in.b] : nullptr;
    in.steps = static_cast<std::uint8_t>(sa | sb << 1 | sadj << 2);
    const auto* exponent = in.has_b ? graph.nodes[in.b].op.as<Op::Const>() : nullptr;
    std::tie(in.ew_forward, in.ew_backward) =
        elementwise_runs(static_cast<ElementwiseOp>(in.sub), sadj, sa, sb, in.ga != nullptr, in.gb != nullptr,
                         exponent && exponent->value == 2.0);
}

// `t` as a step of an affine chain whose value so far is `value`: an elementwise
// function of two operands reading `value` once, the other operand reaching no
// parameter and being one scalar or n values.
std::optional<Evaluator::ChainStep> Evaluator::chain_step(const Graph& graph, const Instr& t, NodeId value,
                                                          std::uint64_t n,
                                                          const std::vector<std::uint8_t>& reaches) const {
    using enum ElementwiseOp;
    if (t.kind != Op::Kind::Elementwise || t.affine || !t.has_b || !t.packed || lengths_[t.self] != n) return std::nullopt;
    const auto f = static_cast<ElementwiseOp>(t.sub);
    if (f != Add && f != Sub && f != Mul && f != Div && f != Pow) return std::nullopt;
    if ((t.a == value) == (t.b == value)) return std::nullopt;
    const NodeId other = t.a == value ? t.b : t.a;
    if (reaches[other]) return std::nullopt;
    const bool scalar = storage_[other].kind == NodeStorage::Kind::Scalar;
    if (!scalar && lengths_[other] != n) return std::nullopt;
    ChainStep step{f, t.a == value, !scalar, read_[other], t.out, t.adj, t};
    plan_elementwise(step.node, graph, reaches);
    return step;
}

void Evaluator::fuse_affine_gathers(const Graph& graph, const std::vector<std::uint32_t>& readers,
                                    const std::vector<std::uint8_t>& reaches) {
    using Plan = AffineGatherPlan;
    const auto is_scalar = [&](NodeId node) { return storage_[node].kind == NodeStorage::Kind::Scalar; };
    const auto is_term = [&](NodeId node) {
        return std::find(graph.logp_terms.begin(), graph.logp_terms.end(), node) != graph.logp_terms.end();
    };
    // The operand of `in` other than `vector` when `in` reads `vector` and a scalar.
    const auto scalar_beside = [&](const Instr& in, NodeId vector) -> std::optional<std::pair<NodeId, bool>> {
        if (in.a != vector && in.b == vector && is_scalar(in.a)) return std::pair{in.a, true};
        if (in.a == vector && in.b != vector && is_scalar(in.b)) return std::pair{in.b, false};
        return std::nullopt;
    };
    // Elementwise operands: adjoints only where a parameter is reached, as the sweep does.
    const auto wanted = [&](NodeId node) { return reaches[node] ? adjoint_[node] : nullptr; };
    std::vector<Instr> kept;
    kept.reserve(program_.size());
    for (std::size_t k = 0; k < program_.size(); ++k) {
        if (k + 2 < program_.size()) {
            const Instr& g = program_[k];
            const Instr& m = program_[k + 1];
            const Instr& sh = program_[k + 2];
            const bool gather = g.kind == Op::Kind::Gather && g.identity && g.packed && reaches[g.self] &&
                                readers[g.self] == 1 && !is_term(g.self);
            const bool lengths = lengths_[g.self] == lengths_[m.self] && lengths_[m.self] == lengths_[sh.self] &&
                                 m.packed && sh.packed;
            std::optional<std::pair<NodeId, bool>> scale, shift;
            Plan p{};
            if (gather && lengths && readers[m.self] == 1 && !is_term(m.self)) {
                if (m.kind == Op::Kind::ScaleVector && m.b == g.self && is_scalar(m.a)) {
                    scale = std::pair{m.a, true};
                    p.scale_form = Plan::Scale::ScaleVector;
                    p.s_adj = adjoint_[m.a];
                } else if (m.kind == Op::Kind::Elementwise && static_cast<ElementwiseOp>(m.sub) == ElementwiseOp::Mul &&
                           m.has_b && (scale = scalar_beside(m, g.self))) {
                    p.scale_form = scale->second ? Plan::Scale::ScalarFirst : Plan::Scale::ScalarSecond;
                    p.s_adj = wanted(scale->first);
                }
                if (scale && sh.kind == Op::Kind::ShiftVector && sh.b == m.self && is_scalar(sh.a)) {
                    shift = std::pair{sh.a, true};
                    p.shift_form = Plan::Shift::ShiftVector;
                    p.mu_adj = adjoint_[sh.a];
                } else if (scale && sh.kind == Op::Kind::Elementwise &&
                           static_cast<ElementwiseOp>(sh.sub) == ElementwiseOp::Add && sh.has_b &&
                           (shift = scalar_beside(sh, m.self))) {
                    p.shift_form = shift->second ? Plan::Shift::ScalarFirst : Plan::Shift::ScalarSecond;
                    p.mu_adj = wanted(shift->first);
                }
            }
            if (scale && shift) {
                p.start = g.start;
                p.index = g.aux;
                p.in_order = g.in_order;
                p.gathered = g.out;
                p.gathered_adj = g.adj;
                p.scaled = m.out;
                p.scaled_adj = m.adj;
                p.s = read_[scale->first];
                p.mu = read_[shift->first];
                p.shifted = sh.out;
                p.shifted_adj = sh.adj;
                p.n = lengths_[sh.self];
                p.steps = chain_steps_.size();
                // The steps and the end that follow, while the value so far has no
                // other reader.
                std::size_t last = k + 2;
                NodeId value = sh.self;
                const auto sole = [&](NodeId node) { return readers[node] == 1 && !is_term(node); };
                while (last + 1 < program_.size() && sole(value)) {
                    const Instr& t = program_[last + 1];
                    const auto step = chain_step(graph, t, value, p.n, reaches);
                    if (!step) break;
                    chain_steps_.push_back(*step);
                    value = t.self;
                    ++last;
                }
                p.n_steps = chain_steps_.size() - p.steps;
                Instr fused = program_[last];
                if (last + 1 < program_.size() && sole(value)) {
                    const Instr& e = program_[last + 1];
                    if (e.kind == Op::Kind::Sum && e.a == value) {
                        p.end = Plan::End::Sum;
                    } else if (e.kind == Op::Kind::ObsLogp && e.a == value && e.has_b &&
                               static_cast<LikelihoodFamily>(e.sub) == LikelihoodFamily::Normal &&
                               obs_plans_[e.aux].n == p.n) {
                        p.end = Plan::End::Normal;
                        p.obs = e.aux;
                    }
                    if (p.end != Plan::End::Values) fused = program_[++last];
                }
                const ChainStep* first_step = chain_steps_.data() + p.steps;
                p.one_pass = p.end == Plan::End::Normal && p.scale_form != Plan::Scale::ScaleVector &&
                             (p.n_steps == 0 || (p.n_steps == 1 && first_step->f == ElementwiseOp::Div &&
                                                 first_step->chain_first && first_step->other_vector));
                // A long chain fuses only when it runs in one pass: its separate
                // instructions' loops, which the compiler vectorises, beat the fused
                // element-by-element form otherwise.
                const std::uint64_t* group = gather_index_.data() + p.index;
                const bool in_span = std::all_of(group, group + p.n, [&](std::uint64_t e) { return e < g.len; });
                if ((p.n > kAffineFusionMax && !p.one_pass) || !in_span) {
                    chain_steps_.resize(p.steps);
                    kept.push_back(program_[k]);
                    continue;
                }
                if (p.one_pass && !p.in_order) {
                    // Each gathered entry's elements in element order (a counting sort).
                    const std::uint64_t* idx = group;
                    p.entries = g.len;
                    p.starts = gather_starts_.size();
                    gather_starts_.resize(p.starts + g.len + 1, 0);
                    std::uint64_t* starts = gather_starts_.data() + p.starts;
                    for (std::uint64_t i = 0; i < p.n; ++i) ++starts[idx[i] + 1];
                    for (std::uint64_t e = 0; e < g.len; ++e) starts[e + 1] += starts[e];
                    const std::uint64_t base = gather_order_.size();
                    gather_order_.resize(base + p.n);
                    std::vector<std::uint64_t> next(starts, starts + g.len);
                    for (std::uint64_t i = 0; i < p.n; ++i)
                        gather_order_[base + next[idx[i]]++] = static_cast<std::uint32_t>(i);
                    for (std::uint64_t e = 0; e <= g.len; ++e) starts[e] += base;
                }
                fused.affine = true;
                fused.aux = affine_plans_.size();
                affine_plans_.push_back(p);
                kept.push_back(fused);
                k = last;
                continue;
            }
        }
        kept.push_back(program_[k]);
    }
    program_ = std::move(kept);
}

}  // namespace vornak

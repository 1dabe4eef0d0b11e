// Models larger than the machine can hold: each case runs in a forked child whose
// address space is capped a little above what it already uses, so the first large
// allocation fails there. The child must come back with the layer's own error and
// go on working; a crash or an uncaught exception shows up as a child that did not
// exit normally.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "graph/data.hpp"
#include "graph/graph.hpp"
#include "model/compile.hpp"
#include "model/spec.hpp"
#include "model/validate.hpp"

using namespace vornak;

// Sanitizers reserve vast address ranges and end the process on a failed allocation
// instead of throwing, so an address-space cap tests nothing under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORNAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VORNAK_SANITIZED 1
#endif
#endif
#ifdef VORNAK_SANITIZED
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "address-space caps need the plain allocator"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

namespace {

constexpr std::uint64_t kCapAboveCurrent = 256ull << 20;  // bytes the child may still map

// The child's current virtual size, from /proc (pages times the page size).
std::uint64_t current_address_space() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (f) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

struct ChildOutcome {
    bool exited_normally = false;
    int exit_code = -1;
    std::string message;  // what the child wrote to its pipe
};

// Runs `body` in a child limited to its current address space plus
// kCapAboveCurrent; `prepare` runs before the cap. The body returns the text to
// hand back.
ChildOutcome run_capped(const std::function<void()>& prepare, const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        prepare();
        const rlimit cap{current_address_space() + kCapAboveCurrent, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
        const std::string text = body();
        const ssize_t written = write(fds[1], text.data(), text.size());
        close(fds[1]);
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    close(fds[1]);
    ChildOutcome out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.message.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.exited_normally = WIFEXITED(status);
    if (out.exited_normally) out.exit_code = WEXITSTATUS(status);
    return out;
}

// y ~ Normal(X w, 1) with w a vector normal of length n.
spec::ModelSpec matrix_product_model(std::vector<std::pair<const char*, std::uint64_t>> vectors) {
    spec::ModelSpec s;
    std::optional<MuExpr> mu;
    int k = 0;
    for (const auto& [name, n] : vectors) {
        s.priors.push_back(PriorSpec::VectorNormal{name, n, 0.0, 1.0});
        MuExpr term = MuExpr::matvec(name, "X" + std::to_string(k++));
        mu = mu ? MuExpr::add(std::move(*mu), std::move(term)) : std::move(term);
    }
    s.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y_obs", std::move(*mu),
                                           SigmaSpec::constant(1.0), "y"});
    return s;
}

// A small model compiled after the failure shows the process still works.
std::string still_compiles() {
    spec::ModelSpec s;
    s.priors.push_back(PriorSpec::Normal{"a", HyperParam::constant(0.0), HyperParam::constant(1.0)});
    s.likelihoods.push_back(
        LikelihoodSpec{LikelihoodFamily::Normal, "y_obs", MuExpr::param("a"), SigmaSpec::constant(1.0), "y"});
    const auto r = compile::compile(s, {{"y", {0.5, 1.5}}}, {});
    return r ? " | small model compiles" : " | small model fails: " + r.error().message();
}

std::string describe(const std::expected<CompiledDefinition, ModelError>& r) {
    if (r) return "compiled";
    return std::string(r.error().kind == ModelError::Kind::Invalid ? "invalid: " : "reference: ") +
           r.error().message();
}

struct LargeCase {
    const char* label;
    std::function<std::string()> body;
    std::string expected;
    std::function<void()> prepare = [] {};
};

TEST(LargeModels, RefuseOrFailCleanlyWhenTheMachineCannotHoldThem) {
    SKIP_UNDER_SANITIZERS();
    spec::VectorDataMap observed;  // made before the cap; compile's copy of it is not
    const std::vector<LargeCase> cases = {
        {"a vector parameter just under the size limit",
         [] {
             spec::ModelSpec s;
             s.priors.push_back(PriorSpec::VectorNormal{"w", 999'999'999, 0.0, 1.0});
             s.priors.push_back(PriorSpec::Normal{"b", HyperParam::constant(0.0), HyperParam::constant(1.0)});
             s.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y_obs", MuExpr::param("b"),
                                                    SigmaSpec::constant(1.0), "y"});
             return describe(compile::compile(s, {{"y", {1.0, 2.0}}}, {})) + still_compiles();
         },
         "invalid: compile could not allocate memory for the parameter lists of 1000000000 entries | small model "
         "compiles"},
        {"template data for a wide matrix product",
         [] {
             const auto r = validate::template_data_for_spec(matrix_product_model({{"w", 200'000'000}}));
             return (r ? std::string("template made") : "invalid: " + r.error().message()) + still_compiles();
         },
         "invalid: template data could not allocate memory for its placeholder vectors and matrices | small model "
         "compiles"},
        {"three vectors whose total passes the limit",
         [] {
             const auto r = validate::template_data_for_spec(
                 matrix_product_model({{"u", 400'000'000}, {"v", 400'000'000}, {"w", 400'000'000}}));
             return (r ? std::string("template made") : "invalid: " + r.error().message()) + still_compiles();
         },
         "invalid: model parameters would hold 1200000000 values, above the safety limit of 1000000000; declare "
         "fewer or shorter parameters | small model compiles"},
        {"a likelihood whose observations the graph cannot copy",
         [&] {
             spec::ModelSpec s;
             s.priors.push_back(PriorSpec::Normal{"a", HyperParam::constant(0.0), HyperParam::constant(1.0)});
             s.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y_obs", MuExpr::param("a"),
                                                    SigmaSpec::constant(1.0), "y"});
             return describe(compile::compile(s, observed, {})) + still_compiles();
         },
         "invalid: compile could not allocate memory for likelihood 'y_obs' | small model compiles",
         [&] { observed["y"].assign(48'000'000, 1.0); }},
    };
    for (const LargeCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ChildOutcome out = run_capped(c.prepare, c.body);
        ASSERT_TRUE(out.exited_normally) << "the child did not exit normally";
        EXPECT_EQ(out.exit_code, 0);
        EXPECT_EQ(out.message, c.expected);
    }
}

TEST(LargeModels, BindingAGraphTooLargeToCopySharesItsData) {
    SKIP_UNDER_SANITIZERS();
    Graph graph;
    const ChildOutcome out = run_capped(
        [&] {
            // The graph's own data fits; a second copy of it would not.
            graph.add_named_obs_data("y", "y_obs", std::vector<double>(64'000'000, 1.0));
        },
        [&] {
            const auto b = DataBinding::from_graph(graph);
            if (!b) return b.error().message();
            const Graph rebound = graph.structure_only().with_binding(*b);
            return rebound.observed.front() == graph.observed.front() ? std::string("shared") : std::string("copied");
        });
    ASSERT_TRUE(out.exited_normally);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.message, "shared");
}

}  // namespace

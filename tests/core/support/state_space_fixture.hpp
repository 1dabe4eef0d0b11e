// The state-space systems that the reference documents of tests/core/data hold with their
// inputs (decaying_modes.json, carried_blocks.json), and their results measured against
// those references at each entry's own scale.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "state_space/carried.hpp"
#include "state_space/model.hpp"

namespace vornak_test {

// A system's inputs as a document keeps them: n, transition, observation,
// process_covariance, initial_mean, initial_covariance, observation_variance, y (null for
// a missing value) and, where present, observation_rows.
struct SystemInputs {
    std::string name;
    std::size_t n = 0;
    std::vector<double> transition, observation, process_covariance, initial_mean, initial_covariance, rows, y;
    double observation_variance = 0.0;

    // The model with every input rescaled by 2^k (y, m_0) and 2^2k (h, Q, P_0), or as it is.
    vornak::state_space::LinearGaussianStateSpace model(int k = 0) const;
    // The series rescaled by 2^k.
    std::vector<double> series(int k = 0) const;
};

// Passes that carry no block beside their factor while it lives: for the tests of the plain
// recursion's own arithmetic, and to compare the two.
struct WithoutCarrying {
    WithoutCarrying() { vornak::state_space::detail::set_block_carrying(false); }
    ~WithoutCarrying() { vornak::state_space::detail::set_block_carrying(true); }
    WithoutCarrying(const WithoutCarrying&) = delete;
    WithoutCarrying& operator=(const WithoutCarrying&) = delete;
};

// How far a drawn path (N + 1 states of n values) of the blocks a Sample pass carried at
// its informed state departs from x_{t+1} = T x_t, each block from the step it left the
// factor on, against the size of what the step is made of: a block's coordinates are those
// whose rows of the informed factor lie in its own columns alone, and there must be as many
// as the pass carried (infinity otherwise). 0 where it carried none. A coordinate that
// leaves the range in the caller's units (drawn in scaled ones, it is subnormal or
// underflowed there) is not compared. The size is the larger of Σ_j |T_ij x_j| and the
// terms the block's own state is drawn from, through T and at the next state: each
// coordinate's draw a_j + L_j w is its mean and its row of the draw's factor times the
// variates shared from the step it left, counted as |a_j| + Σ_k |L_jk| (unit variates;
// the variates the pass drew lie within a few units), so that the rounding of the block's
// own state, which a non-normal block's cancellation of mean against factor leaves far
// above that of T x_t (a Jordan block started at 1.8e13 draws 1e-79 out of terms of 2e-75),
// is measured against those terms. With a `floor`, the size is at least floor·ε times the
// largest the coordinate reaches along the path from that step: the rounding of its own
// state, which a block that decays by hundreds of powers of two carries down with it.
double departure_from_transition(const vornak::state_space::SquareRootPass& pass, std::span<const double> transition,
                                 const std::vector<std::vector<double>>& path, double floor = 0.0);

// The smoother's answer on one thread and on three, bit for bit: a large state's work runs
// on the pool's threads.
void expect_same_bits_on_any_thread_count(const vornak::state_space::LinearGaussianStateSpace& model,
                                          const std::vector<double>& y);

// The inputs of the document's member `name`.
SystemInputs system_inputs(const std::string& name, const vornak::json::Value& value);

// The largest difference from the reference of any entry of a list of states (n means and
// n × n covariances each): means against their reference standard deviation, or against
// `mean_floor`·ε times the coordinate's largest |mean| or standard deviation over the
// states where that is larger (data can pin a coordinate far below its means' rounding);
// covariance (i, j) against sqrt(P_ii)·sqrt(P_jj). Entries whose reference spread is not a
// normal number are not compared; a difference that is not a number counts as infinite.
// The reference holds the states `kept` (every state, in order, where that is empty), `got`
// every state.
double worst_at_own_scale(const std::vector<double>& got_means, const std::vector<double>& got_covariances,
                          const std::vector<double>& want_means, const std::vector<double>& want_covariances,
                          std::size_t n, std::span<const std::size_t> kept = {}, double mean_floor = 0.0);

}  // namespace vornak_test

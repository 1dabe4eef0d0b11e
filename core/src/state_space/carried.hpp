// Blocks of coordinates that a pass carries beside its factor once nothing else depends
// on them and nothing the pass meets later tells them anything.
//
// A mode without process noise that decays keeps, in scaled coordinates (see scales.hpp),
// a factor row that shrinks at every step, so a pass that holds it never turns steady:
// every step after its first change of scale was computed in full (a local level beside
// a root of 0.5 took 2.8 times the instructions of the build whose rows underflowed to
// zero and then repeated). Such a block, once
//   - joined to no other coordinate by T (T_IJ = T_JI = 0) and free of process noise,
//   - decaying: every eigenvalue of T_JJ inside the unit circle (see decays),
//   - out of the observations' sight: every row of the step's predicted factor T̃_JJ S_J,
//     seen through the largest |z_j| of the block's coordinates over the observed values,
//     2^-kUnseenBits of the smallest noise's standard deviation at most (or no observation
//     sees the block),
//   - and uncorrelated with the other coordinates to 2^-kUncorrelatedBits (its factor rows
//     against theirs),
// no longer changes anything the pass makes for the others, and nothing the pass meets
// later tells it anything: the update leaves it alone and its spread only moves by T̃_JJ.
// It then leaves the factor S (its rows become zero, so the others' steps can repeat) and
// is carried as a factor S_J of its own, whose covariance goes into the pass's lists; the
// means keep moving through the whole T̃ as before. What dropping it costs is below the
// rounding of the block's own spread.
//
// Its backward conditionals say so: at each step it carries the block, x_J given x_{t+1}
// is x_J's filtered law (no gain, the conditional root S_J in the last columns, which the
// other rows leave zero). The smoother then gives back the filtered moments, which are
// the smoothed ones here, and the draws of the block share one set of variates from the
// state after the last informative step back to the step it left S, so that a drawn path
// follows T_JJ forward from one draw.
//
// All of that holds only while nothing the pass meets moves the block. An observed value
// moves its mean by its standardised innovation |v|/√F times what the observation sees of
// the block against the noise, and times the block's correlation with the rest that the
// carried factor leaves out, in the block's own standard deviations: an innovation of 2^300
// standard deviations moves a block seen at 2^-266 by many of its own. That correlation is
// the block's canonical correlation with the rest when it left, and then grows at each
// observed value by at most what the value sees of the block (its update correlates the two
// by no more), at most 2^-kReturnBits a step while it is carried, and nothing lowers the
// bound. So every step it is carried checks its predicted rows again, times the innovation
// where that exceeds 1, against 2^-kReturnBits below the noise (a non-normal block's
// transient growth can bring it back into view too), and the innovation times the
// correlation left out against 2^-kCorrelationReturnBits; a missing value moves nothing. A
// block no observation sees takes no correlation from them. Neither check implies the
// other: the first reads the block's sight at this step, the second what every value since
// it left has added to the correlation, which outlasts that sight. A root seen at 2^-250
// that left uncorrelated is seen at 1e-291 after 750 values, their correlation still 1e-115,
// and an outlier of 2^400 then moves it by 2^-225 of its spread through its sight and by
// 2^88 through the correlation: only the second check fails. A chain whose transient brings
// its rows back into view under ordinary innovations keeps that correlation far below
// 2^-40: only the first fails (the plain-pass tests hold both systems). The second check
// does cap the innovation, at 2^(kReturnBits − kCorrelationReturnBits) over the number of
// values since the block left, but not the sight times the innovation. A block that would be moved,
// whose covariance would leave the range in the caller's units, or whose scaled transition
// leaves the range, sends the pass back: it runs again from the start and carries nothing
// (see run_pass), so its answer is the one a pass that never carries gives. A block that
// may grow, or that lies on the unit circle, is never carried: out of sight now, it may
// come back at any later value.
//
// Blocks that qualify later join those carried: the carried factor is block-diagonal, each
// block in the columns just before those of the blocks that left earlier, so that from the
// step a block left on the draws share the variates of its columns and of those after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

#include "base/inline.hpp"
#include "base/stop.hpp"
#include "state_space/detail.hpp"
#include "state_space/model.hpp"
#include "state_space/scales.hpp"
#include "state_space/step_buffers.hpp"

namespace vornak::state_space::detail {

// How far below the observation noise's standard deviation a block's spread, as the
// observations see it, must lie (in powers of two) before the block is carried on its own,
// and how far it may rise again, times the standardised innovation, before the pass goes
// back (see CarriedBlock).
inline constexpr ScaleExponent kUnseenBits = 200;
inline constexpr ScaleExponent kReturnBits = 150;
// How far below 1 the correlation of a block's factor rows with each other row of S must
// lie (in powers of two) for the block to leave S.
inline constexpr ScaleExponent kUncorrelatedBits = 60;
// How far below 1, in the block's own standard deviations, the correlation the carried
// factor leaves out (see CarriedBlock) times the standardised innovation may move its mean
// at a step before the pass goes back: 2^-40 of a standard deviation is far below what the
// answers keep, and a block that left at the bound above stays carried through innovations
// of 2^20 standard deviations.
inline constexpr ScaleExponent kCorrelationReturnBits = 40;
// The longest wait, in steps, between two tries at a block to carry.
inline constexpr std::size_t kLongestWait = 64;

// Whether passes may carry a block at all: off, every pass runs as one that never carries.
// Only tests turn it off, to compare the two.
bool block_carrying();
void set_block_carrying(bool on);

// Whether a carried block's steps judge a quiet innovation by the rows' lowered bounds alone
// (see CarriedBlock::quiet_): off, every step is judged by still_carried, with the same
// verdicts. Only tests turn it off, to compare the two.
bool quiet_steps();
void set_quiet_steps(bool on);

// Whether every root of the c × c matrix `a` lies strictly inside the unit circle, so that
// a block it moves with nothing feeding it only ever decays. Rounding only ever tips the
// verdict toward "may grow": a root on the circle is never judged to decay. Blocks of three
// coordinates or more are squared, with a bound on the squares' rounding, in `a` and the
// four c × c arrays of `work` (all overwritten; unused below three), and those that pairs
// of doubles leave unsure in wide floating point, whose two c × c arrays it allocates (a
// strongly non-normal block, once per component and pass); false where a request to stop
// came first.
bool decays(double* a, std::size_t c, std::span<double* const, 4> work, const stop::Flag* flag);

class CarriedBlock {
  public:
    static constexpr ScaleExponent kNeverSeen = std::numeric_limits<ScaleExponent>::min();

    // What run_steps does before a step in scaled coordinates (see before_step): plan the
    // rows' exponents where the step is computed (Steps), plan them also where a carried
    // row left the window (Plans, the carried rows' scales in S's), or hand the steps over
    // to the inline ones.
    enum class Before : std::uint8_t { Steps, Plans, HandsOver };

    // What the steps hand on from the plain ones to the scaled ones, and from the
    // pipeline's to the inline ones (see Handover): no block is carried yet there.
    struct State {
        bool prepared = false;
        bool possible = false;        // whether any component may still be carried
        std::size_t next_try = 0;     // the first step that may try again
        std::size_t wait = 1;         // the steps between that try and the next, should it fail
        std::size_t tried_count = 0;  // how many candidates were last tried
        std::size_t listed = 0;       // how many coordinates may be carried (see Storage::listed)
    };

    // How many values, indices and exponents a state of n coordinates lays out.
    static constexpr std::size_t values(std::size_t n) { return laid_out<double*>(n); }
    static constexpr std::size_t indices(std::size_t n) { return laid_out<std::size_t*>(n); }
    static constexpr std::size_t exponents(std::size_t n) { return laid_out<ScaleExponent*>(n); }

    // A block over a pass's buffers of those sizes, for a state of n coordinates.
    static CarriedBlock over(double* values, std::size_t* indices, ScaleExponent* exponents, std::size_t n);

    // Sets the block up for a run of a pass's steps, which write to `pass` and leave the
    // coordinates' exponents in `after` (n): it goes on from `resumed`, what the steps before
    // handed over, or is prepared anew (see prepare). False when a request to stop came
    // first.
    bool start(const LinearGaussianStateSpace& model, std::span<const double> observations,
               const double* process_root, PassMode mode, const ScaleExponent* after, SquareRootPass& pass,
               bool allowed, const State* resumed) {
        bind(model, pass, mode, after);
        // The steps that hand over are the same pass's: the bound on the correlation left
        // out runs to its last step whichever steps the block leaves in.
        steps_ = observations.size();
        if (resumed) state_ = *resumed;
        return state_.prepared || prepare(model, observations, process_root, allowed, stop::current());
    }

    // What the steps hand over where they stop (see Handover).
    const State& state() const { return state_; }

    // The block's part of a computed plain step (see run_steps) before it, for the factor
    // whose rows' largest entries are `scales`: whether the plain steps hand over to the
    // scaled ones, where a row left the window or fell below the bottom of its block.
    template <class N>
    VORNAK_FORCE_INLINE bool hands_over(const double* scales, N size) const {
        return outside_window(scales, at_.bottoms, size);
    }

    // The block's part of step t before it, in scaled coordinates with exponents `e` and
    // the transition `tr` in force: where the step is computed (not `reuse`) with no spread
    // left out, a block out of sight leaves S, or, where the steps cannot carry it (kCarries
    // false: the pipeline's), the steps hand over to those that can; where blocks are
    // carried and the step plans exponents (it is computed, or a carried row left the
    // window: Plans), their rows' largest entries go to S's for it.
    template <bool kCarries>
    VORNAK_FORCE_INLINE Before before_step(std::size_t t, bool reuse, bool left_out, double* s,
                                           const StepBuffers& buf, const ScaleExponent* e, const double* tr) {
        if (!reuse && state_.possible && !left_out && t >= state_.next_try &&
            choose(t, s, buf.orthogonal.scales, e, buf.stack)) [[unlikely]] {
            if constexpr (!kCarries) {
                adding_count_ = 0;
                return Before::HandsOver;
            }
            take(t, s, tr, buf.orthogonal, buf.stack, buf.product, buf.basis, buf.order);
        }
        if (count_ == 0 || (reuse && !outside_)) [[likely]]
            return Before::Steps;
        put_scales(buf.orthogonal.scales);
        return Before::Plans;
    }

    // The block's part of step t after it (see finish_step), with `remade` the transition T̃
    // where the step made it again (nullptr: the last step's) and `innovation` the step's
    // standardised innovation |v|/√F, negative for a missing value. False where the block
    // must go back into the factor, which sends the pass back.
    VORNAK_FORCE_INLINE bool after_step(std::size_t t, bool reuse, const double* remade, double innovation) {
        if (count_ == 0) [[likely]]
            return true;
        if (remade && !refresh(remade)) return false;
        // The rows' bounds hold for every quiet innovation (see quiet_), so the common step
        // takes no product with it; any other is judged as it is. An innovation below 1
        // counts as 1.
        if (finish_(*this, t, reuse) && innovation <= quiet_) [[likely]]
            return true;
        return still_carried(t, std::max(innovation, 1.0));
    }

    // The factor of the state after the last informative step, S with the blocks in their
    // rows, into the pass's informed_root, at the start of the step after it (see
    // SquareRootPass::informed), which is never reused: it has no value where the last had
    // one, or another observation row. The pass records the blocks carried there. Out of
    // line: once a pass, and inlined, its list's growth weighed on the registers of the
    // steps around it.
    void informed(const double* s) const;

    // After a pass's last step, with S the factor of its last state: S with the blocks into
    // the pass's final_root, and into its informed_root where the last step informs.
    void finish_pass(const double* s) const {
        joined(s, out_->final_root.data());
        if (out_->informed == out_->steps) informed(s);
    }

  private:
    friend struct CarriedBlockProbe;  // the tests' view of a block's steps

    // What a component of T is to the carried block: never carried, carried where out of
    // sight (it decays), or not judged yet (three coordinates or more, whose judgement
    // squares T_JJ: made only once the block is out of sight).
    enum Kind : std::size_t { kNotCarried = 0, kDecays = 1, kUnjudged = 2 };

    // The blocks' working storage, over a pass's buffers (see lay_out).
    struct Storage {
        ScaleExponent* seen;     // n: above log2(|z_J| / √h) of the coordinate's component at every observed step; kNeverSeen where none is seen
        ScaleExponent* limits;   // n: per carried row, the largest exponent at which it stays out of sight; kNoLimit where none sees it
        ScaleExponent* unseen;   // n: per coordinate that may be carried, the largest exponent out of sight
        std::size_t* kind;       // n: per component's representative, its Kind
        std::size_t* component;  // n: a representative of coordinate j's component of T
        std::size_t* index;      // n: the carried coordinates, ascending
        std::size_t* adding;     // n: the coordinates chosen to leave S next, ascending
        std::size_t* tried;      // n: the candidates whose correlations were last tried; the block's pivots while it is taken
        std::size_t* marks;      // n, working storage
        std::size_t* listed;     // n: the coordinates that may still be carried, ascending
        std::size_t* blocks;     // 2n: per block carried, in the order they left, its step and size
        // n + 1 and n²: T̃_JJ's non-zero entries, row by row, its row i's columns at
        // [starts[i], starts[i + 1]) of `columns` (see refresh)
        std::size_t* starts;
        std::size_t* columns;
        double* transition;      // T̃_JJ of the steps now, count × count
        double* root;            // S_J at the start of the step, count × count
        double* product;         // Ŝ_J while a step makes it, then the two trade places
        double* work;            // n × n
        double* judge;           // n × n: a block's root and squares while it is judged (see decays)
        double* scales;          // n: Ŝ_J's rows' largest entries
        double* saved;           // n: S's rows' largest entries while a block is taken, their norms while one is chosen
        // n: below these a factor row's largest entry hands the plain steps over to the
        // scaled ones, which may carry its block (see scales.hpp); the window's bottom
        // elsewhere.
        double* bottoms;
        // n each: per row of the block, in the exponents of its coordinate, the power of two
        // its largest entry stays below while it is out of sight under any quiet innovation
        // (infinity where nothing sees it) and none of its covariances can leave the range in
        // the caller's units, below which none can, and below which they all round to zero
        // there (see refresh)
        double* carried_below;
        double* range_below;
        double* zero_below;
    };

    // Storage's arrays in the order they lie in a pass's buffers, each given to `place`
    // with its length for a state of n coordinates: the one list its sizes come from.
    template <class Place>
    static constexpr void lay_out(std::size_t n, Place&& place) {
        place(&Storage::seen, n);
        place(&Storage::limits, n);
        place(&Storage::unseen, n);
        place(&Storage::kind, n);
        place(&Storage::component, n);
        place(&Storage::index, n);
        place(&Storage::adding, n);
        place(&Storage::tried, n);
        place(&Storage::marks, n);
        place(&Storage::listed, n);
        place(&Storage::blocks, 2 * n);
        place(&Storage::starts, n + 1);
        place(&Storage::columns, n * n);
        place(&Storage::transition, n * n);
        place(&Storage::root, n * n);
        place(&Storage::product, n * n);
        place(&Storage::work, n * n);
        place(&Storage::judge, n * n);
        place(&Storage::scales, n);
        place(&Storage::saved, n);
        place(&Storage::bottoms, n);
        place(&Storage::carried_below, n);
        place(&Storage::range_below, n);
        place(&Storage::zero_below, n);
    }
    template <class Pointer>
    static constexpr std::size_t laid_out(std::size_t n) {
        std::size_t total = 0;
        lay_out(n, [&](auto member, std::size_t length) {
            if constexpr (std::is_same_v<decltype(member), Pointer Storage::*>) total += length;
        });
        return total;
    }

    // The model whose pass the block's steps write to, and the exponents its steps leave.
    void bind(const LinearGaussianStateSpace& model, SquareRootPass& pass, PassMode mode,
              const ScaleExponent* after) {
        model_transition_ = model.transition.data();
        out_ = &pass;
        covariances_ = mode != PassMode::Sample;
        backward_ = mode != PassMode::Filter;
        after_ = after;
    }

    // The components of T that may be carried (no process noise; a root of one coordinate,
    // not zero, or the two of a pair, inside the unit circle; larger ones judged later),
    // what the series' observed values see of each, and the bottoms. Without `allowed` none
    // may. False when a request to stop came first.
    bool prepare(const LinearGaussianStateSpace& model, std::span<const double> observations,
                 const double* process_root, bool allowed, const stop::Flag* flag);

    // The Kind of each component of T (see prepare), `noise_free` telling whether a
    // coordinate has no process noise.
    template <class NoiseFree>
    void classify(const NoiseFree& noise_free);

    // Whether a block may leave the factor S (n × n, its rows' largest entries `scales`, in
    // the exponents `e`) at step t, into `adding`. After a try whose block is still in sight
    // or correlated with the rest the next waits a number of steps that doubles with each
    // such try, up to kLongestWait, and starts again from one where the candidates are
    // others than last time: a block that never comes apart from the rest was otherwise
    // tried at every step (8% of a pass), where a block that comes apart now leaves some
    // steps later at most. The judgement of a block (see decays) works in `stack` (n × 2n,
    // the step's, free before it) beside the block's own storage.
    bool choose(std::size_t t, const double* s, const double* scales, const ScaleExponent* e, double* stack);

    // The parts of choose: which components' predicted rows are out of sight (into marks),
    // the judgement of those of three coordinates or more seen out of sight for the first
    // time, and whether the candidates' rows of S are uncorrelated with the others'.
    void mark_out_of_sight(const double* scales, const ScaleExponent* e);
    void judge_marked(double* stack);
    bool uncorrelated(const double* s, const double* scales);

    // Takes the block choose chose out of S at step t, with T̃ (n × n) the transition the
    // step runs with: its factor from its rows, beside those of the blocks carried already
    // (in the columns before theirs), and the other rows made again without them, their
    // largest entries into `scales` (the carried rows' too). Uses `buf`, `stack`, `r`,
    // `basis` (n × n each) and `order` (n). False, with S and `scales` as they were, where
    // its part of T̃ leaves the range, either factor would leave a residual out at its rank
    // cut-off, or a request to stop came first.
    bool take(std::size_t t, double* s, const double* transition, OrthogonalBuffers buf, double* stack, double* r,
              double* basis, std::size_t* order);

    // A bound on the largest canonical correlation between the block being taken and the
    // rest (see take), from S's rows `s` and the two factors its take made: the block's
    // (added × added, pivots `block_order`, rank `block_rank`) and the rest's (n × n,
    // pivots `rest_order`, rank `rest_rank`). Uses `stack` and `basis` (n × n each).
    double correlation_left(const double* s, const double* scales, const double* block_factor,
                            const std::size_t* block_order, std::size_t block_rank, const double* rest_factor,
                            const std::size_t* rest_order, std::size_t rest_rank, double* stack, double* basis);

    // T̃_JJ from the step's T̃ (n × n), and the bounds of the rows in the exponents the step
    // leaves; false where T̃_JJ leaves the range.
    bool refresh(const double* transition);

    // After a try at step t that took nothing: the candidates in `adding` (none where none
    // was out of sight) wait before the next (see choose).
    void wait_after(std::size_t t);

    // The block's part of step t: Ŝ_J = T̃_JJ S_J, and into the step's lists (see
    // SquareRootPass) where the pass keeps them its predicted and filtered covariance
    // Ŝ_J Ŝ_Jᵀ in the caller's units and, up to the last informative step, its backward
    // conditional, the root S_J in the last columns of its rows. Then S_J ← Ŝ_J; false
    // where the step's innovation may have moved the block (in the exponents it has now it
    // comes back into sight, or the innovation is past what its correlation allows) or its
    // covariance leaves the range. A step that repeats the last (`reused`) has its lists
    // copied from the last step's. For the block's size: the one- and two-coordinate
    // blocks most models carry have loops of their own, unrolled.
    template <class Size>
    static bool finish_block(CarriedBlock& d, Size c, std::size_t t, bool reused);
    static bool finish_one(CarriedBlock& d, std::size_t t, bool reused);
    static bool finish_two(CarriedBlock& d, std::size_t t, bool reused);
    static bool finish_more(CarriedBlock& d, std::size_t t, bool reused);

    // Whether step t's rows stay carried where one passed its carried_below, or the
    // standardised innovation `seen` (at least 1) was not quiet (see quiet_): the innovation
    // times the correlation left out by then within its bound, each row times `seen` out of
    // sight (see kReturnBits), and no covariance entry of a row past its range_below out of
    // the range in the caller's units as the step writes it.
    bool still_carried(std::size_t t, double seen) const;

    // The block's rows' largest entries into S's (n), for a plan of new exponents.
    void put_scales(double* scales) const {
        for (std::size_t a = 0; a < count_; ++a) scales[at_.index[a]] = at_.scales[a];
    }

    // S with the block in its rows (in the last `count` columns, which S's other rows
    // leave zero), into `full`.
    void joined(const double* s, double* full) const;

    Storage at_{};
    State state_;
    std::size_t n_ = 0;
    // What every step of a pass hands the block's part of it (see bind).
    SquareRootPass* out_ = nullptr;
    bool covariances_ = false;              // whether the pass keeps covariance lists
    bool backward_ = false;                 // whether it keeps backward conditionals
    const ScaleExponent* after_ = nullptr;  // the coordinates' exponents after each step
    const double* model_transition_ = nullptr;  // the model's T, n × n
    std::size_t count_ = 0;         // how many coordinates the carried blocks hold; 0: none is carried
    std::size_t block_count_ = 0;   // how many blocks they are (see Storage::blocks)
    std::size_t adding_count_ = 0;  // how many coordinates are chosen to leave S (see Storage::adding)
    // The correlation of the carried blocks with the rest that the carried factor leaves
    // out is at most left_out_ + (t + 1 − carried_at_)·created_ at step t: their canonical
    // correlations when each left, and created_ (2^-kReturnBits, or 0 where no observation
    // sees them) for each step since the first left. An innovation is quiet where it is at
    // most quiet_: counted as at least 1, it stays within kLeftOutBound of that bound at
    // every step of the pass (`steps_` of them), and it is at most 2^quiet_bits_, by which
    // the rows' bounds (carried_below) are lowered. Where even 1 is not quiet, quiet_ is
    // -infinity and every step is judged by still_carried.
    static constexpr double kLeftOutBound = normal_power_of_two(-kCorrelationReturnBits);
    double left_out_ = 0.0;
    double created_ = 0.0;
    std::size_t carried_at_ = 0;
    std::size_t steps_ = 0;
    double quiet_ = std::numeric_limits<double>::infinity();
    ScaleExponent quiet_bits_ = 0;
    // Whether a carried row lies outside the window, so that the next step plans new
    // exponents: the other rows repeat their steps and do not move. Their largest entries
    // are handed to S's (see put_scales) only for that plan.
    bool outside_ = false;
    // Whether the last step wrote the block's covariances as zeros.
    bool zero_written_ = false;
    // finish_block for the carried blocks' size.
    bool (*finish_)(CarriedBlock&, std::size_t, bool) = nullptr;
};

inline CarriedBlock CarriedBlock::over(double* values, std::size_t* indices, ScaleExponent* exponents,
                                       std::size_t n) {
    CarriedBlock d;
    d.n_ = n;
    lay_out(n, [&](auto member, std::size_t length) {
        auto& at = d.at_.*member;
        using Pointer = std::remove_reference_t<decltype(at)>;
        if constexpr (std::is_same_v<Pointer, double*>) {
            at = values;
            values += length;
        } else if constexpr (std::is_same_v<Pointer, std::size_t*>) {
            at = indices;
            indices += length;
        } else {
            at = exponents;
            exponents += length;
        }
    });
    return d;
}

}  // namespace vornak::state_space::detail

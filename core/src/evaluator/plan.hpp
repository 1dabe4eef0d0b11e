// Constants of plan building and the dispatch of fused affine chains onto loops
// compiled per form. Internal to the evaluator's source files; callers see only
// evaluator.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "evaluator/instructions.hpp"

namespace vornak {

namespace autodiff::detail {

constexpr std::uint64_t kNoInstr = ~std::uint64_t{0};
constexpr std::uint64_t kParallelMatVecElements = 100000;
constexpr std::uint64_t kBlockElements = 16384;  // target size of one block of a large product
constexpr std::uint64_t kColumnBlockThreshold = 512;
constexpr std::uint64_t kColumnsPerBlock = 64;

// Calls fn(scale form, shift form) as compile-time constants, so that the fused
// loops are compiled once per form.
template <class Fn>
void with_affine_forms(const AffineGatherPlan& p, Fn&& fn) {
    using S = AffineGatherPlan::Scale;
    using H = AffineGatherPlan::Shift;
    const auto with_shift = [&](auto sf) {
        switch (p.shift_form) {
            case H::ShiftVector: fn(sf, std::integral_constant<H, H::ShiftVector>{}); return;
            case H::ScalarFirst: fn(sf, std::integral_constant<H, H::ScalarFirst>{}); return;
            case H::ScalarSecond: fn(sf, std::integral_constant<H, H::ScalarSecond>{}); return;
        }
    };
    switch (p.scale_form) {
        case S::ScalarFirst: with_shift(std::integral_constant<S, S::ScalarFirst>{}); return;
        case S::ScalarSecond: with_shift(std::integral_constant<S, S::ScalarSecond>{}); return;
        case S::ScaleVector: with_shift(std::integral_constant<S, S::ScaleVector>{}); return;
    }
}

// Calls fn(scale form, shift form, in order, divide) as compile-time constants for a
// chain that runs in one pass (whose scaling is a product).
template <class Fn>
void with_one_pass_forms(const AffineGatherPlan& p, Fn&& fn) {
    with_affine_forms(p, [&](auto sf, auto hf) {
        if constexpr (decltype(sf)::value != AffineGatherPlan::Scale::ScaleVector) {
            const auto with_divide = [&](auto in_order) {
                if (p.n_steps != 0) fn(sf, hf, in_order, std::true_type{});
                else fn(sf, hf, in_order, std::false_type{});
            };
            if (p.in_order) with_divide(std::true_type{});
            else with_divide(std::false_type{});
        }
    });
}

}  // namespace autodiff::detail

}  // namespace vornak

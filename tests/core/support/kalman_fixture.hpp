// The state-space reference cases of kalman_fixtures.json (written by
// make_kalman_fixtures.py), as models and series ready to filter or sample.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "state_space/model.hpp"

namespace vornak_test {

struct KalmanCase {
    std::map<std::string, std::vector<double>, std::less<>> fields;  // field name -> flat numbers

    const std::vector<double>& at(std::string_view key) const;
    std::size_t dimension() const;
    // The model with its per-time rows and variances when the case has them.
    vornak::state_space::LinearGaussianStateSpace model() const;
    // The series with NaN at the missing positions.
    std::vector<double> series() const;
};

// One named case; throws when absent.
const KalmanCase& kalman_case(std::string_view name);

// The model of a case of a high-precision fixture (singular_smoother.json and the like),
// from its members "n", "transition", "observation", "process_covariance",
// "initial_mean", "initial_covariance" and "observation_variance"; throws, naming the
// case, when the constructor refuses it.
vornak::state_space::LinearGaussianStateSpace fixture_model(const std::string& name, const vornak::json::Value& value);

// The refusal of observation t for the spread the recursion's factors leave out, as the
// user reads it.
std::string spread_refusal(std::size_t t);

}  // namespace vornak_test

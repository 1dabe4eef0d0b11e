/*
 * Loads the Kalman reference cases from their JSON fixture once and turns them into models and
 * series. all_cases reads every top-level member except "interval" into a KalmanCase whose fields
 * map names to flat number arrays, and kalman_case looks one up by name. A case's methods build
 * its model and series from those arrays and throw runtime_error when a field is absent or a
 * constructor refuses. fixture_model builds a model the same way from a member of a high-precision
 * fixture.
 */
#include "kalman_fixture.hpp"

#include <limits>
#include <map>
#include <stdexcept>

#include "reference.hpp"

namespace vornak_test {

namespace {

using vornak::state_space::LinearGaussianStateSpace;

const std::map<std::string, KalmanCase, std::less<>>& all_cases() {
    // Read on first use and kept; std::less<> lets string_view keys look up entries without
    // building a std::string.
    static const std::map<std::string, KalmanCase, std::less<>> cases = [] {
        std::map<std::string, KalmanCase, std::less<>> out;
        const auto doc = read_json_fixture("kalman_fixtures.json");
        for (const auto& [name, value] : doc.members) {
            // "interval" is not a case and is skipped here.
            if (name == "interval") continue;
            KalmanCase& c = out[name];
            // Each member's array, nested or not, is stored as one flat list of numbers.
            for (const auto& [key, array] : value.members) c.fields[key] = numbers(array);
        }
        return out;
    }();
    return cases;
}

}  // namespace

const std::vector<double>& KalmanCase::at(std::string_view key) const {
    const auto it = fields.find(key);
    if (it == fields.end()) throw std::runtime_error("kalman case has no field " + std::string(key));
    return it->second;
}

// The dimension is stored as a JSON number, so it is cast back to a size.
std::size_t KalmanCase::dimension() const { return static_cast<std::size_t>(at("n")[0]); }

LinearGaussianStateSpace KalmanCase::model() const {
    const std::size_t n = dimension();
    auto model = LinearGaussianStateSpace::try_new(n, at("transition"), at("observation"), at("process_covariance"),
                                                   at("initial_mean"), at("initial_covariance"),
                                                   at("observation_variance")[0]);
    if (!model) throw std::runtime_error("kalman case model: " + model.error().display());
    if (fields.contains("rows")) {
        const auto& flat = at("rows");
        std::vector<std::span<const double>> rows;
        // Cuts the flat list into rows of n; the condition i + n <= size drops a trailing partial
        // row.
        for (std::size_t i = 0; i + n <= flat.size(); i += n) rows.emplace_back(flat.data() + i, n);
        model = LinearGaussianStateSpace::with_observation_rows(std::move(*model), rows);
        if (!model) throw std::runtime_error("kalman case rows: " + model.error().display());
    }
    // Per-time variances are applied after the rows, and a refusal throws like the other failures.
    if (fields.contains("variances") && !model->set_observation_variances(at("variances")))
        throw std::runtime_error("kalman case variances");
    return *model;
}

std::vector<double> KalmanCase::series() const {
    auto y = at("y");
    // The indices of missing values are stored as doubles; y is a copy, so the cached case keeps
    // its values.
    for (const double i : at("missing")) y[static_cast<std::size_t>(i)] = std::numeric_limits<double>::quiet_NaN();
    return y;
}

LinearGaussianStateSpace fixture_model(const std::string& name, const vornak::json::Value& value) {
    const auto field = [&](const char* key) { return numbers(member(value, key)); };
    const auto n = static_cast<std::size_t>(field("n")[0]);
    auto model = LinearGaussianStateSpace::try_new(n, field("transition"), field("observation"),
                                                   field("process_covariance"), field("initial_mean"),
                                                   field("initial_covariance"), field("observation_variance")[0]);
    if (!model) throw std::runtime_error(name + ": " + model.error().display());
    return std::move(*model);
}

// The exact text of the refusal for time t, for tests that compare whole messages.
std::string spread_refusal(std::size_t t) {
    return "predicted state covariance is too large for the observation variance at index " + std::to_string(t) +
           ": the observation would see more of the spread the square-root recursion leaves out at its rounding "
           "than it resolves";
}

const KalmanCase& kalman_case(std::string_view name) {
    const auto& cases = all_cases();
    const auto it = cases.find(name);
    if (it == cases.end()) throw std::runtime_error("no kalman case " + std::string(name));
    return it->second;
}

}  // namespace vornak_test

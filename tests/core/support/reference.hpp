// Shared by the tests that read committed reference documents or judge samples
// against a distribution function.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vornak_test {

// A JSON document from tests/core/data, read whole; throws when unreadable.
vornak::json::Value read_json_fixture(const std::string& name);

// The numeric rows of a CSV file from tests/core/data, its header line skipped; throws
// when unreadable.
std::vector<std::vector<double>> read_csv_fixture(const std::string& name);

// The member `key` of an object; throws when absent.
const vornak::json::Value& member(const vornak::json::Value& object, std::string_view key);
// Whether an object has the member `key`.
bool has_member(const vornak::json::Value& object, std::string_view key);

// An array of numbers, null read as NaN.
std::vector<double> numbers(const vornak::json::Value& array);

// Kolmogorov-Smirnov p-value of a sample given the distribution function at each of
// its values (any order), from the asymptotic distribution with Stephens' correction.
double ks_p_value(std::vector<double> cdf_values);

// Bins of consecutive whole numbers: the inclusive upper count of each bin (the last
// +inf) and the bin's probability.
struct CountBins {
    std::vector<double> upper;
    std::vector<double> probability;
};

// The bins of one case of a binned fixture whose rows are (key..., upper, probability):
// the rows whose leading columns equal `key`, in file order.
CountBins count_bins(const std::vector<std::vector<double>>& rows, std::span<const double> key);

// Pearson chi-square p-value of whole-number draws against the bins.
double chi_square_p_value(std::span<const double> draws, const CountBins& bins);

}  // namespace vornak_test

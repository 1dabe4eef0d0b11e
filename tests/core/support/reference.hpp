// Shared by the tests that read committed reference documents or judge samples
// against a distribution function.
#pragma once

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

// An array of numbers, null read as NaN.
std::vector<double> numbers(const vornak::json::Value& array);

// Kolmogorov-Smirnov p-value of a sample given the distribution function at each of
// its values (any order), from the asymptotic distribution with Stephens' correction.
double ks_p_value(std::vector<double> cdf_values);

}  // namespace vornak_test

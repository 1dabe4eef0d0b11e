/*
 * Reads the committed reference documents from the test data directory into numbers, then scores
 * samples against distributions. The JSON and CSV readers throw on a missing or malformed file
 * instead of returning partial data. member, has_member and numbers walk a parsed value by linear
 * search, and numbers maps null to NaN. The two p-value helpers are separate: ks_p_value sorts its
 * distribution-function values and sums the asymptotic Kolmogorov series, while count_bins pulls
 * one case's bins out of CSV rows so that chi_square_p_value can tally draws into them.
 */
#include "reference.hpp"

#include <boost/math/distributions/chi_squared.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace vornak_test {

vornak::json::Value read_json_fixture(const std::string& name) {
    std::ifstream in(std::string(VORNAK_TEST_DATA_DIR) + "/" + name);
    if (!in.good()) throw std::runtime_error("missing fixture " + name);
    std::stringstream text;
    text << in.rdbuf();
    const std::string document = text.str();
    vornak::json::Reader reader(document);
    auto value = reader.read_value();
    if (!value) throw std::runtime_error("unreadable fixture " + name + ": " + value.error().message);
    return std::move(*value);
}

std::vector<std::vector<double>> read_csv_fixture(const std::string& name) {
    std::ifstream in(std::string(VORNAK_TEST_DATA_DIR) + "/" + name);
    if (!in.good()) throw std::runtime_error("missing fixture " + name);
    std::vector<std::vector<double>> rows;
    std::string line;
    // The first line is taken as the header and dropped unread; an empty file yields no rows.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::vector<double> row;
        for (std::string cell; std::getline(fields, cell, ',');) {
            // strtod, not stod: a subnormal reference value is a value, not a range error.
            char* end = nullptr;
            const double v = std::strtod(cell.c_str(), &end);
            // Rejects an empty cell, where end stays at the start, and any trailing text after the
            // number, such as "1.5x".
            if (end == cell.c_str() || *end != '\0') throw std::runtime_error("bad number '" + cell + "' in " + name);
            row.push_back(v);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

const vornak::json::Value& member(const vornak::json::Value& object, std::string_view key) {
    // With a duplicated key, the first match is returned.
    for (const auto& [k, v] : object.members)
        if (k == key) return v;
    throw std::runtime_error("missing key " + std::string(key));
}

bool has_member(const vornak::json::Value& object, std::string_view key) {
    for (const auto& [k, v] : object.members)
        if (k == key) return true;
    return false;
}

std::vector<double> numbers(const vornak::json::Value& array) {
    std::vector<double> out;
    out.reserve(array.items.size());
    for (const auto& item : array.items)
        out.push_back(item.kind == vornak::json::Value::Kind::Null ? std::numeric_limits<double>::quiet_NaN()
                                                                    : item.number);
    return out;
}

double ks_p_value(std::vector<double> cdf) {
    std::sort(cdf.begin(), cdf.end());
    const double n = static_cast<double>(cdf.size());
    double d = 0.0;
    for (std::size_t i = 0; i < cdf.size(); ++i)
        d = std::max({d, cdf[i] - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - cdf[i]});
    // Stephens' correction scales D by sqrt(n) + 0.12 + 0.11/sqrt(n) before the series is summed.
    const double lambda = (std::sqrt(n) + 0.12 + 0.11 / std::sqrt(n)) * d;
    double p = 0.0;
    // The alternating series 2Σ(−1)^(k−1) exp(−2k²λ²) is cut at 100 terms, and the clamp keeps the
    // truncated sum within [0, 1].
    for (int k = 1; k <= 100; ++k) p += 2.0 * ((k % 2) ? 1.0 : -1.0) * std::exp(-2.0 * k * k * lambda * lambda);
    return std::clamp(p, 0.0, 1.0);
}

CountBins count_bins(const std::vector<std::vector<double>>& rows, std::span<const double> key) {
    CountBins bins;
    for (const auto& row : rows) {
        // A row belongs to the case only if it has exactly key.size() + 2 columns and its leading
        // columns equal the key exactly, compared as doubles.
        if (row.size() != key.size() + 2 || !std::equal(key.begin(), key.end(), row.begin())) continue;
        bins.upper.push_back(row[key.size()]);
        bins.probability.push_back(row[key.size() + 1]);
    }
    // With fewer than two bins, the chi-square below would have no degrees of freedom.
    if (bins.upper.size() < 2) throw std::runtime_error("fixture has fewer than two bins for the case");
    return bins;
}

double chi_square_p_value(std::span<const double> draws, const CountBins& bins) {
    std::vector<double> observed(bins.upper.size(), 0.0);
    for (const double d : draws) {
        // lower_bound picks the first bin whose inclusive upper count is at least the draw, so
        // this depends on ascending uppers: with uppers 2, 5, +inf, a draw of 5 lands in bin 1 and
        // a draw of 6 in bin 2.
        const auto it = std::lower_bound(bins.upper.begin(), bins.upper.end(), d);
        if (it == bins.upper.end()) throw std::runtime_error("draw above the last bin");
        observed[static_cast<std::size_t>(it - bins.upper.begin())] += 1.0;
    }
    const double n = static_cast<double>(draws.size());
    double chi2 = 0.0;
    for (std::size_t i = 0; i < observed.size(); ++i) {
        const double expected = bins.probability[i] * n;
        chi2 += (observed[i] - expected) * (observed[i] - expected) / expected;
    }
    // The degrees of freedom are the bin count minus one, and the complement gives the upper-tail
    // probability of the statistic.
    const boost::math::chi_squared dist(static_cast<double>(observed.size() - 1));
    return boost::math::cdf(boost::math::complement(dist, chi2));
}

}  // namespace vornak_test

/*
 * Pins down the results of quorvel::average and quorvel::vector_sum by exact equality, so a change
 * in summation order or rounding shows as a failure. One table of cases runs twice: through the
 * overload that takes a vector and a pointer to the weights, and through the one that takes a span
 * and optional weights. Separate tests cover what a table of plain numbers cannot: the exception
 * of the geometric mean, NaN input, and the order in which a sum is built.
 */
#include "velmira.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One row of the table: the arguments of a call and the two numbers it must return.
struct AverageCase {
    std::vector<double> values;
    std::string method;
    // Absent weights and weights of the wrong length are separate cases; the rows expect the
    // arithmetic mean for both.
    std::optional<std::vector<double>> weights;
    double mean;
    // The rows fit the root of the summed squared deviations from the returned mean, divided by
    // the count. For 1, 2, 3, 4 the squares add up to 5, and sqrt(5) / 4 = 0.559...
    double standard_error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AverageCase; without it a failing case is printed as raw bytes.
void PrintTo(const AverageCase &c, std::ostream *os) {
    *os << "average of " << ::testing::PrintToString(c.values) << " by '" << c.method << "'";
    if (c.weights) {
        *os << " weighted by " << ::testing::PrintToString(*c.weights);
    }
}

class AverageTable : public ::testing::TestWithParam<AverageCase> {};

using Weights = std::optional<std::span<const double>>;

// Exact comparisons: the summation order is part of the contract.
TEST_P(AverageTable, GivesExactMeanAndStandardError) {
    const AverageCase &c = GetParam();
    // The pointer leads into the test parameter, which outlives the call.
    const auto result = quorvel::average(c.values, c.method, c.weights ? &*c.weights : nullptr);
    EXPECT_EQ(result.mean, c.mean);
    EXPECT_EQ(result.standard_error, c.standard_error);
}

// The samples in the middle of a larger buffer: nothing beside the span is read.
TEST_P(AverageTable, SpanOverloadGivesTheSameBits) {
    const AverageCase &c = GetParam();
    // The neighbours are so large that reading one of them by mistake would swamp the expected
    // mean.
    std::vector<double> buffer{1e300};
    buffer.insert(buffer.end(), c.values.begin(), c.values.end());
    buffer.push_back(-1e300);
    // With no values the buffer still holds its two guards, so the span is empty but starts at a
    // valid position.
    const auto values = std::span<const double>(buffer).subspan(1, c.values.size());
    const auto result =
        quorvel::average(values, c.method, c.weights ? Weights(*c.weights) : std::nullopt);
    EXPECT_EQ(result.mean, c.mean);
    EXPECT_EQ(result.standard_error, c.standard_error);
}

// The rows also fix the choice of method: case is ignored, but a leading space is not trimmed, and
// an unknown name falls back to the arithmetic mean. In the harmonic row {1, 0} the zero adds no
// reciprocal yet still counts, giving 2 / 1 = 2.0.
INSTANTIATE_TEST_SUITE_P(
    Methods, AverageTable,
    ::testing::Values(
        AverageCase{{}, "geometric", std::nullopt, 0.0, 0.0},
        AverageCase{{}, "no such method", std::vector<double>{1.0}, 0.0, 0.0},
        AverageCase{{5}, "arithmetic", std::nullopt, 5.0, 0.0},
        AverageCase{{1, 2, 3, 4}, "arithmetic", std::nullopt, 2.5, 0.5590169943749475},
        AverageCase{{1, 2, 3, 4}, "median", std::nullopt, 2.5, 0.5590169943749475},
        AverageCase{{1, 3}, "weighted", std::vector<double>{1, 3}, 2.5, 0.7905694150420949},
        AverageCase{{1, 3}, "Weighted", std::vector<double>{1, 3}, 2.5, 0.7905694150420949},
        AverageCase{{1, 3}, "weighted", std::nullopt, 2.0, 0.7071067811865476},
        AverageCase{{1, 3}, "weighted", std::vector<double>{1}, 2.0, 0.7071067811865476},
        AverageCase{{1, 3}, "weighted", std::vector<double>{1, -1}, 0.0, 1.5811388300841898},
        AverageCase{{1, 3}, " weighted", std::vector<double>{1, 3}, 2.0, 0.7071067811865476},
        AverageCase{{1, 3}, "arithmetic", std::vector<double>{1, 3}, 2.0, 0.7071067811865476},
        AverageCase{{2, 4}, "harmonic", std::nullopt, 2.6666666666666665, 0.7453559924999299},
        AverageCase{{1, 0}, "harmonic", std::nullopt, 2.0, 1.118033988749895},
        AverageCase{{0, 0}, "HARMONIC", std::nullopt, 0.0, 0.0},
        AverageCase{{1, -1}, "harmonic", std::nullopt, 0.0, 0.7071067811865476},
        AverageCase{{1, 4}, "geometric", std::nullopt, 2.0, 1.118033988749895},
        AverageCase{{1, 4}, "geometric", std::vector<double>{9, 9}, 2.0, 1.118033988749895}));

TEST(Average, GeometricRefusesNonPositiveValues) {
    // Negative zero is listed because it compares equal to zero: a check for x < 0 alone would let
    // it through.
    for (const std::vector<double> &values :
         {std::vector<double>{1, 0, 4}, std::vector<double>{1, -4}, std::vector<double>{-0.0}}) {
        for (const bool as_span : {false, true}) {
            try {
                if (as_span) {
                    quorvel::average(std::span(values), "geometric", std::nullopt);
                } else {
                    quorvel::average(values, "geometric", nullptr);
                }
                FAIL() << "expected std::invalid_argument";
            } catch (const std::invalid_argument &error) {
                EXPECT_STREQ(error.what(), "geometric mean is only defined for positive values");
            }
        }
    }
}

TEST(Average, NanFlowsThroughInsteadOfFailing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false, so a refusal written as x <= 0 does not catch it and the
    // result has to carry it on.
    EXPECT_TRUE(std::isnan(quorvel::average({1.0, nan}, "geometric", nullptr).mean));
    EXPECT_TRUE(std::isnan(quorvel::average({1.0, nan}, "harmonic", nullptr).mean));
    const std::vector<double> nan_weights{nan, 1.0};
    EXPECT_TRUE(std::isnan(quorvel::average({1.0, 2.0}, "weighted", &nan_weights).mean));
}

TEST(VectorSum, AddsInIndexOrder) {
    EXPECT_EQ(quorvel::vector_sum(std::vector<double>{}), 0.0);
    EXPECT_EQ(quorvel::vector_sum({0.5, 0.25}), 0.75);
    // Left to right, 1e16 absorbs each 1.0; a compensated sum would give 1e16 + 2.
    EXPECT_EQ(quorvel::vector_sum({1e16, 1.0, 1.0}), 1e16);
}

TEST(VectorSum, SpanOverloadAddsTheSpanInIndexOrder) {
    const std::vector<double> buffer{7.0, 1e16, 1.0, 1.0, 7.0};
    EXPECT_EQ(quorvel::vector_sum(std::span<const double>()), 0.0);
    // Taking in either 7.0 would move the sum away from 1e16.
    EXPECT_EQ(quorvel::vector_sum(std::span(buffer).subspan(1, 3)), 1e16);
    EXPECT_EQ(quorvel::vector_sum(std::span(buffer).subspan(2, 2)), 2.0);
}

} // namespace

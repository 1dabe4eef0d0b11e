/*
 * Checks that structural model and posterior documents read back to equal values and write back
 * byte for byte. It also checks that malformed or inconsistent documents are refused with one
 * fixed message each, most carrying a line and column. A hand-written model document and a builder
 * for posterior documents supply the inputs; the builder splices a draw and a header into a
 * one-level posterior, so each case changes one part only. A posterior fitted once, with stored
 * states, drives the round trip, the forecast comparison and the checks that writing validates
 * first. error_text folds either outcome into one string that the cases compare.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "structural/forecast.hpp"
#include "structural/json.hpp"
#include "support/structural_models.hpp"

using namespace vornak;
using namespace vornak::structural;
using vornak_test::fixed;
using vornak_test::ig;

namespace {

// The model document as the writer emits it. ModelDocumentRoundTripsByteForByte expects to_json to
// reproduce these exact bytes, so member order, number formatting and the null student_df must all
// stay as written here.
const std::string kModelDocument =
    R"({"format":"vornak.structural.model","version":1,"model":{"components":[{"name":"level","transition":[1.0],)"
    R"("observation":[1.0],"initial_mean":[0.0],"initial_covariance":[1.0],"innovations":[{"InverseGamma":)"
    R"({"shape":2.0,"scale":1.0}}],"regression":false}],"observation_variance":{"Fixed":0.5},"student_df":null}})";

// A level posterior with one draw and two training rows, written by hand.
std::string posterior_document(const std::string& draw, const std::string& head = R"("format":"vornak.structural","version":1)") {
    // The draw text is pasted in unparsed, so callers can supply the object form, the array form
    // or something malformed. The config fixes the level innovation at 0.25, draws the observation
    // variance from an inverse gamma and sets student_df to 5; the single chain holds just the one
    // draw, followed by two one-column training rows.
    return "{" + head + R"(,"posterior":{"config":{"components":[{"name":"level","transition":[1.0],"observation":[1.0],)"
                        R"("initial_mean":[0.0],"initial_covariance":[1.0],"innovations":[{"Fixed":0.25}],)"
                        R"("regression":false}],"observation_variance":{"InverseGamma":{"shape":2.0,"scale":1.0}},)"
                        R"("student_df":5.0},"chains":[[)" +
           draw + R"(]],"training_rows":[[1.0],[1.0]]}})";
}

// Its variance equals the fixed 0.25 innovation of posterior_document's config, its terminal state
// has the one entry a level needs, and it has no states member; most refusal cases start from this
// valid draw.
const std::string kDrawWithoutStates = R"({"variances":[0.25],"observation_variance":0.5,"terminal_state":[1.5]})";

template <class T>
std::string error_text(const Expected<T>& r) {
    // "<ok>" stands for success, so a case that parses when it should not fails as a readable
    // string mismatch instead of calling error() on a success.
    return r ? std::string("<ok>") : r.error().display();
}

const StructuralPosterior& stored_fit() {
    // A function-local static, built on the first call and shared by every test here; tests that
    // edit it work on a copy.
    static const StructuralPosterior posterior = [] {
        auto o = vornak_test::fit_options(2, 2, 3);
        // With stored states each draw carries its state path, so the round trip also covers the
        // states member.
        o.store_states = true;
        // The regression component's name holds a newline and quotes, so writing and reading go
        // through JSON string escapes. The trend's level innovation is fixed at zero;
        // WritingValidatesFirst breaks that fixed value.
        const StructuralConfig config{
            {Component::level("level", ig(2.0, 0.1), 0.0, 4.0),
             Component::trend("trend", fixed(0.0), ig(2.0, 0.001), {0.0, 0.1}, {1.0, 0.1, 0.1, 1.0}, 0.95).value(),
             Component::regression_component("x\n\"q\"", {0.0}, {1.0}, {fixed(1e-7)})},
            ig(2.5, 1.0),
            6.5};
        std::vector<std::vector<double>> design;
        // One column for the single regression coefficient, 25 rows: even t give 1.0, odd t give
        // -0.5.
        for (int t = 0; t < 25; ++t) design.push_back({t % 2 == 0 ? 1.0 : -0.5});
        return fit(vornak_test::short_series(), design, config, o).value();
    }();
    return posterior;
}

}  // namespace

TEST(StructuralJson, ModelDocumentRoundTripsByteForByte) {
    const auto config = StructuralConfig::from_json(kModelDocument).value();
    ASSERT_EQ(config.components.size(), 1u);
    EXPECT_EQ(config.components[0].innovations[0], ig(2.0, 1.0));
    EXPECT_EQ(config.observation_variance, fixed(0.5));
    EXPECT_FALSE(config.student_df.has_value());
    // Reading and then writing must give back the input exactly, not just an equivalent document.
    EXPECT_EQ(config.to_json().value(), kModelDocument);
    // The same model built from constructors, with initial mean 0 and covariance 1, must also
    // write the identical bytes, so the constructor and the parser agree on every field.
    const StructuralConfig built{{Component::level("level", ig(2.0, 1.0), 0.0, 1.0)}, fixed(0.5), {}};
    EXPECT_EQ(built.to_json().value(), kModelDocument);
    // White space around the document, members in another order and the array form.
    const std::string reordered =
        "  \n{\"version\":1,\"model\":[[[\"level\",[1],[1],[0],[1],[{\"InverseGamma\":[2,1]}],false]],{\"Fixed\":0.5},"
        "null],\"format\":\"vornak.structural.model\"}\t";
    // The array form lists the fields in declared order: a component as name, transition,
    // observation, initial_mean, initial_covariance, innovations and regression; the model as
    // components, observation_variance and student_df; and InverseGamma as shape then scale.
    // Integers such as 2 and 1 are accepted where doubles are expected.
    EXPECT_EQ(StructuralConfig::from_json(reordered).value(), config);
}

TEST(StructuralJson, PosteriorRoundTripAndForecast) {
    const auto& p = stored_fit();
    const auto text = p.to_json().value();
    const auto back = StructuralPosterior::from_json(text).value();
    // Both the value and its written text survive a second pass.
    EXPECT_EQ(back, p);
    EXPECT_EQ(back.to_json().value(), text);
    std::vector<std::vector<double>> future{{1.0}, {2.0}, {-1.0}};
    // The same seed, 77, and the same three future design rows (one per step) must give identical
    // forecasts, so everything a forecast reads is restored from the text.
    EXPECT_EQ(back.forecast(3, future, 77).value(), p.forecast(3, future, 77).value());

    // Absent and null states read the same.
    const auto absent = StructuralPosterior::from_json(posterior_document(kDrawWithoutStates)).value();
    const std::string with_null =
        R"({"variances":[0.25],"observation_variance":0.5,"terminal_state":[1.5],"states":null})";
    // "states":null must read as the absence of the member, giving an equal posterior.
    EXPECT_EQ(StructuralPosterior::from_json(posterior_document(with_null)).value(), absent);
    EXPECT_FALSE(absent.chains[0][0].states.has_value());
    EXPECT_EQ(absent.config.student_df, 5.0);
}

TEST(StructuralJson, RefusalsCarryTextAndPosition) {
    // Format and version refusals carry no position, unlike the parser's errors.
    const std::string posterior_format = "invalid parameter: unsupported structural posterior format/version";
    const std::string draw_array = R"([[0.25],0.5,[1.5]])";
    // The variances member holds 130 nested arrays, far deeper than any number sits in this
    // document.
    const std::string deep = "{\"variances\":" + std::string(130, '[') + std::string(130, ']') +
                             R"(,"observation_variance":0.5,"terminal_state":[1.5]})";
    std::string without_rows = posterior_document(kDrawWithoutStates);
    // The erase removes the leading comma along with the member, so the remaining JSON stays well
    // formed and only the missing field is reported.
    without_rows.erase(without_rows.find(R"(,"training_rows")"), std::string(R"(,"training_rows":[[1.0],[1.0]])").size());
    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"version 2", posterior_document(kDrawWithoutStates, R"("format":"vornak.structural","version":2)"),
         posterior_format},
        {"format swapped", posterior_document(kDrawWithoutStates, R"("format":"vornak.structural.model","version":1)"),
         posterior_format},
        {"format case", posterior_document(kDrawWithoutStates, R"("format":"Vornak.structural","version":1)"),
         posterior_format},
        {"extra key", posterior_document(kDrawWithoutStates, R"("format":"vornak.structural","version":1,"extra":0)"),
         "invalid parameter: unknown field `extra`, expected one of `format`, `version`, `posterior` at line 1 column "
         "49"},
        {"model document", kModelDocument,
         "invalid parameter: unknown field `model`, expected one of `format`, `version`, `posterior` at line 1 column "
         "55"},
        {"states of wrong length",
         posterior_document(R"({"variances":[0.25],"observation_variance":0.5,"terminal_state":[1.5],)"
                            R"("states":[[0.0],[1.5]]})"),
         "invalid parameter: invalid historical states"},
        {"fixed innovation differs",
         posterior_document(R"({"variances":[0.5],"observation_variance":0.5,"terminal_state":[1.5]})"),
         "invalid parameter: posterior innovation violates variance specification"},
        {"draw array form too short", posterior_document(draw_array),
         "invalid parameter: invalid length 3, expected struct StructuralDraw with 4 elements at line 1 column 347"},
        {"second document", posterior_document(kDrawWithoutStates) + " {}",
         "invalid parameter: trailing characters at line 1 column 435"},
        // Numbers sit at most four arrays deep here, so a deeper nesting stops at its first
        // extra bracket, long before the layer's depth limit.
        {"too deep", posterior_document(deep), "invalid parameter: invalid type: sequence, expected f64 at line 1 column 344"},
        {"no training rows", without_rows,
         "invalid parameter: missing field `training_rows` at line 1 column 402"},
        {"null configuration",
         R"({"format":"vornak.structural","version":1,"posterior":{"config":null,"chains":[]}})",
         "invalid parameter: invalid type: null, expected struct StructuralConfig at line 1 column 68"},
    };
    // what labels the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(error_text(StructuralPosterior::from_json(c.text)), c.expected) << c.what;
}

TEST(StructuralJson, ModelRefusals) {
    // Replaces the first occurrence of from in the model document. If from does not occur, find
    // returns npos and replace throws std::out_of_range.
    const auto with = [](std::string from, std::string to) {
        std::string text = kModelDocument;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Semantic refusals (student_df, a negative fixed value, version 2) carry no position, while
    // syntax and shape errors report one. 4294967296 is 2^32, one past the largest u32. "component
    // array" inserts a one-element array where the array form of a component needs seven elements.
    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"student_df 1.0", with(R"("student_df":null)", R"("student_df":1.0)"),
         "invalid parameter: Student-t degrees of freedom must be finite and greater than one for conditional mean "
         "forecasts"},
        {"fixed -1.0", with(R"({"Fixed":0.5})", R"({"Fixed":-1.0})"),
         "invalid parameter: variance requires a finite nonnegative fixed value or positive inverse-gamma shape and "
         "scale"},
        {"lone surrogate", with(R"("name":"level")", R"("name":"le\ud800vel")"),
         "invalid parameter: lone surrogate in hex escape at line 1 column 88"},
        {"unknown variant", with(R"({"Fixed":0.5})", R"({"Fix":0.5})"),
         "invalid parameter: unknown variant `Fix`, expected `Fixed` or `InverseGamma` at line 1 column 283"},
        {"bare case", with(R"({"Fixed":0.5})", R"("Fixed")"),
         "invalid parameter: invalid type: unit variant, expected newtype variant at line 1 column 284"},
        {"component array", with(R"("components":[)", R"("components":[["level"],)"),
         "invalid parameter: invalid length 1, expected struct Component with 7 elements at line 1 column 80"},
        {"missing field", with(R"(,"regression":false)", ""),
         "invalid parameter: missing field `regression` at line 1 column 233"},
        {"duplicate field", with(R"("regression":false)", R"("regression":false,"regression":true)"),
         "invalid parameter: duplicate field `regression` at line 1 column 264"},
        {"version too large", with(R"("version":1)", R"("version":4294967296)"),
         "invalid parameter: invalid value: integer `4294967296`, expected u32 at line 1 column 56"},
        {"version 2", with(R"("version":1)", R"("version":2)"),
         "invalid parameter: unsupported structural model format/version"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(StructuralConfig::from_json(c.text)), c.expected) << c.what;
}

TEST(StructuralJson, WritingValidatesFirst) {
    StructuralPosterior p = stored_fit();
    // Index 1 is the trend's level innovation, fixed at 0 in stored_fit; setting it to 1.0 makes
    // to_json refuse before writing anything.
    p.chains[0][0].variances[1] = 1.0;  // the trend level's Fixed 0
    EXPECT_EQ(error_text(p.to_json()), "invalid parameter: posterior innovation violates variance specification");
    StructuralConfig config = p.config;
    // 0xff never occurs in valid UTF-8, so the writer refuses the name. Only the error kind and
    // the word UTF-8 are checked, not the full message.
    config.components[0].name = "bad\xff";
    const auto refused = config.to_json();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StateSpaceError::Kind::InvalidParameter);
    EXPECT_NE(refused.error().message.find("UTF-8"), std::string::npos) << refused.error().message;
}

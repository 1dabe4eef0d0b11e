// The two structural documents: a model configuration ("vornak.structural.model") and
// a fitted posterior ("vornak.structural"), both version 1, written compactly and read
// strictly by the shared streaming JSON layer. Their payloads are validated on both
// sides. The operations are StructuralConfig::to_json / from_json and
// StructuralPosterior::to_json / from_json.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "structural/config.hpp"

namespace vornak::structural {

inline constexpr std::string_view posterior_format = "vornak.structural";
inline constexpr std::string_view model_format = "vornak.structural.model";
inline constexpr std::uint32_t document_version = 1;

// The records of the documents: field names in writing order, and which fields may be
// absent (or null) in the object form.
inline constexpr std::string_view kComponentFields[] = {"name",         "transition",         "observation",
                                                        "initial_mean", "initial_covariance", "innovations",
                                                        "regression"};
inline constexpr std::string_view kConfigFields[] = {"components", "observation_variance", "student_df"};
inline constexpr std::string_view kDrawFields[] = {"variances", "observation_variance", "terminal_state", "states"};
inline constexpr std::string_view kPosteriorFields[] = {"config", "chains", "training_rows"};
inline constexpr std::string_view kSavedPosteriorFields[] = {"format", "version", "posterior"};
inline constexpr std::string_view kSavedModelFields[] = {"format", "version", "model"};
inline constexpr std::string_view kInverseGammaFields[] = {"shape", "scale"};

inline constexpr json::RecordShape component_record{"struct Component", kComponentFields};
inline constexpr json::RecordShape config_record{"struct StructuralConfig", kConfigFields, std::uint64_t{1} << 2};
inline constexpr json::RecordShape draw_record{"struct StructuralDraw", kDrawFields, std::uint64_t{1} << 3};
inline constexpr json::RecordShape posterior_record{"struct StructuralPosterior", kPosteriorFields};
inline constexpr json::RecordShape saved_posterior_record{"struct SavedPosterior", kSavedPosteriorFields};
inline constexpr json::RecordShape saved_model_record{"struct SavedModel", kSavedModelFields};
inline constexpr json::RecordShape inverse_gamma_record{"struct variant VarianceParameter::InverseGamma",
                                                        kInverseGammaFields};

// A reader or writer failure as an invalid parameter carrying the layer's text (with
// its position, for the reader).
StateSpaceError to_state_space_error(const json::Error& error);

}  // namespace vornak::structural

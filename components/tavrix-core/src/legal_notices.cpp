/*
 * Builds the JSON document of legal notices: the product's own licence note, followed by the
 * origin and licence details of the models in the catalogue. The models are read from the
 * catalogue at each call, so the list needs no separate upkeep here.
 */
#include "tavrix/core/tavrix_core.hpp"

namespace tavrix::core {

namespace {

constexpr std::string_view kProprietaryLicenseNote =
    "DOVRA TAVRIX, its interface, its runtime and its encrypted model vault are proprietary "
    "software of BRIMVALE PRIVATE LIMITED; all rights reserved. The models listed here are "
    "third-party works used under the licences named with each of them; their foundation "
    "models remain the property of their right holders.";

base::Json provenance_json(const brain::ModelProvenance& provenance) {
  // A braced list becomes a JSON object only because each element is a pair starting with a
  // string; one that is not would turn the whole list into an array.
  return base::Json{{"foundation_name", provenance.foundation_name},
                    {"architecture", provenance.architecture},
                    {"source_repo", provenance.source_repo},
                    {"quantization", provenance.quantization},
                    {"tokenizer_vocab", provenance.tokenizer_vocab},
                    {"copyright_holder", provenance.copyright_holder},
                    {"license", provenance.license},
                    {"commercial_allowed", provenance.commercial_allowed},
                    {"redistribution_notes", provenance.redistribution_notes}};
}

}  // namespace

base::Json TavrixCore::legal_and_third_party_notices() const {
  // Made an array explicitly, so that an empty catalogue gives [] where a default value would give
  // null.
  base::Json models = base::Json::array();
  for (const brain::ModelCatalogEntry& entry : models_->catalog_definitions()) {
    // The expected_sha256 key is present even for an entry without a digest, with null as its
    // value, so readers must accept both a string and null.
    models.push_back(
        base::Json{{"dovra_tavrix_name", entry.name},
                   {"id", entry.id},
                   {"version", entry.version},
                   {"provenance", provenance_json(entry.provenance)},
                   {"expected_sha256", entry.expected_sha256 ? base::Json(*entry.expected_sha256)
                                                             : base::Json(nullptr)}});
  }
  return base::Json{{"product", kBrand},
                    {"publisher", kOwner},
                    {"proprietary_license_note", kProprietaryLicenseNote},
                    {"models", std::move(models)}};
}

}  // namespace tavrix::core

#include "tavrix/brain/model_catalog.hpp"

#include <limits>

namespace tavrix::brain {
namespace {

constexpr std::string_view kVersion = "1.0.0";

// The per-row facts of the built-in catalogue; the rest is derived in builtin_model_catalog.
struct RowSpec {
  std::string_view id;
  std::string_view name;
  std::string_view role_label;
  ModelKind kind;
  SpeedProfile speed;
  std::string_view filename;
  std::string_view account;
  std::string_view repository;
  std::uint64_t download_bytes;
  std::uint64_t storage_mb;
  std::uint64_t estimated_ram_mb;
  std::vector<std::string_view> platforms;
  std::string_view license;
  std::string_view sha256;
  std::string_view description;
  bool recommended;
  CompatibilityLevel compatibility;
  std::string_view foundation_name;
  std::string_view architecture;
  std::string_view quantization;
  std::string_view tokenizer_vocab;
  std::string_view copyright_holder;
  std::string_view redistribution_notes;
};

const std::vector<std::string_view> kSpeechPlatforms = {
    "macOS Intel", "macOS Apple Silicon", "Windows x64", "Android ARM64", "iPhone / iOS"};
constexpr std::string_view kQwenHolder = "Alibaba Cloud / Qwen Team";
constexpr std::string_view kWhisperHolder = "OpenAI (GGML conversion by ggml-org)";
constexpr std::string_view kWhisperNotes =
    "MIT licensed model weights & runtime; preserve OpenAI + ggml-org copyright notice.";
constexpr std::string_view kQwenVocab = "Qwen2 BPE (151,936 vocab, 32K ctx)";
constexpr std::string_view kWhisperVocab = "Whisper English BPE (51,864 tokens)";

const std::vector<RowSpec>& row_specs() {
  static const std::vector<RowSpec> rows = {
      {
          .id = "dovra-tavrix-nano",
          .name = "DOVRA TAVRIX NANO",
          .role_label = "Compact Intelligence",
          .kind = ModelKind::Llm,
          .speed = SpeedProfile::Fast,
          .filename = "qwen2.5-0.5b-instruct-q4_k_m.gguf",
          .account = "Qwen",
          .repository = "Qwen2.5-0.5B-Instruct-GGUF",
          .download_bytes = 491'400'032,
          .storage_mb = 469,
          .estimated_ram_mb = 680,
          .platforms = {"macOS Intel", "macOS Apple Silicon", "Windows x64", "Windows ARM64",
                        "Android ARM64", "iPhone / iOS"},
          .license = "Apache-2.0",
          .sha256 = "74a4da8c9fdbcd15bd1f6d01d621410d31c6fc00986f5eb687824e7b93d7a9db",
          .description = "Ultra-fast compact intelligence built for low-RAM systems, mobile "
                         "devices, and sub-second voice actions.",
          .recommended = false,
          .compatibility = CompatibilityLevel::Compatible,
          .foundation_name = "Qwen2.5-0.5B-Instruct",
          .architecture = "Qwen2ForCausalLM (24 layers, hidden 896)",
          .quantization = "Q4_K_M GGUF",
          .tokenizer_vocab = kQwenVocab,
          .copyright_holder = kQwenHolder,
          .redistribution_notes =
              "Permissive Apache-2.0 license; retain upstream license and copyright attribution.",
      },
      {
          .id = "dovra-tavrix-core",
          .name = "DOVRA TAVRIX CORE",
          .role_label = "Core Intelligence",
          .kind = ModelKind::Llm,
          .speed = SpeedProfile::Balanced,
          .filename = "qwen2.5-1.5b-instruct-q4_k_m.gguf",
          .account = "Qwen",
          .repository = "Qwen2.5-1.5B-Instruct-GGUF",
          .download_bytes = 1'117'320'736,
          .storage_mb = 1066,
          .estimated_ram_mb = 1350,
          .platforms = {"macOS Intel", "macOS Apple Silicon", "Windows x64", "Windows ARM64",
                        "Android ARM64 (8GB+ RAM)", "iPhone 15 Pro+ (8GB RAM)"},
          .license = "Apache-2.0",
          .sha256 = "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e",
          .description = "Flagship everyday assistant engine balancing crisp reasoning speed, "
                         "structured planning, and 1.35 GB memory footprint.",
          .recommended = true,
          .compatibility = CompatibilityLevel::Optimal,
          .foundation_name = "Qwen2.5-1.5B-Instruct",
          .architecture = "Qwen2ForCausalLM (28 layers, hidden 1536)",
          .quantization = "Q4_K_M GGUF",
          .tokenizer_vocab = kQwenVocab,
          .copyright_holder = kQwenHolder,
          .redistribution_notes = "Permissive Apache-2.0 license; commercial closed-source "
                                  "bundling allowed with upstream notice.",
      },
      {
          .id = "dovra-tavrix-smart",
          .name = "DOVRA TAVRIX SMART",
          .role_label = "Balanced Intelligence",
          .kind = ModelKind::Llm,
          .speed = SpeedProfile::Balanced,
          .filename = "smollm2-1.7b-instruct-q4_k_m.gguf",
          .account = "HuggingFaceTB",
          .repository = "SmolLM2-1.7B-Instruct-GGUF",
          .download_bytes = 1'055'609'536,
          .storage_mb = 1007,
          .estimated_ram_mb = 1450,
          .platforms = {"macOS Intel", "macOS Apple Silicon", "Windows x64", "Windows ARM64",
                        "Android ARM64 (8GB+ RAM)"},
          .license = "Apache-2.0",
          .sha256 = "decd2598bc2c8ed08c19adc3c8fdd461ee19ed5708679d1c54ef54a5a30d4f33",
          .description = "Alternative high-efficiency on-device reasoning model tuned for offline "
                         "drafting and clean instructional execution.",
          .recommended = false,
          .compatibility = CompatibilityLevel::Compatible,
          .foundation_name = "SmolLM2-1.7B-Instruct",
          .architecture = "Transformer Decoder (24 layers, hidden 2048)",
          .quantization = "Q4_K_M GGUF",
          .tokenizer_vocab = "BPE (49,152 vocab, 8,192 ctx)",
          .copyright_holder = "Hugging Face Inc. (HuggingFaceTB)",
          .redistribution_notes = "Official Apache-2.0 GGUF distribution by Hugging Face; "
                                  "retain Apache-2.0 attribution.",
      },
      {
          .id = "dovra-tavrix-advanced",
          .name = "DOVRA TAVRIX ADVANCED",
          .role_label = "Deep Intelligence",
          .kind = ModelKind::Llm,
          .speed = SpeedProfile::Advanced,
          .filename = "Qwen2.5-7B-Instruct-Q4_K_M.gguf",
          .account = "bartowski",
          .repository = "Qwen2.5-7B-Instruct-GGUF",
          .download_bytes = 4'683'074'240,
          .storage_mb = 4466,
          .estimated_ram_mb = 5800,
          .platforms = {"macOS Intel (16GB+ RAM)", "macOS Apple Silicon (16GB+ RAM)",
                        "Windows x64 (16GB+ RAM)"},
          .license = "Apache-2.0",
          .sha256 = "65b8fcd92af6b4fefa935c625d1ac27ea29dcb6ee14589c55a8f115ceaaa1423",
          .description = "Heavyweight desktop reasoning engine (~5.8 GB RAM) for long analysis, "
                         "deep code synthesis, and complex plans.",
          .recommended = false,
          .compatibility = CompatibilityLevel::TightRam,
          .foundation_name = "Qwen2.5-7B-Instruct",
          .architecture = "Qwen2ForCausalLM (28 layers, hidden 3584)",
          .quantization = "Q4_K_M Single-File GGUF",
          .tokenizer_vocab = "Qwen2 BPE (152,064 vocab, 32K ctx)",
          .copyright_holder = "Alibaba Cloud / Qwen Team (GGUF conversion by bartowski)",
          .redistribution_notes = "Apache-2.0 base weights; desktop workstation tier only "
                                  "(excluded on mobile targets).",
      },
      {
          .id = "dovra-tavrix-ears-lite",
          .name = "DOVRA TAVRIX EARS LITE",
          .role_label = "Fast Speech Recognition",
          .kind = ModelKind::Whisper,
          .speed = SpeedProfile::Fast,
          .filename = "ggml-tiny.en.bin",
          .account = "ggerganov",
          .repository = "whisper.cpp",
          .download_bytes = 77'704'715,
          .storage_mb = 74,
          .estimated_ram_mb = 180,
          .platforms = kSpeechPlatforms,
          .license = "MIT",
          .sha256 = "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f",
          .description = "Sub-second offline voice command transcription optimized for "
                         "wake/sleep listening across desktop and mobile.",
          .recommended = true,
          .compatibility = CompatibilityLevel::Optimal,
          .foundation_name = "Whisper Tiny English (ggml-tiny.en)",
          .architecture = "Whisper Encoder-Decoder (4+4 layers, d_model 384)",
          .quantization = "GGML fp16",
          .tokenizer_vocab = kWhisperVocab,
          .copyright_holder = kWhisperHolder,
          .redistribution_notes = kWhisperNotes,
      },
      {
          .id = "dovra-tavrix-ears-pro",
          .name = "DOVRA TAVRIX EARS PRO",
          .role_label = "Precision Speech Recognition",
          .kind = ModelKind::Whisper,
          .speed = SpeedProfile::Balanced,
          .filename = "ggml-base.en.bin",
          .account = "ggerganov",
          .repository = "whisper.cpp",
          .download_bytes = 147'964'211,
          .storage_mb = 141,
          .estimated_ram_mb = 320,
          .platforms = kSpeechPlatforms,
          .license = "MIT",
          .sha256 = "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002",
          .description = "Higher-accuracy offline voice recognition tuned for accents, technical "
                         "vocabulary, and noisy environments.",
          .recommended = false,
          .compatibility = CompatibilityLevel::Optimal,
          .foundation_name = "Whisper Base English (ggml-base.en)",
          .architecture = "Whisper Encoder-Decoder (6+6 layers, d_model 512)",
          .quantization = "GGML fp16",
          .tokenizer_vocab = kWhisperVocab,
          .copyright_holder = kWhisperHolder,
          .redistribution_notes = kWhisperNotes,
      },
  };
  return rows;
}

}  // namespace

std::string_view speed_profile_name(SpeedProfile profile) {
  switch (profile) {
    case SpeedProfile::Fast:
      return "fast";
    case SpeedProfile::Balanced:
      return "balanced";
    case SpeedProfile::Advanced:
      return "advanced";
  }
  return "fast";
}

std::string_view compatibility_level_name(CompatibilityLevel level) {
  switch (level) {
    case CompatibilityLevel::Optimal:
      return "optimal";
    case CompatibilityLevel::Compatible:
      return "compatible";
    case CompatibilityLevel::TightRam:
      return "tight_ram";
    case CompatibilityLevel::InsufficientRam:
      return "insufficient_ram";
  }
  return "compatible";
}

std::vector<ModelCatalogEntry> builtin_model_catalog(const CatalogSettings& settings) {
  std::vector<ModelCatalogEntry> rows;
  rows.reserve(row_specs().size());
  for (const RowSpec& spec : row_specs()) {
    std::string repo = "https://" + settings.hub_host + "/" + std::string(spec.account) + "/" +
                       std::string(spec.repository);
    ModelCatalogEntry entry;
    entry.id = spec.id;
    entry.name = spec.name;
    entry.role_label = spec.role_label;
    entry.version = kVersion;
    entry.kind = spec.kind;
    entry.speed_profile = spec.speed;
    entry.filename = spec.filename;
    entry.package_filename = std::string(spec.id) + "-" + std::string(kVersion) + ".tvm";
    entry.download_url = repo + "/resolve/main/" + std::string(spec.filename);
    entry.cdn_manifest_url = settings.vendor_website + "/models/manifest.json";
    entry.download_bytes = spec.download_bytes;
    entry.storage_mb = spec.storage_mb;
    entry.estimated_ram_mb = spec.estimated_ram_mb;
    entry.supported_platforms.assign(spec.platforms.begin(), spec.platforms.end());
    entry.license = spec.license;
    entry.expected_sha256 = std::string(spec.sha256);
    entry.description = spec.description;
    entry.recommended = spec.recommended;
    entry.compatibility = spec.compatibility;
    entry.provenance = ModelProvenance{
        .foundation_name = std::string(spec.foundation_name),
        .architecture = std::string(spec.architecture),
        .source_repo = std::move(repo),
        .quantization = std::string(spec.quantization),
        .tokenizer_vocab = std::string(spec.tokenizer_vocab),
        .copyright_holder = std::string(spec.copyright_holder),
        .license = std::string(spec.license),
        .commercial_allowed = true,
        .redistribution_notes = std::string(spec.redistribution_notes),
    };
    rows.push_back(std::move(entry));
  }
  return rows;
}

std::string friendly_model_name(std::string_view model_id) {
  for (const RowSpec& spec : row_specs()) {
    if (spec.id == model_id) return std::string(spec.name);
  }
  return std::string(model_id);
}

bool is_recommended_for_hw(const ModelCatalogEntry& entry, const HardwareProfile& profile) {
  const DeviceTier tier = profile.recommended_tier;
  if (entry.kind == ModelKind::Whisper) {
    return entry.id ==
           (tier == DeviceTier::Workstation ? "dovra-tavrix-ears-pro" : "dovra-tavrix-ears-lite");
  }
  switch (tier) {
    case DeviceTier::UltraCompact:
      return entry.id == "dovra-tavrix-nano";
    case DeviceTier::Compact:
    case DeviceTier::Balanced16GB:
      return entry.id == "dovra-tavrix-core";
    case DeviceTier::Workstation:
      return entry.id == "dovra-tavrix-core" || entry.id == "dovra-tavrix-advanced";
  }
  return false;
}

CompatibilityLevel compatibility_for_memory(std::uint64_t total_ram_mb,
                                            std::uint64_t estimated_ram_mb) {
  const std::uint64_t headroom = total_ram_mb > 2048 ? total_ram_mb - 2048 : 0;
  if (estimated_ram_mb > headroom) return CompatibilityLevel::InsufficientRam;
  // 45% of memory, truncated; saturates at the largest value (unreachable for real machines).
  const double share = static_cast<double>(total_ram_mb) * 0.45;
  const std::uint64_t limit = share >= 18446744073709551616.0
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(share);
  if (estimated_ram_mb > limit) return CompatibilityLevel::TightRam;
  if (estimated_ram_mb > 1800 || total_ram_mb < 8192) return CompatibilityLevel::Compatible;
  return CompatibilityLevel::Optimal;
}

base::OrderedJson serialize_model_catalog_entry(const ModelCatalogEntry& entry) {
  const ModelProvenance& p = entry.provenance;
  base::OrderedJson provenance;
  provenance["foundation_name"] = p.foundation_name;
  provenance["architecture"] = p.architecture;
  provenance["source_repo"] = p.source_repo;
  provenance["quantization"] = p.quantization;
  provenance["tokenizer_vocab"] = p.tokenizer_vocab;
  provenance["copyright_holder"] = p.copyright_holder;
  provenance["license"] = p.license;
  provenance["commercial_allowed"] = p.commercial_allowed;
  provenance["redistribution_notes"] = p.redistribution_notes;

  base::OrderedJson doc;
  doc["id"] = entry.id;
  doc["name"] = entry.name;
  doc["role_label"] = entry.role_label;
  doc["version"] = entry.version;
  doc["kind"] = std::string(model_kind_name(entry.kind));
  doc["speed_profile"] = std::string(speed_profile_name(entry.speed_profile));
  doc["filename"] = entry.filename;
  doc["package_filename"] = entry.package_filename;
  doc["download_url"] = entry.download_url;
  doc["cdn_manifest_url"] = entry.cdn_manifest_url;
  doc["download_bytes"] = entry.download_bytes;
  doc["storage_mb"] = entry.storage_mb;
  doc["estimated_ram_mb"] = entry.estimated_ram_mb;
  doc["supported_platforms"] = entry.supported_platforms;
  doc["license"] = entry.license;
  doc["commercial_allowed"] = entry.commercial_allowed;
  doc["expected_sha256"] = base::json_optional(entry.expected_sha256);
  doc["description"] = entry.description;
  doc["installed"] = entry.installed;
  doc["encrypted_vault"] = entry.encrypted_vault;
  doc["storage_status"] = entry.storage_status;
  doc["recommended"] = entry.recommended;
  doc["actual_size_bytes"] = entry.actual_size_bytes;
  doc["active"] = entry.active;
  doc["compatibility"] = std::string(compatibility_level_name(entry.compatibility));
  doc["provenance"] = std::move(provenance);
  return doc;
}

}  // namespace tavrix::brain

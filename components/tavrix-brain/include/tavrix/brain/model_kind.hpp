#pragma once

#include <cstdint>
#include <string_view>

namespace tavrix::brain {

// What a model is run by: the local inference server (language models) or the speech
// transcriber (whisper models).
enum class ModelKind : std::uint8_t {
  Llm = 0,
  Whisper = 1,
};

// "llm" or "whisper".
constexpr std::string_view model_kind_name(ModelKind kind) {
  return kind == ModelKind::Whisper ? "whisper" : "llm";
}

}  // namespace tavrix::brain

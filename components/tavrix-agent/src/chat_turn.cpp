/*
 * Runs the model side of one chat turn and returns the steps to carry out, with a reply when there
 * is one. A turn first routes to a model, then tries a keyword plan, the reply cache and the
 * running server, in that order. With a healthy server, a keyword plan only gets its email bodies
 * drafted; otherwise a conversational request is streamed and any other is asked for a JSON plan.
 * When no usable answer comes, the turn falls back to the keyword plan or a fixed text. The
 * routing note travels through every one of these exits.
 */
#include "tavrix/agent/chat_turn.hpp"

#include <fmt/format.h>

#include <utility>

#include "chat_prompts.hpp"
#include "chat_routing.hpp"
#include "tavrix/agent/conversation_rules.hpp"
#include "tavrix/agent/keyword_planner.hpp"
#include "tavrix/agent/plan_steps.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/base/vendor.hpp"

namespace tavrix::agent {

namespace {

using base::Json;

// An empty sink is allowed and means the caller wants no live text.
void send(const ChatTokenSink& on_token, std::string_view text) {
  if (on_token) on_token(text);
}

// An answer: the single respond_only step carrying `text`, which is also the reply.
BrainTurnOutcome answer(std::string source, std::string_view step, std::string text,
                        std::optional<std::uint64_t> first_token_ms, std::string routing_note) {
  std::vector<PlanStep> steps;
  // The text is copied into the step's arguments here, because the return below moves it into the
  // reply.
  steps.push_back(build_plan_step(0, "respond_only", std::string(step), Json{{"reply", text}}));
  return {.planning_source = std::move(source),
          .steps = std::move(steps),
          .assistant_reply = std::move(text),
          .first_token_ms = first_token_ms,
          .routing_note = std::move(routing_note)};
}

// What the turn gives when no model answered: the keyword plan as it stands, else the no-model
// answer.
BrainTurnOutcome fallback(std::optional<std::vector<PlanStep>> keyword_plan,
                          const ChatTokenSink& on_token, std::string routing_note) {
  if (keyword_plan) {
    return {.planning_source = std::string(detail::kOfflinePlannerSource),
            .steps = std::move(*keyword_plan),
            .assistant_reply = std::nullopt,
            .first_token_ms = std::nullopt,
            .routing_note = std::move(routing_note)};
  }
  // The fixed text goes to the sink as well, so a caller that shows only streamed text still sees
  // an answer. A keyword plan has no reply text and sends nothing.
  send(on_token, detail::kNoModelAnswer);
  return answer(std::string(detail::kNoModelSource), detail::kNoModelStep,
                std::string(detail::kNoModelAnswer), std::nullopt, std::move(routing_note));
}

std::string brain_source(std::string_view model_id) {
  return fmt::format(fmt::runtime(detail::kBrainSource), model_id);
}

// Chooses the model for the request and, unless it runs healthy already, starts the server on
// it. Preparation and start failures are dropped: the turn goes on with whatever runs. Where no
// server can be used (the socket lookup is unavailable), nothing is decrypted or started. Returns
// the router's note.
std::string route_and_switch(const TavrixAgent& agent, std::string_view request) {
  const std::vector<brain::ModelCatalogEntry> rows =
      agent.models()->list_model_catalog(agent.hardware());
  const std::optional<std::string> active = agent.engine()->active_model_id();
  const auto stored = agent.memory()->get_preference(brain::kPerformancePreferenceKey);
  // A failed read and a preference that was never stored both count as "auto".
  const brain::PerformancePreference preference = brain::performance_preference_from_str_loose(
      stored && stored->has_value() ? std::string_view(**stored) : std::string_view("auto"));
  const brain::DeviceDiagnostics diagnostics =
      brain::collect_device_diagnostics(agent.models()->models_dir());

  brain::ModelRoute route = brain::route_model_for_task(
      rows, detail::routing_context(request, diagnostics, active, preference));
  if (route.model_id) {
    brain::LlamaCppEngine& engine = *agent.engine();
    // A switch is needed when the server is unhealthy or runs another model than the routed one;
    // having no active model counts as another. The socket lookup is tested last, so it is skipped
    // when no switch is needed.
    if ((!engine.health() || active != route.model_id) && engine.check_socket_lookup()) {
      auto prepared = agent.models()->prepare_runtime_model(*route.model_id);
      // The lease moves into the engine along with the path, so the engine holds it from here on
      // and not this function.
      if (prepared) {
        (void)engine.start_runtime_server(*route.model_id, prepared->path,
                                          agent.hardware().recommended_threads,
                                          std::move(prepared->lease));
      }
    }
  }
  // The note is a member of a local object, which a plain return would copy, hence the explicit
  // move.
  return std::move(route.note);
}

}  // namespace

// An item of category "fact" with content "likes tea" becomes "- [fact] likes tea".
std::string format_memory_line(const memory::MemoryItem& item) {
  return fmt::format("- [{}] {}", item.category, item.content);
}

std::vector<PlanStep> collect_plan_steps(std::span<const LlmPlanStep> steps) {
  std::vector<PlanStep> plan;
  plan.reserve(steps.size());
  for (const LlmPlanStep& step : steps) {
    // The size before the push is the step's index, so the steps are numbered 0, 1, 2 in the
    // model's order.
    plan.push_back(build_plan_step(plan.size(), step.tool, step.description, step.args));
  }
  return plan;
}

namespace detail {

brain::RoutingContext routing_context(std::string_view request,
                                      const brain::DeviceDiagnostics& diagnostics,
                                      std::optional<std::string> active_model_id,
                                      brain::PerformancePreference preference) {
  return {.text = std::string(request),
          .platform = diagnostics.os,
          .active_model_id = std::move(active_model_id),
          .total_ram_mb = diagnostics.total_ram_mb,
          .available_ram_mb = diagnostics.available_ram_mb,
          .on_battery = base::to_lower_full(diagnostics.power_source).contains("battery"),
          .thermal_throttled = base::to_lower_full(diagnostics.thermal_state).contains("throttled"),
          .preference = preference};
}

}  // namespace detail

BrainTurnOutcome TavrixAgent::run_brain_turn(const BrainTurnInput& input,
                                             const ChatTokenSink& on_token) const {
  // The route and a possible model switch come first, so even a keyword or cached answer moves
  // the server to the model that suits the request.
  std::string routing_note = route_and_switch(*this, input.request);

  // The mode decides the network access the keyword plan may assume. An empty optional means no
  // keyword rule matched, which the rest of the turn tests several times.
  std::optional<std::vector<PlanStep>> keyword_plan =
      deterministic_intent_plan(input.request, network_access_for(input.mode));
  // The cache key holds only the mode and the request. An answer that leaned on earlier turns or
  // personal context would be wrong for the next asker of the same words, so such turns neither
  // read nor fill the cache.
  const bool cacheable =
      input.recent_turns.empty() &&
      brain::SafeResponseCache::is_safe_to_cache(input.request, input.has_personal_context);
  // With the mode in the key, the same question asked offline and online gets separate entries.
  const std::string cache_key =
      brain::SafeResponseCache::normalize_key(base::operating_mode_name(input.mode), input.request);
  // The lookup comes before the health test, so a cached answer is served even when no server
  // runs. A keyword plan skips it, since its steps have to be carried out and not answered from
  // memory.
  if (!keyword_plan && cacheable) {
    if (std::optional<brain::CachedReplyHit> hit = reply_cache_->get(cache_key)) {
      send(on_token, hit->reply);
      // No model ran, so the first-token time is a fixed 1 ms and not a measurement.
      return answer(fmt::format(fmt::runtime(detail::kCachedSource), hit->model_id),
                    detail::kCachedStep, std::move(hit->reply), 1, std::move(routing_note));
    }
  }

  if (!engine_->health()) {
    return fallback(std::move(keyword_plan), on_token, std::move(routing_note));
  }
  // The keyword plan fixes the steps; the model may only fill in email bodies. No reply text is
  // set.
  if (keyword_plan) {
    return {
        .planning_source = std::string(detail::kHybridPlannerSource),
        .steps = draft_email_bodies(std::move(*keyword_plan), input.request, input.memory_context),
        .assistant_reply = std::nullopt,
        .first_token_ms = std::nullopt,
        .routing_note = std::move(routing_note)};
  }

  const std::string_view mode_label = detail::mode_label(input.mode);
  const std::vector<brain::ChatMessage> messages =
      detail::turn_messages(input.recent_turns, input.request);

  // From here on there is no keyword plan, which is why the later fallbacks pass an empty one and
  // end in the no-model answer.
  if (looks_like_conversational_query(input.request)) {
    const std::string prompt =
        detail::conversational_prompt(base::kVendorWebsiteOrigin, detect_user_tone(input.request),
                                      mode_label, input.memory_context);
    // The sink is captured by reference, which requires that the pieces arrive before stream_chat
    // returns.
    auto reply = engine_->stream_chat(
        prompt, messages, detail::kStreamedMaxTokens, detail::kStreamedTemperature,
        [&on_token](std::string_view piece) { send(on_token, piece); });
    if (!reply || reply->text.empty())
      return fallback(std::nullopt, on_token, std::move(routing_note));
    // An interrupted reply is only part of an answer; it is returned to this caller but kept out
    // of the cache.
    if (cacheable && !reply->interrupted)
      reply_cache_->put(cache_key, reply->text, reply->model_id);
    return answer(brain_source(reply->model_id), detail::kStreamedStep, std::move(reply->text),
                  reply->first_token_ms, std::move(routing_note));
  }

  // This reply is not streamed, because it may be JSON, which must be parsed before it is known
  // whether there is any text to show.
  auto reply = engine_->chat(detail::planning_prompt(mode_label, input.memory_context), messages,
                             detail::kPlanningMaxTokens, detail::kPlanningTemperature);
  if (!reply) return fallback(std::nullopt, on_token, std::move(routing_note));
  // A reply that does not parse, or parses to no steps, is treated below as a plain answer.
  if (std::optional<LlmPlanPayload> plan = parse_llm_plan_json(reply->text);
      plan && !plan->steps.empty()) {
    std::optional<std::string> summary;
    // A blank summary leaves the reply unset instead of handing the caller an empty one.
    if (!base::trim(plan->summary).empty()) summary = std::move(plan->summary);
    return {.planning_source = brain_source(reply->model_id),
            .steps = collect_plan_steps(plan->steps),
            .assistant_reply = std::move(summary),
            .first_token_ms = reply->first_token_ms,
            .routing_note = std::move(routing_note)};
  }
  // What remains after cleaning is sent to the sink in one piece, and an empty remainder counts as
  // no answer.
  std::string text = extract_clean_text_from_llm(reply->text);
  if (text.empty()) return fallback(std::nullopt, on_token, std::move(routing_note));
  send(on_token, text);
  return answer(brain_source(reply->model_id), detail::kDirectStep, std::move(text),
                reply->first_token_ms, std::move(routing_note));
}

std::vector<PlanStep> TavrixAgent::draft_email_bodies(std::vector<PlanStep> steps,
                                                      std::string_view request,
                                                      std::string_view memory_context) const {
  if (!engine_->health()) return steps;
  // The messages are built once from the whole request, so a plan with two email steps makes two
  // calls with the same prompt.
  const std::vector<brain::ChatMessage> messages = {
      {.role = "user",
       .content = fmt::format("Draft a concise, professional email body for this request: "
                              "\"{}\"\nContext:\n{}\nOutput ONLY the email body text.",
                              request, memory_context)}};
  for (PlanStep& step : steps) {
    if (step.tool != "email_draft") continue;
    // Only an object (or nothing) can take a body; another kind is left as it is.
    if (!step.args.is_object() && !step.args.is_null()) continue;
    // A missing body or one that is not a string stays an empty view and counts as short, so it
    // gets drafted. The view points into the step's arguments and must not be read after they
    // change.
    std::string_view body;
    if (step.args.is_object()) {
      const auto found = step.args.find("body");
      if (found != step.args.end() && found->is_string()) {
        body = found->get_ref<const std::string&>();
      }
    }
    // The length is in bytes after trimming, so padding does not make a body count as long. A
    // longer body is kept as written.
    if (base::trim(body).size() > kShortEmailBodyBytes) continue;

    const auto reply = engine_->chat("You draft clean emails.", messages, 250, 0.3F);
    // A failed call or a blank draft leaves this step's arguments as they were, and the loop goes
    // on to the next step.
    if (!reply) continue;
    const std::string_view text = base::trim(reply->text);
    if (text.empty()) continue;
    if (step.args.is_null()) step.args = Json::object();
    // Only the body is replaced; recipient, subject and other arguments stay. The copy is needed
    // because the text is a view into a reply that ends with this iteration.
    step.args["body"] = std::string(text);
  }
  return steps;
}

}  // namespace tavrix::agent

/*
 * Builds what a chat turn sends to the model: one of two system prompts, and the message list that
 * goes with it. Both prompts embed the mode label and the caller's memory text unchanged, so the
 * caller decides how much memory the model sees. The planning prompt asks for JSON steps, the
 * conversational one for plain speech in a given tone. Nothing here keeps state or calls the
 * model.
 */
#include "chat_prompts.hpp"

#include "tavrix/base/unicode.hpp"

namespace tavrix::agent::detail {

std::string_view mode_label(base::OperatingMode mode) {
  switch (mode) {
    case base::OperatingMode::Offline:
      return "OFFLINE (100% local hardware; no internet)";
    case base::OperatingMode::Online:
      return "ONLINE (local hardware + direct web research)";
    case base::OperatingMode::P2P:
      return "P2P (local hardware + encrypted peer mesh)";
  }
  // Reached only by a value without a case above; it is described to the model as offline, the
  // most restricted mode.
  return "OFFLINE (100% local hardware; no internet)";
}

std::string planning_prompt(std::string_view mode_label, std::string_view memory_context) {
  std::string prompt =
      "You are DOVRA TAVRIX, the unified personal AI assistant created by BRIMVALE PLATFORMS.\n";
  prompt += "Current mode: ";
  prompt += mode_label;
  prompt += ".\nKnown user memory & learned preferences:\n";
  prompt += memory_context;
  // The tool names and argument keys here are what the model copies into its steps, and the
  // closing line fixes the JSON shape with "summary" and "steps". Changing either means changing
  // the code that parses and runs the plan too.
  prompt +=
      "\n"
      "\n"
      "Available tools:\n"
      R"(- open_app: {"app": "Google Chrome|WhatsApp|Mail|Notes|Finder|Terminal"})"
      "\n"
      R"(- whatsapp_prepare: {"recipient": "...", "message": "...", "confirm_send": true|false})"
      "\n"
      R"(- read_emails: {"max_count": 5})"
      "\n"
      R"(- email_draft: {"to": "...", "subject": "...", "body": "..."})"
      "\n"
      R"(- web_search: {"query": "..."})"
      "\n"
      R"(- research_suppliers: {"query": "..."})"
      "\n"
      R"(- organize_directory: {"path": "~/Desktop", "dry_run": true|false})"
      "\n"
      R"(- create_document: {"filename": "report.md", "title": "...", "content": "..."})"
      "\n"
      R"(- memory_remember: {"category": "fact", "tags": "...", "content": "..."})"
      "\n"
      R"(- respond_only: {"reply": "..."})"
      "\n"
      "\n"
      R"(Respond ONLY with compact valid JSON: {"summary":"short natural explanation",)"
      R"("steps":[{"tool":"...","description":"...","args":{...}}]}.)";
  return prompt;
}

std::string conversational_prompt(std::string_view website, std::string_view tone_hint,
                                  std::string_view mode_label, std::string_view memory_context) {
  std::string prompt =
      "You are DOVRA TAVRIX, the intelligent personal AI assistant built by BRIMVALE PLATFORMS (";
  prompt += website;
  prompt +=
      ").\n"
      "Communication style:\n"
      "- Speak naturally like a sharp, calm, loyal human personal assistant \u2014 warm, witty "
      "when appropriate, crisp, and direct.\n"
      "- Never repeatedly introduce yourself, never repeat the user's question back to them, and "
      "avoid robotic filler or unnecessary long essays.\n"
      "- If something is uncertain or unavailable offline, admit it honestly rather than "
      "inventing facts.\n"
      "- Ask a brief clarifying question only when genuinely necessary.\n"
      "- Tone adaptation for this turn: ";
  prompt += tone_hint;
  prompt += "\nCurrent operating mode: ";
  prompt += mode_label;
  prompt += ".\nUser memory & learned preferences:\n";
  prompt += memory_context;
  return prompt;
}

std::vector<brain::ChatMessage> turn_messages(std::span<const memory::ConversationTurn> recent,
                                              std::string_view request) {
  // The size test must come first, since last() requires a count no larger than the span. With 9
  // turns the span becomes turns 3 to 8, counted from 0; with 4 it stays whole.
  if (recent.size() > kRecentTurnsSent) recent = recent.last(kRecentTurnsSent);
  std::vector<brain::ChatMessage> messages;
  messages.reserve(recent.size() + 1);
  for (const memory::ConversationTurn& turn : recent) {
    // The cut counts Unicode scalars and not bytes, so a multi-byte character is never split. The
    // text is copied, leaving the messages independent of the turns.
    messages.push_back(
        {.role = turn.role == "assistant" ? "assistant" : "user",
         .content = std::string(base::take_scalars(turn.content, kRecentTurnScalars))});
  }
  // The request goes last and uncut, so the model answers it and reads the turns before it as
  // context.
  messages.push_back({.role = "user", .content = std::string(request)});
  return messages;
}

}  // namespace tavrix::agent::detail

/*
 * Lists where a chat request body holds tool results by walking its span tree in the layout of one
 * API, and guesses that API from the body's shape. Each walker keeps a map from call id to tool
 * name, filled from the call entries it passes, so a result is named only when its call comes
 * earlier in the body; add_content_sites then turns the result's content into text sites or
 * skipped sites. detect_api picks the API that find_tool_results dispatches on, and Auto must be
 * resolved before that call. Sites point into the caller's span tree, so that tree must outlive
 * them.
 */
#include "request/sites.h"

#include <map>

namespace zx::request {
namespace {

using CallNames = std::map<std::string, std::string, std::less<>>;

// False when the key is absent or its value is no string, since string_equals refuses non-string
// nodes.
bool has_string(const SpanNode& node, std::string_view body, std::string_view key, std::string_view expected) {
  const SpanNode* value = node.find(key);
  return value != nullptr && string_equals(*value, body, expected);
}

// An absent or non-string member gives the empty string, so a call with no id is stored under the
// empty key.
std::string string_member(const SpanNode& node, std::string_view body, std::string_view key) {
  const SpanNode* value = node.find(key);
  return value != nullptr && value->is_string() ? string_value(*value, body) : std::string();
}

// Builds one more pointer segment, e.g. ("/messages", 3) gives "/messages/3"; the bases passed are
// fixed segments and indices, so nothing needs pointer escaping.
std::string pointer(std::string_view base, std::size_t index) {
  return std::string(base) + "/" + std::to_string(index);
}

// Empty when the id is unknown, which also covers a result that appears before its call.
std::string tool_name_of(const CallNames& names, const std::string& call_id) {
  auto it = names.find(call_id);
  return it == names.end() ? std::string() : it->second;
}

ZanthorixError not_a_request(RequestApi api, std::string_view what) {
  return ZanthorixError::invalid_input("not an " + std::string(name_of(api)) + " request: " + std::string(what));
}

// A tool result's content: a string is one site; an array gives a site per
// text part (parts of `text_types` with a string "text") and a skipped site
// per other part; anything else is one skipped site.
void add_content_sites(const SpanNode* content, std::string_view body, const std::string& path,
                       const std::string& tool_name, std::initializer_list<std::string_view> text_types,
                       std::vector<ToolResultSite>& sites) {
  // A result with no content still yields a site, with a null node, so each tool result shows up
  // once.
  if (content == nullptr) {
    sites.push_back({path, tool_name, nullptr, "no_content"});
    return;
  }
  // A plain string is the text site itself, at the content's own path.
  if (content->is_string()) {
    sites.push_back({path, tool_name, content, {}});
    return;
  }
  if (!content->is_array()) {
    sites.push_back({path, tool_name, content, "not_text"});
    return;
  }
  // For example [{"type":"text","text":"a"},{"type":"image"}] at path P gives a text site
  // "P/0/text" and a skipped site "P/1" with reason "not_text".
  for (std::size_t j = 0; j < content->items.size(); ++j) {
    const SpanNode& part = content->items[j];
    const SpanNode* text = part.find("text");
    // A part counts as text only when "text" is a string and "type" is one of text_types; a part
    // with no type is skipped.
    bool is_text_part = text != nullptr && text->is_string();
    if (is_text_part) {
      is_text_part = false;
      for (std::string_view type : text_types) is_text_part = is_text_part || has_string(part, body, "type", type);
    }
    if (is_text_part) sites.push_back({pointer(path, j) + "/text", tool_name, text, {}});
    else sites.push_back({pointer(path, j), tool_name, &part, "not_text"});
  }
}

Result<const SpanNode*> messages_of(const SpanNode& root, RequestApi api) {
  const SpanNode* messages = root.find("messages");
  if (messages == nullptr || !messages->is_array())
    return fail(not_a_request(api, "no \"messages\" array in the request body"));
  return messages;
}

Result<std::vector<ToolResultSite>> openai_chat_sites(const SpanNode& root, std::string_view body) {
  auto messages = messages_of(root, RequestApi::OpenaiChat);
  if (!messages) return fail(std::move(messages.error()));
  CallNames names;
  std::vector<ToolResultSite> sites;
  for (std::size_t i = 0; i < (*messages)->items.size(); ++i) {
    const SpanNode& message = (*messages)->items[i];
    // Calls are recorded from any message that has them, before the role check, so a later tool
    // message can find its name; a call without "function" is not recorded, and a repeated id is
    // overwritten by the later call.
    if (const SpanNode* calls = message.find("tool_calls"); calls != nullptr && calls->is_array()) {
      for (const SpanNode& call : calls->items) {
        const SpanNode* function = call.find("function");
        if (function != nullptr) names[string_member(call, body, "id")] = string_member(*function, body, "name");
      }
    }
    // Only messages with role "tool" carry results in this layout.
    if (!has_string(message, body, "role", "tool")) continue;
    const std::string name = tool_name_of(names, string_member(message, body, "tool_call_id"));
    add_content_sites(message.find("content"), body, pointer("/messages", i) + "/content", name, {"text"}, sites);
  }
  return sites;
}

Result<std::vector<ToolResultSite>> openai_responses_sites(const SpanNode& root, std::string_view body) {
  const SpanNode* input = root.find("input");
  if (input == nullptr || !(input->is_array() || input->is_string()))
    return fail(not_a_request(RequestApi::OpenaiResponses, "no \"input\" string or array in the request body"));
  std::vector<ToolResultSite> sites;
  // A string input holds no tool results: an empty list, not an error.
  if (input->is_string()) return sites;
  CallNames names;
  for (std::size_t i = 0; i < input->items.size(); ++i) {
    const SpanNode& item = input->items[i];
    // Function and custom tool calls share one map, both keyed by call_id.
    if (has_string(item, body, "type", "function_call") || has_string(item, body, "type", "custom_tool_call"))
      names[string_member(item, body, "call_id")] = string_member(item, body, "name");
    if (!has_string(item, body, "type", "function_call_output") &&
        !has_string(item, body, "type", "custom_tool_call_output"))
      continue;
    const std::string name = tool_name_of(names, string_member(item, body, "call_id"));
    add_content_sites(item.find("output"), body, pointer("/input", i) + "/output", name,
                      {"input_text", "output_text", "text"}, sites);
  }
  return sites;
}

// Tool uses and results are content blocks, so a site's path runs through two indices, e.g.
// /messages/2/content/0/content.
Result<std::vector<ToolResultSite>> anthropic_sites(const SpanNode& root, std::string_view body) {
  auto messages = messages_of(root, RequestApi::Anthropic);
  if (!messages) return fail(std::move(messages.error()));
  CallNames names;
  std::vector<ToolResultSite> sites;
  for (std::size_t i = 0; i < (*messages)->items.size(); ++i) {
    const SpanNode* content = (*messages)->items[i].find("content");
    // Messages whose content is a string or absent hold no blocks and are passed over.
    if (content == nullptr || !content->is_array()) continue;
    for (std::size_t j = 0; j < content->items.size(); ++j) {
      const SpanNode& block = content->items[j];
      if (has_string(block, body, "type", "tool_use"))
        names[string_member(block, body, "id")] = string_member(block, body, "name");
      if (!has_string(block, body, "type", "tool_result")) continue;
      const std::string name = tool_name_of(names, string_member(block, body, "tool_use_id"));
      add_content_sites(block.find("content"), body, pointer(pointer("/messages", i) + "/content", j) + "/content",
                        name, {"text"}, sites);
    }
  }
  return sites;
}

bool any_block_of_type(const SpanNode& messages, std::string_view body, std::initializer_list<std::string_view> types) {
  for (const SpanNode& message : messages.items) {
    const SpanNode* content = message.find("content");
    if (content == nullptr || !content->is_array()) continue;
    for (const SpanNode& block : content->items)
      for (std::string_view type : types)
        if (has_string(block, body, "type", type)) return true;
  }
  return false;
}

// Any tool or system or developer role, or any tool_calls member, marks the chat layout.
bool any_openai_chat_message(const SpanNode& messages, std::string_view body) {
  for (const SpanNode& message : messages.items) {
    if (has_string(message, body, "role", "tool") || has_string(message, body, "role", "system") ||
        has_string(message, body, "role", "developer") || message.find("tool_calls") != nullptr)
      return true;
  }
  return false;
}

}  // namespace

// Chat markers are tested before Anthropic blocks, so a body holding both is read as chat;
// "messages" wins over "input" when both are present.
Result<RequestApi> detect_api(const SpanNode& root, std::string_view body) {
  const SpanNode* messages = root.find("messages");
  if (messages != nullptr && messages->is_array()) {
    if (any_openai_chat_message(*messages, body)) return RequestApi::OpenaiChat;
    if (any_block_of_type(*messages, body, {"tool_result", "tool_use"})) return RequestApi::Anthropic;
    // Only Anthropic carries the system prompt beside the messages.
    return root.find("system") != nullptr ? RequestApi::Anthropic : RequestApi::OpenaiChat;
  }
  if (root.find("input") != nullptr) return RequestApi::OpenaiResponses;
  return fail(ZanthorixError::invalid_input(
      "not a chat request: the body has neither \"messages\" (openai_chat, anthropic) nor \"input\" "
      "(openai_responses)"));
}

// The root must be an object before any walker runs; Auto falls through to an internal error.
Result<std::vector<ToolResultSite>> find_tool_results(const SpanNode& root, std::string_view body, RequestApi api) {
  if (!root.is_object()) return fail(not_a_request(api, "the request body is not a JSON object"));
  switch (api) {
    case RequestApi::OpenaiChat: return openai_chat_sites(root, body);
    case RequestApi::OpenaiResponses: return openai_responses_sites(root, body);
    case RequestApi::Anthropic: return anthropic_sites(root, body);
    case RequestApi::Auto: break;
  }
  return fail(ZanthorixError::internal("tool results looked for without a resolved API"));
}

}  // namespace zx::request

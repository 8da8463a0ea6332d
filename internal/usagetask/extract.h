// The human text of a chat-style request: what the person last wrote (with a
// short reply joined to the text before it), without tool answers and system
// reminders, at most 6000 characters; and the leading-instruction rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace halyx::usagetask {

inline constexpr size_t MaxInputBytes = 4194304;
inline constexpr size_t maxTextRunes = 6000;
inline constexpr size_t shortTextRunes = 24;

// "" when the body holds no human text.
std::string HumanText(std::string_view endpoint, std::string_view raw);

// The task of a text that begins with a leading instruction ("translate:",
// "tl;dr", ...), compared trimmed and in lower case.
std::pair<std::string, bool> LeadingInstructionTask(std::string_view text);

// Removes "<system-reminder>" blocks; an unterminated one cuts the text.
std::string stripReminders(std::string_view text);

}  // namespace halyx::usagetask

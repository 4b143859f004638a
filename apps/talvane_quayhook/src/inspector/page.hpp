#pragma once
// The inspector page: one server-rendered HTML document, reloaded by the browser every 3 s.

#include "forwarder/record.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::quayhook {

inline constexpr std::size_t PREVIEW_LIMIT = 80;

// Every "<" becomes "&lt;"; nothing else changes.
[[nodiscard]] std::string escape_markup(std::string_view text);

[[nodiscard]] std::string render_webhook_row(const WebhookRecord& record);
[[nodiscard]] std::string render_dashboard(const std::vector<RecordHandle>& snapshot);

}  // namespace talvane::quayhook
